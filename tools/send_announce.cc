// SPDX-License-Identifier: MIT
// The batch's announcer: discovery in a process of its own for the length of
// the batch.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "peers.h"
#include "send_batch.h"
#include "zarn.h"

namespace zarn_cli::sending {

namespace {

// The longest the batch waits at its end for its announcer to exit.
constexpr int kAnnouncerEndMs = 1000;

// The IPv4 address of the target's host, or "" when it has none (a name
// that does not resolve) or is this machine's loopback, which hears no
// broadcast of ours.
std::string target_address(const std::string &target) {
  const std::size_t colon = target.rfind(':');
  const std::string host = colon == std::string::npos ? target : target.substr(0, colon);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
  char text[INET_ADDRSTRLEN] = "";
  const auto *a = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  const bool loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(res);
  return loopback ? "" : text;
}

// Discovery probes as it starts, and a receiver answers a probe once it has
// read it: its answer tells that it knows this machine's name. Waited for a
// moment only; a receiver that does not run discovery never answers.
void await_answer(const std::string &target) {
  const std::string ip = target_address(target);
  if (ip.empty()) return;
  for (int waited = 0; waited < kAnswerWaitMs; waited += kAnswerPollMs) {
    for (const peer &p : read_peers())
      if (p.ip == ip) return;
    usleep(kAnswerPollMs * 1000);
  }
}

}  // namespace

// A process of its own runs discovery for the length of the batch, so that
// receivers hear this machine's device name and show it beside the address
// of each offer. Forked first thing, while no library thread runs here and
// the process is small: after a fork every page the two share is copied at
// its first write, and the batch's own records (ten thousand files' worth,
// say) are then written into pages of the batch's alone. It starts while
// the operands are looked at; await_announcer() waits for it before the
// first send. It ends when its end of the pipe is closed.
void batch::start_announcer() {
  owned_fd fds[2];
  if (!make_pipe(&fds[0], &fds[1])) return;
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    default_signals();
    fds[0].reset();
    if (const owned_fd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC)); null_fd)
      dup2(null_fd.get(), STDOUT_FILENO);
    setenv("QV_ZARN_QUIET", "1", 1);
    const bool started = zarn_peers_start(0) == 0;
    if (started) await_answer(target_);
    const char ready = started ? '1' : '0';
    if (write(fds[1].get(), &ready, 1) == 1 && started) {
      // Waits for the batch to end: the write end is ours, the read end
      // the parent's; a write fails (or blocks never) only once it is gone.
      struct pollfd p {};
      p.fd = fds[1].get();
      p.events = 0;
      while (poll(&p, 1, -1) >= 0 && (p.revents & (POLLERR | POLLHUP)) == 0) {
      }
      zarn_peers_stop();
    }
    _exit(0);
  }
  fds[1].reset();
  announcer_ = pid;
  announcer_fd_ = std::move(fds[0]);
}

void batch::await_announcer() {
  if (!announcer_fd_) return;
  // The first probe goes out as discovery starts: the receiver knows the
  // name before the first offer arrives.
  if (signals_.wait(announcer_fd_.get(), kAnnounceReadyMs)) {
    char ready;
    if (read(announcer_fd_.get(), &ready, 1) != 1) ready = '0';
  }
}

void batch::end_announcer(bool at_once) {
  announcer_fd_.reset();
  // A batch that was stopped does not wait for it: the sends under way are
  // cut off only as this process ends.
  if (announcer_ > 0 && at_once) kill(announcer_, SIGTERM);
  if (announcer_ > 0) {
    // Ends by itself once the pipe is gone, and is waited for until it has
    // (not on a fixed interval, which every batch would pay at its end); a
    // stuck one is not waited for long.
    if (const owned_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, announcer_, 0))); pidfd) {
      const auto deadline = clock_type::now() + std::chrono::milliseconds(kAnnouncerEndMs);
      for (pollfd p{pidfd.get(), POLLIN, 0}; clock_type::now() < deadline;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (poll(&p, 1, static_cast<int>(left)) >= 0 || errno != EINTR) break;
      }
    } else {
      for (int i = 0; i < 100 && waitpid(announcer_, nullptr, WNOHANG) == 0; ++i) usleep(10 * 1000);
    }
    if (waitpid(announcer_, nullptr, WNOHANG) == 0) {
      kill(announcer_, SIGKILL);
      waitpid(announcer_, nullptr, 0);
    }
  }
  announcer_ = -1;
}

}  // namespace zarn_cli::sending
