// Wall-clock seconds and the test seam that replaces them.
#include "core/clock.h"

#include <gtest/gtest.h>
#include <sys/time.h>

namespace {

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
  EXPECT_GT(now_seconds(), 1e9);
}

}  // namespace
