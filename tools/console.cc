#include "console.h"

#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>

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

}  // namespace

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
  const int r = ppoll(fds, static_cast<nfds_t>(n), &ts, &g_wait_mask);
  if (r > 0) {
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

void out_line(const std::string &line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void err_line(const std::string &line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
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
