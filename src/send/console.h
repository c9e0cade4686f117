// SPDX-License-Identifier: MIT
// The sender's console lines on standard error. The host switches them off
// and on (zarn_set_console); until it does, the environment variable
// QV_ZARN_QUIET silences them while it exists (a host that draws its own
// progress sets it), read anew at every line like QV_ZARN_DEBUG.
#pragma once

#include <cstdint>

// True while the console is off: switched off by the host, or, while the
// host has not switched it, while QV_ZARN_QUIET exists, whatever its value
// (the empty one included).
bool console_quiet();

// zarn_set_console: 0 switches the lines off, 1 on; returns the setting
// before the call (1 on, 0 off). Any other value changes nothing and returns
// the current setting.
int set_console(int on);

// Tests only (not exported): the host's switch forgotten, so that
// QV_ZARN_QUIET decides again.
void console_follow_environment_for_testing();

// Silences say() on the calling thread for the rest of its life, whatever
// the switch says (the worker of a silent send).
void console_silence_this_thread();

// Writes the formatted text to standard error unless console_quiet() or the
// calling thread was silenced. The format carries its own newlines.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
