// SPDX-License-Identifier: MIT
// The bytes a send puts on the wire and the console lines of a complete
// send, seen by a peer written here that decodes the stream itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <mutex>
#include <string>
#include <vector>

#include "proto/stream.h"
#include "send/progress.h"
#include "send/sender.h"
#include "support/send_harness.h"
#include "support/stream_peer.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

constexpr uint64_t kChunk = 262144;

std::string reference_xxh64(const std::string &data) {
  return le_bytes(XXH64(data.data(), data.size(), 0), 8);
}

std::string expected_stream(const std::string &name, const std::string &data) {
  return le_bytes(name.size(), 4) + name + le_bytes(data.size(), 8) + data +
         reference_xxh64(data);
}

std::string size_text(uint64_t n) {
  char out[zarn::kFormatSize];
  format_bytes(out, static_cast<double>(n));
  return out;
}

struct outcome {
  int start = -1;
  int status = 0;
  double progress = -1;
  std::string last_error;
  std::string console;
  peer_capture wire;
};

outcome send_to(zarn::Sender &sender, stream_peer &peer, const std::string &host, const std::string &path) {
  outcome o;
  stderr_capture err;
  o.start = sender.start(host.c_str(), path.c_str());
  o.status = wait_send_end(sender);
  o.progress = sender.progress();
  o.last_error = zarn_last_error();
  EXPECT_TRUE(peer.wait_done(kPeerTimeout));
  o.console = err.finish();
  o.wire = peer.capture();
  return o;
}

std::string target(const stream_peer &peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

class SendWire : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_NE(finish_send(sender_), 0) << "a send outlived its test";
    EXPECT_NE(finish_send(taking_), 0) << "a send outlived its test";
  }
  temp_dir dir_;
  zarn::Sender sender_;
  // Its console is the same on every run, whatever the receiver's window does.
  zarn::Sender taking_{receiver_taking_assumed()};
};

// Sizes around the 32-byte stripe and the 256 KiB piece, and a multi-MiB file.
TEST_F(SendWire, StreamIsExactForEverySize) {
  const uint64_t sizes[] = {0,         1,     31,        32,        33,
                            kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 17, 8 * 1024 * 1024 + 3};
  for (uint64_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string data = random_bytes(size, static_cast<uint32_t>(size) + 7);
    const std::string path = dir_.file("file.bin");
    write_file(path, data);
    stream_peer peer;
    const outcome o = send_to(sender_, peer, target(peer), path);
    ASSERT_EQ(o.start, 0);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.last_error, "");
    EXPECT_EQ(o.progress, size == 0 ? 0.0 : 1.0);
    const std::string expected = expected_stream("file.bin", data);
    ASSERT_EQ(o.wire.raw.size(), expected.size());
    EXPECT_TRUE(o.wire.raw == expected) << "stream bytes differ";
    EXPECT_EQ(o.wire.name, "file.bin");
    EXPECT_EQ(o.wire.size, size);
    EXPECT_EQ(o.wire.checksum, XXH64(data.data(), data.size(), 0));
    EXPECT_TRUE(o.wire.sender_closed);
  }
}

TEST_F(SendWire, NameIsThePartAfterTheLastSeparator) {
  // On this system '\\' is an ordinary character of a file name, so such a
  // file exists as named; the sender still cuts at it.
  struct name_case {
    std::string on_disk;  // created inside the temp dir
    std::string path;     // passed to the start
    std::string sent;
  };
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  const std::vector<name_case> cases = {
      {"sub/plain.txt", dir_.file("sub/plain.txt"), "plain.txt"},
      {"sub/a\\b.txt", dir_.file("sub/a\\b.txt"), "b.txt"},
      {"sub/x\\y\\z.bin", dir_.path() + "/sub/x\\y\\z.bin", "z.bin"},
      {"bare.dat", "bare.dat", "bare.dat"},  // relative, from the temp dir
  };
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.path);
    write_file(dir_.file(c.on_disk), "abc");
    stream_peer peer;
    const outcome o = send_to(sender_, peer, target(peer), c.path);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.wire.raw == expected_stream(c.sent, "abc"));
    EXPECT_NE(o.console.find("zarn: sending '" + c.sent + "' (3 B) to "), std::string::npos)
        << o.console;
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// The console of a complete send, with the clock scripted so that every
// line, the pacing of the progress line and the timings are exact. The clock
// also records the progress the callback has reported by each reading: the
// worker reads the clock right after each piece's callback.
TEST_F(SendWire, ConsoleAndProgressPacingFollowTheClock) {
  const double steps[] = {0.0, 0.03, 0.07, 1.0};
  const uint64_t sizes[] = {0, 1, kChunk, 10 * kChunk + 5};
  for (double step : steps) {
    for (uint64_t size : sizes) {
      SCOPED_TRACE("step " + std::to_string(step) + " size " + std::to_string(size));
      const std::string data = random_bytes(size);
      const std::string path = dir_.file("paced.bin");
      write_file(path, data);
      std::mutex seen_lock;
      std::vector<uint64_t> sent_at_reading;
      clock_plan plan;
      plan.step = step;
      plan.every_call = [&] {
        std::lock_guard<std::mutex> guard(seen_lock);
        sent_at_reading.push_back(taking_.state().sent.load());
      };
      stream_peer peer;
      outcome o;
      {
        scoped_clock clock(plan);
        o = send_to(taking_, peer, target(peer), path);
      }
      ASSERT_EQ(o.status, 1);

      // What the worker must have done, reading the clock the same way.
      const double base = plan.base;
      int n = 0;
      auto tick = [&] { return base + step * n++; };
      std::vector<uint64_t> want_sent;
      const double start = tick();
      want_sent.push_back(0);
      double last_shown = 0.0;
      uint64_t sent = 0;
      std::string lines;
      std::size_t longest = 0;  // a shorter line is padded to the longest before it
      auto draw = [&](const std::string &line) {
        lines += line + std::string(line.size() < longest ? longest - line.size() : 0, ' ');
        longest = std::max(longest, line.size());
      };
      while (sent < size) {
        sent += std::min<uint64_t>(kChunk, size - sent);
        want_sent.push_back(sent);
        const double now = tick();
        if (now - last_shown > 0.1) {
          last_shown = now;
          want_sent.push_back(sent);
          draw(progress_line("paced.bin", sent, size, start, tick()));
        }
      }
      want_sent.push_back(sent);
      draw(progress_line("paced.bin", sent, size, start, tick()));
      want_sent.push_back(sent);
      const double end = tick();
      // Every byte out, the receiver checks them.
      want_sent.push_back(sent);
      draw(progress_line("paced.bin", sent, size, start, tick(), progress_phase::verifying));
      const double elapsed = end - start;
      char speed[zarn::kFormatSize];
      format_speed(speed, elapsed > 0 ? static_cast<double>(size) / elapsed : 0);
      char tail[256];
      std::snprintf(tail, sizeof tail,
                    "\nzarn: ✓ transfer complete — %s in %.1fs (%s)\n"
                    "zarn: checksum xxh64:%016llx\n",
                    size_text(size).c_str(), elapsed, speed,
                    static_cast<unsigned long long>(XXH64(data.data(), data.size(), 0)));
      const std::string expected = "zarn: sending 'paced.bin' (" + size_text(size) + ") to " +
                                   target(peer) + "\nzarn: connected\n" + lines + tail;
      EXPECT_EQ(o.console, expected);
      std::lock_guard<std::mutex> guard(seen_lock);
      EXPECT_EQ(sent_at_reading, want_sent);
    }
  }
}

// A real send on the real clock: the last line drawn shows the whole file,
// the average rate and that the receiver verifies.
TEST_F(SendWire, LastProgressLineShowsTheWholeFile) {
  const std::string data = random_bytes(3 * 1000 * 1000 + 11);
  const std::string path = dir_.file("whole.bin");
  write_file(path, data);
  stream_peer peer;
  const outcome o = send_to(taking_, peer, target(peer), path);
  ASSERT_EQ(o.status, 1);
  const std::size_t done = o.console.find("\nzarn: ✓ transfer complete — 3.0 MB in ");
  ASSERT_NE(done, std::string::npos) << o.console;
  const std::size_t cr = o.console.rfind('\r', done);
  ASSERT_NE(cr, std::string::npos);
  std::string last = o.console.substr(cr, done - cr);
  while (last.size() > 3 && last.substr(last.size() - 4) == "    ") last.pop_back();  // padding
  std::string full_bar;
  for (int i = 0; i < 20; ++i) full_bar += "█";
  const std::string head = "\rwhole.bin" + std::string(11, ' ') + "  " + full_bar +
                           "  100%  3.0 MB/3.0 MB  ";
  const std::string tail = "  verifying   ";
  ASSERT_GT(last.size(), head.size() + tail.size()) << last;
  EXPECT_EQ(last.substr(0, head.size()), head) << last;
  EXPECT_EQ(last.substr(last.size() - tail.size()), tail) << last;
  const std::string rate = last.substr(head.size(), last.size() - head.size() - tail.size());
  EXPECT_TRUE(rate.size() > 4 && rate.substr(rate.size() - 3) == "B/s") << rate;
  EXPECT_NE(o.console.find("zarn: checksum xxh64:"), std::string::npos);
}

}  // namespace
