// SPDX-License-Identifier: MIT
// Wall-clock and steady seconds and the test seams that replace them.
#include "core/clock.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <cmath>

namespace {

// Brackets each library reading between two direct system readings, so the result is checked
// against real time without a guessed tolerance. Both tests then install this fixed source for one
// clock and read the other to show that the two seams are separate. A replacement stays in force
// until nullptr is set for the same clock, so each test restores it before ending.
double fixed() { return 42.5; }

TEST(Clock, ReadsTheSystemClockUnlessReplaced) {
  timeval before, after;
  gettimeofday(&before, nullptr);
  const double now = now_seconds();
  gettimeofday(&after, nullptr);
  EXPECT_GE(now, static_cast<double>(before.tv_sec) + static_cast<double>(before.tv_usec) / 1e6);
  EXPECT_LE(now, static_cast<double>(after.tv_sec) + static_cast<double>(after.tv_usec) / 1e6);

  set_clock_for_testing(fixed);
  EXPECT_EQ(now_seconds(), 42.5);
  set_clock_for_testing(nullptr);
  // Any present-day time is far above 1e9 seconds, while the replaced value 42.5 is far below.
  EXPECT_GT(now_seconds(), 1e9);
}

TEST(Clock, TheSteadyClockIgnoresTheWallClockSeamAndHasItsOwn) {
  timespec before{}, after{};
  clock_gettime(CLOCK_BOOTTIME, &before);
  set_clock_for_testing(fixed);  // the wall clock's seam only
  const double now = steady_seconds();
  const int64_t millis = steady_millis();
  clock_gettime(CLOCK_BOOTTIME, &after);
  set_clock_for_testing(nullptr);
  EXPECT_GE(now, static_cast<double>(before.tv_sec) + static_cast<double>(before.tv_nsec) / 1e9);
  EXPECT_LE(now, static_cast<double>(after.tv_sec) + static_cast<double>(after.tv_nsec) / 1e9);
  EXPECT_LE(std::abs(static_cast<double>(millis) / 1000.0 - now), 1.0);

  set_clock_for_testing(fixed, clock_kind::steady);
  EXPECT_EQ(steady_seconds(), 42.5);
  // The replacement also feeds the millisecond reading: 42.5 * 1000 = 42500.
  EXPECT_EQ(steady_millis(), 42500);
  EXPECT_GT(now_seconds(), 1e9);
  set_clock_for_testing(nullptr, clock_kind::steady);
  EXPECT_NE(steady_seconds(), 42.5);
}

}  // namespace
