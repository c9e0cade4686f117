#include "core/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "zarn.h"

namespace {

// g_last_error is guarded by g_last_error_lock; no other lock is ever taken
// while it is held.
std::mutex g_last_error_lock;
char g_last_error[zarn::kLastErrorSize];

// Each reading thread gets its own copy, taken under the lock, so a text that
// a library thread rewrites at that moment is never seen half-written.
thread_local char t_last_error_copy[zarn::kLastErrorSize];

}  // namespace

void zarn_set_error(const char *fmt, ...) {
  std::lock_guard<std::mutex> guard(g_last_error_lock);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_last_error, sizeof g_last_error, fmt, ap);
  va_end(ap);
}

void zarn_clear_error() {
  std::lock_guard<std::mutex> guard(g_last_error_lock);
  g_last_error[0] = '\0';
}

const char *zarn_last_error(void) {
  std::lock_guard<std::mutex> guard(g_last_error_lock);
  std::memcpy(t_last_error_copy, g_last_error, sizeof t_last_error_copy);
  return t_last_error_copy;
}

const char *zarn_version(void) { return "1.1.0"; }
