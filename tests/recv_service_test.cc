// SPDX-License-Identifier: MIT
// The receiver service: start and its failures, the save directory, stop with
// pending, running and stalled transfers, and the advertising switch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.h"
#include "recv/recv_limits.h"
#include "recv/recv_state.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;
using stream_sender::le64;
using stream_sender::reference_xxh64;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

class RecvService : public ::testing::Test {
 protected:
  void TearDown() override {
    zarn_recv_stop();
    zarn::set_recv_timeouts_for_testing(0, 0);
    zarn::set_stall_min_bytes_for_testing(0);
    EXPECT_EQ(slots_in_use(), 0);
  }
  temp_dir dir_;
};

// A listener on `port` of 127.0.0.1 without SO_REUSEADDR, to make the bind fail.
unique_fd occupy(int port) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd.get(), 1) != 0) fd.reset();
  return fd;
}

TEST_F(RecvService, PortZeroOrLessListensOnTheDefault) {
  for (int port : {0, -5}) {
    SCOPED_TRACE(port);
    ASSERT_EQ(zarn_recv_start(port, dir_.path().c_str()), 0) << zarn_last_error();
    EXPECT_EQ(g_recv.port.load(), 19876);
    unique_fd conn = offer(header("d.txt", 1), 19876);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(wait_pending(1));
    zarn_recv_stop();
  }
}

TEST_F(RecvService, BindFailureIsReportedWithTheEffectivePort) {
  unique_fd taken = occupy(19876);
  ASSERT_TRUE(taken);
  EXPECT_EQ(zarn_recv_start(0, dir_.path().c_str()), -1);
  EXPECT_EQ(zarn_last_error(), std::string("bind to port 19876 failed: ") + std::strerror(EADDRINUSE));
  EXPECT_EQ(g_recv.running.load(), 0);
  EXPECT_EQ(g_recv.listen_fd, -1);
  // A failed start records its port and directory all the same.
  EXPECT_EQ(g_recv.port.load(), 19876);
  EXPECT_EQ(std::string(g_recv.save_dir), dir_.path());
}

TEST_F(RecvService, PortsAboveSixteenBitsAreRefused) {
  g_recv.port.store(1111);
  const int fds = count_fds();
  for (int port : {65536, 65536 + kPort, 1 << 30}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(zarn_recv_start(port, dir_.path().c_str()), -1);
    EXPECT_NE(std::string(zarn_last_error()).find("port " + std::to_string(port) + " out of range"), std::string::npos)
        << zarn_last_error();
    EXPECT_EQ(g_recv.running.load(), 0);
    EXPECT_EQ(g_recv.port.load(), 1111);
  }
  EXPECT_EQ(count_fds(), fds);
  EXPECT_FALSE(offer(header("x", 1), kPort));  // nothing listens
  ASSERT_EQ(zarn_recv_start(65535, dir_.path().c_str()), 0) << zarn_last_error();
}

TEST_F(RecvService, SaveDirectoryIsKeptEmptiedOrCreated) {
  const std::string first = dir_.file("first");
  ASSERT_EQ(zarn_recv_start(kPort, first.c_str()), 0);
  EXPECT_TRUE(fs::is_directory(first));  // created when missing
  zarn_recv_stop();

  ASSERT_EQ(zarn_recv_start(kPort, nullptr), 0);  // null keeps it
  EXPECT_EQ(std::string(g_recv.save_dir), first);
  unique_fd conn = offer(header("kept.txt", 2));
  ASSERT_TRUE(wait_pending(1));
  ASSERT_EQ(zarn_recv_accept(0), 0);
  stream_sender::send_bytes(conn.get(), "hi" + le64(reference_xxh64("hi")));
  EXPECT_EQ(stream_sender::read_byte(conn.get(), 5000), 0x06);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(read_file(first + "/kept.txt"), "hi");
  zarn_recv_stop();

  ASSERT_EQ(zarn_recv_start(kPort, ""), 0);  // "" empties it
  EXPECT_STREQ(g_recv.save_dir, "");
}

TEST_F(RecvService, SecondStartIsRefusedAndTheReceiverGoesOn) {
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0);
  temp_dir other;
  EXPECT_EQ(zarn_recv_start(kPort + 1, other.path().c_str()), -1);
  EXPECT_STREQ(zarn_last_error(), "recv already running");
  EXPECT_EQ(g_recv.port.load(), kPort);
  EXPECT_EQ(std::string(g_recv.save_dir), dir_.path());
  unique_fd conn = offer(header("still.txt", 1));
  EXPECT_TRUE(wait_pending(1));
}

TEST_F(RecvService, StartClearsTheErrorAndSwitchesAdvertisingStopSwitchesItOff) {
  zarn_recv_accept(3);  // "no pending transfer 3"
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0);
  EXPECT_STREQ(zarn_last_error(), "");
  EXPECT_TRUE(zarn::default_discovery().running());
  EXPECT_TRUE(zarn::default_discovery().advertising());
  EXPECT_STREQ(zarn_recv_field("running"), "1");
  EXPECT_STREQ(zarn_recv_field("reason"), "");
  EXPECT_STREQ(zarn_recv_field("Running"), "");
  EXPECT_STREQ(zarn_recv_field(nullptr), "");
  zarn_recv_stop();
  EXPECT_STREQ(zarn_recv_field("running"), "0");
  EXPECT_STREQ(zarn_recv_field("reason"), "") << "stopped by the host, not by itself";
  EXPECT_FALSE(zarn::default_discovery().advertising());
  EXPECT_TRUE(zarn::default_discovery().running());  // discovery keeps running

  // A stop while stopped changes nothing, the error text included.
  zarn_recv_accept(4);
  zarn::default_discovery().set_advertised_port(kPort);
  zarn_recv_stop();
  EXPECT_STREQ(zarn_last_error(), "no pending transfer 4");
  EXPECT_TRUE(zarn::default_discovery().advertising());
  zarn::default_discovery().set_advertised_port(0);
}

TEST_F(RecvService, StopRefusesEveryPendingOffer) {
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0);
  std::vector<unique_fd> conns;
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(offer(header("p" + std::to_string(i), 1)));
    ASSERT_TRUE(wait_pending(i + 1));
    ids.push_back(zarn_recv_pending_id(i));
  }
  zarn_recv_stop();
  EXPECT_EQ(zarn_recv_pending_count(), 0);
  EXPECT_EQ(slots_in_use(), 0);
  for (const unique_fd &c : conns) {
    const auto r = stream_sender::read_reply(c.get(), 3000);
    EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "receiver stopped"));
    EXPECT_TRUE(r.closed);
  }
  EXPECT_EQ(zarn_recv_accept(0), -1);
  EXPECT_STREQ(zarn_last_error(), "no pending transfer 0");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(transfer_field(ids[i], "state"), "refused");
    EXPECT_EQ(transfer_field(ids[i], "reason"), "receiver stopped");
    EXPECT_EQ(transfer_field(ids[i], "name"), "p" + std::to_string(i));
    EXPECT_EQ(zarn_recv_accept_id(ids[i]), -1);
    EXPECT_EQ(zarn_last_error(), "no pending transfer with id " + std::to_string(ids[i]));
  }
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
}

// Connections still sending their offer when the stop comes are closed
// unanswered, and the stop does not wait for their header time to run out.
TEST_F(RecvService, StopClosesConnectionsStillSendingTheirOffer) {
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0);
  const int fds = count_fds();
  std::vector<unique_fd> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(stream_sender::connect_to("127.0.0.1", kPort));
    ASSERT_TRUE(conns.back());
    if (i % 2 == 1) stream_sender::send_bytes(conns.back().get(), header("part.bin", 1).substr(0, 7));
  }
  ASSERT_TRUE(wait_until([&] { return count_fds() == fds + 2 * 20; }));
  const auto begin = clock_type::now();
  zarn_recv_stop();
  EXPECT_LT(clock_type::now() - begin, std::chrono::milliseconds(1000));
  for (const unique_fd &c : conns) {
    const auto r = stream_sender::read_reply(c.get(), 1000);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
  }
  conns.clear();
  EXPECT_EQ(count_fds(), fds - 1) << "the listener is closed too";
}

TEST_F(RecvService, StopWaitsForAHealthyTransferAndRecordsIt) {
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0);
  const std::string data(64 * 1024, 'h');
  unique_fd conn = offer(header("slow.bin", data.size()));
  ASSERT_TRUE(wait_pending(1));
  ASSERT_EQ(zarn_recv_accept(0), 0);
  // The sender sends half its data, then holds the rest back until the stop
  // has begun, so the stop surely finds the transfer running.
  std::atomic<bool> half_sent{false}, stop_seen{false};
  std::thread sender([&] {
    const std::size_t half = data.size() / 2;
    stream_sender::send_bytes(conn.get(), data.substr(0, half));
    half_sent = true;
    stop_seen = wait_until([] { return g_recv.running.load() == 0; }, 10000);
    stream_sender::send_bytes(conn.get(), data.substr(half));
    stream_sender::send_bytes(conn.get(), le64(reference_xxh64(data)));
  });
  ASSERT_TRUE(wait_until([&] { return half_sent.load(); }));
  zarn_recv_accept(5);  // an error text for the stop to clear
  zarn_recv_stop();
  EXPECT_TRUE(stop_seen) << "the transfer did not wait for the stop";
  EXPECT_EQ(slots_in_use(), 0);  // the transfer was over when stop returned
  sender.join();
  EXPECT_EQ(stream_sender::read_byte(conn.get(), 1000), 0x06);
  EXPECT_EQ(read_file(dir_.file("slow.bin")), data);
  EXPECT_EQ(std::string(zarn_recv_last_file()), dir_.file("slow.bin"));
  EXPECT_STREQ(zarn_last_error(), "");
  EXPECT_EQ(g_recv.finished_count, 0);  // its thread was joined
}

TEST_F(RecvService, StopWithAStalledSenderReturnsWithinTheLimit) {
  constexpr int kStallMs = 800;
  zarn::set_recv_timeouts_for_testing(0, kStallMs);
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0);
  unique_fd conn = offer(header("stalled.bin", 1000));
  ASSERT_TRUE(wait_pending(1));
  const int id = zarn_recv_pending_id(0);
  ASSERT_EQ(zarn_recv_accept(0), 0);
  stream_sender::send_bytes(conn.get(), std::string(300, 's'));
  const auto begin = clock_type::now();
  zarn_recv_stop();
  EXPECT_LT(clock_type::now() - begin, std::chrono::milliseconds(kStallMs + 2000));
  EXPECT_EQ(slots_in_use(), 0);
  EXPECT_EQ(stream_sender::read_byte(conn.get(), 1000), 0x15);
  EXPECT_TRUE(dir_entries(dir_.path()).empty()) << "a transfer cut off by the stall limit leaves nothing";
  EXPECT_EQ(transfer_field(id, "reason"), "stalled");
}

// A sender that keeps just above the least rate never stalls, however large
// its offer; a stop still returns within a stall window and one receive
// time-out, breaking the transfer off with NAK and leaving nothing behind.
TEST_F(RecvService, StopBreaksOffATransferThatKeepsTheLeastRate) {
  constexpr int kStallMs = 800;
  zarn::set_recv_timeouts_for_testing(0, kStallMs);
  zarn::set_stall_min_bytes_for_testing(64);
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0);
  unique_fd conn = offer(header("steady.bin", 1 << 20));
  ASSERT_TRUE(wait_pending(1));
  const int id = zarn_recv_pending_id(0);
  ASSERT_EQ(zarn_recv_accept_id(id), 0);
  // 32 bytes every 50 ms: eight times the least rate, for at most 8 s.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const auto until = clock_type::now() + std::chrono::seconds(8);
    while (!done.load() && clock_type::now() < until && stream_sender::send_bytes(conn.get(), std::string(32, 't')))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_TRUE(wait_until([id] { return transfer_field(id, "received") != "0"; }));
  const auto begin = clock_type::now();
  zarn_recv_stop();
  const auto took = clock_type::now() - begin;
  done.store(true);
  sender.join();
  EXPECT_LT(took, std::chrono::milliseconds(kStallMs + 2000));
  EXPECT_EQ(stream_sender::read_byte(conn.get(), 1000), 0x15);
  EXPECT_EQ(transfer_field(id, "state"), "failed");
  EXPECT_EQ(transfer_field(id, "reason"), "receiver stopped");
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
  EXPECT_EQ(g_recv.breaking_off.load(), 0) << "the next receiver's transfers are not broken off";
}

TEST_F(RecvService, StopThenStartOnTheSamePort) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0) << zarn_last_error();
    const std::string name = "r" + std::to_string(round);
    unique_fd conn = offer(header(name, 1));
    ASSERT_TRUE(wait_pending(1));
    ASSERT_EQ(zarn_recv_accept(0), 0);
    stream_sender::send_bytes(conn.get(), "z" + le64(reference_xxh64("z")));
    EXPECT_EQ(stream_sender::read_byte(conn.get(), 5000), 0x06);
    conn.reset();  // our side closes first as a sender does: TIME_WAIT is ours
    ASSERT_TRUE(wait_idle());
    zarn_recv_stop();
    EXPECT_EQ(g_recv.listen_fd, -1);
    EXPECT_EQ(g_recv.accept_thread, pthread_t{});
  }
}

// Workers that end long before any stop are joined by the next accept, so
// their handles never pile up.
TEST_F(RecvService, EndedWorkersAreJoinedByTheNextAcceptOrStop) {
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0);
  for (int i = 0; i < 40; ++i) {
    unique_fd conn = offer(header("w" + std::to_string(i), 1));
    ASSERT_TRUE(wait_pending(1));
    ASSERT_EQ(zarn_recv_accept(0), 0);
    stream_sender::send_bytes(conn.get(), "w" + le64(reference_xxh64("w")));
    EXPECT_EQ(stream_sender::read_byte(conn.get(), 5000), 0x06);
    ASSERT_TRUE(wait_idle());
    std::lock_guard<std::mutex> guard(recv_lock());
    EXPECT_EQ(g_recv.finished_count, 1);  // only the one since the last accept
  }
  zarn_recv_stop();
  EXPECT_EQ(g_recv.finished_count, 0);
}

}  // namespace
