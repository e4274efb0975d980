// The guard every test program carries: a refused sequence fails the test unless it is expected.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "sim/core/board.h"
#include "tests/support/violations.h"

namespace {

using testing_support::ExpectViolation;
using testing_support::NoteViolationsPrinted;

TEST(ViolationGuard, AnUnexpectedViolationFailsTheTest) {
  sim::Board board;
  // The report is a nonfatal failure, so the test runs on, and the board is still expected to have
  // recorded the refused sequence.
  EXPECT_NONFATAL_FAILURE(board.reportViolation("fch-clock", "bit 30 before bit 25"),
                          "fch-clock refused a sequence: bit 30 before bit 25");
  // ASSERT, because indexing an empty list below would be undefined.
  ASSERT_EQ(board.violations().size(), 1u);
  EXPECT_EQ(board.violations()[0].device, "fch-clock");
}

TEST(ViolationGuard, AnExpectationTakesOnlyItsDeviceAndRule) {
  sim::Board board;
  ExpectViolation expect("smu", "prepare");
  // The expected text needs to be only a part of the rule: "prepare" stands in the middle of this
  // one.
  board.reportViolation("smu", "a target ratio needs its prepare message right before");
  EXPECT_NONFATAL_FAILURE(board.reportViolation("smu", "another rule"), "another rule");
  // The text matches here but the device does not, so it is a failure and seen() stays at 1.
  EXPECT_NONFATAL_FAILURE(board.reportViolation("fch-clock", "prepare"), "fch-clock");
  EXPECT_EQ(expect.seen(), 1);
}

TEST(ViolationGuard, AnExpectationNotMetFails) {
  // The inner braces end the expectation's life inside the macro, which catches the failure raised
  // when it goes unmet.
  EXPECT_NONFATAL_FAILURE({ ExpectViolation expect("smu", "prepare"); },
                          "expected a violation of smu");
}

TEST(ViolationGuard, WhatAHostPrintedIsNotedInBothForms) {
  ExpectViolation clock("fch-clock", "bit 30");
  ExpectViolation smbus("smbus-1", "semaphore");
  NoteViolationsPrinted("itemctl",
                        "itemctl: set: status 1\n"
                        "itemctl: violation at t=12.000500ms: fch-clock: bit 30 before bit 25\n"
                        "{\"violations\":[{\"t_ns\":5,\"device\":\"smbus-1\",\"rule\":\"a "
                        "semaphore: left\"}]}\n");
  // Met by the text line; the JSON line meets the smbus-1 expectation.
  EXPECT_EQ(clock.seen(), 1);
  EXPECT_EQ(smbus.seen(), 1);
  EXPECT_NONFATAL_FAILURE(
      NoteViolationsPrinted("flashctl", "flashctl: violation at t=1.000000ms: spi: erase: x\n"),
      "spi refused a sequence: erase: x");
}

}  // namespace
