// SPDX-License-Identifier: MIT
// Pieces shared by the timed benchmarks: the clock, child processes with
// their CPU time, a private network namespace, files and small statistics.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
inline constexpr std::size_t kChunk = 262144;              // the library's piece size
inline constexpr int kSocketBuffer = 2 * 1024 * 1024;      // the library's socket buffers

// CLOCK_MONOTONIC in seconds: one clock for every process (and namespace) of
// the machine, so a time taken in one child can be compared with another's.
double now();
void sleep_s(double seconds);

// Makes sure the process runs in a network namespace of its own with loopback
// up (and a mount namespace of its own): when it does not yet, it executes
// itself again under `unshare --net --mount` (with a user namespace when not
// root) and never returns. Needed wherever
// the library may start discovery, which broadcasts.
void ensure_private_netns(char **argv);

// A child process: argv executed with stdin and stdout on pipes, stderr to a
// file (or /dev/null), optionally pinned to one CPU.
class child {
 public:
  child(const std::vector<std::string> &argv, int cpu = -1, const std::string &stderr_path = "");
  ~child();  // kills (SIGKILL) and reaps a child that still runs
  child(const child &) = delete;
  child &operator=(const child &) = delete;

  pid_t pid() const { return pid_; }
  bool say(const std::string &line);  // a line to its stdin
  // Next line of its stdout within the deadline (seconds), newline removed.
  bool hear(std::string *line, double timeout);
  // Reads lines until one starts with `key` + " "; returns the rest in *value.
  bool hear_key(const std::string &key, std::string *value, double timeout);
  // Waits for the end (killing it after `timeout`); true on exit status 0.
  // The CPU time it used is then in cpu_seconds().
  bool wait(double timeout);
  double cpu_seconds() const { return cpu_; }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = -1;
  double cpu_ = 0;
};

// The CPU time of a finished child from its rusage.
double cpu_of(const struct rusage &ru);

// Path of the running executable (so a benchmark can start its own roles).
std::string self_path();

// A directory made fresh under `base` (default: $TMPDIR or /tmp) and removed
// with everything in it when the object goes.
class temp_dir {
 public:
  explicit temp_dir(const std::string &base = "");
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Writes `size` bytes of pseudo-random data to `path` and reads them back
// once, so that the file is in the page cache.
bool make_input(const std::string &path, uint64_t size);
// Reads the whole file once (page cache warm-up).
bool read_through(const std::string &path);
// True when both files have the same bytes.
bool same_content(const std::string &a, const std::string &b);
uint64_t file_size(const std::string &path);

// True once a TCP socket listens on 127.0.0.1 or 0.0.0.0 at `port` in this
// network namespace (from /proc/net/tcp), polling until the deadline.
bool wait_listening(int port, double timeout);

// The process's own peak and current resident size, in KiB (VmHWM, VmRSS).
long vm_hwm_kib();
long vm_rss_kib();

// TCP_NODELAY and 2 MiB buffers, as the library's own sockets have them.
void tune(int fd);
// Blocking helpers on raw descriptors; false on failure or early end.
bool write_all(int fd, const void *data, std::size_t n);

// Pins the calling process to `cpu` (no-op for cpu < 0).
void pin_to(int cpu);

struct summary {
  double median = 0, min = 0, max = 0;
  double spread() const { return median > 0 ? (max - min) / median : 0; }  // (max-min)/median
};
summary summarize(std::vector<double> values);

// "1g", "64m", "512k" or plain bytes.
bool parse_size(const std::string &text, uint64_t *out);

}  // namespace bench
