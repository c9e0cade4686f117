// SPDX-License-Identifier: MIT
#include "core/clock.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {
// A null pointer means the system clock is read. The release store in set_clock_for_testing pairs
// with the acquire loads in the readers, so whatever a test wrote before installing its function
// is visible to the thread that calls it.
std::atomic<clock_fn> g_test_clock{nullptr};
std::atomic<clock_fn> g_test_steady{nullptr};
}  // namespace

double now_seconds() {
  if (clock_fn fn = g_test_clock.load(std::memory_order_acquire)) return fn();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double steady_seconds() {
  if (clock_fn fn = g_test_steady.load(std::memory_order_acquire)) return fn();
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Goes through steady_seconds, so an installed steady test clock governs it too. The cast drops
// the fraction: 12.3456 s gives 12345.
int64_t steady_millis() { return static_cast<int64_t>(steady_seconds() * 1000.0); }

void set_clock_for_testing(clock_fn fn, clock_kind kind) {
  (kind == clock_kind::wall ? g_test_clock : g_test_steady).store(fn, std::memory_order_release);
}
