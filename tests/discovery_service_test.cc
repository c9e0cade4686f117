// SPDX-License-Identifier: MIT
// The discovery service in one private network namespace (loopback alone, so
// the local address is 127.0.0.1 and broadcasts go nowhere): start and stop,
// port semantics, the self filter, probe replies, the drain limit, traces and
// signals. (Its failure paths are in fault_discovery_test.cc.)
//
// Each test has a discovery object of its own; the last tests drive the
// library's instance through the C interface, and two instances at once.
// Crafted datagrams come from other loopback addresses (127.0.0.x), each a
// different "machine" to the service.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "discovery/discovery.h"
#include "support/udp_util.h"
#include "support/wait.h"
#include "zarn.h"

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()> &ok, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Redirects standard error to a file for the owner's life; text() reads what
// has been written so far, while the library's threads go on writing.
class stderr_capture {
 public:
  stderr_capture() {
    char path[] = "/tmp/zarn-disc-stderr-XXXXXX";
    file_.reset(mkostemp(path, O_CLOEXEC));
    unlink(path);
    saved_.reset(dup(2));
    dup2(file_.get(), 2);
  }
  ~stderr_capture() { dup2(saved_.get(), 2); }
  std::string text() const {
    std::string out;
    char buf[65536];
    for (off_t off = 0;;) {
      ssize_t n = pread(file_.get(), buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  bool wait_for(const std::string &needle, std::chrono::milliseconds within) const {
    return eventually([&] { return text().find(needle) != std::string::npos; }, within);
  }

 private:
  unique_fd file_, saved_;
};

int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  if (char *dot = std::strchr(name, '.')) *dot = '\0';
  return name;
}

std::string advert(const std::string &name, int port) {
  return "{\"name\":\"" + name + "\",\"os\":\"linux\",\"port\":" + std::to_string(port) + "}";
}

std::string peer_of(zarn::Discovery &d, int i, const char *field) {
  char out[zarn::kPeerNameSize];
  d.field(i, field, out, sizeof out);
  return out;
}

// True when the peer table of `d` lists `ip`.
bool listed(zarn::Discovery &d, const std::string &ip) {
  for (int i = 0, n = d.count(); i < n; ++i)
    if (ip == peer_of(d, i, "ip")) return true;
  return false;
}

// A sender on one loopback address.
struct machine {
  explicit machine(const std::string &ip) : ip(ip), fd(udp::bound_socket(ip, 0)) {}
  bool send(const std::string &payload, int port = DISCOVERY_PORT, const std::string &to = "127.0.0.1") const {
    return udp::send_to(fd.get(), to, port, payload);
  }
  std::string ip;
  unique_fd fd;
};

class DiscoveryService : public testing::Test {
 protected:
  void TearDown() override {
    unsetenv("QV_ZARN_DEBUG");
    d.stop();
    set_clock_for_testing(nullptr, clock_kind::wall);
    set_clock_for_testing(nullptr, clock_kind::steady);
    unsetenv("QV_ZARN_TEST_ALLOW_SELF");
  }
  std::string peer(int i, const char *field) { return peer_of(d, i, field); }
  int bound_port() const { return udp::local_port(d.udp_fd()); }
  zarn::Discovery d;
};

TEST_F(DiscoveryService, ZeroAndNegativePortsBindTheDiscoveryPort) {
  for (int port : {0, -5}) {
    set_error("earlier failure");
    ASSERT_EQ(d.start(port), 0) << port;
    EXPECT_STREQ(zarn_last_error(), "");
    EXPECT_TRUE(d.running());
    EXPECT_FALSE(d.advertising()) << "no receiver runs: nothing to advertise";
    EXPECT_TRUE(d.udp_open());
    EXPECT_EQ(d.port(), DISCOVERY_PORT);
    EXPECT_EQ(bound_port(), DISCOVERY_PORT);
    EXPECT_TRUE(d.has_thread());
    d.stop();
    EXPECT_FALSE(d.running());
    EXPECT_FALSE(d.advertising());
    EXPECT_FALSE(d.udp_open());
    EXPECT_EQ(d.udp_fd(), -1);
    EXPECT_FALSE(d.has_thread());
  }
}

// (A restart would join the thread, which the trace tells.)
TEST_F(DiscoveryService, SamePortChangesNothingAndKeepsAnEarlierError) {
  setenv("QV_ZARN_DEBUG", "", 1);
  stderr_capture err;
  ASSERT_EQ(d.start(0), 0);
  const int fd = d.udp_fd();
  d.set_advertised_port(4000);
  d.set_advertised_port(0);
  set_error("earlier failure");
  for (int port : {0, -1, DISCOVERY_PORT}) {
    EXPECT_EQ(d.start(port), 0) << port;
    EXPECT_STREQ(zarn_last_error(), "earlier failure") << port;
    EXPECT_TRUE(d.has_thread());
    EXPECT_EQ(d.udp_fd(), fd);
    EXPECT_FALSE(d.advertising()) << "advertise untouched";
  }
  EXPECT_EQ(count_of(err.text(), "peers_stop: joining thread"), 0) << "the thread was never replaced";
}

TEST_F(DiscoveryService, AnotherPortRestartsKeepingTheTableAndWhatIsAdvertised) {
  ASSERT_EQ(d.start(0), 0);
  machine m("127.0.0.2");
  ASSERT_TRUE(m.send(advert("nas", 4000)));
  ASSERT_TRUE(eventually([&] { return d.count() == 1; }, 2s));
  d.set_advertised_port(4500);  // as a receiver's start does
  set_error("earlier failure");

  ASSERT_EQ(d.start(DISCOVERY_PORT + 1), 0);
  EXPECT_STREQ(zarn_last_error(), "");
  EXPECT_EQ(d.port(), DISCOVERY_PORT + 1);
  EXPECT_EQ(bound_port(), DISCOVERY_PORT + 1);
  EXPECT_TRUE(d.advertising()) << "the receiver still runs";
  EXPECT_EQ(d.advertised_port(), 4500);
  d.set_advertised_port(0);
  EXPECT_EQ(d.count(), 1);
  EXPECT_EQ(peer(0, "name"), "nas");
  // The new socket hears the new port.
  machine other("127.0.0.3");
  ASSERT_TRUE(other.send(advert("desk", 5000), DISCOVERY_PORT + 1));
  EXPECT_TRUE(eventually([&] { return d.count() == 2; }, 2s));
}

TEST_F(DiscoveryService, FailedBindLeavesItStoppedAndALaterStartRetries) {
  constexpr int port = DISCOVERY_PORT + 2;
  {
    unique_fd holder = udp::bound_socket("0.0.0.0", port);  // no SO_REUSEPORT: exclusive
    EXPECT_EQ(d.start(port), -1);
    EXPECT_EQ(std::string(zarn_last_error()),
              "udp bind to " + std::to_string(port) + " failed: " + std::strerror(EADDRINUSE));
    EXPECT_FALSE(d.running());
    EXPECT_FALSE(d.udp_open());
    EXPECT_FALSE(d.has_thread());
    d.stop();  // nothing to stop
  }
  EXPECT_EQ(d.start(port), 0);
  EXPECT_STREQ(zarn_last_error(), "");
  EXPECT_EQ(bound_port(), port);
}

TEST_F(DiscoveryService, PortsAbove65535AreRefusedWithoutTouchingTheService) {
  EXPECT_EQ(d.start(65536), -1);
  EXPECT_STREQ(zarn_last_error(), "udp port 65536 out of range");
  EXPECT_FALSE(d.running());

  setenv("QV_ZARN_DEBUG", "", 1);
  stderr_capture err;
  ASSERT_EQ(d.start(0), 0);
  const int fd = d.udp_fd();
  EXPECT_EQ(d.start(70000), -1);
  EXPECT_STREQ(zarn_last_error(), "udp port 70000 out of range");
  EXPECT_TRUE(d.running());
  EXPECT_EQ(count_of(err.text(), "peers_stop: joining thread"), 0) << "the thread was left alone";
  EXPECT_EQ(d.udp_fd(), fd);
  EXPECT_EQ(bound_port(), DISCOVERY_PORT);
  // The highest port is a port like any other.
  EXPECT_EQ(d.start(65535), 0);
  EXPECT_EQ(bound_port(), 65535);
}

TEST_F(DiscoveryService, StopWhileStoppedDoesNothing) {
  setenv("QV_ZARN_DEBUG", "", 1);
  stderr_capture err;
  d.stop();
  ASSERT_EQ(d.start(0), 0);
  d.stop();
  const std::string after_first = err.text();
  d.stop();
  EXPECT_EQ(err.text(), after_first);
  EXPECT_EQ(count_of(after_first, "peers_stop: joining thread\n"), 1);
  EXPECT_EQ(count_of(after_first, "peers_stop: joined\n"), 1);
}

TEST_F(DiscoveryService, OwnAddressIsSelfOtherLoopbackAddressesAreNot) {
  ASSERT_EQ(d.start(0), 0);
  machine self("127.0.0.1"), other("127.0.0.2");
  ASSERT_TRUE(self.send(advert("me", 1)));
  ASSERT_TRUE(other.send(advert("nas", 4000)));
  // One socket delivers in order: once the second is listed, the first was seen.
  ASSERT_TRUE(test_wait::wait_until([&] { return listed(d, "127.0.0.2"); }, 2s));
  EXPECT_EQ(d.count(), 1);
  EXPECT_EQ(peer(0, "ip"), "127.0.0.2");
  EXPECT_EQ(peer(0, "name"), "nas");
  EXPECT_EQ(peer(0, "port"), "4000");
  d.stop();

  setenv("QV_ZARN_TEST_ALLOW_SELF", "", 1);
  ASSERT_EQ(d.start(0), 0);
  ASSERT_TRUE(self.send(advert("me", 1)));
  ASSERT_TRUE(eventually([&] { return d.count() == 2; }, 2s));
  EXPECT_EQ(peer(1, "ip"), "127.0.0.1");
  EXPECT_EQ(peer(1, "name"), "me");
}

TEST_F(DiscoveryService, DatagramsWithoutANameLeaveTheTableAlone) {
  ASSERT_EQ(d.start(0), 0);
  machine a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
  ASSERT_TRUE(a.send("{\"name\": \"spaced\",\"port\":1}"));
  ASSERT_TRUE(b.send("{\"name\":\"\",\"port\":1}"));
  ASSERT_TRUE(c.send(advert("last", 2)));
  // The last one listed: the two before it were handled first.
  ASSERT_TRUE(test_wait::wait_until([&] { return listed(d, "127.0.0.4"); }, 2s));
  EXPECT_EQ(d.count(), 1);
  EXPECT_EQ(peer(0, "ip"), "127.0.0.4");
}

// The advertised port is judged on the number the datagram carries, not on
// what is left of it in 32 bits: a port that only wraps into the range is no
// port, and its sender no receiver.
TEST_F(DiscoveryService, PortsOutsideTheRangeCountAsNoneWhateverTheirLowBits) {
  struct port_case {
    const char *ip;
    const char *port_text;
    const char *port;
    const char *receiver;
  };
  const port_case cases[] = {
      {"127.0.0.2", "65535", "65535", "1"},
      {"127.0.0.3", "70000", "19876", "0"},
      {"127.0.0.4", "4294972296", "19876", "0"},   // 2^32 + 5000
      {"127.0.0.5", "-4294962296", "19876", "0"},  // -2^32 + 5000
      {"127.0.0.6", "18446744073709556616", "19876", "0"},
      {"127.0.0.7", "0", "19876", "0"},
  };
  ASSERT_EQ(d.start(0), 0);
  for (const port_case &c : cases) {
    machine m(c.ip);
    ASSERT_TRUE(m.send(std::string("{\"name\":\"n\",\"os\":\"linux\",\"port\":") + c.port_text + "}"));
    ASSERT_TRUE(test_wait::wait_until([&] { return listed(d, c.ip); }, 2s)) << c.ip;
  }
  for (const port_case &c : cases) {
    for (int i = 0, n = d.count(); i < n; ++i) {
      if (peer(i, "ip") != c.ip) continue;
      EXPECT_EQ(peer(i, "port"), c.port) << c.port_text;
      EXPECT_EQ(peer(i, "receiver"), c.receiver) << c.port_text;
    }
  }
}

// A listener on one loopback address at the discovery port: more specific
// than the service's wildcard bind, so unicast to that address reaches it.
unique_fd reply_listener(const std::string &ip) { return udp::bound_socket(ip, DISCOVERY_PORT, true); }

TEST_F(DiscoveryService, ProbesAreAnsweredAtTheProbersAddressAndOurPort) {
  d.set_advertised_port(4321);
  ASSERT_EQ(d.start(0), 0);
  unique_fd listener = reply_listener("127.0.0.2");
  machine prober("127.0.0.2");  // sends from an ephemeral port
  ASSERT_TRUE(prober.send("{\"probe\":1,\"name\":\"p\",\"os\":\"linux\"}"));
  udp::datagram got;
  ASSERT_TRUE(udp::receive(listener.get(), &got, 2000));
  EXPECT_EQ(got.payload, advert(host_name(), 4321));
  EXPECT_EQ(got.from_ip, "127.0.0.1");
  EXPECT_EQ(got.from_port, DISCOVERY_PORT);
  EXPECT_EQ(got.to_ip, "127.0.0.2");
  EXPECT_TRUE(eventually([&] { return d.count() == 1; }, 2s));
  EXPECT_EQ(peer(0, "port"), "19876");  // a probe carries no port

  // A probe from ourselves, or one without a name, is answered too.
  unique_fd self_listener = reply_listener("127.0.0.1");
  machine self("127.0.0.1");
  // (sent to another local address: the listener on 127.0.0.1 would take it)
  ASSERT_TRUE(self.send("{\"probe\":1}", DISCOVERY_PORT, "127.0.0.5"));
  ASSERT_TRUE(udp::receive(self_listener.get(), &got, 2000));
  EXPECT_EQ(got.payload, advert(host_name(), 4321));

  // Not while advertising is off.
  d.set_advertised_port(0);
  ASSERT_TRUE(prober.send("{\"probe\":1,\"name\":\"p\"}"));
  EXPECT_FALSE(udp::receive(listener.get(), &got, 700));
}

TEST_F(DiscoveryService, TracesFollowEveryStepWithDebugSetToTheEmptyText) {
  setenv("QV_ZARN_DEBUG", "", 1);
  stderr_capture err;
  d.set_advertised_port(777);
  ASSERT_EQ(d.start(0), 0);
  machine m("127.0.0.2");
  const std::string text = advert("nas", 4000);
  ASSERT_TRUE(m.send(text));
  ASSERT_TRUE(m.send(advert("nas2", 4000)));
  ASSERT_TRUE(err.wait_for("PEER REFRESH", 2s));
  d.stop();
  d.set_advertised_port(0);
  const std::string name = host_name();
  const std::string t = err.text();
  EXPECT_EQ(t.find("[zarn-debug] SEND ADV: " + advert(name, 777) + "\n"), 0u) << t;
  EXPECT_NE(t.find("[zarn-debug] SEND PROBE: {\"probe\":1,\"name\":\"" + name + "\",\"os\":\"linux\"}\n"),
            std::string::npos);
  EXPECT_NE(t.find("[zarn-debug] drain#1 from 127.0.0.2 len=" + std::to_string(text.size()) + ": " + text + "\n"),
            std::string::npos);
  EXPECT_NE(t.find("[zarn-debug] parsed name=nas self=0\n"), std::string::npos);
  EXPECT_NE(t.find("[zarn-debug] PEER ADDED slot=0 nas\n"), std::string::npos);
  EXPECT_NE(t.find("[zarn-debug] PEER REFRESH slot=0 nas2\n"), std::string::npos);
  EXPECT_NE(t.find("[zarn-debug] peers_stop: joining thread\n[zarn-debug] peers_stop: joined\n"), std::string::npos);
}

// Holding the discovery lock stops the thread at its first table update, so
// everything sent meanwhile is waiting at once when the lock is released.
TEST_F(DiscoveryService, HundredWaitingDatagramsAreHandledSixtyFourThenThirtySix) {
  setenv("QV_ZARN_DEBUG", "", 1);
  stderr_capture err;
  ASSERT_EQ(d.start(0), 0);
  machine m("127.0.0.2");
  {
    std::lock_guard<std::mutex> hold(d.lock());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(m.send(advert("n" + std::to_string(i), 1)));
  }
  ASSERT_TRUE(err.wait_for("parsed name=n99 ", 3s));
  d.stop();
  const std::string t = err.text();
  std::string drains;
  for (std::size_t at = t.find("drain#"); at != std::string::npos; at = t.find("drain#", at + 1))
    drains += t.substr(at + 6, t.find(' ', at) - at - 6) + ",";
  std::string want;
  for (int i = 1; i <= 64; ++i) want += std::to_string(i) + ",";
  for (int i = 1; i <= 36; ++i) want += std::to_string(i) + ",";
  EXPECT_EQ(drains, want);
  EXPECT_EQ(peer(0, "name"), "n99");
}

TEST_F(DiscoveryService, AnEmptyDatagramEndsTheDrain) {
  setenv("QV_ZARN_DEBUG", "", 1);
  stderr_capture err;
  ASSERT_EQ(d.start(0), 0);
  machine a("127.0.0.2"), b("127.0.0.3");
  {
    std::lock_guard<std::mutex> hold(d.lock());
    ASSERT_TRUE(a.send(advert("first", 1)));
    ASSERT_TRUE(a.send(""));
    ASSERT_TRUE(b.send(advert("behind", 1)));
  }
  ASSERT_TRUE(eventually([&] { return d.count() == 2; }, 3s));
  const std::string t = err.text();
  EXPECT_NE(t.find("drain#1 from 127.0.0.2"), std::string::npos);
  EXPECT_NE(t.find("drain#1 from 127.0.0.3"), std::string::npos) << "the datagram behind waits for the next pass";
  EXPECT_EQ(t.find("drain#2"), std::string::npos);
  d.stop();
}

std::atomic<int> g_signals{0};

TEST_F(DiscoveryService, ASignalDoesNotEndTheThread) {
  struct sigaction sa = {};
  sa.sa_handler = [](int) { ++g_signals; };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait is cut short with EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  ASSERT_EQ(d.start(0), 0);
  // Blocked here once the thread runs with it open: a signal sent to the
  // process goes to the discovery thread.
  sigset_t usr1, saved;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &saved), 0);
  for (int i = 0; i < 20; ++i) {
    kill(getpid(), SIGUSR1);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(eventually([] { return g_signals.load() > 0; }, 1s)) << "the thread took the signals";
  machine m("127.0.0.2");
  ASSERT_TRUE(m.send(advert("after", 1)));
  EXPECT_TRUE(eventually([&] { return d.count() == 1; }, 2s));
  EXPECT_TRUE(d.running());
  d.stop();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
}

// The wall clock set back an hour (as by an administrator or a time
// service) and a steady clock 7 s ahead of the real one: the service keeps
// advertising and probing on its rhythm, and a silent peer still expires on
// the steady clock.
std::atomic<double> g_steady_ahead{0};
double wall_an_hour_back() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count() - 3600.0;
}
double steady_ahead() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9 + g_steady_ahead.load();
}

TEST_F(DiscoveryService, AWallClockSetBackStopsNeitherAdvertisingNorExpiry) {
  setenv("QV_ZARN_DEBUG", "", 1);
  stderr_capture err;
  g_steady_ahead = 0;  // as at the start of every run of this test
  set_clock_for_testing(steady_ahead, clock_kind::steady);
  d.set_advertised_port(4321);
  ASSERT_EQ(d.start(0), 0);
  ASSERT_TRUE(eventually([&] { return count_of(err.text(), "SEND ADV") >= 2; }, 3s));
  machine m("127.0.0.2");
  ASSERT_TRUE(m.send(advert("heard", 1)));
  ASSERT_TRUE(eventually([&] { return listed(d, "127.0.0.2"); }, 2s));

  set_clock_for_testing(wall_an_hour_back, clock_kind::wall);
  const std::string before = err.text();
  std::this_thread::sleep_for(3200ms);
  const std::string after = err.text().substr(before.size());
  EXPECT_GE(count_of(after, "SEND ADV"), 2) << "advertisements every 1.5 s";
  EXPECT_GE(count_of(after, "SEND PROBE"), 1) << "probes every 2 s";
  EXPECT_TRUE(listed(d, "127.0.0.2"));

  g_steady_ahead = zarn::kPeerTimeoutSeconds + 1;
  EXPECT_TRUE(eventually([&] { return !listed(d, "127.0.0.2"); }, 2s)) << "the silent peer expires";
  d.set_advertised_port(0);
}

// The C interface drives the library's instance: a start with 0 or less
// binds the discovery port, and after a stop (a second one doing nothing)
// the count and the fields stay the last ones listed. (The only test here on
// that instance.)
TEST(DiscoveryCInterface, DrivesTheLibrarysInstanceWhoseListingOutlivesAStop) {
  zarn::Discovery &library = zarn::default_discovery();
  ASSERT_EQ(zarn_peers_start(-5), 0);
  EXPECT_TRUE(library.running());
  EXPECT_EQ(udp::local_port(library.udp_fd()), DISCOVERY_PORT);
  EXPECT_EQ(zarn_peers_start(0), 0);
  EXPECT_EQ(udp::local_port(library.udp_fd()), DISCOVERY_PORT);
  machine m("127.0.0.2");
  ASSERT_TRUE(m.send(advert("nas", 4000)));
  ASSERT_TRUE(eventually([] { return zarn_peer_count() == 1; }, 2s));
  zarn_peers_stop();
  EXPECT_FALSE(library.running());
  EXPECT_FALSE(library.udp_open());
  EXPECT_FALSE(library.has_thread());
  zarn_peers_stop();
  EXPECT_EQ(zarn_peer_count(), 1);
  EXPECT_STREQ(zarn_peer_field(0, "name"), "nas");
  EXPECT_STREQ(zarn_peer_field(0, "ip"), "127.0.0.2");
  EXPECT_STREQ(zarn_peer_field(0, "port"), "4000");
  EXPECT_STREQ(zarn_peer_field(0, nullptr), "");
  EXPECT_EQ(zarn_peers_start(65536), -1);
  EXPECT_STREQ(zarn_last_error(), "udp port 65536 out of range");
  EXPECT_FALSE(library.running());
}

void key_a(char *out) { std::snprintf(out, zarn::kPeerFingerprintSize, "SHA256:%s", std::string(43, 'A').c_str()); }
void key_b(char *out) { std::snprintf(out, zarn::kPeerFingerprintSize, "SHA256:%s", std::string(43, 'B').c_str()); }

// Two instances in one process, each on a free port of its own: each lists
// only what reaches its port, and answers a probe with its own advertised
// port and key.
TEST(DiscoveryInstances, TwoAtOnceKeepTheirPortsTablesAndAdvertisementsApart) {
  zarn::discovery_options options;
  options.port = 0;
  options.fingerprint = key_a;
  zarn::Discovery a(options);
  options.fingerprint = key_b;
  zarn::Discovery b(options);
  a.set_advertised_port(4001);
  b.set_advertised_port(4002);
  ASSERT_EQ(a.start(0), 0) << zarn_last_error();
  ASSERT_EQ(b.start(0), 0) << zarn_last_error();
  ASSERT_NE(a.port(), 0);
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(udp::local_port(a.udp_fd()), a.port());
  EXPECT_EQ(udp::local_port(b.udp_fd()), b.port());

  machine to_a("127.0.0.3"), to_b("127.0.0.4");
  ASSERT_TRUE(to_a.send(advert("for-a", 1), a.port()));
  ASSERT_TRUE(to_b.send(advert("for-b", 2), b.port()));
  ASSERT_TRUE(eventually([&] { return listed(a, "127.0.0.3") && listed(b, "127.0.0.4"); }, 2s));
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(b.count(), 1);
  EXPECT_EQ(peer_of(a, 0, "name"), "for-a");
  EXPECT_EQ(peer_of(b, 0, "name"), "for-b");

  struct answer_case {
    zarn::Discovery *d;
    int advertised;
    char key;
  } cases[] = {{&a, 4001, 'A'}, {&b, 4002, 'B'}};
  for (const answer_case &c : cases) {
    unique_fd listener = udp::bound_socket("127.0.0.2", c.d->port(), true);
    machine prober("127.0.0.2");
    ASSERT_TRUE(prober.send("{\"probe\":1,\"name\":\"p\",\"os\":\"linux\"}", c.d->port()));
    udp::datagram got;
    ASSERT_TRUE(udp::receive(listener.get(), &got, 2000)) << c.advertised;
    const std::string want = "{\"name\":\"" + host_name() + "\",\"os\":\"linux\",\"port\":" +
                             std::to_string(c.advertised) + ",\"fp\":\"SHA256:" + std::string(43, c.key) + "\"}";
    EXPECT_EQ(got.payload, want);
    EXPECT_EQ(got.from_port, c.d->port());
  }
  a.stop();
  EXPECT_TRUE(b.running()) << "one instance's stop leaves the other running";
}

}  // namespace
