// SPDX-License-Identifier: MIT
// Discovery seen from several threads at once (meant for ThreadSanitizer):
// the host starts and stops the service from changing threads, switches
// advertising as the receiver does, and queries the table, while the
// discovery thread adds, refreshes and expires peers heard from loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "discovery/discovery.h"
#include "support/udp_util.h"
#include "zarn.h"

namespace {

using namespace std::chrono_literals;

// Steady time plus an offset that a test thread moves forward, so that
// entries expire while they are being refreshed and queried.
std::atomic<double> g_offset{0};
double shifted_clock() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count() + g_offset.load();
}

TEST(DiscoveryThreads, StartStopQueriesAddsAndExpiriesTogether) {
  set_clock_for_testing(shifted_clock, clock_kind::steady);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;

  // Three machines on loopback keep advertising.
  const std::set<std::string> names = {"m2", "m3", "m4"};
  for (int m = 2; m <= 4; ++m)
    threads.emplace_back([&done, m] {
      unique_fd fd = udp::bound_socket("127.0.0." + std::to_string(m), 0);
      const std::string text = "{\"name\":\"m" + std::to_string(m) + "\",\"os\":\"linux\",\"port\":" +
                               std::to_string(4000 + m) + "}";
      while (!done) {
        udp::send_to(fd.get(), "127.0.0.1", DISCOVERY_PORT, text);
        std::this_thread::sleep_for(3ms);
      }
    });
  // Time jumps make every entry expire now and then.
  threads.emplace_back([&done] {
    while (!done) {
      std::this_thread::sleep_for(150ms);
      g_offset = g_offset + 7.0;
    }
  });
  // Counting from two threads.
  std::atomic<int> max_count{0};
  for (int q = 0; q < 2; ++q)
    threads.emplace_back([&] {
      while (!done) {
        int n = zarn_peer_count();
        if (n > max_count) max_count = n;
        (void)zarn_last_error();
      }
    });
  // Field queries from one thread (the field text is one shared buffer).
  std::atomic<int> bad_fields{0}, seen_fields{0};
  threads.emplace_back([&] {
    while (!done) {
      for (int i = 0; i < 4; ++i) {
        // Each call sees a whole entry, but the table may change between
        // two calls (an index then names another peer, or none).
        std::string name = zarn_peer_field(i, "name");
        std::string port = zarn_peer_field(i, "port");
        if (!name.empty()) ++seen_fields;
        if (!name.empty() && !names.count(name)) ++bad_fields;
        if (!port.empty() && (port.size() != 4 || port.compare(0, 3, "400") != 0)) ++bad_fields;
      }
    }
  });
  // The advertise switch of the library's instance, as the receiver's start
  // and stop flip it.
  threads.emplace_back([&done] {
    while (!done) {
      zarn::default_discovery().set_advertised_port(4321);
      std::this_thread::sleep_for(7ms);
      zarn::default_discovery().set_advertised_port(0);
      std::this_thread::sleep_for(7ms);
    }
  });

  // Start and stop, never at once, each from a thread of its own; once with a
  // change of port while running.
  for (int round = 0; round < 8; ++round) {
    const int port = round == 3 ? DISCOVERY_PORT + 1 : 0;
    int started = -2;
    std::thread([&] { started = zarn_peers_start(port); }).join();
    EXPECT_EQ(started, 0);
    if (round == 3) std::thread([&] { started = zarn_peers_start(DISCOVERY_PORT); }).join();
    std::this_thread::sleep_for(300ms);
    std::thread([] { zarn_peers_stop(); }).join();
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  for (std::thread &t : threads) t.join();
  set_clock_for_testing(nullptr, clock_kind::steady);

  EXPECT_GE(max_count.load(), 1);
  EXPECT_LE(max_count.load(), 3);
  EXPECT_GT(seen_fields.load(), 0);
  EXPECT_EQ(bad_fields.load(), 0);
  EXPECT_FALSE(zarn::default_discovery().running());
}

}  // namespace
