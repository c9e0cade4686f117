#include "console.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

namespace zarn_cli {
namespace {

volatile sig_atomic_t g_stop_requested = 0;
sigset_t g_wait_mask;  // the mask in force while wait() sleeps

extern "C" void on_stop_signal(int) { g_stop_requested = 1; }

}  // namespace

stop_signals::stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the signal must cut a wait short
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &g_wait_mask);
  sigdelset(&g_wait_mask, SIGINT);
  sigdelset(&g_wait_mask, SIGTERM);
}

stop_signals::~stop_signals() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
}

bool stop_signals::requested() const { return g_stop_requested != 0; }

bool stop_signals::wait(int fd, int timeout_ms) const {
  if (requested()) return false;
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  struct timespec ts {};
  ts.tv_sec = timeout_ms / 1000;
  ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  const int n = ppoll(&p, fd >= 0 ? 1 : 0, &ts, &g_wait_mask);
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void sleep_ms(int ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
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

}  // namespace zarn_cli
