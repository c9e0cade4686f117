// SPDX-License-Identifier: MIT
// Header intake through the real receiver: a raw sending peer writes headers
// byte by byte; valid ones are filed, bad ones are closed without a verdict.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "recv/recv_intake.h"
#include "recv/recv_limits.h"
#include "recv/recv_state.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;
using stream_sender::header_with_length;
using std::string_literals::operator""s;

constexpr int kHeaderMs = 600;

// A receiver of the test's own, with a short header limit.
class RecvIntake : public ::testing::Test {
 protected:
  void SetUp() override { start(kHeaderMs); }
  // A receiver anew, whose headers have `header_ms` to arrive.
  void start(int header_ms) {
    rx_.reset();
    zarn::receiver_options options = own_receiver();
    options.header_timeout_ms = header_ms;
    rx_ = std::make_unique<zarn::Receiver>(options);
    ASSERT_EQ(rx_->start(0, dir_.path().c_str()), 0) << zarn_last_error();
  }
  zarn::Receiver &rx() { return *rx_; }
  std::string filed_name() {
    std::lock_guard<std::mutex> guard(rx().state().lock);
    for (const recv_slot &s : rx().state().slots)
      if (s.in_use) return s.name;
    return "<none>";
  }
  temp_dir dir_;
  std::unique_ptr<zarn::Receiver> rx_;
};

struct filed_case {
  const char *label;
  std::string name;  // as sent
  std::string filed; // base name the receiver keeps
};

TEST_F(RecvIntake, ValidHeadersAreFiledUnderTheirBaseName) {
  const std::string longest(4096, 'n');
  const filed_case cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"one byte", "x", "x"},
      {"slashes", "dir/sub/x.bin", "x.bin"},
      {"backslashes", "C:\\docs\\x.bin", "x.bin"},
      {"slash then backslash", "a/b\\c.txt", "c.txt"},
      {"backslash then slash", "a\\b/c.txt", "c.txt"},
      {"zero byte inside", "ab\0cd"s, "ab"},
      {"zero byte hides a separator", "dir/a\0/b"s, "a"},
      {"length 4096, cut to 4095", longest, longest.substr(0, 4095)},
  };
  for (const filed_case &c : cases) {
    SCOPED_TRACE(c.label);
    unique_fd conn = offer(rx(), header(c.name, 1234));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_pending(rx(), 1));
    EXPECT_EQ(filed_name(), c.filed);
    EXPECT_EQ(pending_field(rx(), 0, "size"), "1234");
    EXPECT_EQ(pending_field(rx(), 0, "ip"), "127.0.0.1");
    // Nothing is answered while the offer waits.
    EXPECT_EQ(stream_sender::read_byte(conn.get(), 50), -2);
    ASSERT_EQ(rx().reject(0), 0);
  }
}

struct dropped_case {
  const char *label;
  std::string bytes;
};

TEST_F(RecvIntake, BadOrShortHeadersAreClosedWithoutAVerdict) {
  const std::string full = header("name.txt", 42);
  const dropped_case cases[] = {
      {"name length 0", header_with_length(0, "", 42)},
      {"name length 4097", header(std::string(4097, 'n'), 42)},
      {"name length 2^32-1", header_with_length(0xffffffffu, "abc", 42)},
      {"ends in slash", header("photos/", 42)},
      {"ends in backslash", header("photos\\", 42)},
      {"separators only", header("/\\", 42)},
      {"zero byte first", header("\0abc"s, 42)},
      {"zero byte after a separator", header("dir/\0abc"s, 42)},
      {"nothing at all", ""},
      {"cut in the name length", full.substr(0, 2)},
      {"cut in the name", full.substr(0, 4 + 3)},
      {"cut after the name", full.substr(0, 4 + 8)},
      {"cut in the size", full.substr(0, 4 + 8 + 5)},
  };
  for (const dropped_case &c : cases) {
    SCOPED_TRACE(c.label);
    unique_fd conn = offer(rx(), c.bytes);
    ASSERT_TRUE(conn);
    shutdown(conn.get(), SHUT_WR);  // the sender is done: the header stays short
    const auto r = stream_sender::read_reply(conn.get(), 3000);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    EXPECT_EQ(rx().pending_count(), 0);
  }
  EXPECT_STREQ(zarn_last_error(), "");  // drops set no error text
}

// A peer that connects and stays silent, or trickles its header, is dropped
// once the header time runs out, and the accept thread then takes the offer
// that queued behind it.
TEST_F(RecvIntake, SilentOrTricklingPeersAreDroppedWithinTheBound) {
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "silent");
    const auto start = std::chrono::steady_clock::now();
    unique_fd slow = stream_sender::connect_to("127.0.0.1", rx().port());
    ASSERT_TRUE(slow);
    unique_fd second = offer(rx(), header("second.txt", 7));
    ASSERT_TRUE(second);
    if (trickle) {
      const std::string h = header("slow.txt", 7);
      for (std::size_t i = 0; i < h.size() - 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3);
           ++i) {
        if (!stream_sender::send_bytes(slow.get(), h.substr(i, 1))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    const auto r = stream_sender::read_reply(slow.get(), 5000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    EXPECT_LT(elapsed, std::chrono::milliseconds(kHeaderMs + 1500));
    ASSERT_TRUE(wait_pending(rx(), 1));
    EXPECT_EQ(pending_field(rx(), 0, "name"), "second.txt");
    ASSERT_EQ(rx().reject(0), 0);
  }
}

// Headers are read side by side: one that completes is filed at once,
// ahead of older connections whose headers are still coming, and offers are
// filed in the order their headers complete, not their connections.
TEST_F(RecvIntake, HeadersAreFiledInTheOrderTheyComplete) {
  unique_fd silent = stream_sender::connect_to("127.0.0.1", rx().port());
  ASSERT_TRUE(silent);
  const std::string first = header("first.txt", 1), second = header("second.txt", 2);
  unique_fd a = offer(rx(), first.substr(0, 6));
  unique_fd b = offer(rx(), second.substr(0, 9));
  ASSERT_TRUE(a && b);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(stream_sender::send_bytes(b.get(), second.substr(9)));
  ASSERT_TRUE(wait_pending(rx(), 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHeaderMs / 2));
  ASSERT_TRUE(stream_sender::send_bytes(a.get(), first.substr(6)));
  ASSERT_TRUE(wait_pending(rx(), 2));
  EXPECT_EQ(pending_field(rx(), 0, "name"), "second.txt");
  EXPECT_EQ(pending_field(rx(), 1, "name"), "first.txt");
  EXPECT_EQ(stream_sender::read_byte(silent.get(), 0), -2) << "the silent peer is still waiting";
}

// A header that arrives a byte at a time, its name long enough to take many
// reads, is filed whole, and nothing behind it is read.
TEST_F(RecvIntake, AHeaderArrivingInPiecesIsFiledWhole) {
  const std::string name = "dir/" + std::string(300, 'p') + ".bin";
  const std::string h = header(name, 0x0102030405060708ull);
  unique_fd conn = stream_sender::connect_to("127.0.0.1", rx().port());
  ASSERT_TRUE(conn);
  for (std::size_t i = 0; i < h.size(); i += 7) {
    ASSERT_TRUE(stream_sender::send_bytes(conn.get(), h.substr(i, 7)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(stream_sender::send_bytes(conn.get(), "data"));
  ASSERT_TRUE(wait_pending(rx(), 1));
  EXPECT_EQ(filed_name(), std::string(300, 'p') + ".bin");
  EXPECT_EQ(pending_field(rx(), 0, "size"), "72623859790382856");
  std::lock_guard<std::mutex> guard(rx().state().lock);
  char rest[8];
  EXPECT_EQ(recv(rx().state().slots[0].sock, rest, sizeof rest, MSG_DONTWAIT), 4) << "the data stays for the worker";
}

// With the header stage full, each new connection closes the oldest one
// unanswered; the rest stay, and a complete header is still filed.
TEST_F(RecvIntake, AFullHeaderStageClosesTheOldest) {
  start(10000);
  const int fds = count_fds();
  std::vector<unique_fd> crowd;
  for (int i = 0; i < zarn::kMaxHeaderConns; ++i) {
    crowd.push_back(stream_sender::connect_to("127.0.0.1", rx().port()));
    ASSERT_TRUE(crowd.back());
  }
  // Both ends of each connection are in this process.
  ASSERT_TRUE(wait_until([&] { return count_fds() == fds + 2 * zarn::kMaxHeaderConns; })) << count_fds() - fds;

  unique_fd newest = offer(rx(), header("newest.txt", 5));
  ASSERT_TRUE(newest);
  ASSERT_TRUE(wait_pending(rx(), 1));
  EXPECT_EQ(pending_field(rx(), 0, "name"), "newest.txt");
  // The filed offer left the stage: the first of these fills it again, the
  // second pushes out the next oldest.
  std::vector<unique_fd> more;
  for (int i = 0; i < 2; ++i) {
    more.push_back(stream_sender::connect_to("127.0.0.1", rx().port()));
    ASSERT_TRUE(more.back());
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto r = stream_sender::read_reply(crowd[i].get(), 3000);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
  }
  for (int i = 2; i < zarn::kMaxHeaderConns; ++i)
    EXPECT_EQ(stream_sender::read_byte(crowd[i].get(), 0), -2) << "connection " << i << " still waits";
  for (const unique_fd &c : more) EXPECT_EQ(stream_sender::read_byte(c.get(), 0), -2);
  EXPECT_STREQ(zarn_last_error(), "");

  crowd.clear();
  more.clear();
  EXPECT_TRUE(wait_until([&] { return count_fds() == fds + 2; })) << "left: the filed offer";
}

}  // namespace
