// Linked into every test program: from its start, a violation no test expected fails the test.
#include "tests/support/violations.h"

namespace {

const bool kInstalled = [] {
  testing_support::InstallViolationGuard();
  return true;
}();

}  // namespace
