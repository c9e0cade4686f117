// SPDX-License-Identifier: MIT
// The receiver's failure paths that a healthy system never takes: no
// socket, a failed listen, no accept thread, no discovery thread, no memory
// for a name or for a worker's buffer, and no worker thread. Each leaves the
// receiver as the failure table says, with nothing open or allocated behind
// it (ASan checks memory at exit), and a later operation succeeds. The
// senders are raw peers written in the test. Starts discovery: runs in a
// private network namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "proto/stream.h"
#include "recv/receiver.h"
#include "recv/recv_state.h"
#include "recv/recv_worker.h"
#include "support/recv_harness.h"
#include "support/send_harness.h"
#include "support/fault.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;
using stream_sender::read_reply;
using stream_sender::stream;

constexpr int kReplyMs = 5000;

class RecvFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(only_loopback()) << "run this test under tests/run_in_netns.sh";
    fault::reset();
  }
  void TearDown() override {
    fault::reset();
    zarn_recv_stop();
    zarn_peers_stop();
    EXPECT_EQ(slots_in_use(), 0);
  }

  void start() { ASSERT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), 0) << zarn_last_error(); }

  // A whole transfer from a raw sender, accepted: ACK and the file intact.
  void expect_transfer(const std::string &name, const std::string &data) {
    unique_fd conn = offer(stream(name, data));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_pending(1));
    ASSERT_EQ(zarn_recv_accept(0), 0) << zarn_last_error();
    const auto r = read_reply(conn.get(), kReplyMs);
    EXPECT_EQ(r.bytes, stream_sender::answer(0x06, "stored"));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(read_file(dir_.file(name)), data);
    EXPECT_EQ(zarn_recv_last_file(), dir_.file(name));
  }

  temp_dir dir_;
};

// A start that fails part way: -1 with the text, nothing running, nothing
// open, discovery not started; then the same start succeeds.
TEST_F(RecvFaults, StartFailures) {
  struct start_case {
    const char *label;
    std::function<void()> arm;
    fault::rule rule;
    std::string error;
  };
  const std::vector<start_case> cases = {
      {"socket", [] { fault::fail_socket(AF_INET, SOCK_STREAM, EMFILE); }, fault::rule::socket,
       "socket() failed: Too many open files"},
      {"listen", [] { fault::fail_listen(EADDRINUSE); }, fault::rule::listen,
       "listen failed: Address already in use"},
      {"accept thread", [] { fault::fail_pthread_create(); }, fault::rule::pthread_create,
       "accept thread create failed"},
  };
  for (const start_case &c : cases) {
    SCOPED_TRACE(c.label);
    fault::reset();
    const int fds = count_fds();
    const int threads = count_threads();
    c.arm();
    stderr_capture err;
    EXPECT_EQ(zarn_recv_start(kPort, dir_.path().c_str()), -1);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(fault::fired(c.rule), 1);
    EXPECT_EQ(zarn_last_error(), c.error);
    EXPECT_EQ(zarn::default_receiver().state().running.load(), 0);
    EXPECT_EQ(zarn::default_receiver().state().listen_fd, -1);
    EXPECT_FALSE(zarn::default_discovery().running()) << "a failed start starts no discovery";
    EXPECT_EQ(count_fds(), fds);
    EXPECT_EQ(count_threads(), threads);

    start();
    EXPECT_STREQ(zarn_last_error(), "");
    expect_transfer(std::string(c.label) + ".bin", random_bytes(3000));
    zarn_recv_stop();
    zarn_peers_stop();
  }
}

// The receiver runs without discovery when the discovery thread cannot be
// had, and says nothing of it; discovery can be started later.
TEST_F(RecvFaults, NoDiscoveryThreadLeavesTheReceiverRunning) {
  fault::fail_pthread_create(1, 1);  // the accept thread comes first
  start();
  EXPECT_EQ(fault::fired(fault::rule::pthread_create), 1);
  EXPECT_STREQ(zarn_last_error(), "");
  EXPECT_FALSE(zarn::default_discovery().running());
  EXPECT_FALSE(zarn::default_discovery().udp_open());
  expect_transfer("alone.bin", "without discovery");
  EXPECT_EQ(zarn_peers_start(0), 0);
  EXPECT_TRUE(zarn::default_discovery().running());
}

// No memory for the name: the offer is dropped without an answer and
// without an error text; the next offer is filed.
TEST_F(RecvFaults, NoMemoryForTheNameDropsTheOffer) {
  start();
  const std::string name(200, 'n');  // an unusual size, and short enough to be a file name
  fault::fail_malloc(name.size() + 1);
  unique_fd conn = offer(header(name, 10));
  ASSERT_TRUE(conn);
  const auto r = read_reply(conn.get(), kReplyMs);
  EXPECT_EQ(fault::fired(fault::rule::malloc_size), 1);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "") << "a dropped offer gets no verdict";
  EXPECT_EQ(zarn_recv_pending_count(), 0);
  EXPECT_STREQ(zarn_last_error(), "");
  expect_transfer(name, "the same offer again");
}

// No thread for the worker: accept fails, the offer stays pending with its
// connection, and a second accept carries it out.
TEST_F(RecvFaults, NoWorkerThreadKeepsTheOfferPending) {
  start();
  const std::string data = random_bytes(100000);
  unique_fd conn = offer(stream("kept.bin", data));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait_pending(1));
  fault::fail_pthread_create();
  EXPECT_EQ(zarn_recv_accept(0), -1);
  EXPECT_EQ(fault::fired(fault::rule::pthread_create), 1);
  EXPECT_STREQ(zarn_last_error(), "worker thread create failed");
  EXPECT_EQ(zarn_recv_pending_count(), 1);
  EXPECT_EQ(slots_accepted(), 0);
  EXPECT_STREQ(zarn_recv_pending_field(0, "name"), "kept.bin");
  EXPECT_EQ(stream_sender::read_byte(conn.get(), 200), -2) << "the sender hears nothing yet";

  ASSERT_EQ(zarn_recv_accept(0), 0);
  EXPECT_STREQ(zarn_last_error(), "");
  EXPECT_EQ(read_reply(conn.get(), kReplyMs).bytes, stream_sender::answer(0x06, "stored"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(read_file(dir_.file("kept.bin")), data);
}

// No memory for the worker's buffer: NAK before any data is read, nothing
// left in the save directory, the error recorded, the last file left alone; the next transfer
// works.
TEST_F(RecvFaults, NoMemoryForTheWorkerBufferRefusesBeforeTheData) {
  start();
  expect_transfer("earlier.bin", "earlier");
  // The header alone: any byte the worker answers comes before the data.
  unique_fd conn = offer(header("nomem.bin", 5000));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait_pending(1));
  fault::fail_malloc(zarn::kRecvBufferBytes);
  stderr_capture err;
  ASSERT_EQ(zarn_recv_accept(0), 0);
  const auto r = read_reply(conn.get(), kReplyMs);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(fault::fired(fault::rule::malloc_size), 1);
  EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "write failed: Cannot allocate memory"));
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("nomem.bin")));
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"earlier.bin"});
  EXPECT_STREQ(zarn_last_error(), "receive failed: nomem.bin: write failed: Cannot allocate memory");
  EXPECT_EQ(zarn_recv_last_file(), dir_.file("earlier.bin"));
  expect_transfer("later.bin", random_bytes(70000));
}

// Descriptors and threads of a whole start/fail/stop round come back.
TEST_F(RecvFaults, FailuresLeaveNothingOpen) {
  const int fds = count_fds();
  const int threads = count_threads();
  start();
  const std::string name(900, 'q');
  fault::fail_malloc(name.size() + 1);
  {
    unique_fd conn = offer(header(name, 10));
    read_reply(conn.get(), kReplyMs);
  }
  unique_fd conn = offer(header("w.bin", 10));
  ASSERT_TRUE(wait_pending(1));
  fault::fail_pthread_create();
  EXPECT_EQ(zarn_recv_accept(0), -1);
  fault::fail_malloc(zarn::kRecvBufferBytes);
  EXPECT_EQ(zarn_recv_accept(0), 0);
  read_reply(conn.get(), kReplyMs);
  conn.reset();
  ASSERT_TRUE(wait_idle());
  zarn_recv_stop();
  zarn_peers_stop();
  EXPECT_EQ(count_fds(), fds);
  EXPECT_TRUE(wait_until([threads] { return count_threads() == threads; })) << count_threads() << " threads";
}

}  // namespace
