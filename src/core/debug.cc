// SPDX-License-Identifier: MIT
#include "core/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

bool debug_enabled() { return std::getenv("QV_ZARN_DEBUG") != nullptr; }

void debug_trace(const char *fmt, ...) {
  if (!debug_enabled()) return;
  // One formatted write per line, so lines of several threads do not mix.
  char line[4096 + 512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "[zarn-debug] %s", line);
}
