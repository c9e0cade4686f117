// SPDX-License-Identifier: MIT
#include "core/net.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>

namespace {

// One call moves at most INT_MAX bytes; larger requests take several calls.
constexpr std::size_t kMaxPerCall = INT_MAX;

// Runs `io` until n bytes have moved. A call interrupted by a signal is
// retried: a host's unrelated signal must not break a transfer. A call that
// ran into the socket's time-out is retried while `keep_waiting` says so.
template <typename Buf, typename Io>
bool transfer_all(Buf *buf, std::size_t n, Io io, int fd = -1, stall_check keep_waiting = nullptr) {
  while (n > 0) {
    // A call may move fewer bytes than asked, which is why the loop goes on from what was really
    // moved: with n = 10 and a result of 4, buf advances by 4 and 6 bytes remain.
    ssize_t got = io(buf, std::min(n, kMaxPerCall));
    if (got < 0 && errno == EINTR) continue;
    // Without keep_waiting a time-out skips this branch and fails below, with errno still EAGAIN.
    if (got < 0 && keep_waiting != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (keep_waiting(fd)) continue;
      errno = ETIMEDOUT;
      return false;
    }
    // Zero is the peer's orderly close when receiving. It sets no errno, so after a false result
    // errno explains the failure only if a call returned an error.
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// An empty descriptor, with `err` saying that `call` failed with the errno
// it left.
unique_fd failed(socket_call call, socket_error *err) {
  // Runs while the caller's descriptor is still open: errno is saved before that descriptor's
  // destructor calls close, which could overwrite it.
  err->call = call;
  err->error = errno;
  return unique_fd();
}

sockaddr_in any_address(int port) {
  // The cast below keeps only the low 16 bits, so 65537 would become port 1; the range has to be
  // checked before this point.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

bool set_flag(int fd, int level, int name) {
  const int one = 1;
  return setsockopt(fd, level, name, &one, sizeof one) == 0;
}

bool set_time_option(int fd, int name, int ms) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us. Zero in both fields turns the time-out off.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0;
}

// Waits for the non-blocking connect on `sock` to complete, at most
// `timeout_ms`. False with errno set when it fails or the time runs out
// (ETIMEDOUT).
bool connect_within(int sock, const sockaddr *addr, socklen_t len, int timeout_ms) {
  if (connect(sock, addr, len) == 0) return true;
  // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS
  // instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  // Fixed once, so that signals interrupting poll cannot stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    // Also keeps a negative value from poll, which would take it as no limit at all. The cast
    // above rounds towards zero, so less than a whole millisecond left counts as expired.
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{sock, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;  // the deadline check above ends the wait
    // A socket turns writable when its connect fails as well as when it succeeds; only SO_ERROR
    // tells the two apart. Its value is put into errno, where failed() picks it up.
    int error = 0;
    socklen_t error_len = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) return false;
    if (error != 0) {
      errno = error;
      return false;
    }
    return true;
  }
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

unique_fd open_tcp_listener(int port, int backlog, socket_error *err) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(socket_call::socket, err);
  // Has to come before bind, which is where the address conflict is judged. A failure here is not
  // reported by itself; if the port is then refused, bind reports it.
  set_flag(fd.get(), SOL_SOCKET, SO_REUSEADDR);
  const sockaddr_in any = any_address(port);
  if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0)
    return failed(socket_call::bind, err);
  if (listen(fd.get(), backlog) != 0) return failed(socket_call::listen, err);
  return fd;
}

unique_fd open_udp_socket(int port, socket_error *err) {
  unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(socket_call::socket, err);
  set_flag(fd.get(), SOL_SOCKET, SO_BROADCAST);
  // Sharing is settled at bind, so this too must be set first. Linux requires every socket sharing
  // the port to have set it.
  set_flag(fd.get(), SOL_SOCKET, SO_REUSEPORT);
  const sockaddr_in any = any_address(port);
  if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0)
    return failed(socket_call::bind, err);
  return fd;
}

unique_fd connect_tcp(const sockaddr_in &to, int timeout_ms, socket_error *err) {
  // Non-blocking from the start, so that connect returns at once and connect_within can bound the
  // wait.
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return failed(socket_call::socket, err);
  if (!connect_within(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to, timeout_ms))
    return failed(socket_call::connect, err);
  // From here on every call waits as the socket's own time-outs say, not as
  // a non-blocking socket would.
  set_nonblocking(fd.get(), false);
  return fd;
}

bool set_nonblocking(int fd, bool on) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK changes.
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != -1;
}

void tune_socket(int fd) {
  int buffer = zarn::kSocketBufferBytes;
  set_flag(fd, IPPROTO_TCP, TCP_NODELAY);
  // Linux caps the request at a system-wide limit without an error, so the buffer may end up
  // smaller than asked.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

bool set_socket_timeouts(int fd, int ms) {
  // Each result is stored before the two are combined, so a failure of the first does not skip the
  // second.
  const bool receive = set_time_option(fd, SO_RCVTIMEO, ms);
  const bool send = set_time_option(fd, SO_SNDTIMEO, ms);
  return receive && send;
}

bool set_receive_timeout(int fd, int ms) { return set_time_option(fd, SO_RCVTIMEO, ms); }

bool set_keepalive(int fd, int idle_s, int interval_s, int count) {
  // As in set_socket_timeouts, all four options are tried even after one fails, so false can leave
  // some of them in force.
  const bool on = set_flag(fd, SOL_SOCKET, SO_KEEPALIVE);
  const bool idle = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) == 0;
  const bool interval = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) == 0;
  const bool probes = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
  return on && idle && interval && probes;
}

bool set_abort_on_close(int fd) {
  // Lingering on with a time of 0 s is the combination that makes close discard unsent data and
  // reset the connection.
  const linger abort_on_close{1, 0};
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close) == 0;
}

// Passes no stall check, so on a socket with a receive time-out the first one that expires ends
// the transfer.
bool recv_all(int fd, void *buf, std::size_t n) {
  return transfer_all(static_cast<char *>(buf), n,
                      [fd](char *p, std::size_t len) { return recv(fd, p, len, 0); });
}

bool send_all(int fd, const void *data, std::size_t n) {
  return transfer_all(static_cast<const char *>(data), n,
                      [fd](const char *p, std::size_t len) { return send(fd, p, len, MSG_NOSIGNAL); });
}

// The descriptor is passed twice: the lambda reads from it, and transfer_all hands it to
// keep_waiting. The check is asked once per expired time-out, so a peer that keeps sending slowly
// may never trigger it.
bool recv_all_watched(int fd, void *buf, std::size_t n, stall_check keep_waiting) {
  return transfer_all(
      static_cast<char *>(buf), n, [fd](char *p, std::size_t len) { return recv(fd, p, len, 0); }, fd,
      keep_waiting);
}

bool send_all_watched(int fd, const void *data, std::size_t n, stall_check keep_waiting) {
  return transfer_all(
      static_cast<const char *>(data), n,
      [fd](const char *p, std::size_t len) { return send(fd, p, len, MSG_NOSIGNAL); }, fd, keep_waiting);
}
