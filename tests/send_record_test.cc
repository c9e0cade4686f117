// SPDX-License-Identifier: MIT
// The send record as a host reads it (what zarn_send_field reads of the
// default sender), the start's refusal of bad ports, and QV_ZARN_QUIET. Raw receiving peers on loopback;
// runs in a private network namespace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "send/console.h"
#include "send/sender.h"
#include "support/send_harness.h"
#include "support/proc_count.h"
#include "support/stream_peer.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

std::string field_of(const zarn::Sender &sender, const char *name) {
  char text[zarn::kSendReasonSize];
  sender.field(name, text, sizeof text);
  return text;
}
std::string tgt(const stream_peer &peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

bool eventually(bool (*ok)(const stream_peer &), const stream_peer &peer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ok(peer)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class SendRecord : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(only_loopback()) << "run this test under tests/run_in_netns.sh"; }
  void TearDown() override {
    unsetenv("QV_ZARN_QUIET");
    ASSERT_NE(finish_send(sender_), 0) << "a send outlived its test";
  }
  std::string field(const char *name) const { return field_of(sender_, name); }
  std::string file(const std::string &name, const std::string &data) {
    const std::string path = dir_.file(name);
    write_file(path, data);
    return path;
  }
  temp_dir dir_;
  zarn::Sender sender_;
};

// The record before any send is read in a process that has made none:
// c_send_api_test.c.

// Sending, then waiting once every byte is out and the receiver has not
// answered, then confirmed; each with the counts and the target.
TEST_F(SendRecord, StatesThroughATransferToAReceiverThatWaits) {
  const std::string data = random_bytes(3 * 262144 + 77);
  const std::string path = file("states.bin", data);
  peer_script script;
  script.hold_verdict = true;
  stream_peer peer(script);
  const std::string total = std::to_string(data.size());
  stderr_capture err;
  gate g;
  {
    scoped_clock clock(g.plan());
    ASSERT_EQ(sender_.start(tgt(peer).c_str(), path.c_str()), 0);
    ASSERT_TRUE(g.wait_reached());
    EXPECT_EQ(field("state"), "sending");
    EXPECT_EQ(field("target"), tgt(peer));
    EXPECT_EQ(field("total"), total);
    EXPECT_EQ(field("sent"), "0");
    g.open();
    ASSERT_TRUE(eventually([](const stream_peer &p) { return p.capture().got_checksum; }, peer));
  }
  // The checksum has arrived, so the worker has written it: only the verdict
  // is missing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (field("state") != "waiting" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(field("state"), "waiting");
  EXPECT_EQ(sender_.status(), 0);
  EXPECT_EQ(field("sent"), total);
  EXPECT_EQ(field("reason"), "");
  peer.release();
  EXPECT_EQ(wait_send_end(sender_), 1);
  EXPECT_EQ(field("state"), "confirmed");
  EXPECT_EQ(field("sent"), total);
  EXPECT_EQ(field("total"), total);
  EXPECT_EQ(field("reason"), "");
  EXPECT_EQ(field("target"), tgt(peer));
  err.finish();
}

// The reason belongs to the send: other writers of the last-error text leave
// it alone, and the next start clears it.
TEST_F(SendRecord, TheReasonOutlivesOtherErrors) {
  peer_script script;
  script.answer = peer_script::reply::nak;
  stream_peer peer(script);
  stderr_capture err;
  ASSERT_EQ(sender_.start(tgt(peer).c_str(), file("n.bin", "nak me").c_str()), 0);
  ASSERT_EQ(wait_send_end(sender_), -1);
  EXPECT_EQ(field("state"), "failed");
  EXPECT_EQ(field("reason"), "send failed: the receiver answered NAK");
  EXPECT_EQ(sender_.start(nullptr, "x"), -1);
  EXPECT_STREQ(zarn_last_error(), "host and file required");
  EXPECT_EQ(field("reason"), "send failed: the receiver answered NAK");
  EXPECT_EQ(field("state"), "failed");

  stream_peer next;
  gate g;
  {
    scoped_clock clock(g.plan());
    ASSERT_EQ(sender_.start(tgt(next).c_str(), file("ok.bin", "fine").c_str()), 0);
    EXPECT_EQ(field("reason"), "");
    EXPECT_NE(field("state"), "failed");
    g.open();
    EXPECT_EQ(wait_send_end(sender_), 1);
  }
  err.finish();
}

// A port part that is no whole number from 1 to 65535 is refused by the start
// itself: no worker, nothing changed.
TEST_F(SendRecord, BadPortsAreRefusedAtTheStart) {
  const std::string path = file("p.bin", "p");
  const int threads = count_threads();
  const int status = sender_.status();
  const std::string state = field("state");
  for (const char *target : {"h:0", "h:70000", "h:abc", "h:12x", "h:-5", "h: 77", "h:+80", "h:65536",
                             "10.0.0.5:4294967297", "a:b:0x10"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(sender_.start(target, path.c_str()), -1);
    EXPECT_EQ(std::string(zarn_last_error()), "invalid port in target '" + std::string(target) + "'");
    EXPECT_EQ(sender_.status(), status);
    EXPECT_EQ(field("state"), state);
    EXPECT_EQ(count_threads(), threads) << "a worker was started";
  }
  // The edges of the range, and a target without a port, still start.
  stderr_capture err;
  for (const char *target : {"nonexistent.invalid:1", "nonexistent.invalid:65535", "nonexistent.invalid:"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(sender_.start(target, path.c_str()), 0);
    EXPECT_EQ(wait_send_end(sender_), -1);
    EXPECT_EQ(field("reason").rfind("send failed: cannot resolve 'nonexistent.invalid", 0), 0u) << field("reason");
  }
  err.finish();
}

// With QV_ZARN_QUIET set the sender writes nothing, progress line included;
// it is read at each line, so setting it halfway silences the rest.
TEST_F(SendRecord, QuietSilencesTheConsole) {
  const std::string path = file("q.bin", random_bytes(600000));
  struct quiet_case {
    const char *label;
    peer_script::reply answer;
  };
  for (const quiet_case &c : {quiet_case{"confirmed", peer_script::reply::ack},
                              quiet_case{"refused", peer_script::reply::nak}}) {
    SCOPED_TRACE(c.label);
    peer_script script;
    script.answer = c.answer;
    stream_peer peer(script);
    setenv("QV_ZARN_QUIET", "", 1);
    stderr_capture err;
    ASSERT_EQ(sender_.start(tgt(peer).c_str(), path.c_str()), 0);
    const int status = wait_send_end(sender_);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(status, c.answer == peer_script::reply::ack ? 1 : -1);
    unsetenv("QV_ZARN_QUIET");
  }
  {
    setenv("QV_ZARN_QUIET", "1", 1);
    stderr_capture err;
    ASSERT_EQ(sender_.start("127.0.0.1:1", dir_.file("missing").c_str()), 0);
    EXPECT_EQ(wait_send_end(sender_), -1);
    EXPECT_EQ(err.finish(), "") << "the failure line";
    EXPECT_EQ(field("reason").rfind("send failed: cannot open '", 0), 0u);
    unsetenv("QV_ZARN_QUIET");
  }
  stream_peer peer;
  stderr_capture err;
  gate g;
  {
    scoped_clock clock(g.plan());
    ASSERT_EQ(sender_.start(tgt(peer).c_str(), path.c_str()), 0);
    ASSERT_TRUE(g.wait_reached());
    setenv("QV_ZARN_QUIET", "", 1);
    g.open();
    EXPECT_EQ(wait_send_end(sender_), 1);
  }
  EXPECT_EQ(err.finish(), "zarn: sending 'q.bin' (600.0 KB) to " + tgt(peer) + "\nzarn: connected\n");
}

// Waits up to 10 s for the field "phase" of `sender` to read `want`.
bool phase_becomes(const zarn::Sender &sender, const std::string &want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (field_of(sender, "phase") != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The phases as the receiver's TCP window shows them: waiting while its host
// has not decided (the data held in the buffers), sending once it takes the
// data, verifying once every byte is out and it checks them; "" at the end.
// The rate counts from the first byte after the acceptance, so the time
// spent waiting is not in it.
TEST_F(SendRecord, PhasesFollowTheReceiver) {
  const std::string data = random_bytes(24u << 20);
  const std::string path = file("phases.bin", data);
  peer_script script;
  script.hold_data = true;
  script.hold_verdict = true;
  stream_peer peer(script);
  EXPECT_EQ(field("phase"), "");
  stderr_capture err;
  ASSERT_EQ(sender_.start(tgt(peer).c_str(), path.c_str()), 0);
  ASSERT_TRUE(phase_becomes(sender_, "waiting")) << field("phase");
  // Held long enough for the buffers to fill and the window to close.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(field("phase"), "waiting");
  EXPECT_EQ(field("state"), "sending") << "the state keeps its older, coarser meaning";
  const auto released = std::chrono::steady_clock::now();
  peer.release_data();
  ASSERT_TRUE(phase_becomes(sender_, "verifying")) << field("phase");
  ASSERT_TRUE(eventually([](const stream_peer &p) { return p.capture().got_checksum; }, peer));
  EXPECT_EQ(field("phase"), "verifying");
  EXPECT_EQ(sender_.status(), 0);
  const double transfer_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
  peer.release();
  EXPECT_EQ(wait_send_end(sender_), 1);
  EXPECT_EQ(field("phase"), "");
  const std::string console = err.finish();
  EXPECT_NE(console.find("waiting for the receiver to accept"), std::string::npos) << console;
  EXPECT_NE(console.find("  verifying   "), std::string::npos) << console;
  const std::size_t in = console.find("transfer complete — 25.2 MB in ");
  ASSERT_NE(in, std::string::npos) << console;
  // Shown with one decimal; the 1.2 s held before would show as much more.
  EXPECT_LE(std::stod(console.substr(in + std::string("transfer complete — 25.2 MB in ").size())),
            transfer_seconds + 0.15)
      << "the wait counted in the rate: " << console.substr(in);

  // A file the receiver's buffers hold whole: its acceptance cannot be seen,
  // so the send says it waits, never that the receiver verifies, while the
  // receiver's host still decides.
  peer_script small_script;
  small_script.hold_data = true;
  small_script.hold_verdict = true;
  stream_peer small(small_script);
  ASSERT_EQ(sender_.start(tgt(small).c_str(), file("small.bin", "tiny").c_str()), 0);
  ASSERT_TRUE(phase_becomes(sender_, "waiting"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(field("phase"), "waiting");
  small.release_data();
  small.release();
  EXPECT_EQ(wait_send_end(sender_), 1);
  EXPECT_EQ(field("phase"), "");
}

// The host's switch: it returns the setting it replaces, starting from what
// QV_ZARN_QUIET says, and once used it holds whatever the environment says;
// a send under way follows it from its next line.
TEST_F(SendRecord, HostSwitchesTheConsole) {
  const std::string path = file("c.bin", random_bytes(600000));
  const std::string target = "127.0.0.1:1";
  struct restore {
    ~restore() { console_follow_environment_for_testing(); }
  } restore_after;
  setenv("QV_ZARN_QUIET", "", 1);
  EXPECT_EQ(zarn_set_console(7), 0) << "a query, the environment's setting";
  EXPECT_EQ(zarn_set_console(1), 0);
  unsetenv("QV_ZARN_QUIET");
  EXPECT_EQ(zarn_set_console(-1), 1);
  EXPECT_EQ(zarn_set_console(0), 1);
  EXPECT_EQ(zarn_set_console(0), 0);
  {
    stderr_capture err;
    ASSERT_EQ(sender_.start(target.c_str(), dir_.file("missing").c_str()), 0);
    EXPECT_EQ(wait_send_end(sender_), -1);
    EXPECT_EQ(err.finish(), "") << "off, though the environment says nothing";
  }
  EXPECT_EQ(zarn_set_console(1), 0);
  setenv("QV_ZARN_QUIET", "", 1);
  {
    stderr_capture err;
    ASSERT_EQ(sender_.start(target.c_str(), dir_.file("missing").c_str()), 0);
    EXPECT_EQ(wait_send_end(sender_), -1);
    EXPECT_EQ(err.finish(), "error: cannot open '" + dir_.file("missing") + "': No such file or directory\n")
        << "on, though the environment says quiet";
  }
  unsetenv("QV_ZARN_QUIET");
  // Switched off halfway: the lines before stay, none come after.
  stream_peer peer;
  stderr_capture err;
  gate g;
  {
    scoped_clock clock(g.plan());
    ASSERT_EQ(sender_.start(tgt(peer).c_str(), path.c_str()), 0);
    ASSERT_TRUE(g.wait_reached());
    EXPECT_EQ(zarn_set_console(0), 1);
    g.open();
    EXPECT_EQ(wait_send_end(sender_), 1);
  }
  EXPECT_EQ(err.finish(), "zarn: sending 'c.bin' (600.0 KB) to " + tgt(peer) + "\nzarn: connected\n");
}

}  // namespace
