// SPDX-License-Identifier: MIT
// The sender's failure paths that a healthy system never takes: no memory
// for the data buffer, no thread, no socket, and writes that fail at each
// field of the stream. Each ends with the exact console lines, the status and
// the last-error text, leaves no descriptor open (and, under ASan, no memory
// behind), and the next send succeeds. The receiver is a peer written in the
// test, on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "proto/stream.h"
#include "send/progress.h"
#include "send/sender.h"
#include "support/send_harness.h"
#include "support/fault.h"
#include "support/stream_peer.h"
#include "support/proc_count.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

constexpr double kT = 1000.0;  // the scripted clock stands still here
constexpr uint64_t kChunk = CHUNK_SIZE;


std::string announce(const std::string &name, uint64_t size, int port) {
  char text[zarn::kFormatSize];
  format_bytes(text, static_cast<double>(size));
  return "zarn: sending '" + name + "' (" + text + ") to 127.0.0.1:" + std::to_string(port) + "\n" +
         "zarn: connected\n";
}

std::string line(const std::string &name, uint64_t sent, uint64_t total) {
  return progress_line(name, sent, total, kT, kT);
}

struct outcome {
  int start = 0;
  int status = 0;
  std::string last_error;
  std::string console;
};

class SendFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fault::reset();
    fds_before_ = count_fds();
  }
  void TearDown() override {
    fault::reset();
    EXPECT_NE(finish_send(sender_), 0) << "a send outlived its test";
  }
  // The lines as drawn while the data flows to a receiver that takes it.
  zarn::Sender sender_{receiver_taking_assumed()};

  std::string file_of(const std::string &name, uint64_t size) {
    const std::string path = dir_.file(name);
    write_file(path, random_bytes(size, static_cast<uint32_t>(size) + 7));
    return path;
  }

  // One send under the standing clock, to `port`; waits for its end.
  outcome send(int port, const std::string &path) {
    outcome o;
    scoped_clock clock(clock_plan{});
    stderr_capture err;
    o.start = sender_.start(("127.0.0.1:" + std::to_string(port)).c_str(), path.c_str());
    o.status = finish_send(sender_);
    o.last_error = zarn_last_error();
    o.console = err.finish();
    return o;
  }

  // After a failure: nothing left open, and the next send goes through.
  void expect_recovered() {
    EXPECT_EQ(count_fds(), fds_before_) << "a descriptor was left open";
    stream_peer peer;
    const std::string path = file_of("after.bin", 5000);
    const outcome o = send(peer.port(), path);
    EXPECT_EQ(o.start, 0);
    EXPECT_EQ(o.status, 1) << o.console;
    ASSERT_TRUE(peer.wait_done(kPeerTimeout));
    EXPECT_EQ(peer.capture().data, read_file(path));
  }

  temp_dir dir_;
  int fds_before_ = 0;
};

TEST_F(SendFaults, NoMemoryForTheDataBuffer) {
  const std::string path = file_of("f.bin", 1000);
  outcome o;
  int port;
  {
    stream_peer peer;
    port = peer.port();
    fault::fail_malloc(zarn::kSendBufferBytes);
    o = send(port, path);
    ASSERT_TRUE(peer.wait_done(kPeerTimeout));
    EXPECT_TRUE(peer.capture().got_header);
    EXPECT_TRUE(peer.capture().data.empty()) << "no data may follow the header";
  }
  EXPECT_EQ(fault::fired(fault::rule::malloc_size), 1);
  EXPECT_EQ(o.start, 0);
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.last_error, "send failed: out of memory");
  char reason[zarn::kSendReasonSize];
  sender_.field("reason", reason, sizeof reason);
  EXPECT_STREQ(reason, "send failed: out of memory");
  EXPECT_EQ(o.console, announce("f.bin", 1000, port) + "error: out of memory\n\nerror: send failed\n");
  expect_recovered();
}

TEST_F(SendFaults, NoThreadLeavesTheSendIdle) {
  // After a finished send, so that idle is not merely the state at load.
  {
    stream_peer peer;
    ASSERT_EQ(send(peer.port(), file_of("first.bin", 10)).status, 1);
  }
  fault::fail_pthread_create();
  stderr_capture err;
  EXPECT_EQ(sender_.start("127.0.0.1:1", file_of("f.bin", 10).c_str()), -1);
  EXPECT_EQ(fault::fired(fault::rule::pthread_create), 1);
  EXPECT_STREQ(zarn_last_error(), "send thread create failed");
  EXPECT_EQ(sender_.status(), -2);
  EXPECT_EQ(sender_.progress(), 0.0);
  EXPECT_EQ(err.finish(), "") << "the start itself prints nothing";
  expect_recovered();
}

TEST_F(SendFaults, NoSocket) {
  const std::string path = file_of("f.bin", 10);
  // Nothing listens on port 1; the socket fails before any connection.
  fault::fail_socket(AF_INET, SOCK_STREAM, EMFILE);
  const outcome o = send(1, path);
  EXPECT_EQ(fault::fired(fault::rule::socket), 1);
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.last_error, "send failed: socket() failed");
  EXPECT_EQ(o.console, "zarn: sending 'f.bin' (10 B) to 127.0.0.1:1\nerror: socket() failed\n");
  expect_recovered();
}

// The n-th write on the connection fails as when the peer resets it: the
// three header fields, a data piece (first or later), and the checksum.
TEST_F(SendFaults, EachWriteOfTheStreamFailing) {
  struct write_case {
    const char *label;
    uint64_t size;
    int nth;  // 1 name length, 2 name, 3 size, then data pieces, then checksum
    std::string tail;  // what follows "zarn: connected\n"
    std::string reason;
  };
  const std::string n = "f.bin";
  const std::vector<write_case> cases = {
      {"name length", 1000, 1, "\nerror: send failed\n", "send failed"},
      {"name", 1000, 2, "\nerror: send failed\n", "send failed"},
      {"size", 1000, 3, "\nerror: send failed\n", "send failed"},
      {"first data piece", 1000, 4, "\nerror: send failed at offset 0\n\nerror: send failed\n",
       "send failed at offset 0"},
      {"second data piece", 2 * kChunk + 100, 5,
       line(n, kChunk, 2 * kChunk + 100) + "\nerror: send failed at offset 262144\n\nerror: send failed\n",
       "send failed at offset 262144"},
      {"checksum", 1000, 5, line(n, 1000, 1000) + line(n, 1000, 1000) + "\nerror: send failed\n", "send failed"},
      {"checksum of an empty file", 0, 4, line(n, 0, 0) + "\nerror: send failed\n", "send failed"},
  };
  for (const write_case &c : cases) {
    SCOPED_TRACE(c.label);
    fault::reset();
    const std::string path = file_of(n, c.size);
    outcome o;
    int port;
    {
      stream_peer peer;
      port = peer.port();
      fault::fail_send_to_port(port, c.nth, ECONNRESET);
      o = send(port, path);
      EXPECT_TRUE(peer.wait_done(kPeerTimeout));
    }
    EXPECT_EQ(fault::fired(fault::rule::send), 1);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.last_error, "send failed: " + c.reason);
    char size_text[zarn::kFormatSize];
    format_bytes(size_text, static_cast<double>(c.size));
    EXPECT_EQ(o.console, announce(n, c.size, port) + c.tail);
    EXPECT_EQ(count_fds(), fds_before_);
  }
  expect_recovered();
}

}  // namespace
