// SPDX-License-Identifier: MIT
#include "bench_util.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

namespace bench {

// Gives the benchmarks their clock, child processes, test files and statistics. A child is driven
// by lines: say writes to its stdin, hear collects stdout in a buffer that keeps whatever follows
// the newline, and wait reaps the process and stores its status and CPU time. Timeouts become
// absolute deadlines on this clock, so retries and nested calls share one budget. Failures come
// back as return values or empty strings, except that a failed re-execution into the namespace
// ends the process.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_s(double seconds) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // nanosleep stores the unslept remainder in ts, so an interrupted sleep resumes instead of
  // starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string self_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

void ensure_private_netns(char **argv) {
  constexpr const char *kMark = "ZARN_BENCH_NETNS";
  // The environment survives exec, so the re-executed process finds the mark and returns here
  // instead of looping.
  if (std::getenv(kMark)) return;
  setenv(kMark, "1", 1);
  const std::string self = self_path();
  std::vector<const char *> args = {"unshare"};
  // An unprivileged user needs a user namespace, with itself mapped to root, to create the other
  // two.
  if (geteuid() != 0) args.push_back("--map-root-user");
  // A mount namespace too, so that a benchmark may mount a tmpfs of its own
  // that goes away with it.
  args.insert(args.end(), {"--net", "--mount", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh",
                           self.c_str()});
  // The second "sh" becomes $0; the program path and these arguments become "$@", so words
  // containing spaces stay whole.
  for (char **a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  execvp("unshare", const_cast<char **>(args.data()));
  std::fprintf(stderr, "cannot run unshare: %s\n", std::strerror(errno));
  std::exit(2);
}

void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Pid 0 is the caller, and the affinity survives exec, which is why the child constructor can
  // pin between fork and exec.
  if (sched_setaffinity(0, sizeof set, &set) != 0)
    std::fprintf(stderr, "cannot pin to cpu %d: %s\n", cpu, std::strerror(errno));
}

child::child(const std::vector<std::string> &argv, int cpu, const std::string &stderr_path) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of children started later; a sibling holding a write end
  // would hide end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  // Built before the fork, so the new process need not allocate for it before exec.
  std::vector<const char *> args;
  for (const auto &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  const char *err_path = stderr_path.empty() ? "/dev/null" : stderr_path.c_str();
  pid_ = fork();
  if (pid_ == 0) {
    pin_to(cpu);
    int err = open(err_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Descriptors made by dup2 do not inherit close-on-exec, so the standard streams survive the
    // exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err >= 0) dup2(err, 2);
    execvp(args[0], const_cast<char **>(args.data()));
    // _exit skips the stdio flush, so output the parent had buffered at the fork is not printed
    // twice.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (pid_ < 0) {
    close(in_);
    close(out_);
    in_ = out_ = -1;
  }
}

child::~child() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool child::say(const std::string &line) {
  if (in_ < 0) return false;
  std::string l = line + "\n";
  return write_all(in_, l.data(), l.size());
}

bool child::hear(std::string *line, double timeout) {
  const double deadline = now() + timeout;
  for (;;) {
    // Buffered text is searched first, so lines that arrived in one read are handed out even with
    // no time left.
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    const double left = deadline - now();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // Rounded up: 0.4 ms left would truncate to 0 and spin, so it polls for 1 ms.
    int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool child::hear_key(const std::string &key, std::string *value, double timeout) {
  const double deadline = now() + timeout;
  std::string line;
  // Lines that do not match are dropped, so keys must be asked for in the order the child prints
  // them.
  while (hear(&line, std::max(0.0, deadline - now()))) {
    if (line.rfind(key + " ", 0) == 0) {
      *value = line.substr(key.size() + 1);
      return true;
    }
    if (line == key) {
      value->clear();
      return true;
    }
  }
  return false;
}

double cpu_of(const struct rusage &ru) {
  auto s = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

bool child::wait(double timeout) {
  if (pid_ <= 0) return false;
  // A reaped child cannot be waited for again, so later calls answer from the stored status.
  if (reaped_) return status_ == 0;
  const double deadline = now() + timeout;
  for (;;) {
    int st = 0;
    struct rusage ru {};
    // wait4 also delivers the child's rusage; WNOHANG returns 0 while it runs, which lets the loop
    // check the deadline.
    pid_t r = wait4(pid_, &st, WNOHANG, &ru);
    if (r == pid_) {
      reaped_ = true;
      cpu_ = cpu_of(ru);
      // Follows the shell convention: exit 3 gives 3, death by SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      return status_ == 0;
    }
    if (r < 0 && errno != EINTR) return false;
    if (now() > deadline) {
      kill(pid_, SIGKILL);
      while (wait4(pid_, &st, 0, &ru) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      cpu_ = cpu_of(ru);
      // -1 sets a timeout apart from exit codes and signal deaths, which are never negative.
      status_ = -1;
      return false;
    }
    sleep_s(0.0002);
  }
}

temp_dir::temp_dir(const std::string &base) {
  std::string b = base;
  if (b.empty()) {
    const char *t = std::getenv("TMPDIR");
    b = t && *t ? t : "/tmp";
  }
  std::string templ = b + "/zarn-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // On failure path_ stays empty, which callers test and the destructor takes as nothing to
  // remove.
  if (mkdtemp(buf.data())) path_ = buf.data();
}

temp_dir::~temp_dir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool write_all(int fd, const void *data, std::size_t n) {
  const char *p = static_cast<const char *>(data);
  // write may accept only part of the data, so the loop advances by what was taken.
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool make_input(const std::string &path, uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> block(kChunk / 8);
  // The seed depends only on the size, so equal sizes give identical content in every run.
  uint64_t x = 0x2545F4914F6CDD1DULL ^ size;
  bool ok = true;
  for (uint64_t done = 0; ok && done < size;) {
    for (auto &w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The last piece may be short: 300000 bytes are written as 262144 and then 37856.
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, size - done));
    ok = write_all(fd, block.data(), n);
    done += n;
  }
  // close comes first in the expression so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  return ok && read_through(path);
}

bool read_through(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
  }
  close(fd);
  return n == 0;
}

bool same_content(const std::string &a, const std::string &b) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    ssize_t na = read(fa, ba.data(), ba.size());
    // Asks b for as many bytes as a gave; at a's end a one-byte read shows whether b is longer.
    ssize_t nb = na > 0 ? read(fb, bb.data(), static_cast<std::size_t>(na)) : read(fb, bb.data(), 1);
    if (na < 0 || nb < 0 || na != nb) {
      same = false;
      break;
    }
    if (na == 0) break;
    same = std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) == 0;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// Returns 0 for a file that cannot be examined as well as for an empty one.
uint64_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool wait_listening(int port, double timeout) {
  char want[16];
  // The kernel lists ports as four uppercase hex digits: 22000 becomes ":55F0".
  std::snprintf(want, sizeof want, ":%04X", port);
  const double deadline = now() + timeout;
  do {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // header
    while (std::getline(tcp, line)) {
      // "  sl  local_address rem_address   st ..." with st 0A = LISTEN
      char local[64], remote[64], state[8];
      if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, state) != 3) continue;
      std::string l = local;
      if (l.size() >= 5 && l.compare(l.size() - 5, 5, want) == 0 && std::strcmp(state, "0A") == 0)
        return true;
    }
    sleep_s(0.0005);
  } while (now() < deadline);
  return false;
}

static long status_field_kib(const char *field) {
  std::ifstream st("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(st, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

long vm_hwm_kib() { return status_field_kib("VmHWM"); }
long vm_rss_kib() { return status_field_kib("VmRSS"); }

void tune(int fd) {
  int one = 1, size = kSocketBuffer;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Sorts its own copy: concurrency_bench pairs its vectors by run after summarizing them. An empty
// input gives zeros.
summary summarize(std::vector<double> v) {
  summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // For 1, 3, 10 the median is 3; for 1, 3, 10, 20 it is (3 + 10) / 2 = 6.5.
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

bool parse_size(const std::string &text, uint64_t *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno || end == text.c_str()) return false;
  uint64_t mul = 1;
  std::string suffix = end;
  // Suffixes are powers of 1024: "64m" gives 64 * 1048576 = 67108864. An unknown suffix fails and
  // leaves *out untouched.
  if (suffix == "k" || suffix == "K") mul = 1024;
  else if (suffix == "m" || suffix == "M") mul = 1024 * 1024;
  else if (suffix == "g" || suffix == "G") mul = 1024ULL * 1024 * 1024;
  else if (!suffix.empty()) return false;
  *out = v * mul;
  return true;
}

}  // namespace bench
