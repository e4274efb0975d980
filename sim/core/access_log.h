// Ordered record of every driver and OS call the deliverables make.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct LogEntry {
  const char* op;  // static text: the driver operation's name
  std::array<uint64_t, 5> args{};
  uint8_t argCount = 0;
};

class AccessLog {
 public:
  bool enabled = true;

  void add(const char* op, std::initializer_list<uint64_t> args);
  const std::vector<LogEntry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }
  size_t count(std::string_view op) const;
  static std::string format(const LogEntry& entry);

 private:
  std::vector<LogEntry> entries_;
};

}  // namespace sim
