// SPDX-License-Identifier: MIT
// Several sends at once by id, in one process: each reaches its own
// receiver (peers written in the test on 127.0.0.1, and the library's own
// receiver for secure sends), ends with its own verdict in its own record,
// and is handed out by wait exactly once, in the order the sends ended.
// Nothing of them shows on the console.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "secure/keys.h"
#include "send/send_transfers.h"
#include "support/proc_count.h"
#include "support/recv_harness.h"
#include "support/send_harness.h"
#include "support/stream_peer.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kConnectLimitMs = 400;  // the injected bound of a target that never answers
constexpr int kEndWaitMs = 30000;

std::string tgt(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string field(const zarn::SendTransfers &sends, int id, const char *name) {
  char text[zarn::kSendReasonSize];
  sends.field(id, name, text, sizeof text);
  return text;
}

zarn::sender_options short_connect() {
  zarn::sender_options options;
  options.limits.connect_timeout_ms = kConnectLimitMs;
  return options;
}

// A listener whose accept queue is full and which never accepts: the
// connection attempts that come after find no answer at all (their SYN is
// dropped), like a target whose packets vanish.
struct silent_listener {
  silent_listener() {
    listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener.get(), 0);
    socklen_t len = sizeof a;
    getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    // Queue 0 holds one connection; the second one is left half open.
    for (int i = 0; i < 2; ++i) {
      unique_fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      connect(c.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
      fillers.push_back(std::move(c));
    }
    usleep(50 * 1000);  // the first handshake completes on loopback at once
  }
  unique_fd listener;
  std::vector<unique_fd> fillers;
  int port = 0;
};

// One send of the table test: its receiver's script and what its record
// must end with.
struct send_case {
  const char *name;
  std::size_t size;
  peer_script::reply answer;
  const char *after_verdict;
  int64_t answer_after;  // -1: after the checksum
  const char *state;
  const char *reason;
  const char *receiver_reason;
};

// Answered once every send of this table waits for its verdict, one after
// the other in this table's order; each file has its own size and name.
const send_case kHeld[] = {
    {"a.bin", 700001, peer_script::reply::ack, "stored\n", -1, "confirmed", "", "stored"},
    {"b.bin", 5, peer_script::reply::nak, "not enough space: 5 bytes offered, 0 free\n", -1, "failed",
     "send failed: the receiver answered NAK: not enough space: 5 bytes offered, 0 free",
     "not enough space: 5 bytes offered, 0 free"},
    {"c.bin", 0, peer_script::reply::ack, "stored\n", -1, "confirmed", "", "stored"},
    {"d.bin", 262144 + 7, peer_script::reply::nak, "checksum mismatch\n", -1, "failed",
     "send failed: the receiver answered NAK: checksum mismatch", "checksum mismatch"},
};

// Ending on their own, in an order of their own.
const send_case kOwn[] = {
    // Refused right after its header (4 + 5 + 8 bytes), 8 MiB still to come.
    {"e.bin", 8u << 20, peer_script::reply::nak, "receive queue full\n", 17, "failed",
     "send failed: the receiver answered NAK: receive queue full", "receive queue full"},
    // Closed after the checksum without a word.
    {"f.bin", 1234, peer_script::reply::none, "", -1, "failed", "send failed: no verdict from receiver", ""},
};

class SendTransfers : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = count_fds(); }
  temp_dir dir_;
  int fds_before_ = 0;
};

TEST_F(SendTransfers, ManyAtOnceEachWithItsVerdictAndEachEndReturnedOnceInEndOrder) {
  // A sanitizer's runtime starts a thread of its own with the first one.
  std::thread([] {}).join();
  const int threads_before = count_threads();
  stderr_capture err;
  auto sends = std::make_unique<zarn::SendTransfers>(short_connect());
  std::vector<std::unique_ptr<stream_peer>> peers;
  std::vector<std::string> data;
  std::vector<int> ids;
  const auto start = [&](const send_case &c, bool hold) {
    peer_script script;
    script.hold_verdict = hold;
    script.answer = c.answer;
    script.after_verdict = c.after_verdict;
    script.answer_after = c.answer_after;
    peers.push_back(std::make_unique<stream_peer>(script));
    data.push_back(random_bytes(c.size, static_cast<uint32_t>(peers.size()) + 3));
    write_file(dir_.file(c.name), data.back());
    const int id = sends->start(tgt(peers.back()->port()).c_str(), dir_.file(c.name).c_str(), nullptr);
    ids.push_back(id);
    return id;
  };
  for (const send_case &c : kHeld) ASSERT_GT(start(c, true), 0) << zarn_last_error();
  for (const send_case &c : kOwn) ASSERT_GT(start(c, false), 0) << zarn_last_error();
  auto silent = std::make_unique<silent_listener>();
  const std::string missing = dir_.file("none.bin");
  const int to_silent = sends->start(tgt(silent->port).c_str(), dir_.file("a.bin").c_str(), nullptr);
  const int to_missing = sends->start(tgt(peers[0]->port()).c_str(), missing.c_str(), nullptr);
  ids.push_back(to_silent);
  ids.push_back(to_missing);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int>(i) + 1) << "ids 1, 2, 3, ...";

  // The four that end by themselves come out of wait, each once.
  std::set<int> own;
  for (std::size_t i = 0; i < 4; ++i) {
    const int id = sends->wait(kEndWaitMs);
    ASSERT_GT(id, 0) << "only " << i << " of 4 ended";
    EXPECT_TRUE(own.insert(id).second) << "id " << id << " came twice";
  }
  const int n_held = static_cast<int>(sizeof kHeld / sizeof kHeld[0]);
  EXPECT_EQ(own, (std::set<int>{n_held + 1, n_held + 2, to_silent, to_missing}));
  EXPECT_EQ(sends->running(), n_held) << "the held ones run side by side";
  EXPECT_EQ(sends->wait(0), 0);
  for (int i = 0; i < n_held; ++i) {
    SCOPED_TRACE(kHeld[i].name);
    EXPECT_EQ(field(*sends, ids[i], "state"), "waiting");
    EXPECT_EQ(field(*sends, ids[i], "sent"), std::to_string(kHeld[i].size));
    EXPECT_EQ(field(*sends, ids[i], "file"), dir_.file(kHeld[i].name));
    ASSERT_TRUE(peers[i]->wait_accepted(kPeerTimeout));
  }
  // Released in reverse, then each end is the next one wait gives.
  for (int i = n_held - 1; i >= 0; --i) {
    peers[i]->release();
    EXPECT_EQ(sends->wait(kEndWaitMs), ids[i]);
  }
  EXPECT_EQ(sends->wait(0), 0) << "every end was handed out once";
  EXPECT_EQ(sends->running(), 0);

  const auto check = [&](int id, const send_case &c, int peer) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(field(*sends, id, "state"), c.state);
    EXPECT_EQ(field(*sends, id, "phase"), "");
    EXPECT_EQ(field(*sends, id, "reason"), c.reason);
    EXPECT_EQ(field(*sends, id, "receiver_reason"), c.receiver_reason);
    EXPECT_EQ(field(*sends, id, "target"), tgt(peers[peer]->port()));
    EXPECT_EQ(field(*sends, id, "total"), std::to_string(c.size));
    EXPECT_EQ(field(*sends, id, "secure"), "0");
    EXPECT_EQ(field(*sends, id, "fingerprint"), "");
    EXPECT_EQ(field(*sends, id, "file"), dir_.file(c.name));
    ASSERT_TRUE(peers[peer]->wait_done(kPeerTimeout));
    const peer_capture wire = peers[peer]->capture();
    if (c.answer_after < 0) {
      EXPECT_EQ(wire.name, c.name);
      EXPECT_TRUE(wire.data == data[peer]) << "the file's bytes went elsewhere";
    } else {
      EXPECT_EQ(wire.raw.substr(0, 17), le_bytes(5, 4) + c.name + le_bytes(c.size, 8));
    }
  };
  for (int i = 0; i < n_held; ++i) check(ids[i], kHeld[i], i);
  for (int i = 0; i < 2; ++i) check(ids[n_held + i], kOwn[i], n_held + i);
  EXPECT_EQ(field(*sends, to_silent, "reason"),
            "send failed: connect to 127.0.0.1:" + std::to_string(silent->port) + " failed: Connection timed out");
  EXPECT_EQ(field(*sends, to_silent, "target"), "");
  EXPECT_EQ(field(*sends, to_missing, "reason"), "send failed: cannot open '" + missing + "': No such file or directory");
  EXPECT_EQ(field(*sends, to_missing, "file"), missing);
  for (const char *unknown : {"name", "", "states"}) EXPECT_EQ(field(*sends, ids[0], unknown), "") << unknown;
  for (int id : {0, -1, static_cast<int>(ids.size()) + 1}) EXPECT_EQ(field(*sends, id, "state"), "") << id;

  EXPECT_EQ(err.finish(), "") << "these sends print nothing";
  sends.reset();
  peers.clear();
  silent.reset();
  EXPECT_EQ(count_fds(), fds_before_);
  EXPECT_LE(count_threads(), threads_before) << "every worker joined";
}

// Bad targets and files are refused as zarn_send_start refuses them, the
// 65th send under way as one too many; a refused start takes no id, and
// only the records of the 256 latest ended sends are kept.
TEST_F(SendTransfers, RefusalsTakeNoIdAndOnlyTheLatestRecordsAreKept) {
  zarn::SendTransfers sends;
  write_file(dir_.file("x"), "x");
  const std::string file = dir_.file("x");
  struct {
    const char *target;
    const char *file;
    const char *pin;
    const char *error;
  } const refused[] = {
      {"127.0.0.1:70000", file.c_str(), nullptr, "invalid port in target '127.0.0.1:70000'"},
      {"host:12ab", file.c_str(), nullptr, "invalid port in target 'host:12ab'"},
      {nullptr, file.c_str(), nullptr, "host and file required"},
      {"127.0.0.1", "", nullptr, "host and file required"},
      {"127.0.0.1", file.c_str(), "SHA256:short", "invalid fingerprint 'SHA256:short'"},
  };
  for (const auto &r : refused) {
    EXPECT_EQ(sends.start(r.target, r.file, r.pin), -1) << r.error;
    EXPECT_STREQ(zarn_last_error(), r.error);
  }
  if (!identity_is_open()) {
    EXPECT_EQ(sends.start("127.0.0.1", file.c_str(), ""), -1);
    EXPECT_STREQ(zarn_last_error(), "no identity open");
  }

  std::vector<std::unique_ptr<stream_peer>> peers;
  peer_script held;
  held.hold_verdict = true;
  for (int i = 0; i < zarn::kMaxRunningSends; ++i) {
    peers.push_back(std::make_unique<stream_peer>(held));
    ASSERT_EQ(sends.start(tgt(peers.back()->port()).c_str(), file.c_str(), nullptr), i + 1) << zarn_last_error();
  }
  EXPECT_EQ(sends.start(tgt(peers[0]->port()).c_str(), file.c_str(), nullptr), -1);
  EXPECT_STREQ(zarn_last_error(), "too many sends under way");
  // A peer released before its connection came would never take it.
  for (auto &peer : peers) ASSERT_TRUE(peer->wait_accepted(kPeerTimeout));
  for (auto &peer : peers) peer->release();
  std::set<int> ended;
  for (int i = 0; i < zarn::kMaxRunningSends; ++i) ended.insert(sends.wait(kEndWaitMs));
  EXPECT_EQ(ended.size(), static_cast<std::size_t>(zarn::kMaxRunningSends));
  EXPECT_EQ(*ended.begin(), 1);
  EXPECT_EQ(*ended.rbegin(), zarn::kMaxRunningSends);
  EXPECT_EQ(field(sends, 1, "state"), "confirmed");

  // 256 more that end at once (nothing listens on port 1) push out the
  // first 64 records, oldest first.
  int last = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < zarn::kMaxRunningSends; ++i) {
      last = sends.start("127.0.0.1:1", file.c_str(), nullptr);
      ASSERT_GT(last, 0) << zarn_last_error();
    }
    for (int i = 0; i < zarn::kMaxRunningSends; ++i) ASSERT_GT(sends.wait(kEndWaitMs), 0);
  }
  EXPECT_EQ(last, zarn::kMaxRunningSends + 256);
  for (int id = 1; id <= zarn::kMaxRunningSends; ++id) EXPECT_EQ(field(sends, id, "state"), "") << id;
  EXPECT_EQ(field(sends, zarn::kMaxRunningSends + 1, "reason"),
            "send failed: connect to 127.0.0.1:1 failed: Connection refused");
  EXPECT_EQ(field(sends, last, "state"), "failed");
}

// Through the C interface: secure sends to the library's own receiver, one
// pinned to its key and one taking any key, beside a plain one; and wait's
// time bound.
class SendTransfersC : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zarn_identity_open(keys_.file("id").c_str()), 0) << zarn_last_error();
    fingerprint_ = zarn_identity_fingerprint();
    ASSERT_EQ(zarn_recv_start(recv_test::kPort, in_.path().c_str()), 0) << zarn_last_error();
  }
  void TearDown() override {
    zarn_recv_stop();
    while (zarn_send_transfer_wait(0) != 0) {
    }
    identity_close_for_testing();
  }
  temp_dir keys_, in_, out_;
  std::string fingerprint_;
};

TEST_F(SendTransfersC, SecureSendsPinnedOrTakingAnyKeyRecordTheReceiversKey) {
  stderr_capture err;
  const std::string target = tgt(recv_test::kPort);
  const std::string pinned = out_.file("pinned.txt"), any = out_.file("any.txt"), plain = out_.file("plain.txt");
  write_file(pinned, std::string(300000, 'p'));
  write_file(any, "any key will do");
  write_file(plain, "in the clear");
  const int a = zarn_send_transfer_start(target.c_str(), pinned.c_str(), fingerprint_.c_str());
  const int b = zarn_send_transfer_start(target.c_str(), any.c_str(), "");
  const int c = zarn_send_transfer_start(target.c_str(), plain.c_str(), nullptr);
  ASSERT_GT(a, 0) << zarn_last_error();
  ASSERT_EQ(b, a + 1);
  ASSERT_EQ(c, b + 1);
  ASSERT_TRUE(recv_test::wait_pending(3));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(zarn_recv_accept_id(zarn_recv_pending_id(0)), 0) << zarn_last_error();
  std::set<int> ended;
  for (int i = 0; i < 3; ++i) ended.insert(zarn_send_transfer_wait(kEndWaitMs));
  EXPECT_EQ(ended, (std::set<int>{a, b, c}));
  for (int id : {a, b, c}) {
    SCOPED_TRACE(zarn_send_transfer_field(id, "file"));
    EXPECT_STREQ(zarn_send_transfer_field(id, "state"), "confirmed") << zarn_send_transfer_field(id, "reason");
    EXPECT_STREQ(zarn_send_transfer_field(id, "receiver_reason"), "stored");
    EXPECT_EQ(zarn_send_transfer_field(id, "target"), target);
    EXPECT_STREQ(zarn_send_transfer_field(id, "secure"), id == c ? "0" : "1");
    EXPECT_EQ(zarn_send_transfer_field(id, "fingerprint"), id == c ? "" : fingerprint_);
  }
  EXPECT_EQ(zarn_send_transfer_field(a, "file"), pinned);
  EXPECT_EQ(zarn_send_transfer_field(b, "total"), std::to_string(std::string("any key will do").size()));
  EXPECT_STREQ(zarn_send_transfer_field(a, nullptr), "");
  EXPECT_EQ(read_file(in_.file("pinned.txt")), std::string(300000, 'p'));
  EXPECT_EQ(read_file(in_.file("plain.txt")), "in the clear");
  EXPECT_EQ(zarn_send_status(), -2) << "the one-at-a-time sender knows nothing of them";

  // A pin that is not the receiver's key fails in its record alone.
  zarn_last_error();
  const std::string other = "SHA256:" + std::string(43, 'A');
  const int wrong = zarn_send_transfer_start(target.c_str(), any.c_str(), other.c_str());
  ASSERT_GT(wrong, c);
  EXPECT_EQ(zarn_send_transfer_wait(kEndWaitMs), wrong);
  EXPECT_EQ(zarn_send_transfer_field(wrong, "reason"),
            "send failed: receiver presented " + fingerprint_ + ", expected " + other);
  EXPECT_STREQ(zarn_last_error(), "") << "a send by id leaves the last error alone";
  EXPECT_EQ(err.finish(), "");
}

TEST_F(SendTransfersC, WaitReturnsZeroWhenNothingEndedWithinItsTime) {
  EXPECT_EQ(zarn_send_transfer_wait(0), 0);
  EXPECT_EQ(zarn_send_transfer_wait(-5), 0) << "a negative time is no wait";
  for (int ms : {0, 300}) {
    const auto before = clock_type::now();
    EXPECT_EQ(zarn_send_transfer_wait(ms), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - before).count();
    EXPECT_LT(took, ms + 2000) << ms;
  }
  // A send under way (the receiver's host has not decided) does not end a
  // wait; its end does, once.
  write_file(out_.file("w.txt"), "w");
  const int id = zarn_send_transfer_start(tgt(recv_test::kPort).c_str(), out_.file("w.txt").c_str(), nullptr);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(recv_test::wait_pending(1));
  EXPECT_EQ(zarn_send_transfer_wait(100), 0);
  ASSERT_EQ(zarn_recv_reject_id(zarn_recv_pending_id(0)), 0);
  EXPECT_EQ(zarn_send_transfer_wait(kEndWaitMs), id);
  EXPECT_STREQ(zarn_send_transfer_field(id, "reason"), "send failed: the receiver answered NAK: rejected");
  EXPECT_EQ(zarn_send_transfer_wait(0), 0);
}

}  // namespace
