// SPDX-License-Identifier: MIT
// The exact-length socket routines and the transfer socket options, over
// socketpairs and loopback TCP with real threads.
#include "core/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

struct socket_pair {
  unique_fd a, b;
};

// A connected stream pair whose ends give up after `timeout` of silence, so a
// broken routine fails the test instead of hanging it.
socket_pair make_pair(int buffer_bytes = 0, std::chrono::milliseconds timeout = 10s) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  socket_pair p{unique_fd(fds[0]), unique_fd(fds[1])};
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  for (int fd : {fds[0], fds[1]}) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (buffer_bytes > 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    }
  }
  return p;
}

std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Polls `pred` every millisecond until it holds or `limit` passes.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  return test_wait::wait_until(pred, limit, 1ms);
}

// The scheduler state of thread `tid` of this process ('S' while it sleeps in
// a blocking call).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

TEST(RecvAll, ExactBytesAndPartialThenClose) {
  struct {
    const char *what;
    std::size_t delivered;
    std::size_t requested;
    bool ok;
  } const cases[] = {
      {"all requested bytes", 10, 10, true},
      {"more than requested", 12, 10, true},
      {"part then close", 6, 10, false},
      {"nothing then close", 0, 10, false},
      {"one byte of one", 1, 1, true},
      {"none of one", 0, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    socket_pair p = make_pair();
    const auto data = random_bytes(c.delivered, 1);
    if (c.delivered) {
      ASSERT_EQ(write(p.b.get(), data.data(), data.size()), static_cast<ssize_t>(c.delivered));
    }
    p.b.reset();
    std::vector<uint8_t> got(c.requested, 0);
    EXPECT_EQ(recv_all(p.a.get(), got.data(), got.size()), c.ok);
    const std::size_t kept = std::min(c.delivered, c.requested);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + kept, got.begin()))
        << "bytes before the end stay in the buffer";
  }
}

TEST(SendAll, FailsOnceThePeerHasClosed) {
  ignore_sigpipe();  // as the start functions do
  struct sigaction now = {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  socket_pair p = make_pair();
  p.b.reset();
  const auto data = random_bytes(100, 2);
  EXPECT_FALSE(send_all(p.a.get(), data.data(), data.size()));
}

// A host that puts SIGPIPE back to its default after a start (a shell-like
// program does) is not ended by a write to a peer that went away: the writes
// themselves ask for no signal.
TEST(SendAll, APeerThatWentAwayEndsNoProcessWhateverSigpipeIs) {
  for (const bool watched : {false, true}) {
    std::signal(SIGPIPE, SIG_DFL);
    socket_pair p = make_pair();
    p.b.reset();
    const auto data = random_bytes(100, 3);
    EXPECT_FALSE(watched ? send_all_watched(p.a.get(), data.data(), data.size(), [](int) { return true; })
                         : send_all(p.a.get(), data.data(), data.size()))
        << watched;
  }
  ignore_sigpipe();
}

// A request far larger than the socket buffers is served in many calls while
// the other side moves small pieces.
TEST(SendAllRecvAll, LargeBufferThroughSmallSocketBuffers) {
  constexpr std::size_t kSize = 8 << 20;
  const auto data = random_bytes(kSize, 3);
  {
    SCOPED_TRACE("send_all against a slow reader");
    socket_pair p = make_pair(4096);
    std::vector<uint8_t> got;
    std::thread reader([&] {
      uint8_t piece[1000];
      ssize_t n;
      while ((n = read(p.b.get(), piece, sizeof piece)) > 0) got.insert(got.end(), piece, piece + n);
    });
    EXPECT_TRUE(send_all(p.a.get(), data.data(), data.size()));
    p.a.reset();
    reader.join();
    EXPECT_TRUE(got == data);
  }
  {
    SCOPED_TRACE("recv_all against a writer of small pieces");
    socket_pair p = make_pair(4096);
    std::thread writer([&] {
      for (std::size_t at = 0; at < data.size();) {
        ssize_t n = write(p.b.get(), data.data() + at, std::min<std::size_t>(777, data.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    });
    std::vector<uint8_t> got(kSize);
    EXPECT_TRUE(recv_all(p.a.get(), got.data(), got.size()));
    writer.join();
    EXPECT_TRUE(got == data);
  }
}

std::atomic<int> g_signals_seen{0};
void count_signal(int) { ++g_signals_seen; }

// Installs a no-op SIGUSR1 handler without SA_RESTART, so a blocked socket
// call that it interrupts fails with EINTR; restores the old one after.
class InterruptedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa = {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
    g_signals_seen = 0;
  }
  void TearDown() override { sigaction(SIGUSR1, &old_, nullptr); }

  // Waits until thread `tid` sleeps (blocked in the routine), then signals
  // it until the handler has run there.
  void interrupt(pthread_t thread, const std::atomic<pid_t> &tid) {
    ASSERT_TRUE(wait_until([&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; }));
    const int before = g_signals_seen.load();
    ASSERT_TRUE(wait_until([&] {
      pthread_kill(thread, SIGUSR1);
      return g_signals_seen.load() > before;
    }));
  }

  struct sigaction old_ = {};
};

// A routine blocked in its socket call is interrupted by a signal, goes on
// waiting, and completes once the other end moves the data.
TEST_F(InterruptedCall, RetriesAndCompletes) {
  struct {
    const char *what;
    bool sending;          // send_all on end a; otherwise recv_all on end a
    std::size_t size;      // bytes moved
    int buffer_bytes;      // socket buffers (0: the system's)
  } const cases[] = {
      {"recv_all waiting for data", false, 64, 0},
      {"send_all against full buffers", true, 1 << 20, 4096},  // far beyond the buffers: send blocks
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    socket_pair p = make_pair(c.buffer_bytes);
    const auto data = random_bytes(c.size, 4);
    std::vector<uint8_t> got(c.size);
    std::atomic<pid_t> tid{0};
    std::promise<bool> result;
    std::thread blocked([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      result.set_value(c.sending ? send_all(p.a.get(), data.data(), data.size())
                                 : recv_all(p.a.get(), got.data(), got.size()));
    });
    auto done = result.get_future();
    interrupt(blocked.native_handle(), tid);
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "the interrupted call gave up";
    if (c.sending) {
      EXPECT_TRUE(recv_all(p.b.get(), got.data(), got.size()));
    } else {
      EXPECT_EQ(write(p.b.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    blocked.join();
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(got == data);
  }
}

// What the kernel grants for a 2 MiB buffer request: the request capped at the
// system maximum, reported doubled.
int granted(const char *sysctl) {
  std::ifstream in(std::string("/proc/sys/net/core/") + sysctl);
  long max = 0;
  in >> max;
  return static_cast<int>(2 * std::min<long>(zarn::kSocketBufferBytes, max));
}

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

TEST(TuneSocket, SetsNoDelayAndBuffersOnTcp) {
  unique_fd listener(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);
  unique_fd client(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  unique_fd server(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(server);

  for (int fd : {client.get(), server.get()}) {
    ASSERT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    tune_socket(fd);
    EXPECT_NE(option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_SNDBUF), granted("wmem_max"));
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_RCVBUF), granted("rmem_max"));
  }
  const char byte = 'x';
  EXPECT_TRUE(send_all(client.get(), &byte, 1));
  char got = 0;
  EXPECT_TRUE(recv_all(server.get(), &got, 1));
  EXPECT_EQ(got, 'x');
}

TEST(TuneSocket, GoesOnAfterAnOptionFails) {
  // TCP_NODELAY fails on a datagram socket; the buffer options still apply.
  unique_fd udp(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(udp);
  tune_socket(udp.get());
  EXPECT_EQ(option(udp.get(), SOL_SOCKET, SO_SNDBUF), granted("wmem_max"));
  EXPECT_EQ(option(udp.get(), SOL_SOCKET, SO_RCVBUF), granted("rmem_max"));
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(OpenTcpListener, ListensAndSaysWhereItFailed) {
  socket_error err;
  unique_fd listener = open_tcp_listener(0, 4, &err);
  ASSERT_TRUE(listener) << std::strerror(err.error);
  EXPECT_EQ(err.call, socket_call::none);
  EXPECT_NE(option(listener.get(), SOL_SOCKET, SO_REUSEADDR), 0);
  const int port = bound_port(listener.get());
  ASSERT_GT(port, 0);

  // A connection within the time limit, blocking once made.
  unique_fd client = connect_tcp(loopback(port), 5000, &err);
  ASSERT_TRUE(client) << std::strerror(err.error);
  EXPECT_FALSE(nonblocking(client.get()));
  unique_fd server(accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(server);

  // The port is taken while the first listener listens.
  socket_error taken;
  EXPECT_FALSE(open_tcp_listener(port, 4, &taken));
  EXPECT_EQ(taken.call, socket_call::bind);
  EXPECT_EQ(taken.error, EADDRINUSE);
}

TEST(ConnectTcp, SaysTheConnectFailed) {
  // A port nobody listens on: bound by a socket that never listens.
  unique_fd holder(socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in any = loopback(0);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any), 0);
  socket_error err;
  EXPECT_FALSE(connect_tcp(loopback(bound_port(holder.get())), 5000, &err));
  EXPECT_EQ(err.call, socket_call::connect);
  EXPECT_EQ(err.error, ECONNREFUSED);
}

TEST(OpenUdpSocket, SharesItsPortAndSaysWhereItFailed) {
  socket_error err;
  unique_fd first = open_udp_socket(0, &err);
  ASSERT_TRUE(first) << std::strerror(err.error);
  EXPECT_NE(option(first.get(), SOL_SOCKET, SO_BROADCAST), 0);
  const int port = bound_port(first.get());
  ASSERT_GT(port, 0);
  EXPECT_TRUE(open_udp_socket(port, &err)) << "a second socket shares the port";

  // A port held by a socket that does not share it.
  unique_fd holder(socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in any = loopback(0);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any), 0);
  socket_error taken;
  EXPECT_FALSE(open_udp_socket(bound_port(holder.get()), &taken));
  EXPECT_EQ(taken.call, socket_call::bind);
  EXPECT_EQ(taken.error, EADDRINUSE);
}

TEST(SocketOptions, KeepAliveTimeOutsAndAbort) {
  unique_fd tcp(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(set_keepalive(tcp.get(), 7, 3, 4));
  EXPECT_NE(option(tcp.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(tcp.get(), IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(option(tcp.get(), IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(option(tcp.get(), IPPROTO_TCP, TCP_KEEPCNT), 4);

  EXPECT_TRUE(set_socket_timeouts(tcp.get(), 1500));
  for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(tcp.get(), SOL_SOCKET, name, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
  }

  EXPECT_TRUE(set_abort_on_close(tcp.get()));
  linger l{};
  socklen_t len = sizeof l;
  ASSERT_EQ(getsockopt(tcp.get(), SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 0);

  // Keep-alive options belong to TCP: a datagram socket refuses them.
  unique_fd udp(socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_FALSE(set_keepalive(udp.get(), 7, 3, 4));
}

TEST(SetNonblocking, SetsAndClears) {
  auto p = make_pair();
  ASSERT_TRUE(set_nonblocking(p.a.get(), true));
  EXPECT_TRUE(nonblocking(p.a.get()));
  ASSERT_TRUE(set_nonblocking(p.a.get(), false));
  EXPECT_FALSE(nonblocking(p.a.get()));
  EXPECT_FALSE(set_nonblocking(-1, true));
}

}  // namespace
