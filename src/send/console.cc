#include "send/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "send/progress.h"

bool console_quiet() { return std::getenv("QV_ZARN_QUIET") != nullptr; }

void say(const char *fmt, ...) {
  if (console_quiet()) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void say_progress(const char *name, uint64_t sent, uint64_t total, double start) {
  if (!console_quiet()) show_progress(name, sent, total, start);
}
