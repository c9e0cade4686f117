// SPDX-License-Identifier: MIT
// The clocks, with a seam for tests.
#pragma once

#include <cstdint>

// Seconds since the epoch as a double (seconds plus microseconds / 1e6), read
// from the system clock at every call, unless a test clock is installed. For
// times that people read; it jumps when the clock is set.
double now_seconds();

// Seconds since boot, suspended time included, as a double: a clock that
// setting the time never moves, for intervals and ages. Read at every call,
// unless a test clock is installed.
double steady_seconds();
// steady_seconds() in whole milliseconds.
int64_t steady_millis();

// Tests replace a clock with `fn` (nullptr restores the system's).
// Internal only; not exported from the shared library.
using clock_fn = double (*)();
enum class clock_kind { wall, steady };
void set_clock_for_testing(clock_fn fn, clock_kind kind = clock_kind::wall);
