// What a reference host tells its user about the board when a run ends: the sequences its devices
// refused (a part would not have taken them, so whatever drove them is wrong).
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/core/board.h"

namespace hosts {

// One line per violation, on stderr, when the run leaves the scope: text, or with --json one
// line {"violations": [{"t_ns", "device", "rule"}, ...]}.
inline void printViolations(const sim::Board& board, const char* tool, bool asJson) {
  const auto& violations = board.violations();
  if (violations.empty()) return;
  if (asJson) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const sim::Board::Violation& v : violations) {
      list.push_back({{"t_ns", v.atNs}, {"device", v.device}, {"rule", v.rule}});
    }
    const std::string line = nlohmann::ordered_json{{"violations", list}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  for (const sim::Board::Violation& v : violations) {
    std::fprintf(stderr, "%s: violation at t=%llu.%06llums: %s: %s\n", tool,
                 static_cast<unsigned long long>(v.atNs / 1000000),
                 static_cast<unsigned long long>(v.atNs % 1000000), v.device.c_str(),
                 v.rule.c_str());
  }
}

class ViolationReport {
 public:
  ViolationReport(const sim::Board& board, const char* tool, bool asJson)
      : board_(board), tool_(tool), json_(asJson) {}
  ~ViolationReport() { printViolations(board_, tool_, json_); }
  ViolationReport(const ViolationReport&) = delete;
  ViolationReport& operator=(const ViolationReport&) = delete;

 private:
  const sim::Board& board_;
  const char* tool_;
  bool json_;
};

}  // namespace hosts
