// SPDX-License-Identifier: MIT
// How zarn recv stops: a signal refuses what is asked about, a second one
// aborts, a stop is taken while input keeps coming, and a receiver that
// stops by itself ends the program with a failure.
// Runs in a private network namespace: `zarn recv` starts discovery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/cli_peers.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

using namespace cli_test;

// A receiver whose wait for connections fails for good stops taking offers
// by itself (the failure made here by a preloaded poll() that fails once a
// flag file exists): zarn recv says so and ends with a failure, instead of
// running on with nobody taking offers.
TEST(RecvCommandHealth, AReceiverThatStopsByItselfEndsTheProgram) {
  temp_dir in, flags;
  const std::string flag = flags.file("fail-now");
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  const int port = 21014;
  child_process z({"/usr/bin/env", std::string("LD_PRELOAD=") + ZARN_POLL_FAULT_PATH,
                   "ZARN_TEST_LISTENER_POLL_FAILS=" + flag, "ASAN_OPTIONS=" + asan_options, kZarn, "recv", "-y",
                   "-p", std::to_string(port), "-d", in.path()});
  ASSERT_TRUE(z.wait_for_err("receiving on port " + std::to_string(port), kWait)) << z.err();
  {
    raw_sender before(port);
    ASSERT_TRUE(before.offer("before.txt", "kept"));
    EXPECT_EQ(before.verdict(), ACK);
  }
  ASSERT_TRUE(z.wait_for_out("received #1: " + in.file("before.txt") + "\n", kWait)) << z.out();

  write_file(flag, "");
  raw_sender wake(port);  // the thread waits for a connection: its next wait fails
  ASSERT_TRUE(z.wait_for_err("error: the receiver stopped taking offers: accept wait failed: Invalid argument\n",
                             kWait))
      << z.err();
  EXPECT_EQ(z.wait_exit(kWait), 1) << z.err();
  EXPECT_EQ(read_file(in.file("before.txt")), "kept");
}

TEST_F(RecvCommand, TwoInterruptsAbortAStalledTransfer) {
  start(21011, {"--yes"});
  raw_sender s(port_);
  ASSERT_TRUE(s.header("big.bin", 1000000) && s.bytes(std::string(150000, 'b')));
  ASSERT_TRUE(zarn_->wait_for_out("accepted #1", kWait));
  kill(zarn_->pid(), SIGINT);
  ASSERT_TRUE(zarn_->wait_for_err("zarn: stopping: waiting for 'big.bin' (", kWait)) << zarn_->err();
  ASSERT_TRUE(zarn_->wait_for_err(" %); Ctrl-C again aborts\n", kWait)) << zarn_->err();
  // The first stops taking offers: a new one is refused at once.
  raw_sender late(port_);
  ASSERT_TRUE(late.offer("late.txt", "x"));
  EXPECT_EQ(late.verdict(), NAK);
  // In one line, which is all there is of it.
  ASSERT_TRUE(
      zarn_->wait_for_out("refused #2: 'late.txt' 1 B from 127.0.0.1, UNENCRYPTED: the receiver stopped\n", kWait))
      << zarn_->out();
  EXPECT_EQ(zarn_->stop(SIGINT, kWait), 130) << zarn_->err();
  const std::string &out = zarn_->out();
  EXPECT_EQ(out.find("#2"), out.rfind("#2")) << out;
  zarn_.reset();
  // Nothing partial is left behind.
  const run_result ls = run_command({"/bin/ls", "-A", dir_.path()}, kWait);
  EXPECT_EQ(ls.out, "");
}

TEST_F(RecvCommand, SignalRefusesTheOfferAskedAboutAndExitsZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    start(21007, {"--ask"});
    raw_sender s(port_);
    ASSERT_TRUE(s.offer("waiting.txt", "x"));
    ASSERT_TRUE(zarn_->wait_for_err("accept #1", kWait));
    EXPECT_EQ(zarn_->stop(sig, kWait), 0) << zarn_->err();
    EXPECT_EQ(s.verdict(), NAK);
    EXPECT_NE(zarn_->out().find("rejected #1: the receiver stopped"), std::string::npos) << zarn_->out();
    zarn_.reset();
  }
}

// Answers read from an input that never stops being readable (and never
// ends a line): a stop signal is still taken at once.
TEST(RecvSignals, StopIsTakenWhileTheInputKeepsComing) {
  temp_dir dir;
  const int port = 21014;
  child_process z({"/bin/sh", "-c",
                   "exec \"$0\" recv --ask -p " + std::to_string(port) + " -d \"$1\" < /dev/zero", kZarn, dir.path()});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  raw_sender s(port);
  ASSERT_TRUE(s.offer("asked.txt", "x"));
  ASSERT_TRUE(z.wait_for_err("accept #1 'asked.txt'", kWait)) << z.err();
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0) << z.err();
  EXPECT_EQ(s.verdict(), NAK);
  EXPECT_NE(z.out().find("rejected #1: the receiver stopped\n"), std::string::npos) << z.out();
}

// A receiver killed outright leaves its temporary file; the next start
// removes it and says so.
TEST_F(RecvCommand, AStartSaysHowManyLeftoversItRemoved) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string leftover = ".zarn-" + std::to_string(gone) + "-abcdef.part";
  write_file(dir_.file(leftover), "half a file");
  write_file(dir_.file("kept.txt"), "a file of its own");
  start(21014, {"--yes"});
  EXPECT_TRUE(zarn_->wait_for_err("zarn: removed 1 temporary file that a stopped receiver left in '" +
                                      dir_.path() + "'\n",
                                  kWait))
      << zarn_->err();
  EXPECT_NE(access(dir_.file(leftover).c_str(), F_OK), 0);
  EXPECT_EQ(read_file(dir_.file("kept.txt")), "a file of its own");
}

}  // namespace
