#include "core/clock.h"

#include <sys/time.h>

#include <atomic>

namespace {
std::atomic<clock_fn> g_test_clock{nullptr};
}

double now_seconds() {
  if (clock_fn fn = g_test_clock.load(std::memory_order_acquire)) return fn();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void set_clock_for_testing(clock_fn fn) { g_test_clock.store(fn, std::memory_order_release); }
