// SPDX-License-Identifier: MIT
// Process plumbing of the zarn command-line host: stopping on Ctrl-C,
// SIGTERM or SIGHUP, bounded waits, terminal size, and output that never
// blocks the caller.
#pragma once

#include <poll.h>

#include <string>

namespace zarn_cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Turns SIGINT, SIGTERM and SIGHUP into requests to stop, and SIGWINCH into
// a note that the terminal changed size. Construct it before the library
// starts any thread: it blocks these signals in the calling thread, so every
// thread the library creates afterwards inherits the block, and the signals
// are taken only inside wait(), where they interrupt the wait at once.
class stop_signals {
 public:
  stop_signals();
  ~stop_signals();
  stop_signals(const stop_signals &) = delete;
  stop_signals &operator=(const stop_signals &) = delete;

  // True once a stop signal has arrived; count() tells how many did.
  bool requested() const;
  int count() const;
  // True once after each change of the terminal's size.
  bool resized() const;
  // Waits up to `timeout_ms` for `fd` to become readable (fd -1: just waits)
  // or for a signal. True when `fd` is readable.
  bool wait(int fd, int timeout_ms) const;
  // The same for several descriptors (revents filled in); the number ready.
  int wait(struct pollfd *fds, int n, int timeout_ms) const;
};

// Writes `line` and a newline to standard output or standard error, at once
// when the stream takes it, without ever waiting for it: what the stream does
// not take yet is kept in a bounded buffer and written as it drains (in
// stop_signals::wait() and at each later write). A line that does not fit in
// that buffer is dropped whole; the first of a run of them is noted once on
// standard error, and so is the end of the run. At exit what is left is given
// a moment to drain. Safe from any thread.
void out_line(const std::string &line);
void err_line(const std::string &line);
// The same for text that is not a whole line (a prompt, a progress line
// redrawn with a carriage return).
void out_text(const std::string &text);
void err_text(const std::string &text);
// Writes what the streams take now of what waits; never waits itself.
void flush_output();
// Waits up to `timeout_ms` (no longer than the streams keep taking bytes)
// for what waits to be written.
void drain_output(int timeout_ms);
// Ends a forked child as exit() does, so that the library reclaims what it
// holds (the thread of its last send), but without writing a byte more
// through these streams: what waits in them was the parent's, and is the
// parent's to write.
[[noreturn]] void exit_child(int code);
// In a forked child: the signals stop_signals takes back to their default
// action, none blocked, as a process started afresh has them.
void default_signals();

// Says "zarn: interrupted" on standard error; returns kExitInterrupted.
int interrupted();

// Columns of the terminal on `fd`, or 0 when it is not a terminal.
std::size_t terminal_columns(int fd);
// Whether the locale's character set is UTF-8 (after setlocale(LC_CTYPE, "")).
bool utf8_locale();

}  // namespace zarn_cli
