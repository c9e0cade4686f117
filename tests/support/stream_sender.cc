// SPDX-License-Identifier: MIT
#include "support/stream_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <xxhash.h>

#include <cerrno>
#include <chrono>

namespace stream_sender {

namespace {

// Builds transfer streams as strings and moves bytes over plain TCP sockets. le() writes the
// lowest byte first, so 258 in 4 bytes becomes 02 01 00 00; the header and checksum fields are
// made with it, and stream() joins them around the data. connect_to() returns a blocking socket,
// which send_bytes() relies on, and the two readers bound their waits with a deadline.
std::string le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// Stops at 0 because poll takes a negative time-out as no limit at all; with 0 it looks once and
// returns.
int ms_left(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string le64(uint64_t value) { return le(value, 8); }

std::string answer(uint8_t verdict, const std::string &reason) {
  return std::string(1, static_cast<char>(verdict)) + reason + "\n";
}

std::string header_with_length(uint32_t length, const std::string &name, uint64_t size) {
  return le(length, 4) + name + le(size, 8);
}

std::string header(const std::string &name, uint64_t size) {
  return header_with_length(static_cast<uint32_t>(name.size()), name, size);
}

uint64_t reference_xxh64(const std::string &data) { return XXH64(data.data(), data.size(), 0); }

std::string stream(const std::string &name, const std::string &data) {
  return header(name, data.size()) + data + le64(reference_xxh64(data));
}

unique_fd connect_to(const std::string &ip, int port, int timeout_ms) {
  // Non-blocking at first, so that connect returns at once and poll can bound the wait.
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return unique_fd();
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return unique_fd();
    pollfd p{fd.get(), POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) != 1) return unique_fd();
    // poll reports a refused connection as ready too, so SO_ERROR tells whether it came up.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return unique_fd();
  }
  // Back to blocking: send_bytes() would take the EAGAIN of a full buffer for a failed connection.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool send_bytes(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the bytes, so the next pass goes on from here.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

reply read_reply(int fd, int timeout_ms) {
  reply r;
  // Fixed once, so data that trickles in does not extend the wait. Bytes read before a time-out
  // stay in the reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      r.timed_out = true;
      return r;
    }
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

int read_byte(int fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -2;
    // Unsigned, so that 0xff comes back as 255 and cannot be taken for -1.
    unsigned char c;
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    return c;
  }
}

void big_send_buffer(int fd) {
  int size = 4 * 1024 * 1024;
  // The result is not looked at; the kernel has its own upper limit and may grant less.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace stream_sender
