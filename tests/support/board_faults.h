// The single faults of a board file that the plug-in must get through promptly: the fault
// matrix test holds every item to them and the start-up benchmark tabulates their times.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

// Start-up pays at most about one lock wait (3 s, or 10 s for GBL_EN).
inline constexpr uint64_t kStartUpBoundMs = 15000;
// A later call pays at most one wait and what it does besides.
inline constexpr uint64_t kLockCallBoundMs = 3500;
inline constexpr uint64_t kGblEnCallBoundMs = 10500;

struct BoardFault {
  const char* name;
  nlohmann::json board;  // merged over the built-in board
  uint64_t callBoundMs;
};

const std::vector<BoardFault>& BoardFaults();

// A fault's name as a test name: gtest takes letters, digits and underscores only.
inline std::string FaultTestName(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// An item id as the plug-in's traces and the tools write it: eight upper-case hex digits.
inline std::string ItemHex(uint32_t id) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(id));
  return text;
}

}  // namespace testing_support
