// SPDX-License-Identifier: MIT
// The host's view of sending: status, progress, refusals and the texts that
// reach the worker. Runs in a private network namespace (a cut host name goes
// to the resolver).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "send/sender.h"
#include "support/send_harness.h"
#include "support/stream_peer.h"
#include "support/proc_count.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "zarn.h"

namespace {

// What the C interface's sender was started with, and its state.
const zarn::Sender &sender() { return zarn::default_sender(); }

std::string tgt(const stream_peer &peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

class SendApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the body's name queries from running
    // outside a private namespace.
    ASSERT_TRUE(only_loopback()) << "run this test under tests/run_in_netns.sh";
  }
  void TearDown() override { ASSERT_NE(finish_send(), 0) << "a send outlived its test"; }
  temp_dir dir_;
};

// Status and progress before any start are read in a process that has made
// none: c_send_api_test.c.

TEST_F(SendApi, RefusedStartsChangeNothing) {
  const std::string path = dir_.file("x.bin");
  write_file(path, "x");
  const int status = zarn_send_status();
  const double progress = zarn_send_progress();
  struct refusal {
    const char *host;
    const char *file;
  };
  const refusal cases[] = {
      {nullptr, path.c_str()}, {"127.0.0.1", nullptr}, {"", path.c_str()}, {"127.0.0.1", ""},
      {nullptr, nullptr}};
  for (const refusal &c : cases) {
    EXPECT_EQ(zarn_send_start(c.host, c.file), -1);
    EXPECT_STREQ(zarn_last_error(), "host and file required");
    EXPECT_EQ(zarn_send_status(), status);
    EXPECT_EQ(zarn_send_progress(), progress);
  }
}

// From the start through refusals to the end, with the worker held before its
// data so that every reading is exact.
TEST_F(SendApi, LifeOfASend) {
  const std::string data(3 * 262144 + 5, 'd');
  const std::string path = dir_.file("life.bin");
  write_file(path, data);
  const std::string other = dir_.file("other.bin");
  write_file(other, "other");
  stream_peer peer;
  gate g;
  scoped_clock clock(g.plan());
  stderr_capture err;

  zarn_send_start(nullptr, nullptr);  // leaves a failure text for the start to clear
  ASSERT_EQ(zarn_send_start(tgt(peer).c_str(), path.c_str()), 0);
  EXPECT_EQ(zarn_send_status(), 0);
  EXPECT_EQ(zarn_send_progress(), 0.0);
  EXPECT_STREQ(zarn_last_error(), "");
  ASSERT_TRUE(g.wait_reached());

  struct refusal {
    const char *host;
    const char *file;
    const char *text;
  };
  const refusal refusals[] = {
      {nullptr, other.c_str(), "host and file required"},
      {"127.0.0.1:1", "", "host and file required"},
      {"127.0.0.1:1", other.c_str(), "send already in progress"},
  };
  for (const refusal &r : refusals) {
    EXPECT_EQ(zarn_send_start(r.host, r.file), -1);
    EXPECT_STREQ(zarn_last_error(), r.text);
    EXPECT_EQ(zarn_send_status(), 0);
    EXPECT_EQ(zarn_send_progress(), 0.0);
    EXPECT_EQ(std::string(sender().host()), tgt(peer));
    EXPECT_EQ(std::string(sender().file()), path);
  }

  g.open();
  EXPECT_EQ(wait_send_end(), 1);
  EXPECT_EQ(zarn_send_progress(), 1.0);
  EXPECT_EQ(sender().state().sent.load(), data.size());
  EXPECT_EQ(sender().state().total.load(), data.size());
  // A refusal after the end leaves the outcome alone.
  EXPECT_EQ(zarn_send_start("", ""), -1);
  EXPECT_EQ(zarn_send_status(), 1);
  EXPECT_EQ(zarn_send_progress(), 1.0);
  ASSERT_TRUE(peer.wait_done(kPeerTimeout));
  EXPECT_TRUE(peer.capture().data == data);
  EXPECT_EQ(peer.capture().name, "life.bin");
}

// A peer that takes the connection and reads nothing holds the send; the
// running send is untouched by refused starts, and ends when the peer goes.
TEST_F(SendApi, StalledReceiverHoldsTheSend) {
  const std::string path = dir_.file("stall.bin");
  write_file(path, random_bytes(16 * 1024 * 1024));
  peer_script script;
  script.stall = true;
  stream_peer peer(script);
  stderr_capture err;
  ASSERT_EQ(zarn_send_start(tgt(peer).c_str(), path.c_str()), 0);
  ASSERT_TRUE(peer.wait_accepted(kPeerTimeout));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(zarn_send_start("127.0.0.1:1", path.c_str()), -1);
    EXPECT_STREQ(zarn_last_error(), "send already in progress");
    EXPECT_EQ(zarn_send_status(), 0);
    const double p = zarn_send_progress();
    EXPECT_GE(p, 0.0);
    EXPECT_LT(p, 1.0);
    EXPECT_EQ(std::string(sender().host()), tgt(peer));
  }
  // The peer goes only once the worker is past its connect (a loaded machine
  // may accept before the worker has seen its connect complete), so that
  // what fails is the send.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::string(zarn_send_field("state")) != "sending" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_STREQ(zarn_send_field("state"), "sending");
  peer.release();
  EXPECT_EQ(wait_send_end(), -1);
  const std::string console = err.finish();
  EXPECT_NE(console.find("\nerror: send failed"), std::string::npos) << console;
  EXPECT_EQ(std::string(zarn_last_error()).rfind("send failed: ", 0), 0u) << zarn_last_error();
}

TEST_F(SendApi, EmptyFileEndsWithProgressZero) {
  const std::string path = dir_.file("empty.bin");
  write_file(path, "");
  stream_peer peer;
  stderr_capture err;
  ASSERT_EQ(zarn_send_start(tgt(peer).c_str(), path.c_str()), 0);
  EXPECT_EQ(wait_send_end(), 1);
  EXPECT_EQ(zarn_send_progress(), 0.0);
  EXPECT_EQ(sender().state().total.load(), 0u);
}

TEST_F(SendApi, LongTextsAreCut) {
  const std::string host(600, 'h');
  std::string path = "/zarn-no-such-dir";
  while (path.size() < 5000) path += "/" + std::string(200, 'a');
  const std::string cut_host = host.substr(0, 511);
  const std::string cut_path = path.substr(0, 4095);
  errno = 0;
  ASSERT_LT(open(cut_path.c_str(), O_RDONLY), 0);
  const std::string why = std::strerror(errno);

  stderr_capture err;
  ASSERT_EQ(zarn_send_start(host.c_str(), path.c_str()), 0);
  EXPECT_EQ(std::string(sender().host()), cut_host);
  EXPECT_EQ(std::string(sender().file()), cut_path);
  EXPECT_EQ(wait_send_end(), -1);
  EXPECT_EQ(err.finish(), "error: cannot open '" + cut_path + "': " + why + "\n");

  // The cut host reaches the worker as its host part, with the default port.
  const std::string file = dir_.file("h.bin");
  write_file(file, "h");
  stderr_capture err2;
  ASSERT_EQ(zarn_send_start(host.c_str(), file.c_str()), 0);
  EXPECT_EQ(wait_send_end(), -1);
  const std::string console = err2.finish();
  const std::string head = "zarn: sending 'h.bin' (1 B) to " + cut_host + ":19876\n";
  EXPECT_EQ(console.substr(0, head.size()), head);
}

// Each start joins the worker before it; none stays behind.
TEST_F(SendApi, RepeatedSendsLeaveNoThreadBehind) {
  const std::string path = dir_.file("again.bin");
  write_file(path, "again and again");
  const int before = count_threads();
  stderr_capture err;
  for (int i = 0; i < 25; ++i) {
    stream_peer peer;
    gate g;  // holds the worker so that the readings below are exact
    scoped_clock clock(g.plan());
    ASSERT_EQ(zarn_send_start(tgt(peer).c_str(), path.c_str()), 0);
    // The earlier outcome and progress are gone at once.
    EXPECT_EQ(zarn_send_status(), 0);
    EXPECT_EQ(zarn_send_progress(), 0.0);
    g.open();
    ASSERT_EQ(wait_send_end(), 1);
    EXPECT_EQ(zarn_send_progress(), 1.0);
    ASSERT_TRUE(peer.wait_done(kPeerTimeout));
  }
  // The last worker has recorded its outcome, and may still be on its way
  // out: once it is gone, nothing of the 25 is left.
  EXPECT_TRUE(test_wait::wait_until([&] { return count_threads() <= before; }, std::chrono::milliseconds(5000)))
      << count_threads() << " threads, " << before << " before";
}

}  // namespace
