#include "sim/core/access_log.h"

#include <cstdio>

namespace sim {

void AccessLog::add(const char* op, std::initializer_list<uint64_t> args) {
  if (!enabled) return;
  LogEntry entry;
  entry.op = op;
  for (uint64_t arg : args) {
    if (entry.argCount == entry.args.size()) break;
    entry.args[entry.argCount++] = arg;
  }
  entries_.push_back(entry);
}

size_t AccessLog::count(std::string_view op) const {
  size_t n = 0;
  for (const LogEntry& entry : entries_) n += (op == entry.op) ? 1 : 0;
  return n;
}

std::string AccessLog::format(const LogEntry& entry) {
  std::string text = entry.op;
  text += '(';
  for (uint8_t i = 0; i < entry.argCount; ++i) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%s0x%llX", i == 0 ? "" : ", ",
                  static_cast<unsigned long long>(entry.args[i]));
    text += buffer;
  }
  text += ')';
  return text;
}

}  // namespace sim
