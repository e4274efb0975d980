// Debug tracing: a small printf-like formatter with one static output buffer, and the trace
// call that hands its result to the operating system's debug output.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace quellan {

// Conversions: %d %u %x %X %c %s %%, optional 0 pad and width. Line feeds become CR LF.
class TraceFormatter {
 public:
  static constexpr uint32_t kBufferSize = 128;  // 127 characters and the NUL

  const char* format(const char* format, va_list args);

 private:
  char buffer_[kBufferSize] = {};
};

// The plug-in's one formatter; the result is valid until the next call.
const char* FormatTrace(const char* format, ...);
const char* FormatTraceV(const char* format, va_list args);

// FormatTrace, then straight to the debug output.
void Trace(const char* format, ...);

}  // namespace quellan
