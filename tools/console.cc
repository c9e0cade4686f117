// SPDX-License-Identifier: MIT
#include "console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "fd.h"

namespace zarn_cli {
namespace {

volatile sig_atomic_t g_stop_count = 0;
volatile sig_atomic_t g_resized = 0;
sigset_t g_wait_mask;  // the mask in force while wait() sleeps

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_stop_signal(int) { g_stop_count = g_stop_count + 1; }
extern "C" void on_resize(int) { g_resized = 1; }

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, SIGWINCH);
  return set;
}

// ---- output that never blocks --------------------------------------------

// What a stream may hold that it has not taken yet. A terminal or pipe that
// is read at all takes this much within moments; one that holds it for good
// is not being read.
constexpr std::size_t kOutputBound = 64 * 1024;
// At exit, what waits is given up once the streams took nothing for this long.
constexpr int kDrainPatienceMs = 200;
constexpr int kExitDrainMs = 1000;

enum class sink_kind {
  unset,
  plain,        // a file: a write does not wait for a reader
  socket,       // written with MSG_DONTWAIT
  nonblocking,  // a pipe or terminal, opened anew without blocking
  polled,       // a pipe or terminal that could not be opened anew: written
                // after poll() says it takes at least PIPE_BUF bytes
};

struct sink {
  sink(int f, const char *n) : fd(f), name(n) {}
  int fd;
  const char *name;
  sink_kind kind = sink_kind::unset;
  int wfd = -1;  // the descriptor the bytes go to
  std::string pending;
  std::size_t dropped = 0;  // lines dropped since the stream last took all
  bool broken = false;      // a write failed for good: everything is dropped
};

struct output_state {
  std::mutex mutex;
  sink sinks[2] = {sink(STDOUT_FILENO, "standard output"), sink(STDERR_FILENO, "standard error")};
};

// Never destroyed: threads of the library may still write while the process
// exits.
output_state &output() {
  static output_state *state = new output_state;
  return *state;
}

void drain_at_exit() { drain_output(kExitDrainMs); }

void set_up(sink &s) {
  if (s.kind != sink_kind::unset) return;
  static const bool drains_at_exit = std::atexit(drain_at_exit) == 0;
  (void)drains_at_exit;
  s.kind = sink_kind::plain;
  s.wfd = s.fd;
  struct stat st {};
  if (fstat(s.fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    s.kind = sink_kind::socket;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // The descriptor's own file status is shared with whoever else holds it
    // (the shell, the other stream): setting O_NONBLOCK there would change
    // their reads and writes too. A description of our own does not.
    const std::string path = "/proc/self/fd/" + std::to_string(s.fd);
    owned_fd own(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat again {};
    if (own && fstat(own.get(), &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino &&
        again.st_rdev == st.st_rdev) {
      s.kind = sink_kind::nonblocking;
      s.wfd = own.release();  // the stream's for the rest of the process
    } else {
      s.kind = sink_kind::polled;
    }
  }
}

// Writes some of `n` bytes without waiting: the number written, or -1 with
// errno (EAGAIN when the stream takes nothing now).
ssize_t write_some(sink &s, const char *data, std::size_t n) {
  while (true) {
    ssize_t r;
    switch (s.kind) {
      case sink_kind::socket:
        r = send(s.wfd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && errno == ENOTSOCK) {
          s.kind = sink_kind::plain;
          continue;
        }
        break;
      case sink_kind::polled: {
        // POLLOUT on a pipe means a page free: a write of PIPE_BUF bytes or
        // fewer then goes in whole without waiting.
        struct pollfd p {s.wfd, POLLOUT, 0};
        if (poll(&p, 1, 0) < 0) {
          if (errno == EINTR) continue;
          return -1;
        }
        if ((p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) {
          errno = EAGAIN;
          return -1;
        }
        r = write(s.wfd, data, std::min<std::size_t>(n, PIPE_BUF));
        break;
      }
      default:
        r = write(s.wfd, data, n);
        break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      errno = EAGAIN;
      return -1;
    }
    return r;
  }
}

void put_locked(output_state &o, sink &s, const std::string &text);

// Writes what `s` takes now of what waits in it.
void pump(output_state &o, sink &s) {
  if (s.pending.empty()) return;
  std::size_t done = 0;
  while (done < s.pending.size()) {
    const ssize_t n = write_some(s, s.pending.data() + done, s.pending.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      s.broken = true;
      s.pending.clear();
      return;
    }
    break;
  }
  s.pending.erase(0, done);
  if (s.pending.empty() && s.dropped != 0) {
    const std::size_t dropped = s.dropped;
    s.dropped = 0;
    put_locked(o, o.sinks[1], std::string("zarn: ") + s.name + " is read again; " + std::to_string(dropped) +
                                  (dropped == 1 ? " line was" : " lines were") + " dropped\n");
  }
}

void put_locked(output_state &o, sink &s, const std::string &text) {
  set_up(s);
  pump(o, s);
  if (s.broken) return;
  if (!s.pending.empty() && s.pending.size() + text.size() > kOutputBound) {
    if (s.dropped++ == 0 && &s != &o.sinks[1])
      put_locked(o, o.sinks[1], std::string("zarn: ") + s.name + " is not being read: dropping lines until it is\n");
    return;
  }
  s.pending += text;
  pump(o, s);
}

void put(int which, const std::string &text) {
  output_state &o = output();
  const std::lock_guard<std::mutex> lock(o.mutex);
  pump(o, o.sinks[1 - which]);
  put_locked(o, o.sinks[which], text);
}

// The descriptors that hold bytes back, to be waited on for POLLOUT.
void add_waiting_sinks(std::vector<struct pollfd> *fds) {
  output_state &o = output();
  const std::lock_guard<std::mutex> lock(o.mutex);
  for (const sink &s : o.sinks)
    if (!s.pending.empty()) fds->push_back({s.wfd, POLLOUT, 0});
}

}  // namespace

void out_line(const std::string &line) { put(0, line + "\n"); }
void err_line(const std::string &line) { put(1, line + "\n"); }
void out_text(const std::string &text) { put(0, text); }
void err_text(const std::string &text) { put(1, text); }

void flush_output() {
  output_state &o = output();
  const std::lock_guard<std::mutex> lock(o.mutex);
  for (sink &s : o.sinks) pump(o, s);
}

void drain_output(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    flush_output();
    std::vector<struct pollfd> fds;
    add_waiting_sinks(&fds);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (fds.empty() || left <= 0) return;
    if (poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(std::min<long>(left, kDrainPatienceMs))) ==
        0)
      return;  // nothing taken for a while: not being read
  }
}

void exit_child(int code) {
  {
    output_state &o = output();
    const std::lock_guard<std::mutex> lock(o.mutex);
    for (sink &s : o.sinks) {
      s.pending.clear();
      s.dropped = 0;
      s.broken = true;
    }
  }
  std::exit(code);
}

int interrupted() {
  err_line("zarn: interrupted");
  return kExitInterrupted;
}

void default_signals() {
  for (int sig : kStopSignals) signal(sig, SIG_DFL);
  signal(SIGWINCH, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

stop_signals::stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the signal must cut a wait short
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_resize;
  sigaction(SIGWINCH, &sa, nullptr);

  const sigset_t block = handled_set();
  pthread_sigmask(SIG_BLOCK, &block, &g_wait_mask);
  for (int sig : kStopSignals) sigdelset(&g_wait_mask, sig);
  sigdelset(&g_wait_mask, SIGWINCH);
}

stop_signals::~stop_signals() {
  const sigset_t block = handled_set();
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
}

bool stop_signals::requested() const { return g_stop_count != 0; }
int stop_signals::count() const { return g_stop_count; }

bool stop_signals::resized() const {
  if (!g_resized) return false;
  g_resized = 0;
  return true;
}

int stop_signals::wait(struct pollfd *fds, int n, int timeout_ms) const {
  if (timeout_ms < 0) timeout_ms = 0;
  struct timespec ts {};
  ts.tv_sec = timeout_ms / 1000;
  ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  // Output that waits for its stream is written as soon as it is taken.
  std::vector<struct pollfd> all(fds, fds + n);
  add_waiting_sinks(&all);
  int r = ppoll(all.data(), static_cast<nfds_t>(all.size()), &ts, &g_wait_mask);
  if (all.size() > static_cast<std::size_t>(n)) flush_output();
  if (r > 0) {
    r = 0;
    for (int i = 0; i < n; ++i) {
      fds[i].revents = all[static_cast<std::size_t>(i)].revents;
      if (fds[i].revents != 0) ++r;
    }
    // A descriptor that was ready returns at once and takes no signal with
    // it: one that never stops being ready would hold a stop off for good.
    struct timespec zero {};
    ppoll(nullptr, 0, &zero, &g_wait_mask);
  }
  return r < 0 ? 0 : r;
}

bool stop_signals::wait(int fd, int timeout_ms) const {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  const int n = wait(&p, fd >= 0 ? 1 : 0, timeout_ms);
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::size_t terminal_columns(int fd) {
  if (!isatty(fd)) return 0;
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

bool utf8_locale() {
  const char *set = nl_langinfo(CODESET);
  return set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
}

}  // namespace zarn_cli
