// Every test fails on a sequence a simulated device refused, unless the test says it wants one.
// The guard (tests/support/guard) is linked into every test program; boards in this process
// report to it as they see a violation, and programs run through RunProgram report what they
// printed at exit.
#pragma once

#include <string>

namespace testing_support {

// While it lives, violations whose device is `device` and whose rule contains `rule` are
// expected: they do not fail the test. At its end the test fails if none was seen.
class ExpectViolation {
 public:
  ExpectViolation(std::string device, std::string rule);
  ~ExpectViolation();
  ExpectViolation(const ExpectViolation&) = delete;
  ExpectViolation& operator=(const ExpectViolation&) = delete;

  int seen() const { return seen_; }

 private:
  friend bool ExpectedViolation(const std::string& device, const std::string& rule);
  std::string device_;
  std::string rule_;
  int seen_ = 0;
  ExpectViolation* outer_;
};

// Whether an ExpectViolation takes it (and counts it); otherwise the running test fails.
void NoteViolation(const std::string& where, const std::string& device, const std::string& rule);
// The violations a reference host printed on stderr (text or JSON lines), each noted.
void NoteViolationsPrinted(const std::string& program, const std::string& err);
// Makes boards report to NoteViolation; the guard calls it once at start.
void InstallViolationGuard();

}  // namespace testing_support
