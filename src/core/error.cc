// SPDX-License-Identifier: MIT
#include "core/error.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "core/version.h"

namespace {

// g_last_error is guarded by g_last_error_lock; no other lock is ever taken
// while it is held.
std::mutex g_last_error_lock;
char g_last_error[zarn::kLastErrorSize];

}  // namespace

void set_error(const char *fmt, ...) {
  std::lock_guard<std::mutex> guard(g_last_error_lock);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_last_error, sizeof g_last_error, fmt, ap);
  va_end(ap);
}

void clear_error() {
  std::lock_guard<std::mutex> guard(g_last_error_lock);
  g_last_error[0] = '\0';
}

void copy_last_error(char *out, std::size_t cap) {
  std::lock_guard<std::mutex> guard(g_last_error_lock);
  std::snprintf(out, cap, "%s", g_last_error);
}

const char *library_version() { return ZARN_VERSION_TEXT; }
