// Wall-clock time in seconds, with a seam for tests.
#pragma once

// Seconds since the epoch as a double (seconds plus microseconds / 1e6), read
// from the system clock at every call, unless a test clock is installed.
double now_seconds();

// Tests replace the clock with `fn` (nullptr restores the system clock).
// Internal only; not exported from the shared library.
using clock_fn = double (*)();
void set_clock_for_testing(clock_fn fn);
