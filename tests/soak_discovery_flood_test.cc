// SPDX-License-Identifier: MIT
// Stress: the discovery service under a flood. Three simulated hosts: host 1
// only listens (it observes the target's broadcasts), host 2 runs the target
// agent with discovery advertising, host 3 floods it from kFloodAddresses
// extra addresses on its veth with valid advertisements and probes mixed
// with junk (random bytes, oversized, cut, empty, odd fields), thousands of
// datagrams a second for kFloodSeconds.
//
// What must hold during the flood: the table, read as one snapshot under the
// discovery lock, never holds more than 32 entries, never one address twice,
// and only flood addresses with well-formed fields; the target's
// advertisements still reach the observer every 1.5 s, each within half a
// second of that period; its process's CPU time stays under a stated share
// of one core (kCpuShare, more under sanitizers), and falls back to almost
// nothing once the flood ends. Afterwards every flood entry expires.
//
// ZARN_SOAK_FLOOD_RATE sets the datagrams per second (default kCiRate).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netlab.h"
#include "support/soak_util.h"
#include "support/udp_util.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int kDiscoveryPort = 9877;
constexpr int kFloodAddresses = 50;
constexpr int kFloodSeconds = 10;
constexpr int kCiRate = 4000;
constexpr double kAdvertisePeriod = 1.5;
constexpr double kAdvertiseTolerance = 0.5;
// CPU time of the flooded process per second of flood, in seconds.
constexpr double kCpuShare = 0.5;
constexpr double kCpuShareSanitized = 1.0;
// CPU time per second once the flood is over: an idle service sleeps.
constexpr double kIdleCpuShare = 0.05;
constexpr double kIdleCpuShareSanitized = 0.25;

std::string flood_address(int i) { return "10.231.5." + std::to_string(i + 1); }

// The i-th datagram of the flood from address `from`: 40 % advertisements,
// 10 % probes, the rest junk of several kinds.
std::string flood_datagram(uint64_t i, int from, std::mt19937_64 &gen) {
  const std::string name = "flood-" + std::to_string(from) + "-" + std::to_string(i % 7);
  switch (i % 20) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
      return "{\"name\":\"" + name + "\",\"os\":\"linux\",\"port\":" + std::to_string(1000 + i % 500) + "}";
    case 8: case 9:
      return "{\"probe\":1,\"name\":\"" + name + "\",\"os\":\"linux\"}";
    case 10: {  // random bytes
      std::string junk(1 + gen() % 600, '\0');
      for (char &c : junk) c = static_cast<char>(gen());
      return junk;
    }
    case 11: return std::string(3000, 'x') + "{\"name\":\"beyond-the-buffer\"}";  // cut at 2047 bytes
    case 12: return "{\"name\":\"" + name + "-cut";                            // no closing quote
    case 13: return "{\"name\":\"\",\"port\":5}";                             // empty name: not listed
    case 14: return "{\"name\":\"" + std::string(400, 'L') + "\",\"os\":\"" + std::string(100, 'o') + "\"}";
    case 15: return "{\"name\":\"" + name + "\",\"port\":99999999999,\"os\":\"\"}";
    case 16: return "{\"name\":\"a\\\"b\\\\c-" + std::to_string(from) + "\",\"port\":-4}";
    case 17: return "";  // an empty datagram ends a drain
    case 18: return std::string("{\"name\":\"z\0ero\"}", 16);
    default: return "not json at all";
  }
}

class SoakDiscoveryFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<netlab::lab>(3);
    std::string batch;
    for (int i = 0; i < kFloodAddresses; ++i) batch += "addr add " + flood_address(i) + "/16 dev veth0\n";
    const netlab::run_result r = lab_->exec(2, {"ip", "-batch", "-"}, batch);
    ASSERT_EQ(r.status, 0) << r.output;
    target_ = &lab_->spawn(1, {ZARN_TEST_AGENT_PATH}, {"-QV_ZARN_DEBUG", "-QV_ZARN_TEST_ALLOW_SELF"});
    ASSERT_EQ(target_->command("recv_port 4242"), "ok");
    ASSERT_EQ(target_->command("peers_start 0"), "0") << target_->command("last_error");
  }

  // Receives on the observer host and notes when each advertisement of the
  // target arrives, until `stop`.
  void observe(const std::atomic<bool> &stop) {
    unique_fd fd = lab_->socket_in(0, AF_INET, SOCK_DGRAM);
    udp::bind_socket(fd.get(), "0.0.0.0", kDiscoveryPort);
    observing_.store(true);
    while (!stop.load()) {
      udp::datagram d;
      if (!udp::receive(fd.get(), &d, 100)) continue;
      if (d.from_ip != lab_->at(1).address || d.payload.find("\"probe\"") != std::string::npos) continue;
      std::lock_guard<std::mutex> guard(lock_);
      adverts_.push_back(steady::now());
      if (d.payload.find("\"port\":4242") == std::string::npos) bad_adverts_.push_back(d.payload);
    }
  }

  // Sends `rate` datagrams a second from the flood addresses until `until`.
  uint64_t flood(int rate, steady::time_point until) {
    std::vector<unique_fd> sockets;
    for (int i = 0; i < kFloodAddresses; ++i) {
      sockets.push_back(lab_->socket_in(2, AF_INET, SOCK_DGRAM));
      udp::bind_socket(sockets.back().get(), flood_address(i), 0);
    }
    std::mt19937_64 gen(42);
    const std::string target = lab_->at(1).address;
    constexpr auto kTick = 5ms;
    const int per_tick = std::max(1, rate / 200);
    uint64_t sent = 0;
    for (auto next = steady::now(); steady::now() < until; next += kTick) {
      for (int k = 0; k < per_tick; ++k, ++sent) {
        const int from = static_cast<int>(sent % kFloodAddresses);
        const std::string d = flood_datagram(sent / kFloodAddresses, from, gen);
        (void)sendto(sockets[static_cast<std::size_t>(from)].get(), d.data(), d.size(), 0,
                     reinterpret_cast<const sockaddr *>(&to(target)), sizeof(sockaddr_in));
      }
      std::this_thread::sleep_until(next);
    }
    return sent;
  }

  static const sockaddr_in &to(const std::string &ip) {
    static thread_local sockaddr_in addr;
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    return addr;
  }

  // Checks one snapshot of the table; returns its size.
  int check_table() {
    const std::string answer = target_->command("peer_table");
    std::istringstream in(answer);
    int count = -1;
    in >> count;
    EXPECT_GE(count, 0) << answer;
    EXPECT_LE(count, 32) << answer;
    std::set<std::string> seen;
    for (std::string ip; in >> ip;) {
      EXPECT_TRUE(seen.insert(ip).second) << ip << " listed twice: " << answer;
      EXPECT_TRUE(flood_ips_.count(ip)) << ip << " is no flood address";
    }
    EXPECT_EQ(static_cast<int>(seen.size()), count) << answer;
    return count;
  }

  std::unique_ptr<netlab::lab> lab_;
  netlab::process *target_ = nullptr;
  std::set<std::string> flood_ips_;
  std::atomic<bool> observing_{false};
  std::mutex lock_;
  std::vector<steady::time_point> adverts_;  // guarded by lock_
  std::vector<std::string> bad_adverts_;     // guarded by lock_
};

TEST_F(SoakDiscoveryFlood, TableStaysConsistentAdvertisementsOnTimeCpuBounded) {
  const int rate = soak::env_count("ZARN_SOAK_FLOOD_RATE", kCiRate);
  for (int i = 0; i < kFloodAddresses; ++i) flood_ips_.insert(flood_address(i));
  const bool sanitized = soak::sanitizer()[0] != '\0';
  const pid_t pid = target_->pid();

  std::atomic<bool> stop{false};
  std::jthread observer([&] { observe(stop); });
  const auto wait_deadline = steady::now() + 5s;
  while (!observing_.load() && steady::now() < wait_deadline) std::this_thread::sleep_for(5ms);

  const auto flood_start = steady::now();
  const double cpu_start = soak::cpu_seconds(pid);
  uint64_t sent = 0;
  int max_count = 0;
  {
    std::jthread flooder([&] { sent = flood(rate, flood_start + std::chrono::seconds(kFloodSeconds)); });
    while (steady::now() < flood_start + std::chrono::seconds(kFloodSeconds)) {
      max_count = std::max(max_count, check_table());
      std::this_thread::sleep_for(200ms);
    }
  }
  const auto flood_end = steady::now();
  const double flood_cpu = soak::cpu_seconds(pid) - cpu_start;
  const double flood_seconds = std::chrono::duration<double>(flood_end - flood_start).count();
  EXPECT_EQ(max_count, 32) << "50 addresses should fill the table";

  // Idle again: almost no CPU, and the flood's entries expire.
  const double idle_start = soak::cpu_seconds(pid);
  const auto idle_from = steady::now();
  const std::string expired = target_->command("wait_peer_count 0 9000", 15000);
  std::this_thread::sleep_until(idle_from + 3s);
  const double idle_cpu = soak::cpu_seconds(pid) - idle_start;
  const double idle_seconds = std::chrono::duration<double>(steady::now() - idle_from).count();
  EXPECT_EQ(expired.substr(0, 2), "0 ") << expired;
  stop.store(true);
  observer.join();

  // Advertisements during the flood, seen from the observer.
  std::vector<double> gaps;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 1; i < adverts_.size(); ++i)
      if (adverts_[i] > flood_start && adverts_[i - 1] < flood_end)
        gaps.push_back(std::chrono::duration<double>(adverts_[i] - adverts_[i - 1]).count());
    EXPECT_TRUE(bad_adverts_.empty()) << bad_adverts_.front();
  }
  EXPECT_GE(gaps.size(), static_cast<std::size_t>(kFloodSeconds / (kAdvertisePeriod + kAdvertiseTolerance)));
  double longest = 0, shortest = 1e9;
  for (double g : gaps) {
    longest = std::max(longest, g);
    shortest = std::min(shortest, g);
    EXPECT_LE(g, kAdvertisePeriod + kAdvertiseTolerance);
    EXPECT_GE(g, kAdvertisePeriod - kAdvertiseTolerance);
  }

  const double share = flood_cpu / flood_seconds;
  const double idle_share = idle_cpu / idle_seconds;
  EXPECT_LE(share, sanitized ? kCpuShareSanitized : kCpuShare);
  EXPECT_LE(idle_share, sanitized ? kIdleCpuShareSanitized : kIdleCpuShare);
  std::printf("flood: %llu datagrams in %.1f s (%.0f/s) from %d addresses; table at most %d entries; "
              "%zu advertisement gaps %.3f..%.3f s; CPU %.3f s/s in the flood (%.1f us a datagram), "
              "%.3f s/s after; entries expired: %s ms\n",
              static_cast<unsigned long long>(sent), flood_seconds, static_cast<double>(sent) / flood_seconds,
              kFloodAddresses, max_count, gaps.size(), gaps.empty() ? 0 : shortest, longest, share,
              sent ? 1e6 * flood_cpu / static_cast<double>(sent) : 0.0, idle_share, expired.c_str());

  EXPECT_EQ(target_->command("quit"), "bye");
  EXPECT_EQ(target_->wait(20000), 0) << target_->stderr_text().substr(0, 4000);
  for (const char *report : {"Sanitizer", "runtime error"})
    EXPECT_EQ(target_->stderr_text().find(report), std::string::npos) << target_->stderr_text().substr(0, 4000);
}

}  // namespace
