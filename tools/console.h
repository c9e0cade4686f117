// Process plumbing of the zarn command-line host: stopping on Ctrl-C or
// SIGTERM, bounded waits, and line output that is flushed at once.
#pragma once

#include <string>

namespace zarn_cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Turns SIGINT and SIGTERM into a request to stop. Construct it before the
// library starts any thread: it blocks both signals in the calling thread, so
// every thread the library creates afterwards inherits the block, and the
// signals are taken only inside wait(), where they interrupt the wait at once.
class stop_signals {
 public:
  stop_signals();
  ~stop_signals();
  stop_signals(const stop_signals &) = delete;
  stop_signals &operator=(const stop_signals &) = delete;

  // True once SIGINT or SIGTERM has arrived.
  bool requested() const;
  // Waits up to `timeout_ms` for `fd` to become readable (fd -1: just waits)
  // or for a stop request. True when `fd` is readable.
  bool wait(int fd, int timeout_ms) const;
};

// Sleeps for `ms` milliseconds (resumed after signals).
void sleep_ms(int ms);

// Writes `line` and a newline to standard output or standard error and
// flushes, so that lines reach a pipe as they happen.
void out_line(const std::string &line);
void err_line(const std::string &line);

}  // namespace zarn_cli
