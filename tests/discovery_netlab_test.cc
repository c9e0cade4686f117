// SPDX-License-Identifier: MIT
// The simulated-hosts harness itself: namespaces, addresses, host names,
// spawned agents, sockets inside hosts, fault rules and clean teardown.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/netlab.h"
#include "support/udp_util.h"

namespace {

// Tests the harness that plays several hosts on one machine through network namespaces, before
// other tests build on it. Most tests follow one path: skip if the harness cannot run here,
// construct a lab, start agents or open sockets inside its hosts, and compare what they answer or
// receive. The lab object owns what it sets up, and its destructor removes the namespaces. The
// last test watches that removal through the entries under /run/netns, which is where named
// namespaces show up.
bool namespace_exists(const std::string &name) {
  struct stat st;
  return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would carry on.
#define REQUIRE_NETLAB()                                                  \
  do {                                                                    \
    if (std::string why = netlab::unavailable_reason(); !why.empty())     \
      GTEST_SKIP() << why;                                                \
  } while (0)

// The index is added to 11 in the last octet and carries over: 11 + 39 = 50, while 11 + 245 = 256
// gives 10.231.1.0.
TEST(Netlab, AddressesFollowTheHostIndex) {
  EXPECT_EQ(netlab::host_address(0), "10.231.0.11");
  EXPECT_EQ(netlab::host_address(39), "10.231.0.50");
  EXPECT_EQ(netlab::host_address(245), "10.231.1.0");
}

TEST(Netlab, AgentsRunInTheirHostUnderTheirOwnName) {
  REQUIRE_NETLAB();
  netlab::lab lab(2, {.name_prefix = "box"});
  for (int i = 0; i < 2; ++i) {
    netlab::process &a = lab.spawn(i, {ZARN_TEST_AGENT_PATH});
    EXPECT_EQ(a.command("ping"), "pong");
    // Every exec replaces the last, so our pid is the agent's own.
    EXPECT_EQ(a.command("pid"), std::to_string(a.pid()));
    // The identity refresh of a start sees the host's name and address.
    ASSERT_EQ(a.command("peers_start 0"), "0");
    // Host names count from 1 though indices count from 0: host 0 is box1 and host 1 is box2.
    EXPECT_EQ(a.command("device_name"), "box" + std::to_string(i + 1));
    EXPECT_EQ(a.command("local_ip"), lab.at(i).address);
    EXPECT_EQ(a.command("peers_stop"), "ok");
  }
}

// Bad lines must be answered with one error line each and leave the agent running, since the
// harness pairs each command with an answer.
TEST(Netlab, AgentAnswersEveryLineAndEndsOnQuitOrEndOfInput) {
  REQUIRE_NETLAB();
  netlab::lab lab(1);
  netlab::process &a = lab.spawn(0, {ZARN_TEST_AGENT_PATH});
  EXPECT_EQ(a.command("no_such_thing 1"), "error: unknown command no_such_thing");
  EXPECT_EQ(a.command("peers_start"), "error: usage: peers_start PORT");
  EXPECT_EQ(a.command("peers_start x"), "error: not a number: x");
  // Rejected command lines do not count as an error of the service, so its last error is still
  // empty.
  EXPECT_EQ(a.command("last_error"), "");
  EXPECT_EQ(a.command("quit"), "bye");
  EXPECT_EQ(a.wait(5000), 0);

  netlab::process &b = lab.spawn(0, {ZARN_TEST_AGENT_PATH});
  // Waiting for the answer makes sure the agent is up before the signal is sent.
  EXPECT_EQ(b.command("ping"), "pong");
  b.signal(SIGTERM);
  // Death by a signal is reported the way shells do it, as 128 plus the signal number: 143 for
  // SIGTERM.
  EXPECT_EQ(b.wait(5000), 128 + SIGTERM);
}

TEST(Netlab, EnvironmentIsPassedAndRemoved) {
  REQUIRE_NETLAB();
  netlab::lab lab(1);
  // Set in the test process so that the child would inherit it; without the removal the answer
  // would be in-outer.
  setenv("ZARN_NETLAB_PROBE", "outer", 1);
  // An entry NAME=value adds a variable and a leading minus removes one. The shell's read holds it
  // until the command line arrives, so its single echo serves as the answer.
  netlab::process &p = lab.spawn(0, {"sh", "-c", "read x; echo \"${ZARN_NETLAB_ADDED}-${ZARN_NETLAB_PROBE:-gone}\""},
                                 {"ZARN_NETLAB_ADDED=in", "-ZARN_NETLAB_PROBE"});
  EXPECT_EQ(p.command("go"), "in-gone");
  // Restores the environment shared with the tests that run later in this process.
  unsetenv("ZARN_NETLAB_PROBE");
}

TEST(Netlab, SocketsInsideHostsSendFromTheHostAddressAndBroadcastReachesAll) {
  REQUIRE_NETLAB();
  netlab::lab lab(3);
  unique_fd socks[3];
  for (int i = 0; i < 3; ++i) {
    socks[i] = lab.socket_in(i, AF_INET, SOCK_DGRAM);
    udp::bind_socket(socks[i].get(), "0.0.0.0", 40000);
  }
  // This datagram is received before the broadcast goes out, so the next one waiting at host 1 is
  // the broadcast.
  ASSERT_TRUE(udp::send_to(socks[0].get(), lab.at(1).address, 40000, "unicast"));
  udp::datagram d;
  ASSERT_TRUE(udp::receive(socks[1].get(), &d, 2000));
  EXPECT_EQ(d.payload, "unicast");
  EXPECT_EQ(d.from_ip, lab.at(0).address);
  EXPECT_EQ(d.to_ip, lab.at(1).address);

  ASSERT_TRUE(udp::send_to(socks[2].get(), "255.255.255.255", 40000, "all"));
  // Includes host 2, the sender: a broadcast also comes back to a socket bound on the sending
  // host.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(udp::receive(socks[i].get(), &d, 2000)) << "host " << i;
    EXPECT_EQ(d.payload, "all");
    EXPECT_EQ(d.from_ip, lab.at(2).address);
    EXPECT_EQ(d.to_ip, "255.255.255.255");
  }
}

TEST(Netlab, DropRuleLosesDatagramsForThatPortOnly) {
  REQUIRE_NETLAB();
  if (!netlab::have_program("nft")) GTEST_SKIP() << "nft (nftables) missing";
  netlab::lab lab(2);
  // With 100 percent loss the outcome does not depend on chance.
  lab.drop_udp_input(1, 40001, 100);
  unique_fd from = lab.socket_in(0, AF_INET, SOCK_DGRAM);
  udp::bind_socket(from.get(), "0.0.0.0", 0);
  unique_fd dropped = lab.socket_in(1, AF_INET, SOCK_DGRAM), kept = lab.socket_in(1, AF_INET, SOCK_DGRAM);
  udp::bind_socket(dropped.get(), "0.0.0.0", 40001);
  udp::bind_socket(kept.get(), "0.0.0.0", 40002);
  for (int i = 0; i < 5; ++i) {
    udp::send_to(from.get(), lab.at(1).address, 40001, "x");
    udp::send_to(from.get(), lab.at(1).address, 40002, "y");
  }
  udp::datagram d;
  // Receiving on the open port first proves that the path works; silence on the other port then
  // means the rule took effect and not that nothing was delivered.
  ASSERT_TRUE(udp::receive(kept.get(), &d, 2000));
  EXPECT_EQ(d.payload, "y");
  EXPECT_FALSE(udp::receive(dropped.get(), &d, 300));
}

// This process's start time (field 22 of /proc/self/stat), as netlab.sh
// names labs after it.
std::string own_start_time() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field, the program name in parentheses, may itself contain blanks or parentheses,
  // so the search is for the last closing one. Two characters further on begins field 3, where the
  // loop starts counting.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

TEST(Netlab, TeardownRemovesNamespacesAndStaleOnesGoAtTheNextSetup) {
  REQUIRE_NETLAB();
  // A lab as a killed run would leave it: its pid no longer exists.
  pid_t dead = fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // program.
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  // Until it is reaped, the ended child remains as a zombie and its pid still exists.
  waitpid(dead, nullptr, 0);
  const std::string me = std::to_string(getpid());
  const std::string start = own_start_time();
  ASSERT_FALSE(start.empty());
  const std::string stale = "zl-" + std::to_string(dead) + "-" + start + "-t0-s";
  // Our pid, but another start time: a run whose pid was given to us since.
  const std::string reused = "zl-" + me + "-" + std::to_string(std::stoull(start) + 1) + "-t0-h1";
  // Pid and start time both match this process, so the sweep has to take the owner for running.
  const std::string alive = "zl-" + me + "-" + start + "-t999-s";  // its owner still runs
  // Not of the form netlab.sh gives: never ours to delete, whatever the pid.
  const std::string foreign1 = "zl-" + std::to_string(dead) + "-other";
  const std::string foreign2 = "zl" + std::to_string(dead) + "x0-s";
  const std::vector<std::string> made{stale, reused, alive, foreign1, foreign2};
  // Made before the lab, because it is the lab's setup that sweeps leftovers.
  for (const std::string &name : made) {
    netlab::run_result r = netlab::run({"ip", "netns", "add", name});
    ASSERT_EQ(r.status, 0) << name << ": " << r.output;
  }

  // Declared outside the block because the names are needed after the lab is gone.
  std::string host_ns, switch_ns;
  {
    netlab::lab lab(2);
    host_ns = lab.at(1).ns;
    switch_ns = lab.switch_ns();
    // Left running on purpose, so that teardown has to cope with a live process in the host.
    lab.spawn(0, {ZARN_TEST_AGENT_PATH});
    EXPECT_TRUE(namespace_exists(host_ns));
    EXPECT_FALSE(namespace_exists(stale));
    EXPECT_FALSE(namespace_exists(reused));
    EXPECT_TRUE(namespace_exists(alive));
    EXPECT_TRUE(namespace_exists(foreign1));
    EXPECT_TRUE(namespace_exists(foreign2));
  }
  EXPECT_FALSE(namespace_exists(host_ns));
  EXPECT_FALSE(namespace_exists(switch_ns));
  // The sweep spares three of the five, so they are deleted here; the check also catches the other
  // two if the sweep missed them.
  for (const std::string &name : made)
    if (namespace_exists(name)) netlab::run({"ip", "netns", "del", name});
}

}  // namespace
