// SPDX-License-Identifier: MIT
// What the tests of the zarn program that speak to it over the network
// share: a sending peer and a receiving one written here, which speak the
// stream byte by byte (not through the library's codec), the program on a
// pseudo-terminal, and `zarn recv` started on a port of the test's own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/stream.h"
#include "support/cli_test_env.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

// Folders need libarchive; a zarn built without it refuses them.
#ifdef ZARN_CLI_FOLDERS
#define SKIP_WITHOUT_FOLDERS() \
  do {                         \
  } while (0)
#else
#define SKIP_WITHOUT_FOLDERS() GTEST_SKIP() << "zarn was built without libarchive"
#endif

namespace cli_test {

using namespace std::chrono_literals;

inline uint64_t checksum_of(const std::string &data) { return stream_sender::reference_xxh64(data); }

// A little-endian field of `n` bytes, decoded here rather than by the
// library's codec.
inline uint64_t little_endian(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void set_timeouts(int fd) {
  struct timeval tv {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool write_all(int fd, const void *data, std::size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k, n -= static_cast<std::size_t>(k);
  }
  return true;
}

inline bool read_all(int fd, void *data, std::size_t n) {
  char *p = static_cast<char *>(data);
  while (n > 0) {
    const ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k, n -= static_cast<std::size_t>(k);
  }
  return true;
}

// A socket listening on 127.0.0.1, at the port the system chose (`*port`),
// with the timeouts above; aborts the test binary when it cannot be made.
inline int loopback_listener(int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    std::abort();
  *port = ntohs(a.sin_port);
  set_timeouts(fd);
  return fd;
}

// One connection to a receiver on 127.0.0.1, written field by field.
class raw_sender {
 public:
  explicit raw_sender(int port) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) break;
      close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(20ms);
    }
    set_timeouts(fd_);
  }
  ~raw_sender() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // The stream's fields in the test's own encoding (support/stream_sender.h).
  bool header(const std::string &name, uint64_t size) { return bytes(stream_sender::header(name, size)); }
  bool bytes(const std::string &data) { return write_all(fd_, data.data(), data.size()); }
  bool checksum(uint64_t value) { return bytes(stream_sender::le64(value)); }
  // A whole transfer with the right checksum, or a wrong one, in one write:
  // a receiver that refuses the offer as soon as its header is in cannot
  // make the rest of the write fail.
  bool offer(const std::string &name, const std::string &data, bool good_checksum = true) {
    return bytes(stream_sender::header(name, data.size()) + data +
                 stream_sender::le64(checksum_of(data) ^ (good_checksum ? 0 : 1)));
  }
  // The verdict byte, or -1 when the connection ended without one.
  int verdict() {
    uint8_t b;
    return read_all(fd_, &b, 1) ? b : -1;
  }
  // True when the receiver closed after the verdict and its reason line (a
  // reset counts: it closed with our unread data in its buffer).
  bool closed() {
    char b[256];
    for (;;) {
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n > 0) continue;
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }

 private:
  int fd_ = -1;
};

// `zarn recv` on a port of its own, storing into a temporary directory.
class RecvCommand : public testing::Test {
 protected:
  void start(int port, const std::vector<std::string> &flags) {
    port_ = port;
    std::vector<std::string> argv = {kZarn, "recv", "--port", std::to_string(port), "--dir", dir_.path()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    zarn_ = std::make_unique<child_process>(argv);
    ASSERT_TRUE(zarn_->wait_for_err("receiving on port " + std::to_string(port), kWait)) << zarn_->err();
  }
  void TearDown() override {
    if (zarn_) {
      EXPECT_EQ(zarn_->stop(SIGTERM, kWait), 0) << zarn_->err();
    }
  }

  temp_dir dir_;
  int port_ = 0;
  std::unique_ptr<child_process> zarn_;
};

// How many times `what` stands in `text`.
inline std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The program on a terminal of its own (a pseudo-terminal `columns` wide,
// in a UTF-8 locale): standard input, output and error all on it.
class pty_child {
 public:
  pty_child(const std::vector<std::string> &argv, unsigned short columns) {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = columns;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      setenv("LC_ALL", "C.UTF-8", 1);
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~pty_child() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(master_);
  }
  bool wait_for(const std::string &text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      struct pollfd p {master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string &keys) {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
  }
  const std::string &seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
};

// A receiver written here: takes `verdicts.size()` connections, checks each
// stream byte by byte, and answers each with the verdict for its name. The
// program sends several files at once, so they may come in any order.
class raw_receiver {
 public:
  struct received {
    std::string name, data;
    bool checksum_ok = false;
  };

  explicit raw_receiver(std::map<std::string, uint8_t> verdicts) : verdicts_(std::move(verdicts)) {
    fd_ = loopback_listener(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~raw_receiver() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Valid once the thread is done: call after the sender has finished.
  // Sorted by name.
  const std::vector<received> &got() {
    if (thread_.joinable()) thread_.join();
    std::sort(got_.begin(), got_.end(), [](const received &a, const received &b) { return a.name < b.name; });
    return got_;
  }

 private:
  void serve() {
    for (std::size_t i = 0; i < verdicts_.size(); ++i) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      set_timeouts(c);
      received r;
      uint8_t n[4], s[8], sum[8];
      if (read_all(c, n, 4)) {
        r.name.resize(little_endian(n, 4));
        if (read_all(c, r.name.data(), r.name.size()) && read_all(c, s, 8)) {
          r.data.resize(little_endian(s, 8));
          if (read_all(c, r.data.data(), r.data.size()) && read_all(c, sum, 8))
            r.checksum_ok = little_endian(sum, 8) == checksum_of(r.data);
        }
      }
      const auto v = verdicts_.find(r.name);
      const uint8_t verdict = v == verdicts_.end() ? NAK : v->second;
      write_all(c, &verdict, 1);
      close(c);
      got_.push_back(std::move(r));
    }
  }

  std::map<std::string, uint8_t> verdicts_;
  std::vector<received> got_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A receiver written here that takes one transfer slowly: it reads the
// header, waits before it reads the data (as one that has not accepted
// yet), reads the data `piece` bytes at a time with a pause after each (0:
// all at once), and waits again before its ACK (as one that verifies).
class slow_receiver {
 public:
  struct pace {
    std::chrono::milliseconds before_data;
    std::size_t piece;
    std::chrono::milliseconds per_piece;
    std::chrono::milliseconds before_verdict;
  };

  explicit slow_receiver(pace p) : pace_(p) {
    fd_ = loopback_listener(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~slow_receiver() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    uint8_t n[4], s[8];
    std::string name;
    if (read_all(c, n, 4)) {
      name.resize(little_endian(n, 4));
      if (read_all(c, name.data(), name.size()) && read_all(c, s, 8)) {
        std::this_thread::sleep_for(pace_.before_data);
        std::string data(little_endian(s, 8) + 8, '\0');
        std::size_t at = 0;
        while (at < data.size()) {
          const std::size_t k = pace_.piece ? std::min(pace_.piece, data.size() - at) : data.size() - at;
          if (!read_all(c, data.data() + at, k)) break;
          at += k;
          if (at < data.size()) std::this_thread::sleep_for(pace_.per_piece);
        }
        if (at == data.size()) {
          std::this_thread::sleep_for(pace_.before_verdict);
          const uint8_t ack = ACK;
          if (send(c, &ack, 1, MSG_NOSIGNAL) != 1) {
          }
        }
      }
    }
    close(c);
  }
  pace pace_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

}  // namespace cli_test
