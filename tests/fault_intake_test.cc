// SPDX-License-Identifier: MIT
// The accept thread when the system says no: accept finding no descriptor or
// memory (the listener rests, the thread does not spin, headers already in
// are still read, and offers are taken again once accept works), and a wait
// that fails for good (the thread ends, says so, and the next start begins
// anew). The senders are raw peers written in the test. Starts discovery:
// runs in a private network namespace.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "discovery/discovery.h"
#include "recv/receiver.h"
#include "recv/recv_state.h"
#include "support/recv_harness.h"
#include "support/fault.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;
using clock_type = std::chrono::steady_clock;

std::string pending_name(int i) { return zarn_recv_pending_field(i, "name"); }

class IntakeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fault::reset();
    ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0) << zarn_last_error();
  }
  void TearDown() override {
    fault::reset();
    zarn_recv_stop();
    EXPECT_EQ(slots_in_use(), 0);
  }
  temp_dir dir_;
};

// Accept failing as if the process had no descriptor left, for two seconds:
// the thread waits between attempts instead of spinning, says so once,
// finishes a header that was already coming in, and files the offer that
// waited in the listen queue as soon as accept works again.
TEST_F(IntakeFaults, OutOfDescriptorsRestsTheListenerAndResumes) {
  const int fds = count_fds();
  unique_fd early = stream_sender::connect_to("127.0.0.1", kPort);
  ASSERT_TRUE(early);
  const std::string early_header = header("early.bin", 3);
  ASSERT_TRUE(stream_sender::send_bytes(early.get(), early_header.substr(0, 5)));
  ASSERT_TRUE(wait_until([fds] { return count_fds() == fds + 2; })) << "the receiver's end was accepted";

  const auto episode = clock_type::now();
  fault::fail_accept(EMFILE, INT_MAX);
  const double cpu_before = named_threads_cpu_seconds("zarn-accept");
  ASSERT_GE(cpu_before, 0);
  unique_fd waiting = offer(header("after.bin", 4));
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(wait_until([] { return std::strcmp(zarn_last_error(), "accept failed: Too many open files") == 0; }))
      << zarn_last_error();
  clear_error();  // not set again within this episode

  ASSERT_TRUE(stream_sender::send_bytes(early.get(), early_header.substr(5)));
  ASSERT_TRUE(wait_pending(1)) << "headers already in are read during the episode";
  EXPECT_EQ(pending_name(0), "early.bin");

  std::this_thread::sleep_until(episode + std::chrono::seconds(2));  // the episode's length
  const double cpu = named_threads_cpu_seconds("zarn-accept") - cpu_before;
  const int attempts = fault::fired(fault::rule::accept);
  fault::fail_accept(0, 0);
  EXPECT_LT(cpu, 0.1) << "the accept thread must not spin";
  EXPECT_GE(attempts, 3) << "accept is tried again";
  EXPECT_LE(attempts, 25) << "at least 100 ms between attempts";
  EXPECT_EQ(zarn_recv_pending_count(), 1);
  EXPECT_STREQ(zarn_last_error(), "");

  const auto resumed = clock_type::now();
  ASSERT_TRUE(wait_pending(2));
  EXPECT_LT(clock_type::now() - resumed, std::chrono::milliseconds(500));
  EXPECT_EQ(pending_name(1), "after.bin");
  EXPECT_STREQ(zarn_last_error(), "");
}

// Each kind of exhaustion makes an episode of its own, with its text once.
TEST_F(IntakeFaults, EveryExhaustionIsReportedOncePerEpisode) {
  const int errors[] = {ENFILE, ENOBUFS, ENOMEM, EMFILE};
  int filed = 0;
  for (const int err : errors) {
    SCOPED_TRACE(std::strerror(err));
    const std::string text = std::string("accept failed: ") + std::strerror(err);
    fault::fail_accept(err, INT_MAX);
    unique_fd conn = offer(header("e" + std::to_string(err), 1));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_until([&] { return zarn_last_error() == text; })) << zarn_last_error();
    clear_error();
    ASSERT_TRUE(wait_until([] { return fault::fired(fault::rule::accept) >= 3; }));
    EXPECT_STREQ(zarn_last_error(), "");
    fault::fail_accept(0, 0);
    ASSERT_TRUE(wait_pending(++filed));
    EXPECT_STREQ(zarn_last_error(), "");
    fault::reset();
  }
}

// A wait that fails for good ends the thread: running is cleared, the text
// says why, connections in the header stage are closed unanswered, and the
// next start listens on the same port again with a thread of its own.
TEST_F(IntakeFaults, AWaitThatFailsForGoodEndsTheThreadAndTheNextStartWorks) {
  const int fds = count_fds();
  unique_fd silent = stream_sender::connect_to("127.0.0.1", kPort);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(wait_until([fds] { return count_fds() == fds + 2; }));

  fault::fail_poll_on(zarn::default_receiver().state().listen_fd, EINVAL);
  ASSERT_TRUE(wait_until([] { return zarn::default_receiver().state().running.load() == 0; }, 2000));
  EXPECT_EQ(fault::fired(fault::rule::poll), 1);
  EXPECT_STREQ(zarn_last_error(), "accept wait failed: Invalid argument");
  EXPECT_STREQ(zarn_recv_field("running"), "0");
  EXPECT_STREQ(zarn_recv_field("reason"), "accept wait failed: Invalid argument");
  // The field is the receiver's own: what else writes the last-error text
  // leaves it.
  zarn_recv_accept(99);
  EXPECT_STREQ(zarn_recv_field("reason"), "accept wait failed: Invalid argument");
  const auto r = stream_sender::read_reply(silent.get(), 2000);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  silent.reset();
  // A receiver that takes no offers is neither advertised nor reachable: a
  // sender is refused at once instead of waiting on a listener nobody reads.
  EXPECT_FALSE(zarn::default_discovery().advertising());
  EXPECT_FALSE(stream_sender::connect_to("127.0.0.1", kPort, 2000)) << "the listener is closed";

  // Binding the same port again works only once the old listener is closed.
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0) << zarn_last_error();
  EXPECT_EQ(zarn::default_receiver().state().running.load(), 1);
  EXPECT_STREQ(zarn_recv_field("running"), "1");
  EXPECT_STREQ(zarn_recv_field("reason"), "") << "a start begins anew";
  EXPECT_EQ(count_fds(), fds) << "the old listener was closed";
  unique_fd conn = offer(header("again.bin", 2));
  ASSERT_TRUE(wait_pending(1));
  EXPECT_EQ(pending_name(0), "again.bin");
}

// A stop after the thread ended on its own still does a stop's work: the
// offer that was pending is refused, the listener closed, advertising off.
TEST_F(IntakeFaults, AStopAfterTheThreadEndedOnItsOwnRefusesWhatWaits) {
  const int fds = count_fds();
  unique_fd conn = offer(header("waiting.bin", 2));
  ASSERT_TRUE(wait_pending(1));
  fault::fail_poll_on(zarn::default_receiver().state().listen_fd, EINVAL);
  ASSERT_TRUE(wait_until([] { return zarn::default_receiver().state().running.load() == 0; }, 2000));

  zarn_recv_stop();
  EXPECT_STREQ(zarn_recv_field("reason"), "accept wait failed: Invalid argument") << "the stop leaves why";
  EXPECT_EQ(zarn_recv_pending_count(), 0);
  const auto r = stream_sender::read_reply(conn.get(), 2000);
  EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "receiver stopped"));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(zarn::default_receiver().state().listen_fd, -1);
  EXPECT_FALSE(zarn::default_discovery().advertising());
  conn.reset();
  EXPECT_EQ(count_fds(), fds - 1) << "the listener was closed";
  ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0) << zarn_last_error();
}

// A start after the thread ended on its own begins anew: what the old
// receiver still held ends first, as a stop would end it. The offer that
// waited is refused, and a transfer under way finishes into the directory it
// began in and is recorded with the path it really has, although the new
// start names another directory.
TEST_F(IntakeFaults, AStartAfterTheThreadEndedOnItsOwnEndsWhatTheOldOneHeld) {
  temp_dir other;
  const std::string data = "abcd";
  unique_fd slow = offer(header("slow.bin", data.size()));
  ASSERT_TRUE(wait_pending(1));
  const int slow_id = zarn_recv_pending_id(0);
  ASSERT_EQ(zarn_recv_accept_id(slow_id), 0) << zarn_last_error();
  ASSERT_TRUE(stream_sender::send_bytes(slow.get(), data.substr(0, 2)));
  ASSERT_TRUE(wait_until([slow_id] { return transfer_field(slow_id, "received") == "2"; }));
  unique_fd waits = offer(header("waits.bin", 2));
  ASSERT_TRUE(wait_pending(1));
  const int waits_id = zarn_recv_pending_id(0);

  fault::fail_poll_on(zarn::default_receiver().state().listen_fd, EINVAL);
  ASSERT_TRUE(wait_until([] { return zarn::default_receiver().state().running.load() == 0; }, 2000));

  std::atomic<bool> started{false};
  int rc = -1;
  std::thread starter([&] {
    rc = zarn_recv_start(kPort, other.path().c_str());
    started.store(true);
  });
  // Either the start is done or it has begun ending the old receiver's work.
  EXPECT_TRUE(wait_until([&] { return started.load() || zarn_recv_pending_count() == 0; }));
  ASSERT_TRUE(stream_sender::send_bytes(slow.get(), data.substr(2) + stream_sender::le64(
                                                        stream_sender::reference_xxh64(data))));
  EXPECT_EQ(stream_sender::read_byte(slow.get(), 5000), 0x06);
  starter.join();
  ASSERT_EQ(rc, 0) << zarn_last_error();

  EXPECT_EQ(transfer_field(slow_id, "state"), "stored");
  EXPECT_EQ(transfer_field(slow_id, "path"), dir_.file("slow.bin"));
  EXPECT_EQ(read_file(dir_.file("slow.bin")), data);
  EXPECT_EQ(dir_entries(other.path()), std::vector<std::string>{});
  EXPECT_STREQ(zarn_recv_last_file(), dir_.file("slow.bin").c_str());

  const auto r = stream_sender::read_reply(waits.get(), 2000);
  EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "receiver stopped"));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(transfer_field(waits_id, "state"), "refused");
  EXPECT_EQ(transfer_field(waits_id, "reason"), "receiver stopped");

  // The new receiver takes offers into its own directory.
  unique_fd next = offer(header("next.bin", 1));
  ASSERT_TRUE(wait_pending(1));
  EXPECT_EQ(pending_name(0), "next.bin");
}

}  // namespace
