/*
 * Decides whether a refused sequence fails the running test. Live ExpectViolation objects form a
 * chain from the innermost outwards, and NoteViolation adds a test failure only when none of them
 * takes the report. Reports come from the listener on boards in this process or from the parsed
 * error output of a program.
 */
#include "tests/support/violations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/core/board.h"

namespace testing_support {

namespace {

ExpectViolation*& innermost() {
  static ExpectViolation* expectation = nullptr;
  return expectation;
}

}  // namespace

ExpectViolation::ExpectViolation(std::string device, std::string rule)
    : device_(std::move(device)), rule_(std::move(rule)), outer_(innermost()) {
  innermost() = this;
}

// Restores the outer expectation, which is right only if expectations end in reverse order of
// their creation, as nested scopes do.
ExpectViolation::~ExpectViolation() {
  innermost() = outer_;
  EXPECT_GT(seen_, 0) << "expected a violation of " << device_ << " (\"" << rule_ << "\")";
}

// The device must match exactly, the rule only in part. The innermost match alone is counted, so
// an outer expectation for the same violation still needs one of its own.
bool ExpectedViolation(const std::string& device, const std::string& rule) {
  for (ExpectViolation* e = innermost(); e != nullptr; e = e->outer_) {
    if (e->device_ == device && rule.find(e->rule_) != std::string::npos) {
      ++e->seen_;
      return true;
    }
  }
  return false;
}

void NoteViolation(const std::string& where, const std::string& device, const std::string& rule) {
  if (ExpectedViolation(device, rule)) return;
  ADD_FAILURE() << where << ": the board's " << device << " refused a sequence: " << rule;
}

void NoteViolationsPrinted(const std::string& program, const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("{\"violations\":", 0) == 0) {
      // With exceptions turned off, bad JSON comes back as a discarded value, which becomes a test
      // failure while the remaining lines are still read.
      const auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_discarded() || !doc["violations"].is_array()) {
        ADD_FAILURE() << program << " printed a violation list that is not JSON: " << line;
        continue;
      }
      for (const auto& v : doc["violations"]) {
        NoteViolation(program, v.value("device", ""), v.value("rule", ""));
      }
      continue;
    }
    // "<tool>: violation at t=<ms>: <device>: <rule>"
    const size_t at = line.find(": violation at t=");
    if (at == std::string::npos) continue;
    // Searching from at + 2 skips the colon that opened the marker. In "tool: violation at t=5:
    // spi: busy", at is 4, device 22 and rule 27, giving "spi" and "busy". Later colons stay in
    // the rule text.
    const size_t device = line.find(": ", at + 2);
    const size_t rule = device == std::string::npos ? device : line.find(": ", device + 2);
    if (rule == std::string::npos) {
      ADD_FAILURE() << program << " printed a violation it did not name: " << line;
      continue;
    }
    NoteViolation(program, line.substr(device + 2, rule - device - 2), line.substr(rule + 2));
  }
}

void InstallViolationGuard() {
  sim::Board::setViolationListener([](const sim::Board&, const sim::Board::Violation& v) {
    NoteViolation("simulated board", v.device, v.rule);
  });
}

}  // namespace testing_support
