// SPDX-License-Identifier: MIT
#include "send/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Gates formatted lines to standard error by two switches: a process-wide setting, which defers to
// the environment while it holds kFollowEnvironment, and a per-thread flag that nothing here
// clears again.
constexpr int kFollowEnvironment = -1;
// 1 on, 0 off, as the host last switched it; kFollowEnvironment until then.
std::atomic<int> g_console{kFollowEnvironment};
thread_local bool t_silenced = false;

bool environment_quiet() { return std::getenv("QV_ZARN_QUIET") != nullptr; }

}  // namespace

bool console_quiet() {
  const int setting = g_console.load();
  return setting == kFollowEnvironment ? environment_quiet() : setting == 0;
}

int set_console(int on) {
  if (on != 0 && on != 1) return console_quiet() ? 0 : 1;
  const int before = g_console.exchange(on);
  // The sentinel stays internal: a first set_console(0) with the variable absent returns 1, the
  // state the environment gave.
  return before == kFollowEnvironment ? (environment_quiet() ? 0 : 1) : before;
}

void console_follow_environment_for_testing() { g_console.store(kFollowEnvironment); }

void console_silence_this_thread() { t_silenced = true; }

void say(const char *fmt, ...) {
  if (t_silenced || console_quiet()) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}
