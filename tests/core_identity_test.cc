// SPDX-License-Identifier: MIT
// The machine's identity: device name from the host name, local address from
// the route the system would take. Runs in a private network namespace of its
// own (NETNS), where it may also add a veth pair and a default route.
#include "core/identity.h"

#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string device_name() {
  char out[zarn::kDeviceNameSize];
  copy_device_name(out);
  return out;
}

std::string local_ip() {
  char out[zarn::kLocalIpSize];
  copy_local_ip(out);
  return out;
}

// True when this process sees loopback alone, i.e. runs in the namespace that
// run_in_netns.sh made for it, so changing links and routes here is harmless.
bool only_loopback() {
  struct if_nameindex *names = if_nameindex();
  if (!names) return false;
  bool only_lo = true;
  for (struct if_nameindex *n = names; n->if_index != 0; ++n)
    if (std::strcmp(n->if_name, "lo") != 0) only_lo = false;
  if_freenameindex(names);
  return only_lo;
}

// Taken during static initialisation, before any test has run.
const std::string g_name_at_load = device_name();
const std::string g_ip_at_load = local_ip();

TEST(Identity, TextsAtLoad) {
  EXPECT_EQ(g_name_at_load, "device");
  EXPECT_EQ(g_ip_at_load, "127.0.0.1");
}

TEST(Identity, DeviceNameFromHostName) {
  const std::string long_name(300, 'h');
  const std::string long_dotted = std::string(255, 'k') + ".lan";
  struct {
    const char *host;  // nullptr: the host-name query failed
    std::string expected;
  } const cases[] = {
      {nullptr, "device"},
      {"a.b.c", "a"},
      {"laptop.example.org", "laptop"},
      {"plain", "plain"},
      {".x", ""},
      {"", ""},
      {"trailing.", "trailing"},
      {long_name.c_str(), std::string(255, 'h')},
      {long_dotted.c_str(), std::string(255, 'k')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(query failed)");
    set_device_name_from_host("previous");
    set_device_name_from_host(c.host);
    EXPECT_EQ(device_name(), c.expected);
  }
}

TEST(Identity, DeviceNameQueriesTheSystem) {
  // A UTS namespace of our own lets the test choose the host name.
  if (unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "cannot make a UTS namespace";
  const char host[] = "alpha.beta.gamma";
  ASSERT_EQ(sethostname(host, sizeof host - 1), 0);
  get_device_name();
  EXPECT_EQ(device_name(), "alpha");
  const char plain[] = "workstation";
  ASSERT_EQ(sethostname(plain, sizeof plain - 1), 0);
  get_device_name();
  EXPECT_EQ(device_name(), "workstation");
}

TEST(Identity, LocalAddressWithoutAndWithARoute) {
  if (!only_loopback()) GTEST_SKIP() << "run inside a private network namespace (run_in_netns.sh)";
  // No route to the outside: the address stays as it was.
  get_local_ip();
  EXPECT_EQ(local_ip(), "127.0.0.1");

  if (std::system("ip link add zt0 type veth peer name zt1 && ip addr add 10.231.0.11/16 dev zt0 && "
                  "ip link set zt0 up && ip link set zt1 up && ip route add default dev zt0") != 0)
    GTEST_SKIP() << "cannot add a veth pair and a route in this namespace";
  get_local_ip();
  EXPECT_EQ(local_ip(), "10.231.0.11");

  // The route goes away: the last address found is kept.
  ASSERT_EQ(std::system("ip link del zt0"), 0);
  get_local_ip();
  EXPECT_EQ(local_ip(), "10.231.0.11");
}

// A reader on another thread sees the old or the new name whole, never a mix.
TEST(Identity, ReplacedWhole) {
  const std::string a(200, 'a');
  const std::string b(50, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  set_device_name_from_host(a.c_str());
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string got = device_name();
      if (got != a && got != b) ++bad;
    }
  });
  for (int i = 0; i < 20000; ++i) set_device_name_from_host(i % 2 ? a.c_str() : b.c_str());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
