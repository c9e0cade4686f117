// SPDX-License-Identifier: MIT
// Helpers for the soak and stress tests: what a process holds (descriptors,
// threads, memory, CPU time) read from /proc, run sizes chosen through the
// environment, and raw connections made from inside a simulated host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace soak {

// What a process holds, from /proc/PID/fd and /proc/PID/status.
struct proc_usage {
  int fds = -1;          // open descriptors
  int threads = -1;      // "Threads:"
  long rss_kib = -1;     // "VmRSS:"
  long vm_kib = -1;      // "VmSize:" (grows with every stack left unjoined)
};
proc_usage read_usage(pid_t pid);

// CPU time (user plus system) used so far by the whole process, in seconds.
double cpu_seconds(pid_t pid);

// The value of the environment variable `name` as a positive int, or
// `fallback` when it is unset or not a positive number.
int env_count(const char *name, int fallback);

// The sanitizer this binary (and so the library and agent built with it)
// runs under: "address", "thread" or "" for none.
const char *sanitizer();

// Connects the blocking TCP socket `fd` (made in any namespace) to ip:port
// within timeout_ms. False on failure.
bool connect_within(int fd, const std::string &ip, int port, int timeout_ms);

// Writes all of `bytes`, never raising SIGPIPE. False when the connection
// fails first.
bool send_all_bytes(int fd, const void *bytes, std::size_t size);

// A deterministic pseudo-random fill of `size` bytes for `seed`.
std::string pattern_bytes(std::size_t size, uint64_t seed);

}  // namespace soak
