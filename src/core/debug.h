// SPDX-License-Identifier: MIT
// Debug trace lines, switched by the environment variable QV_ZARN_DEBUG.
#pragma once

// True while QV_ZARN_DEBUG exists in the environment, whatever its value (the
// empty one included). Read anew at every call, never cached.
bool debug_enabled();

// Writes "[zarn-debug] " and the formatted text to standard error when
// debug_enabled(). The format carries its own newline.
void debug_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
