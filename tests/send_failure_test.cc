// SPDX-License-Identifier: MIT
// Every ending of a send: the console lines in order, the status, the
// last-error text, and nothing left open. Runs in a private network
// namespace: the resolver then has no route, so no name query leaves the
// machine, and the default port is free on loopback.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "proto/stream.h"
#include "send/progress.h"
#include "send/sender.h"
#include "support/send_harness.h"
#include "support/stream_peer.h"
#include "support/proc_count.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

// The reason a failed send leaves in the last-error text and in
// the record's "reason": its "error: " line without the prefix.
std::string failed(const std::string &why) { return "send failed: " + why; }
constexpr double kT = 1000.0;  // the scripted clock's time, standing still
constexpr uint64_t kChunk = 262144;


std::string size_text(uint64_t n) {
  char out[zarn::kFormatSize];
  format_bytes(out, static_cast<double>(n));
  return out;
}

std::string announce(const std::string &name, uint64_t size, const std::string &shown_target) {
  return "zarn: sending '" + name + "' (" + size_text(size) + ") to " + shown_target + "\n";
}

// The resolver's own text for what it says about `host`, asked the way the
// sender asks.
std::string resolver_text(const std::string &host, int port) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc == 0) {
    freeaddrinfo(found);
    return "(resolved)";
  }
  return gai_strerror(rc);
}

struct outcome {
  int start = -1;
  int status = 0;
  std::string last_error;
  std::string state;   // the record's "state" at the end
  std::string reason;  // the record's "reason" at the end
  std::string receiver_reason;  // the record's "receiver_reason" at the end
  std::string console;
  int fds_before = 0;
  int fds_after = 0;
};

std::string tgt(const stream_peer &peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

class SendEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body (and its name queries) from
    // running outside a private namespace.
    ASSERT_TRUE(only_loopback()) << "run this test under tests/run_in_netns.sh";
  }
  void TearDown() override { ASSERT_NE(finish_send(sender_), 0) << "a send outlived its test"; }

  std::string field(const char *name) const {
    char text[zarn::kSendReasonSize];
    sender_.field(name, text, sizeof text);
    return text;
  }

  // Starts a send, waits for its end (and for `peer`'s, if any) and gathers
  // what it left behind.
  outcome run_send(const std::string &host, const std::string &path, stream_peer *peer = nullptr) {
    outcome o;
    o.fds_before = count_fds();
    {
      stderr_capture err;
      o.start = sender_.start(host.c_str(), path.c_str());
      o.status = wait_send_end(sender_);
      o.last_error = zarn_last_error();
      o.state = field("state");
      o.reason = field("reason");
      o.receiver_reason = field("receiver_reason");
      o.console = err.finish();
    }
    if (peer) {
      EXPECT_TRUE(peer->wait_done(kPeerTimeout));
    }
    o.fds_after = count_fds();
    return o;
  }

  std::string regular(const std::string &name, const std::string &data) {
    const std::string path = dir_.file(name);
    write_file(path, data);
    return path;
  }

  temp_dir dir_;
  zarn::Sender sender_;
};

// Failures before any byte of the stream is sent.
TEST_F(SendEndings, FailuresBeforeTheStream) {
  const std::string file = regular("f.bin", "xyz");
  ASSERT_EQ(mkdir(dir_.file("adir").c_str(), 0755), 0);
  const std::string backslash = regular("ends-with\\", "data");
  // A port that is bound but not listening refuses connections.
  const int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(closed, reinterpret_cast<sockaddr *>(&addr), &len);
  const int closed_port = ntohs(addr.sin_port);
  const std::string closed_target = "127.0.0.1:" + std::to_string(closed_port);

  // A FIFO nobody writes to: an open that waited for a writer would hold the
  // worker for ever.
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A listener that must not see a connection: files that are no files fail
  // before any.
  stream_peer untouched;
  const std::string untouched_target = tgt(untouched);

  struct failure_case {
    std::string label, host, path, announced, why;
  };
  const std::string missing = dir_.file("missing.bin");
  const std::string long_name(300, 'h');
  const std::vector<failure_case> cases = {
      {"missing file", untouched_target, missing, "", "cannot open '" + missing + "': No such file or directory"},
      {"directory", untouched_target, dir_.file("adir"), "", "'" + dir_.file("adir") + "' is not a regular file"},
      {"FIFO", untouched_target, fifo, "", "'" + fifo + "' is not a regular file"},
      {"device", untouched_target, "/dev/null", "", "'/dev/null' is not a regular file"},
      // A regular file whose size reads 0 but that yields data.
      {"size 0 that yields data", untouched_target, "/proc/self/status", "",
       "size unknown: not a regular file with a fixed size"},
      {"name ends in a backslash", untouched_target, backslash, "", "invalid filename"},
      {"unresolvable name", "nonexistent.invalid:900", file, announce("f.bin", 3, "nonexistent.invalid:900"),
       "cannot resolve 'nonexistent.invalid': " + resolver_text("nonexistent.invalid", 900)},
      {"connection refused", closed_target, file, announce("f.bin", 3, closed_target),
       "connect to " + closed_target + " failed: Connection refused"},
      // Loopback alone: no route to anywhere else.
      {"network unreachable", "10.0.0.5", file, announce("f.bin", 3, "10.0.0.5:19876"),
       "connect to 10.0.0.5:19876 failed: Network is unreachable"},
      // IPv4 only: a bracketed IPv6 address is a name the resolver cannot find.
      {"IPv6 address", "[::1]:5", file, announce("f.bin", 3, "[::1]:5"),
       "cannot resolve '[::1]': " + resolver_text("[::1]", 5)},
      {"300-character name", long_name + ":77", file, announce("f.bin", 3, long_name + ":77"),
       "cannot resolve '" + long_name + "': " + resolver_text(long_name, 77)},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto t0 = std::chrono::steady_clock::now();
    const outcome o = run_send(c.host, c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(o.start, 0);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.console, c.announced + "error: " + c.why + "\n");
    EXPECT_EQ(o.last_error, failed(c.why));
    EXPECT_EQ(o.reason, failed(c.why));
    EXPECT_EQ(o.state, "failed");
    EXPECT_EQ(o.fds_after, o.fds_before) << "a descriptor was left open";
  }
  EXPECT_FALSE(untouched.capture().accepted) << "a file that is no regular file was announced to a peer";
  close(closed);
}

// The target as the announce line shows it and as the connection uses it.
TEST_F(SendEndings, TargetsAsAnnouncedAndConnected) {
  const std::string file = regular("t.bin", "target");
  stream_peer default_peer({}, DEFAULT_PORT);
  stream_peer peer_a, peer_b, peer_c;
  const std::string p = std::to_string(peer_a.port());
  struct target_case {
    std::string host;
    std::string shown;       // host part and port in the announce line
    stream_peer *peer;       // the peer that must get the file, or none
    std::string failure;     // the failure line when no peer gets it
  };
  const std::vector<target_case> cases = {
      {"127.0.0.1", "127.0.0.1:19876", &default_peer, ""},
      {"127.0.0.1:" + std::to_string(peer_b.port()), "127.0.0.1:" + std::to_string(peer_b.port()),
       &peer_b, ""},
      {"localhost:" + std::to_string(peer_c.port()), "localhost:" + std::to_string(peer_c.port()),
       &peer_c, ""},
      {"localhost:", "localhost::19876", nullptr,
       "error: cannot resolve 'localhost:': " + resolver_text("localhost:", DEFAULT_PORT) + "\n"},
      {"127.0.0.1:x:" + p, "127.0.0.1:x:" + p, nullptr,
       "error: cannot resolve '127.0.0.1:x': " + resolver_text("127.0.0.1:x", peer_a.port()) +
           "\n"},
      {":" + p, ":" + p, nullptr, "error: cannot resolve '': " + resolver_text("", peer_a.port()) + "\n"},
  };
  for (const target_case &c : cases) {
    SCOPED_TRACE(c.host);
    const outcome o = run_send(c.host, file, c.peer);
    const std::string head = announce("t.bin", 6, c.shown);
    EXPECT_EQ(o.console.substr(0, head.size()), head) << o.console;
    if (c.peer) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(c.peer->capture().data, "target");
      EXPECT_NE(o.console.find("zarn: connected\n"), std::string::npos);
    } else {
      EXPECT_EQ(o.status, -1);
      EXPECT_EQ(o.console, head + c.failure);
    }
  }
  EXPECT_FALSE(peer_a.capture().accepted);
}

// The receiver's verdict decides: ACK alone is success. The line after it
// says why; a receiver of the plain protocol sends none, and one that holds
// the connection open without a whole line holds the send only briefly.
TEST_F(SendEndings, VerdictEndings) {
  using reply = peer_script::reply;
  const std::string data = "hello";
  const std::string path = regular("v.bin", data);
  char digest[64];
  std::snprintf(digest, sizeof digest, "zarn: checksum xxh64:%016llx\n",
                static_cast<unsigned long long>(XXH64(data.data(), data.size(), 0)));
  const std::string complete = "zarn: ✓ transfer complete — 5 B in 0.0s (0 B/s)\n" + std::string(digest);
  const std::string plain_nak = "zarn: ✗ not confirmed: the receiver refused the file or could not store it intact\n";
  const std::string space = "not enough space: 50000000 bytes offered, 20971520 free";
  struct verdict_case {
    const char *label;
    reply answer;
    uint8_t byte;
    std::string after;  // what follows the verdict byte
    bool hold_open;
    int status;
    std::string tail;
    std::string reason;
    std::string receiver_reason;
  };
  const std::vector<verdict_case> cases = {
      {"ACK", reply::ack, 0, "", false, 1, complete, "", ""},
      {"ACK with its line", reply::ack, 0, "stored\n", false, 1, complete, "", "stored"},
      {"NAK", reply::nak, 0, "", false, -1, plain_nak, failed("the receiver answered NAK"), ""},
      {"NAK with its reason", reply::nak, 0, space + "\n", false, -1,
       "zarn: ✗ not confirmed by the receiver: " + space + "\n", failed("the receiver answered NAK: " + space),
       space},
      {"NAK with a reason to clean", reply::nak, 0, std::string("a\x1b[2J\x7f\xff\0b\n", 11), false, -1,
       "zarn: ✗ not confirmed by the receiver: a?[2J???b\n", failed("the receiver answered NAK: a?[2J???b"),
       "a?[2J???b"},
      {"NAK with a line too long", reply::nak, 0, std::string(160, 'x') + "\n", false, -1, plain_nak,
       failed("the receiver answered NAK"), ""},
      {"NAK, a line never ended", reply::nak, 0, "half a li", true, -1, plain_nak,
       failed("the receiver answered NAK"), ""},
      {"another byte", reply::byte, 0x41, "", false, -1, "zarn: warning: unexpected response 0x41\n",
       failed("unexpected response 0x41"), ""},
      {"a zero byte", reply::byte, 0x00, "", false, -1, "zarn: warning: unexpected response 0x00\n",
       failed("unexpected response 0x00"), ""},
      {"no answer", reply::none, 0, "", false, -1, "zarn: warning: no response from receiver\n",
       failed("no verdict from receiver"), ""},
  };
  for (const verdict_case &c : cases) {
    SCOPED_TRACE(c.label);
    peer_script script;
    script.answer = c.answer;
    script.byte = c.byte;
    script.after_verdict = c.after;
    script.hold_open_after_answer = c.hold_open;
    stream_peer peer(script);
    outcome o;
    const auto begin = std::chrono::steady_clock::now();
    {
      scoped_clock clock(clock_plan{});
      o = run_send(tgt(peer), path, &peer);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3)) << "held by the reason line";
    // A file this small fits in the receiver's buffers: the sender cannot see it
    // taken, and says it waits.
    const std::string line = progress_line("v.bin", 5, 5, kT, kT, progress_phase::waiting);
    EXPECT_EQ(o.console, announce("v.bin", 5, tgt(peer)) + "zarn: connected\n" + line + line +
                             "\n" + c.tail);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.last_error, c.reason);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.receiver_reason, c.receiver_reason);
    EXPECT_EQ(o.state, c.status == 1 ? "confirmed" : "failed");
    EXPECT_EQ(o.fds_after, o.fds_before);
    EXPECT_TRUE(peer.capture().got_checksum);
    // A line too long stays partly unread, so the sender's close of it is a
    // reset, which the peer does not count as a close.
    if (c.answer != reply::none && c.after.size() <= 160) {
      EXPECT_TRUE(peer.capture().sender_closed);
    }
  }
}

// A receiver that refuses while the data still flows answers at once and
// closes, so the sender's next write fails: the sender reads that verdict and
// its reason instead of reporting the offset; without a verdict the offset
// stays the report.
TEST_F(SendEndings, EarlyVerdictExplainsTheFailedWrite) {
  const std::string path = regular("big.bin", std::string(16 << 20, 'b'));
  struct early_case {
    const char *label;
    peer_script::reply answer;
    std::string after;
    std::string reason;
    std::string receiver_reason;
  };
  const early_case cases[] = {
      {"NAK with its reason", peer_script::reply::nak, "receive queue full\n",
       failed("the receiver answered NAK: receive queue full"), "receive queue full"},
      {"NAK alone", peer_script::reply::nak, "", failed("the receiver answered NAK"), ""},
      {"no verdict", peer_script::reply::none, "", "send failed at offset", ""},
  };
  for (const early_case &c : cases) {
    SCOPED_TRACE(c.label);
    peer_script script;
    script.answer = c.answer;
    script.after_verdict = c.after;
    script.answer_after = 100000;
    stream_peer peer(script);
    const outcome o = run_send(tgt(peer), path, &peer);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.receiver_reason, c.receiver_reason);
    EXPECT_EQ(o.fds_after, o.fds_before);
    if (c.answer == peer_script::reply::none) {
      EXPECT_EQ(o.reason.rfind("send failed: send failed at offset ", 0), 0u) << o.reason;
      continue;
    }
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.console.find("send failed at offset"), std::string::npos) << o.console;
    const std::string tail =
        c.receiver_reason.empty()
            ? "\nzarn: ✗ not confirmed: the receiver refused the file or could not store it intact\n"
            : "\nzarn: ✗ not confirmed by the receiver: " + c.receiver_reason + "\n";
    ASSERT_GE(o.console.size(), tail.size());
    EXPECT_EQ(o.console.substr(o.console.size() - tail.size()), tail) << o.console;
  }
}

// Blocks the worker at its first clock reading (after the header, before the
// data) until `peer` has reset the connection and the sender's socket has
// seen it, so that the worker's next write fails.
clock_plan fail_next_write(stream_peer &peer) {
  clock_plan plan;
  plan.first_call = [&peer] {
    ASSERT_TRUE(peer.wait_done(kPeerTimeout));
    const int fd = find_socket_with_local_port(peer.capture().sender_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_for_hangup(fd, kPeerTimeout));
  };
  return plan;
}

peer_script close_after_header(const std::string &name) {
  peer_script script;
  script.close_after = static_cast<int64_t>(4 + name.size() + 8);
  return script;
}

TEST_F(SendEndings, ChecksumCannotBeWritten) {
  const std::string path = regular("empty.bin", "");
  stream_peer peer(close_after_header("empty.bin"));
  outcome o;
  {
    scoped_clock clock(fail_next_write(peer));
    o = run_send(tgt(peer), path, &peer);
  }
  EXPECT_EQ(o.console, announce("empty.bin", 0, tgt(peer)) + "zarn: connected\n" +
                           progress_line("empty.bin", 0, 0, kT, kT, progress_phase::waiting) +
                           "\nerror: send failed\n");
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.last_error, failed("send failed"));
  EXPECT_EQ(o.fds_after, o.fds_before);
}

TEST_F(SendEndings, FirstPieceCannotBeWritten) {
  const std::string path = regular("piece.bin", std::string(1000, 'p'));
  stream_peer peer(close_after_header("piece.bin"));
  outcome o;
  {
    scoped_clock clock(fail_next_write(peer));
    o = run_send(tgt(peer), path, &peer);
  }
  EXPECT_EQ(o.console, announce("piece.bin", 1000, tgt(peer)) + "zarn: connected\n" +
                           "\nerror: send failed at offset 0\n\nerror: send failed\n");
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.last_error, failed("send failed at offset 0"));
  EXPECT_EQ(o.fds_after, o.fds_before);
}

// A receiver that goes away mid-stream, with real timing: the failing piece
// starts at a piece boundary inside the file.
TEST_F(SendEndings, ReceiverGoesAwayMidStream) {
  const uint64_t size = 48 * kChunk;
  const std::string path = regular("big.bin", random_bytes(size));
  peer_script script;
  script.close_after = static_cast<int64_t>(4 + 7 + 8 + 3 * kChunk);
  stream_peer peer(script);
  const outcome o = run_send(tgt(peer), path, &peer);
  const std::string marker = "\nerror: send failed at offset ";
  const std::string ending = "\n\nerror: send failed\n";
  const std::size_t at = o.console.rfind(marker);
  ASSERT_NE(at, std::string::npos) << o.console;
  ASSERT_GE(o.console.size(), at + marker.size() + ending.size());
  EXPECT_EQ(o.console.substr(o.console.size() - ending.size()), ending);
  const std::string digits = o.console.substr(
      at + marker.size(), o.console.size() - ending.size() - at - marker.size());
  ASSERT_FALSE(digits.empty());
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  const uint64_t offset = std::stoull(digits);
  EXPECT_EQ(offset % kChunk, 0u);
  EXPECT_LT(offset, size);
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.last_error, failed("send failed at offset " + digits));
  EXPECT_EQ(o.fds_after, o.fds_before);
}

TEST_F(SendEndings, FileShrinksWhileSent) {
  const std::string data = random_bytes(600000);
  const std::string path = regular("shrink.bin", data);
  stream_peer peer;
  clock_plan plan;
  plan.first_call = [&path] { ASSERT_EQ(truncate(path.c_str(), 300000), 0); };
  sender_.assume_receiver_taking(true);  // the console the same on every run
  outcome o;
  {
    scoped_clock clock(plan);
    o = run_send(tgt(peer), path, &peer);
  }
  EXPECT_EQ(o.console, announce("shrink.bin", 600000, tgt(peer)) + "zarn: connected\n" +
                           progress_line("shrink.bin", kChunk, 600000, kT, kT) +
                           "\nerror: read failed at offset 300000: unexpected end of file\n"
                           "\nerror: send failed\n");
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.last_error, failed("read failed at offset 300000: unexpected end of file"));
  EXPECT_EQ(o.fds_after, o.fds_before);
  const peer_capture wire = peer.capture();
  EXPECT_EQ(wire.size, 600000u);
  EXPECT_TRUE(wire.data == data.substr(0, 300000));
  EXPECT_FALSE(wire.got_checksum);
}

TEST_F(SendEndings, FileThatGrowsIsSentAtItsStartSize) {
  const std::string data = random_bytes(kChunk + 100);
  const std::string path = regular("grow.bin", data);
  stream_peer peer;
  clock_plan plan;
  plan.real = true;
  plan.first_call = [&path] {
    FILE *f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("appended after the size was taken", f);
    std::fclose(f);
  };
  outcome o;
  {
    scoped_clock clock(plan);
    o = run_send(tgt(peer), path, &peer);
  }
  EXPECT_EQ(o.status, 1);
  const peer_capture wire = peer.capture();
  EXPECT_EQ(wire.size, data.size());
  EXPECT_TRUE(wire.data == data);
  EXPECT_EQ(wire.checksum, XXH64(data.data(), data.size(), 0));
  EXPECT_EQ(sender_.progress(), 1.0);
}

}  // namespace
