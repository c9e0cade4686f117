// SPDX-License-Identifier: MIT
// The receiver service: start and its failures, the save directory, stop with
// pending, running and stalled transfers, and the advertising switch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.h"
#include "recv/recv_limits.h"
#include "recv/receiver.h"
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
    EXPECT_EQ(zarn::default_receiver().state().port.load(), 19876);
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
  EXPECT_EQ(zarn::default_receiver().state().running.load(), 0);
  EXPECT_EQ(zarn::default_receiver().state().listen_fd, -1);
  // A failed start records its port and directory all the same.
  EXPECT_EQ(zarn::default_receiver().state().port.load(), 19876);
  EXPECT_EQ(std::string(zarn::default_receiver().state().save_dir), dir_.path());
}

TEST_F(RecvService, PortsAboveSixteenBitsAreRefused) {
  zarn::default_receiver().state().port.store(1111);
  const int fds = count_fds();
  for (int port : {65536, 65536 + kPort, 1 << 30}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(zarn_recv_start(port, dir_.path().c_str()), -1);
    EXPECT_NE(std::string(zarn_last_error()).find("port " + std::to_string(port) + " out of range"), std::string::npos)
        << zarn_last_error();
    EXPECT_EQ(zarn::default_receiver().state().running.load(), 0);
    EXPECT_EQ(zarn::default_receiver().state().port.load(), 1111);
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
  EXPECT_EQ(std::string(zarn::default_receiver().state().save_dir), first);
  unique_fd conn = offer(header("kept.txt", 2));
  ASSERT_TRUE(wait_pending(1));
  ASSERT_EQ(zarn_recv_accept(0), 0);
  stream_sender::send_bytes(conn.get(), "hi" + le64(reference_xxh64("hi")));
  EXPECT_EQ(stream_sender::read_byte(conn.get(), 5000), 0x06);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(read_file(first + "/kept.txt"), "hi");
  zarn_recv_stop();

  ASSERT_EQ(zarn_recv_start(kPort, ""), 0);  // "" empties it
  EXPECT_STREQ(zarn::default_receiver().state().save_dir, "");
}

TEST_F(RecvService, SecondStartIsRefusedAndTheReceiverGoesOn) {
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0);
  temp_dir other;
  EXPECT_EQ(zarn_recv_start(kPort + 1, other.path().c_str()), -1);
  EXPECT_STREQ(zarn_last_error(), "recv already running");
  EXPECT_EQ(zarn::default_receiver().state().port.load(), kPort);
  EXPECT_EQ(std::string(zarn::default_receiver().state().save_dir), dir_.path());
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
    stop_seen = wait_until([] { return zarn::default_receiver().state().running.load() == 0; }, 10000);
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
  EXPECT_EQ(zarn::default_receiver().state().finished_count, 0);  // its thread was joined
}

TEST_F(RecvService, StopWithAStalledSenderReturnsWithinTheLimit) {
  constexpr int kStallMs = 800;
  zarn::receiver_options options = own_receiver();
  options.stall.window_ms = kStallMs;
  zarn::Receiver rx(options);
  ASSERT_EQ(rx.start(0, dir_.path().c_str()), 0);
  unique_fd conn = offer(rx, header("stalled.bin", 1000));
  ASSERT_TRUE(wait_pending(rx, 1));
  const int id = rx.pending_id(0);
  ASSERT_EQ(rx.accept(0), 0);
  stream_sender::send_bytes(conn.get(), std::string(300, 's'));
  const auto begin = clock_type::now();
  rx.stop();
  EXPECT_LT(clock_type::now() - begin, std::chrono::milliseconds(kStallMs + 2000));
  EXPECT_EQ(slots_in_use(rx), 0);
  EXPECT_EQ(stream_sender::read_byte(conn.get(), 1000), 0x15);
  EXPECT_TRUE(dir_entries(dir_.path()).empty()) << "a transfer cut off by the stall limit leaves nothing";
  EXPECT_EQ(transfer_field(rx, id, "reason"), "stalled");
}

// A sender that keeps just above the least rate never stalls, however large
// its offer; a stop still returns within a stall window and one receive
// time-out, breaking the transfer off with NAK and leaving nothing behind.
TEST_F(RecvService, StopBreaksOffATransferThatKeepsTheLeastRate) {
  constexpr int kStallMs = 800;
  zarn::receiver_options options = own_receiver();
  options.stall.window_ms = kStallMs;
  options.stall.min_bytes = 64;
  zarn::Receiver rx(options);
  ASSERT_EQ(rx.start(0, dir_.path().c_str()), 0);
  unique_fd conn = offer(rx, header("steady.bin", 1 << 20));
  ASSERT_TRUE(wait_pending(rx, 1));
  const int id = rx.pending_id(0);
  ASSERT_EQ(rx.accept_id(id), 0);
  // 32 bytes every 50 ms: eight times the least rate, for at most 8 s.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const auto until = clock_type::now() + std::chrono::seconds(8);
    while (!done.load() && clock_type::now() < until && stream_sender::send_bytes(conn.get(), std::string(32, 't')))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_TRUE(wait_until([&rx, id] { return transfer_field(rx, id, "received") != "0"; }));
  const auto begin = clock_type::now();
  rx.stop();
  const auto took = clock_type::now() - begin;
  done.store(true);
  sender.join();
  EXPECT_LT(took, std::chrono::milliseconds(kStallMs + 2000));
  EXPECT_EQ(stream_sender::read_byte(conn.get(), 1000), 0x15);
  EXPECT_EQ(transfer_field(rx, id, "state"), "failed");
  EXPECT_EQ(transfer_field(rx, id, "reason"), "receiver stopped");
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
  EXPECT_EQ(rx.state().breaking_off.load(), 0) << "the next start's transfers are not broken off";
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
    EXPECT_EQ(zarn::default_receiver().state().listen_fd, -1);
    EXPECT_FALSE(zarn::default_receiver().state().accept_thread.joinable());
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
    std::lock_guard<std::mutex> guard(zarn::default_receiver().state().lock);
    EXPECT_EQ(zarn::default_receiver().state().finished_count, 1);  // only the one since the last accept
  }
  zarn_recv_stop();
  EXPECT_EQ(zarn::default_receiver().state().finished_count, 0);
}


// A name of this process's temporary files.
bool is_temp_name(const std::string &n) {
  const std::string prefix = ".zarn-" + std::to_string(getpid()) + "-";
  return n.rfind(prefix, 0) == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0;
}

// Receivers of one process keep their own queues, ids, records and last
// files: two at once on ports of their own, each receiving into the same
// folder in its first slot while the other's transfer runs, each numbering
// its offers from 1; stopping one leaves the other taking offers.
TEST(Receivers, TwoInOneProcessKeepTheirOwnQueuesAndFiles) {
  temp_dir dir;
  zarn::Receiver a(own_receiver()), b(own_receiver());
  ASSERT_EQ(a.start(0, dir.path().c_str()), 0) << zarn_last_error();
  ASSERT_EQ(b.start(0, dir.path().c_str()), 0) << zarn_last_error();
  ASSERT_NE(a.port(), b.port());
  const std::string data_a(300000, 'a'), data_b(200000, 'b');
  unique_fd conn_a = offer(a, header("a.bin", data_a.size()));
  unique_fd conn_b = offer(b, header("b.bin", data_b.size()));
  ASSERT_TRUE(wait_pending(a, 1));
  ASSERT_TRUE(wait_pending(b, 1));
  EXPECT_EQ(a.pending_id(0), 1);
  EXPECT_EQ(b.pending_id(0), 1);
  EXPECT_EQ(pending_field(a, 0, "name"), "a.bin");
  EXPECT_EQ(pending_field(b, 0, "name"), "b.bin");
  ASSERT_EQ(a.accept(0), 0);
  ASSERT_EQ(b.accept(0), 0);

  ASSERT_TRUE(stream_sender::send_bytes(conn_a.get(), data_a.substr(0, 1000)));
  ASSERT_TRUE(stream_sender::send_bytes(conn_b.get(), data_b.substr(0, 1000)));
  ASSERT_TRUE(wait_until([&] {
    return transfer_field(a, 1, "received") == "1000" && transfer_field(b, 1, "received") == "1000";
  }));
  int temps = 0;
  for (const std::string &n : dir_entries(dir.path())) temps += is_temp_name(n) ? 1 : 0;
  EXPECT_EQ(temps, 2) << "one temporary file for each running transfer";
  ASSERT_TRUE(stream_sender::send_bytes(conn_a.get(), data_a.substr(1000) + le64(reference_xxh64(data_a))));
  ASSERT_TRUE(stream_sender::send_bytes(conn_b.get(), data_b.substr(1000) + le64(reference_xxh64(data_b))));
  EXPECT_EQ(stream_sender::read_byte(conn_a.get(), 5000), 0x06);
  EXPECT_EQ(stream_sender::read_byte(conn_b.get(), 5000), 0x06);
  ASSERT_TRUE(wait_idle(a));
  ASSERT_TRUE(wait_idle(b));
  EXPECT_TRUE(read_file(dir.file("a.bin")) == data_a);
  EXPECT_TRUE(read_file(dir.file("b.bin")) == data_b);
  EXPECT_EQ(last_file(a), dir.file("a.bin"));
  EXPECT_EQ(last_file(b), dir.file("b.bin"));
  EXPECT_EQ(transfer_field(a, 1, "path"), dir.file("a.bin"));
  EXPECT_EQ(transfer_field(b, 1, "path"), dir.file("b.bin"));
  EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"a.bin", "b.bin"}));

  a.stop();
  EXPECT_EQ(receiver_field(a, "running"), "0");
  EXPECT_EQ(receiver_field(b, "running"), "1");
  unique_fd later = offer(b, header("later.bin", 1));
  EXPECT_TRUE(wait_pending(b, 1));
  EXPECT_EQ(b.pending_id(0), 2);
}

// A receiver that goes away stops first: its pending offers are refused
// ("receiver stopped") and its port is free again.
TEST(Receivers, OneDestroyedWhileRunningStopsFirst) {
  temp_dir dir;
  int port = 0;
  unique_fd conn;
  {
    zarn::Receiver rx(own_receiver());
    ASSERT_EQ(rx.start(0, dir.path().c_str()), 0) << zarn_last_error();
    port = rx.port();
    conn = offer(rx, header("left.bin", 10));
    ASSERT_TRUE(wait_pending(rx, 1));
  }
  const auto r = stream_sender::read_reply(conn.get(), 3000);
  EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "receiver stopped"));
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(offer(header("after.bin", 1), port)) << "nothing listens";
}

// A receiver uses the discovery it is given, and none without one: given
// one, its start starts it and advertises the receiver's port there, its
// stop switches that off and leaves discovery running; without one, the
// library's discovery is left alone.
TEST(Receivers, UseTheDiscoveryTheyAreGivenAndNoneWithout) {
  temp_dir dir;
  zarn_peers_stop();
  zarn::Receiver alone(own_receiver());
  ASSERT_EQ(alone.start(0, dir.path().c_str()), 0) << zarn_last_error();
  EXPECT_FALSE(zarn::default_discovery().running());
  EXPECT_FALSE(zarn::default_discovery().advertising());
  alone.stop();

  zarn::discovery_options free_port;
  free_port.port = 0;
  zarn::Discovery discovery(free_port);
  zarn::receiver_options options = own_receiver();
  options.discovery = &discovery;
  zarn::Receiver rx(options);
  ASSERT_EQ(rx.start(0, dir.path().c_str()), 0) << zarn_last_error();
  EXPECT_TRUE(discovery.running());
  EXPECT_TRUE(discovery.advertising());
  EXPECT_EQ(discovery.advertised_port(), rx.port());
  EXPECT_FALSE(zarn::default_discovery().running());
  rx.stop();
  EXPECT_FALSE(discovery.advertising());
  EXPECT_TRUE(discovery.running());
}

}  // namespace
