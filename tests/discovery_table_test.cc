// SPDX-License-Identifier: MIT
// The peer table: adding, refreshing, the 32-slot cap, expiry on an injected
// clock, and the host's queries. Each case has a discovery object of its own
// (never started: the table alone); the C interface's queries are checked on
// the library's instance.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "discovery/discovery.h"
#include "zarn.h"

namespace {

std::atomic<double> g_now{1000.0};
double fake_clock() { return g_now.load(); }

class PeerTable : public testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_testing(fake_clock, clock_kind::steady);
    g_now = 1000.0;
  }
  void TearDown() override { set_clock_for_testing(nullptr, clock_kind::steady); }
  zarn::Discovery table;
};

// The live entries in index order as "ip/port/name/os".
std::vector<std::string> listing(zarn::Discovery &d) {
  peer_entry peers[MAX_PEERS];
  d.snapshot(peers);
  std::vector<std::string> out;
  for (const peer_entry &e : peers)
    if (e.in_use)
      out.push_back(std::string(e.ip) + "/" + std::to_string(e.port) + "/" + e.name + "/" + e.os);
  return out;
}

std::string field(zarn::Discovery &d, int index, const char *name) {
  char out[zarn::kPeerNameSize];
  d.field(index, name, out, sizeof out);
  return out;
}

struct step {
  double t;            // clock at this step
  const char *ip;      // nullptr: an expiry pass
  const char *name;
  const char *os;
  int port;
};

step at(double t, const char *ip, const char *name, const char *os = "linux", int port = 4000) {
  return {t, ip, name, os, port};
}
step expire(double t) { return {t, nullptr, nullptr, nullptr, 0}; }

struct table_case {
  const char *label;
  std::vector<step> steps;
  std::vector<std::string> want;
};

TEST_F(PeerTable, EventsTable) {
  const table_case cases[] = {
      {"add", {at(0, "10.0.0.1", "desk")}, {"10.0.0.1/4000/desk/linux"}},
      {"refresh overwrites name, port and os",
       {at(0, "10.0.0.1", "desk"), at(1, "10.0.0.1", "laptop", "bsd", 5000)},
       {"10.0.0.1/5000/laptop/bsd"}},
      {"two devices on one address share the entry, the latest wins",
       {at(0, "10.0.0.1", "one", "linux", 1111), at(0.5, "10.0.0.1", "two", "", 2222)},
       {"10.0.0.1/2222/two/unknown"}},
      {"a probe (no port) refreshes but keeps the advertised port",
       {at(0, "10.0.0.1", "desk", "linux", 5000), at(1, "10.0.0.1", "desk2", "bsd", 0), expire(6.5)},
       {"10.0.0.1/5000/desk2/bsd"}},
      {"an advertisement after a probe sets the port",
       {at(0, "10.0.0.1", "desk", "linux", 0), at(1, "10.0.0.1", "desk", "linux", 5000)},
       {"10.0.0.1/5000/desk/linux"}},
      {"a changed address is a second entry", {at(0, "10.0.0.1", "desk"), at(1, "10.0.0.2", "desk")},
       {"10.0.0.1/4000/desk/linux", "10.0.0.2/4000/desk/linux"}},
      {"probe without port and port 0 default to 19876; empty os is unknown",
       {at(0, "10.0.0.1", "prober", "linux", 0), at(0, "10.0.0.2", "zero", "", 0)},
       {"10.0.0.1/19876/prober/linux", "10.0.0.2/19876/zero/unknown"}},
      {"a negative port and one beyond 65535 count as none",
       {at(0, "10.0.0.1", "neg", "linux", -4), at(0, "10.0.0.2", "big", "linux", 70000)},
       {"10.0.0.1/19876/neg/linux", "10.0.0.2/19876/big/linux"}},
      {"exactly 6.0 s old survives", {at(0, "10.0.0.1", "desk"), expire(6.0)}, {"10.0.0.1/4000/desk/linux"}},
      {"6.001 s old is freed", {at(0, "10.0.0.1", "desk"), expire(6.001)}, {}},
      {"a refresh restarts the 6 s", {at(0, "10.0.0.1", "desk"), at(5, "10.0.0.1", "desk"), expire(10.9)},
       {"10.0.0.1/4000/desk/linux"}},
      {"slot order, not arrival order, decides the index",
       {at(0, "10.0.0.1", "a"), at(0, "10.0.0.2", "b"), at(0, "10.0.0.3", "c"), at(5, "10.0.0.2", "b"),
        at(5, "10.0.0.3", "c"), expire(6.5), at(6.5, "10.0.0.4", "d")},
       {"10.0.0.4/4000/d/linux", "10.0.0.2/4000/b/linux", "10.0.0.3/4000/c/linux"}},
      {"no expiry without a pass", {at(0, "10.0.0.1", "desk"), at(100, "10.0.0.2", "late")},
       {"10.0.0.1/4000/desk/linux", "10.0.0.2/4000/late/linux"}},
  };
  for (const table_case &c : cases) {
    zarn::Discovery d;
    for (const step &s : c.steps) {
      g_now = 1000.0 + s.t;
      if (s.ip)
        d.update(s.ip, s.name, s.os, s.port);
      else
        d.expire();
    }
    EXPECT_EQ(listing(d), c.want) << c.label;
  }
}

// The discovery thread rewrites an entry while the host reads the table: the
// entry is never missing or doubled, and each field read is one whole value,
// the old or the new, never a mix (updates and queries share one lock).
TEST_F(PeerTable, AnEntryReadWhileItIsRewrittenIsWhole) {
  const std::string a(255, 'a'), b(255, 'b');
  table.update("10.0.0.1", a.c_str(), "linux", 1111);
  // The writer rewrites from before the first read until after the last.
  std::atomic<int> writes{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int r = 0; !done; ++r) {
      const bool odd = r % 2 == 1;
      table.update("10.0.0.1", (odd ? a : b).c_str(), "linux", odd ? 1111 : 2222);
      ++writes;
    }
  });
  while (writes == 0) std::this_thread::yield();
  std::vector<std::string> bad;
  for (int read = 0; read < 20000 && bad.size() < 5; ++read) {
    const int count = table.count();
    const std::string name = field(table, 0, "name");
    const std::string port = field(table, 0, "port");
    if (count != 1) bad.push_back("count " + std::to_string(count));
    if (name != a && name != b) bad.push_back("name " + name);
    if (port != "1111" && port != "2222") bad.push_back("port " + port);
  }
  done = true;
  writer.join();
  EXPECT_EQ(bad, std::vector<std::string>{});
}

TEST_F(PeerTable, LongTextsAreCutToTheFieldSizes) {
  const std::string name(300, 'n'), os(40, 'o');
  table.update("10.0.0.1", name.c_str(), os.c_str(), 1);
  EXPECT_EQ(listing(table), std::vector<std::string>{"10.0.0.1/1/" + name.substr(0, 255) + "/" + os.substr(0, 31)});
}

std::string address(int i) { return "10.0.1." + std::to_string(i); }

TEST_F(PeerTable, ThirtyThirdAddressIsDroppedUntilASlotExpires) {
  for (int i = 0; i < MAX_PEERS; ++i) {
    g_now = 1000.0 + (i == 7 ? 0 : 3);  // slot 7 is the oldest
    table.update(address(i).c_str(), ("p" + std::to_string(i)).c_str(), "linux", 1);
  }
  table.update("10.0.2.1", "late", "linux", 1);
  ASSERT_EQ(table.count(), MAX_PEERS);
  for (int i = 0; i < MAX_PEERS; ++i) EXPECT_EQ(field(table, i, "ip"), address(i));

  // Slot 7 ages out; the latecomer is listed once heard again, in that slot.
  g_now = 1006.5;
  table.expire();
  EXPECT_EQ(table.count(), MAX_PEERS - 1);
  table.update("10.0.2.1", "late", "linux", 1);
  EXPECT_EQ(table.count(), MAX_PEERS);
  EXPECT_EQ(field(table, 7, "ip"), "10.0.2.1");
  EXPECT_EQ(field(table, 7, "name"), "late");
}

TEST_F(PeerTable, FieldQueries) {
  table.update("10.0.0.1", "desk", "linux", 4000);
  table.update("10.0.0.2", "nas", "", 0);
  struct query {
    int index;
    const char *field;
    const char *want;
  } queries[] = {
      {0, "name", "desk"}, {0, "ip", "10.0.0.1"}, {0, "port", "4000"}, {1, "name", "nas"},
      {1, "port", "19876"}, {0, "os", ""},        {0, "Name", ""},     {0, "", ""},
      {-1, "name", ""},    {2, "name", ""},       {1000, "ip", ""},
  };
  for (const query &q : queries) EXPECT_EQ(field(table, q.index, q.field), q.want) << q.index << " " << q.field;
  // A field cut to the caller's buffer, terminated.
  char small[4];
  table.field(0, "name", small, sizeof small);
  EXPECT_STREQ(small, "des");
}

// The C interface reads the library's instance, gives "" for a null field,
// and keeps its text in one buffer per calling thread, rewritten by that
// thread's next call. (The only test here on that instance: what it adds,
// it adds again unchanged when repeated.)
TEST_F(PeerTable, TheCInterfaceReadsTheLibrarysInstance) {
  zarn::default_discovery().update("10.0.3.1", "desk", "linux", 4000);
  zarn::default_discovery().update("10.0.3.2", "nas", "linux", 0);
  ASSERT_EQ(zarn_peer_count(), 2);
  EXPECT_STREQ(zarn_peer_field(0, "name"), "desk");
  EXPECT_STREQ(zarn_peer_field(1, "port"), "19876");
  EXPECT_STREQ(zarn_peer_field(1, "ip"), "10.0.3.2");
  EXPECT_STREQ(zarn_peer_field(0, nullptr), "");
  EXPECT_STREQ(zarn_peer_field(2, "name"), "");
  EXPECT_EQ(table.count(), 0) << "another instance's table is its own";

  const char *first = zarn_peer_field(0, "name");
  EXPECT_EQ(first, zarn_peer_field(1, "name"));
  EXPECT_STREQ(first, "nas");
  std::string other_thread;
  const char *other_buffer = nullptr;
  std::thread([&] {
    other_buffer = zarn_peer_field(0, "name");
    other_thread = other_buffer;
  }).join();
  EXPECT_EQ(other_thread, "desk");
  EXPECT_NE(other_buffer, first);
  EXPECT_STREQ(first, "nas") << "another thread's call leaves this thread's text alone";
}

TEST_F(PeerTable, TracesAddAndRefreshButNotADrop) {
  setenv("QV_ZARN_DEBUG", "", 1);
  testing::internal::CaptureStderr();
  table.update("10.0.0.1", "desk", "linux", 1);
  table.update("10.0.0.2", "nas", "linux", 1);
  table.update("10.0.0.1", "desk2", "linux", 1);
  for (int i = 2; i < MAX_PEERS; ++i) table.update(address(i).c_str(), "filler", "linux", 1);
  std::string before_drop = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  table.update("10.0.9.9", "dropped", "linux", 1);
  table.expire();
  std::string after = testing::internal::GetCapturedStderr();
  unsetenv("QV_ZARN_DEBUG");

  EXPECT_EQ(before_drop.substr(0, before_drop.find("[zarn-debug] PEER ADDED slot=2 filler")),
            "[zarn-debug] PEER ADDED slot=0 desk\n"
            "[zarn-debug] PEER ADDED slot=1 nas\n"
            "[zarn-debug] PEER REFRESH slot=0 desk2\n");
  EXPECT_NE(before_drop.find("[zarn-debug] PEER ADDED slot=31 filler\n"), std::string::npos);
  EXPECT_EQ(after, "");

  testing::internal::CaptureStderr();
  table.update("10.0.0.2", "quiet", "linux", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // switch off again
}

}  // namespace

namespace {

// The "receiver" field: set by an advertisement (no probe, a port from 1 to
// 65535), kept for the expiry window measured from that advertisement
// alone, so that probes keep a peer listed without keeping it a receiver.
TEST_F(PeerTable, ReceiverIsAnAdvertisementHeardWithinTheWindow) {
  struct datagram {
    double t;
    int port;
    int probe;
  };
  struct receiver_case {
    const char *label;
    std::vector<datagram> heard;
    double read_at;
    const char *want;
  };
  const receiver_case cases[] = {
      {"an advertisement", {{0, 4000, 0}}, 0, "1"},
      {"exactly 6.0 s after it", {{0, 4000, 0}}, 6.0, "1"},
      {"6.001 s after it, kept listed by probes", {{0, 4000, 0}, {3, 0, 1}, {6, 0, 1}}, 6.001, "0"},
      {"a probe alone", {{0, 0, 1}}, 0, "0"},
      {"a probe that carries a port", {{0, 4000, 1}}, 0, "0"},
      {"an older host's advertisement of port 0", {{0, 0, 0}}, 0, "0"},
      {"a port beyond 65535", {{0, 70000, 0}}, 0, "0"},
      {"a probe after an advertisement", {{0, 4000, 0}, {2, 0, 1}}, 2, "1"},
      {"listed anew by a probe after expiring", {{0, 4000, 0}, {6.5, 0, 1}}, 6.5, "0"},
  };
  for (const receiver_case &c : cases) {
    zarn::Discovery d;
    for (const datagram &h : c.heard) {
      g_now = 1000.0 + h.t;
      d.expire();
      d.update("10.0.0.1", "desk", "linux", h.port, h.probe);
    }
    g_now = 1000.0 + c.read_at;
    d.expire();
    EXPECT_EQ(d.count(), 1) << c.label;
    EXPECT_EQ(field(d, 0, "receiver"), c.want) << c.label;
  }
}

TEST_F(PeerTable, TheKeyIsTheLastAdvertisementsAndAProbeKeepsIt) {
  const std::string fp = "SHA256:" + std::string(43, 'K');
  table.update("10.0.0.1", "desk", "linux", 19876, 0, fp.c_str());
  EXPECT_EQ(field(table, 0, "fingerprint"), fp);
  table.update("10.0.0.1", "desk", "linux", 0, 1);  // a probe says nothing of a key
  EXPECT_EQ(field(table, 0, "fingerprint"), fp);
  table.update("10.0.0.1", "desk", "linux", 19876, 0);  // advertised without one
  EXPECT_EQ(field(table, 0, "fingerprint"), "");
  table.update("10.0.0.2", "nas", "linux", 0, 1);
  EXPECT_EQ(field(table, 1, "fingerprint"), "");
}

}  // namespace
