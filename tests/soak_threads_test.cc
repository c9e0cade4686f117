// SPDX-License-Identifier: MIT
// Stress: the host's calls from several threads at once while the library's
// own threads work. In one process (a private network namespace): the
// receiver on loopback, sixteen raw senders that trickle their data so that
// up to sixteen transfers run side by side, four more that keep offers
// coming when every slot is taken, the library's own sender sending to the
// same receiver, two threads that accept and reject, and query threads that
// read counts, fields, the last error, the last file, the peer table, the
// send state and the version the whole time.
//
// Two deciders race for the same indices, which the interface allows (an
// index names whatever offer holds that place at the call), so an offer may
// meet either decision. What must hold whatever the interleaving: an ACK only
// for an intact stream whose file is byte-identical to it, a verdict or a
// close for every connection within a bound, every text returned whole and
// well formed, and at the end an empty queue, free slots and no descriptor
// or thread left over. Run under ThreadSanitizer in CI, where it is above
// all a race detector.
//
// ZARN_SOAK_STRESS_CYCLES sets the transfers per sending thread (default
// kCiCycles).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/version.h"
#include "proto/stream.h"
#include "recv/receiver.h"
#include "recv/recv_state.h"
#include "support/soak_util.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace std::chrono_literals;

constexpr int kCiCycles = 100;
constexpr int kTransferThreads = MAX_PENDING;
constexpr int kExtraThreads = 4;
constexpr int kQueryThreads = 4;
constexpr int kVerdictTimeoutMs = 60000;
constexpr std::size_t kPiece = 8 * 1024;

std::string le_bytes(uint64_t v, int n) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// What every thread tallies; checked at the end.
struct tally {
  std::atomic<int> acked{0}, nacked{0}, closed_unanswered{0}, refused_connect{0};
  std::atomic<int> lib_sends{0}, lib_ok{0};
  std::atomic<int> max_running{0};  // accepted transfers seen at once
  std::atomic<long> queries{0};
  std::mutex lock;
  std::vector<std::string> problems;  // guarded by lock

  void problem(const std::string &what) {
    std::lock_guard<std::mutex> guard(lock);
    if (problems.size() < 20) problems.push_back(what);
  }
};

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// The last-error texts this run can produce, whole.
bool known_error(const std::string &e) {
  if (e.empty() || e == "receive queue full" || starts_with(e, "send failed: ")) return true;
  if (starts_with(e, "receive failed: ")) {
    // "receive failed: NAME: REASON", with a reason this run can cause.
    const std::size_t colon = e.find(".bin: ", 16);
    if (colon == std::string::npos) return false;
    const std::string name = e.substr(16, colon + 4 - 16), reason = e.substr(colon + 6);
    const bool known_name = (starts_with(name, "a_") || starts_with(name, "r_") || starts_with(name, "lib_")) &&
                            name.size() >= 8;
    const bool known_reason = reason == "checksum mismatch" || reason == "stalled" ||
                              (starts_with(reason, "connection lost after ") && reason.size() > 28 &&
                               reason.compare(reason.size() - 6, 6, " bytes") == 0);
    return known_name && known_reason;
  }
  if (starts_with(e, "no pending transfer ")) return e.find_first_not_of("-0123456789", 20) == std::string::npos;
  return false;
}

class SoakThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = soak::read_usage(getpid()).fds;
    ASSERT_EQ(zarn_recv_start(0, dir_.path().c_str()), 0) << zarn_last_error();
  }
  void TearDown() override {
    zarn_recv_stop();
    zarn_peers_stop();
  }

  // One raw transfer: header, data in pieces with pauses, checksum, verdict.
  void raw_transfer(const std::string &name, const std::string &data, bool intact, int pause_us) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{kVerdictTimeoutMs / 1000, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!soak::connect_within(fd.get(), "127.0.0.1", DEFAULT_PORT, 5000)) {
      ++tally_.refused_connect;
      return;
    }
    const std::string header = le_bytes(name.size(), 4) + name + le_bytes(data.size(), 8);
    uint64_t sum = XXH64(data.data(), data.size(), 0);
    if (!intact) sum ^= 0x8000000000000001ULL;
    bool ok = soak::send_all_bytes(fd.get(), header.data(), header.size());
    for (std::size_t at = 0; ok && at < data.size(); at += kPiece) {
      ok = soak::send_all_bytes(fd.get(), data.data() + at, std::min(kPiece, data.size() - at));
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
    const std::string trailer = le_bytes(sum, 8);
    if (ok) soak::send_all_bytes(fd.get(), trailer.data(), trailer.size());

    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char verdict = 0;
    ssize_t n;
    do n = recv(fd.get(), &verdict, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      tally_.problem(name + ": neither a verdict nor a close within the bound");
    } else if (n <= 0) {
      ++tally_.closed_unanswered;
    } else if (verdict == ACK) {
      ++tally_.acked;
      if (!intact) tally_.problem(name + ": ACK for a wrong checksum");
      if (read_file(dir_.file(name)) != data) tally_.problem(name + ": ACKed, but the file differs");
    } else if (verdict == NAK) {
      ++tally_.nacked;
    } else {
      tally_.problem(name + ": verdict byte " + std::to_string(verdict));
    }
  }

  void sender(int id, int cycles, int pause_us) {
    std::mt19937_64 gen(static_cast<uint64_t>(id) * 7919 + 1);
    for (int c = 0; c < cycles; ++c) {
      const bool accept = gen() % 5 != 0;
      char name[48];
      std::snprintf(name, sizeof name, "%s_%02d_%03d.bin", accept ? "a" : "r", id, c);
      const std::string data = soak::pattern_bytes(32 * 1024 + gen() % (160 * 1024), gen());
      raw_transfer(name, data, gen() % 10 != 0, pause_us);
    }
  }

  // Accepts offers named a_*, rejects r_*, and now and then asks for one
  // that does not exist.
  void decider(int id) {
    std::mt19937_64 gen(static_cast<uint64_t>(id) + 99);
    while (!stop_.load()) {
      const int count = zarn_recv_pending_count();
      if (count == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const int index = static_cast<int>(gen() % static_cast<uint64_t>(count));
      const std::string name = zarn_recv_pending_field(index, "name");
      if (name.empty()) continue;  // taken by the other decider meanwhile
      if (starts_with(name, "r_"))
        zarn_recv_reject(index);
      else
        zarn_recv_accept(index);
      if (gen() % 16 == 0 && zarn_recv_accept(MAX_PENDING + 3) != -1) tally_.problem("accept of index 19 succeeded");
      if (gen() % 16 == 0 && zarn_recv_reject(-1) != -1) tally_.problem("reject of index -1 succeeded");
    }
  }

  void query(int id) {
    std::mt19937_64 gen(static_cast<uint64_t>(id) + 1234);
    static const char *const fields[] = {"name", "size", "ip", "IP", "", nullptr};
    const std::string dir_prefix = dir_.path() + "/";
    while (!stop_.load()) {
      ++tally_.queries;
      const int count = zarn_recv_pending_count();
      if (count < 0 || count > MAX_PENDING) tally_.problem("pending count " + std::to_string(count));
      const int index = static_cast<int>(gen() % (MAX_PENDING + 2)) - 1;
      const char *field = fields[gen() % 6];
      const std::string value = zarn_recv_pending_field(index, field);
      if (!value.empty()) {
        const std::string f = field ? field : "(null)";
        const bool fine = (f == "name" && (starts_with(value, "a_") || starts_with(value, "r_") ||
                                           starts_with(value, "lib_"))) ||
                          (f == "size" && value.find_first_not_of("0123456789") == std::string::npos) ||
                          (f == "ip" && value == "127.0.0.1");
        if (!fine) tally_.problem("field " + f + " = '" + value + "'");
      }
      const std::string error = zarn_last_error();
      if (!known_error(error)) tally_.problem("last error '" + error + "'");
      const std::string last = zarn_recv_last_file();
      if (!last.empty() && !starts_with(last, dir_prefix.c_str())) tally_.problem("last file '" + last + "'");
      const int peers = zarn_peer_count();
      if (peers < 0 || peers > 32) tally_.problem("peer count " + std::to_string(peers));
      (void)zarn_peer_field(0, "name");
      const int status = zarn_send_status();
      if (status < -2 || status > 1) tally_.problem("send status " + std::to_string(status));
      const double progress = zarn_send_progress();
      if (!(progress >= 0.0 && progress <= 1.0)) tally_.problem("send progress " + std::to_string(progress));
      if (std::strcmp(zarn_version(), ZARN_VERSION_TEXT) != 0) tally_.problem("version");
      if (id == 0) {  // the accepted transfers running at this moment
        int running = 0;
        {
          std::lock_guard<std::mutex> guard(zarn::default_receiver().state().lock);
          for (const recv_slot &s : zarn::default_receiver().state().slots) running += s.in_use && s.accepted ? 1 : 0;
        }
        int seen = tally_.max_running.load();
        while (running > seen && !tally_.max_running.compare_exchange_weak(seen, running)) {
        }
      }
    }
  }

  // The library's own sender, one file after the other, to the same
  // receiver, until the raw senders are done.
  void library_sender() {
    for (int c = 0; !senders_done_.load(); ++c) {
      char name[32];
      std::snprintf(name, sizeof name, "lib_%04d.bin", c);
      const std::string data = soak::pattern_bytes(64 * 1024 + static_cast<std::size_t>(c) * 4099, 5000 + c);
      write_file(source_.file(name), data);
      if (zarn_send_start("127.0.0.1", source_.file(name).c_str()) != 0) {
        tally_.problem(std::string("send start: ") + zarn_last_error());
        continue;
      }
      ++tally_.lib_sends;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (zarn_send_status() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
      const int status = zarn_send_status();
      if (status == 0) tally_.problem(std::string(name) + ": send still running after 60 s");
      if (status == 1) {
        ++tally_.lib_ok;
        if (read_file(dir_.file(name)) != data) tally_.problem(std::string(name) + ": sent OK, but the file differs");
      }
    }
  }

  temp_dir dir_, source_;
  tally tally_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> senders_done_{false};
  int fds_before_ = -1;
};

TEST_F(SoakThreads, HostCallsFromManyThreadsWhileSixteenTransfersRun) {
  const int cycles = soak::env_count("ZARN_SOAK_STRESS_CYCLES", kCiCycles);
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> helpers;
    for (int i = 0; i < 2; ++i) helpers.emplace_back([this, i] { decider(i); });
    for (int i = 0; i < kQueryThreads; ++i) helpers.emplace_back([this, i] { query(i); });
    helpers.emplace_back([this] { library_sender(); });
    {
      std::vector<std::jthread> senders;
      // Trickled data keeps each transfer going for a while, so that all
      // sixteen slots fill with running transfers.
      for (int i = 0; i < kTransferThreads; ++i) senders.emplace_back([this, i, cycles] { sender(i, cycles, 3000); });
      for (int i = 0; i < kExtraThreads; ++i)
        senders.emplace_back([this, i, cycles] { sender(kTransferThreads + i, cycles, 0); });
    }  // joins the senders
    senders_done_.store(true);
    // The library sender may still be busy; the deciders serve it until done.
    helpers.back().join();
    stop_.store(true);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  for (const std::string &p : tally_.problems) ADD_FAILURE() << p;
  const int raw = (kTransferThreads + kExtraThreads) * cycles;
  EXPECT_EQ(tally_.acked + tally_.nacked + tally_.closed_unanswered + tally_.refused_connect, raw);
  EXPECT_EQ(tally_.refused_connect.load(), 0);
  EXPECT_GT(tally_.acked.load(), 0);
  EXPECT_GT(tally_.lib_ok.load(), 0);
  // Sixteen running at once is what the trickle aims for; a loaded machine
  // may fall a little short, but not far.
  EXPECT_GE(tally_.max_running.load(), MAX_PENDING / 2);

  EXPECT_EQ(zarn_recv_pending_count(), 0);
  zarn_recv_stop();
  {
    std::lock_guard<std::mutex> guard(zarn::default_receiver().state().lock);
    for (const recv_slot &s : zarn::default_receiver().state().slots) EXPECT_EQ(s.in_use, 0);
  }
  zarn_peers_stop();
  EXPECT_EQ(soak::read_usage(getpid()).fds, fds_before_);

  std::printf("stress: %d raw transfers (%d ACK, %d NAK, %d closed unanswered) and %d library sends (%d OK) "
              "in %.1f s; %ld query rounds; at most %d transfers running at once\n",
              raw, tally_.acked.load(), tally_.nacked.load(), tally_.closed_unanswered.load(), tally_.lib_sends.load(),
              tally_.lib_ok.load(), seconds, tally_.queries.load(), tally_.max_running.load());
}

}  // namespace
