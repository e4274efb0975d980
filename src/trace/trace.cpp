/*
 * Expands a printf-like format into a 128-byte buffer and, for Trace, passes the text to the OS
 * debug output. The variadic entry points go through FormatTraceV to one shared formatter, so a
 * later call overwrites the earlier text. A Writer made afresh for each call appends within the
 * buffer's bounds and terminates the text, so long output is cut, not overrun.
 */
#include "trace/trace.h"

#include "platform/os.h"

namespace quellan {

namespace {

// Constant-initialised, so tracing needs no static constructor to have run.
constinit TraceFormatter g_traceFormatter;

constexpr char kNullFormat[] = "Null";
constexpr uint32_t kMaxLength = TraceFormatter::kBufferSize - 1;
// Any width from 127 on gives the same cut result; this keeps the parse from overflowing.
constexpr uint32_t kWidthCap = TraceFormatter::kBufferSize;

class Writer {
 public:
  explicit Writer(char* buffer) : buffer_(buffer) {}
  void put(char c) {
    // Characters past the 127th are dropped, which keeps the last byte free for the NUL that
    // finish writes.
    if (length_ < kMaxLength) buffer_[length_++] = c;
  }
  const char* finish() {
    buffer_[length_] = '\0';
    return buffer_;
  }

  // Pad characters first, then the digits; a longer number is written whole.
  void number(uint32_t magnitude, uint32_t base, char pad, uint32_t width) {
    // Ten digits hold the largest value in base 10, 4294967295; a smaller base would need more
    // room.
    char digits[10];
    uint32_t count = 0;
    // Runs at least once, so 0 still yields a digit.
    do {
      const uint32_t digit = magnitude % base;
      digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
      magnitude /= base;
    } while (magnitude != 0);
    for (uint32_t n = count; n < width; ++n) put(pad);
    while (count != 0) put(digits[--count]);
  }

 private:
  char* buffer_;
  uint32_t length_ = 0;
};

}  // namespace

const char* TraceFormatter::format(const char* format, va_list args) {
  if (format == nullptr) return kNullFormat;
  Writer out(buffer_);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p == '\n') {
      out.put('\r');
      out.put('\n');
      continue;
    }
    // Dropped because a line feed writes its own CR; a CR LF in the format thus stays one pair.
    if (*p == '\r') continue;
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    ++p;
    char pad = ' ';
    while (*p == '0') {
      pad = '0';
      ++p;
    }
    uint32_t width = 0;
    bool hasWidth = false;
    while (*p >= '0' && *p <= '9') {
      hasWidth = true;
      width = width * 10 + static_cast<uint32_t>(*p - '0');
      if (width > kWidthCap) width = kWidthCap;
      ++p;
    }
    if (!hasWidth) width = 1;
    switch (*p) {
      case '\0':
        // A trailing '%' must end the scan here: the loop's increment would step past the NUL.
        return out.finish();
      case 'd': {
        const auto value = static_cast<int32_t>(va_arg(args, uint32_t));
        uint32_t magnitude = static_cast<uint32_t>(value);
        if (value < 0) {
          // The sign goes ahead of the padding and outside the width: %05d of -42 gives -00042,
          // six characters.
          out.put('-');
          // Negated as unsigned, so -2147483648 becomes 2147483648 without signed overflow.
          magnitude = 0u - magnitude;
        }
        out.number(magnitude, 10, pad, width);
        break;
      }
      case 'u':
        out.number(va_arg(args, uint32_t), 10, pad, width);
        break;
      case 'x':
      case 'X':
        out.number(va_arg(args, uint32_t), 16, pad, width);
        break;
      case 'c':
        out.put(static_cast<char>(va_arg(args, uint32_t) & 0xFF));
        break;
      case 's': {
        // A null text writes nothing rather than faulting inside the host's process.
        const char* text = va_arg(args, const char*);
        if (text != nullptr) {
          for (; *text != '\0'; ++text) out.put(*text);
        }
        break;
      }
      case '%':
        out.put('%');
        break;
      default:
        break;  // unknown conversion: nothing written, no argument taken
    }
  }
  return out.finish();
}

const char* FormatTraceV(const char* format, va_list args) {
  return g_traceFormatter.format(format, args);
}

const char* FormatTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* result = FormatTraceV(format, args);
  va_end(args);
  return result;
}

void Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  os::DebugOutput(FormatTraceV(format, args));
  va_end(args);
}

}  // namespace quellan
