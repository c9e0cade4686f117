// SPDX-License-Identifier: MIT
// Discovery's failure paths that a healthy system never takes: no UDP
// socket, no thread, and no memory for the thread's receive buffer. Runs in
// a private network namespace (discovery broadcasts). Each test has a
// discovery object of its own, on the discovery port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/clock.h"
#include "discovery/datagram.h"
#include "discovery/discovery.h"
#include "support/recv_harness.h"
#include "support/send_harness.h"
#include "support/fault.h"
#include "support/udp_util.h"
#include "zarn.h"

namespace {

using namespace std::chrono_literals;
using recv_test::count_fds;
using recv_test::count_threads;
using recv_test::wait_until;

constexpr int kPort = 9877;  // DISCOVERY_PORT

// Standard error into a file that can be read while the library writes.
class live_stderr {
 public:
  live_stderr() {
    char path[] = "/tmp/zarn-fault-stderr-XXXXXX";
    file_.reset(mkstemp(path));
    unlink(path);
    std::fflush(stderr);
    saved_.reset(dup(2));
    dup2(file_.get(), 2);
  }
  ~live_stderr() {
    std::fflush(stderr);
    dup2(saved_.get(), 2);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = pread(file_.get(), buf, sizeof buf, off);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
  }
  int count(const std::string &needle) const {
    const std::string t = text();
    int n = 0;
    for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  unique_fd file_, saved_;
};

class DiscoveryFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(only_loopback()) << "run this test under tests/run_in_netns.sh";
    fault::reset();
  }
  void TearDown() override {
    fault::reset();
    unsetenv("QV_ZARN_DEBUG");
    unsetenv("QV_ZARN_TEST_ALLOW_SELF");
  }
  // A start that failed: -1 with the text, nothing running or open.
  static void expect_failed_start(zarn::Discovery &d, fault::rule rule, const char *error, int fds, int threads) {
    EXPECT_EQ(d.start(0), -1);
    EXPECT_EQ(fault::fired(rule), 1);
    EXPECT_STREQ(zarn_last_error(), error);
    EXPECT_FALSE(d.running());
    EXPECT_FALSE(d.udp_open());
    EXPECT_FALSE(d.has_thread());
    EXPECT_EQ(count_fds(), fds);
    EXPECT_EQ(count_threads(), threads);
  }
  // Discovery runs and lists a peer that advertises to it.
  static void expect_working(zarn::Discovery &d) {
    ASSERT_EQ(d.start(0), 0) << zarn_last_error();
    EXPECT_STREQ(zarn_last_error(), "");
    const unique_fd other = udp::bound_socket("127.0.0.7", 0);
    const std::string advert = R"({"name":"other","os":"linux","port":4000})";
    EXPECT_TRUE(wait_until(
        [&] {
          udp::send_to(other.get(), "127.0.0.1", kPort, advert);
          return d.count() == 1;
        },
        5000));
    char name[zarn::kPeerNameSize];
    d.field(0, "name", name, sizeof name);
    EXPECT_STREQ(name, "other");
  }
};

TEST_F(DiscoveryFaults, NoSocket) {
  const int fds = count_fds();
  const int threads = count_threads();
  // The identity lookup's own UDP socket comes first and is left alone.
  fault::fail_socket(AF_INET, SOCK_DGRAM, ENFILE, 1);
  zarn::Discovery d;
  expect_failed_start(d, fault::rule::socket, "udp socket() failed: Too many open files in system", fds, threads);
  expect_working(d);
}

TEST_F(DiscoveryFaults, NoThread) {
  const int fds = count_fds();
  const int threads = count_threads();
  fault::fail_pthread_create();
  zarn::Discovery d;
  expect_failed_start(d, fault::rule::pthread_create, "peers thread create failed", fds, threads);
  EXPECT_EQ(d.udp_fd(), -1);
  expect_working(d);
}

// A wait that fails for good ends the thread, which says so and leaves the
// service stopped: the next start starts a new thread instead of reporting
// success with none behind it, and a stop after such an ending reclaims the
// thread and the socket.
TEST_F(DiscoveryFaults, AFailedWaitLeavesTheServiceStopped) {
  const int fds = count_fds();
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "started again" : "stopped");
    zarn::discovery_options options;
    options.wait_failure = ENOMEM;
    zarn::Discovery d(options);
    ASSERT_EQ(d.start(0), 0);
    EXPECT_TRUE(wait_until([&] { return !d.running(); })) << "the thread's end went unnoticed";
    EXPECT_STREQ(zarn_last_error(), "discovery wait failed: Cannot allocate memory");
    EXPECT_TRUE(d.has_thread()) << "ended, still to be joined";
    if (restart) {
      expect_working(d);  // a thread that receives: a new one
      EXPECT_TRUE(d.running());
    }
    d.stop();
    EXPECT_FALSE(d.has_thread());
    EXPECT_FALSE(d.udp_open());
    EXPECT_EQ(count_fds(), fds);
  }
}

// CPU time of the whole process: while the test's own thread sleeps, that of
// the discovery thread.
double process_cpu_seconds() {
  timespec ts = {};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double long_ago() { return 1.0; }

// Without its receive buffer the thread still sends probes and
// advertisements on their periods and expires silent peers, at the pace of
// its waits (it does not spin on the datagram it cannot read); it hears
// nothing. A later start has its buffer again.
TEST_F(DiscoveryFaults, NoReceiveBuffer) {
  zarn::Discovery d;
  set_clock_for_testing(long_ago, clock_kind::steady);
  d.update("127.0.0.9", "old", "linux", 1);
  set_clock_for_testing(nullptr, clock_kind::steady);
  setenv("QV_ZARN_DEBUG", "", 1);
  setenv("QV_ZARN_TEST_ALLOW_SELF", "", 1);  // so our own advertisements would be listed, if heard
  live_stderr err;
  fault::fail_malloc(zarn::kDatagramReadMax + 1);
  d.set_advertised_port(4000);  // as a running receiver does
  ASSERT_EQ(d.start(0), 0);
  EXPECT_TRUE(wait_until([&] { return fault::fired(fault::rule::malloc_size) == 1; }));
  EXPECT_TRUE(wait_until([&] { return d.count() == 0; })) << "the old entry expires";
  EXPECT_TRUE(wait_until([&] { return err.count("SEND PROBE") >= 3 && err.count("SEND ADV") >= 3; }, 8000))
      << err.text();
  const unique_fd other = udp::bound_socket("127.0.0.7", 0);
  udp::send_to(other.get(), "127.0.0.1", kPort, R"({"name":"unheard","os":"linux","port":1})");
  const double cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(1s);  // several passes: the datagram waits unread
  EXPECT_LT(process_cpu_seconds() - cpu_before, 0.3) << "the thread must not spin";
  EXPECT_EQ(d.count(), 0) << "nothing is received without the buffer";
  EXPECT_EQ(err.count("drain#"), 0);
  const auto t0 = std::chrono::steady_clock::now();
  d.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  unsetenv("QV_ZARN_DEBUG");
  unsetenv("QV_ZARN_TEST_ALLOW_SELF");
  d.set_advertised_port(0);
  expect_working(d);
}

}  // namespace
