// The sender's console lines on standard error, silenced while the
// environment variable QV_ZARN_QUIET exists (a host that draws its own
// progress sets it). Like QV_ZARN_DEBUG it is read anew at every line.
#pragma once

#include <cstdint>

// True while QV_ZARN_QUIET exists, whatever its value (the empty one
// included).
bool console_quiet();

// Writes the formatted text to standard error unless console_quiet(). The
// format carries its own newlines.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// show_progress unless console_quiet().
void say_progress(const char *name, uint64_t sent, uint64_t total, double start);
