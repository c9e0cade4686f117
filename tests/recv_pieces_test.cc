// SPDX-License-Identifier: MIT
// The receiving data path with pieces of uneven sizes: whatever the header's
// length and however the data arrives, every byte lands in the file in order,
// the ending follows the checksum, and no piece leaves the buffer (the pieces
// move around inside it to keep the kernel's copies fast). Each record of a
// seqpacket socket pair comes out of exactly one recv, so the piece sizes
// below are the ones the data path sees. Then the least rate a transfer must
// keep, with a sender that trickles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "proto/stream.h"
#include "recv/recv_data.h"
#include "recv/recv_limits.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace {

constexpr int kWaitMs = 5000;  // stall window while the pieces tests run
constexpr std::size_t kPage = 4096;

// Sends each cut of `data` as one record, then `trailer` as one record (if
// any), then ends the writing side.
void send_records(int fd, const std::string &data, const std::vector<std::size_t> &cuts,
                  const std::string &trailer) {
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (send(fd, data.data() + at, cut, MSG_NOSIGNAL) != static_cast<ssize_t>(cut)) break;
    at += cut;
  }
  if (!trailer.empty()) send(fd, trailer.data(), trailer.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
}

struct result {
  tail_result tail;
  uint64_t progress;  // as last published
  std::string file;
  uint64_t allocated;  // bytes of storage the file holds
};

// Runs the data path over one seqpacket pair whose writing end `feed` (on a
// thread of its own) fills and then closes, with `stall` as its least rate.
template <typename Feed>
result receive_from(uint64_t size, uint64_t header_bytes, const zarn::stall_rule &stall, Feed feed) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  unique_fd reader(pair[0]), writer(pair[1]);
  const int buffer = 4 * 1024 * 1024;
  setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

  temp_dir dir;
  const std::string path = dir.file("out.bin");
  unique_fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_TRUE(out);
  std::atomic<uint64_t> progress{0};
  std::thread feeder([&] { feed(writer.get()); });
  const tail_result tail = receive_stream_tail(reader.get(), out.get(), size, header_bytes, &progress, nullptr, stall);
  shutdown(reader.get(), SHUT_RDWR);  // a feeder still sending fails and ends
  feeder.join();
  struct stat st {};
  EXPECT_EQ(fstat(out.get(), &st), 0);
  out.reset();
  return {tail, progress.load(), read_file(path), static_cast<uint64_t>(st.st_blocks) * 512};
}

result receive(uint64_t size, uint64_t header_bytes, const std::string &data,
               const std::vector<std::size_t> &cuts, const std::string &trailer) {
  return receive_from(size, header_bytes, {kWaitMs, zarn::kStallMinBytes},
                      [&](int fd) { send_records(fd, data, cuts, trailer); });
}

// Cuts that leave the data received at every awkward offset within a page
// (4095, 4031, 63 past a boundary...) and follow each with a whole piece,
// so a piece placed at the far end of its page still has to fit.
std::vector<std::size_t> uneven_cuts() {
  constexpr std::size_t big = zarn::kRecvPieceBytes;
  return {1,  kPage - 2, CHUNK_SIZE, kPage - 64, big, 63, kPage + 1, CHUNK_SIZE - 1, 1000, big - 1,
          17, 4000,      big,        5,          CHUNK_SIZE};
}

std::size_t sum(const std::vector<std::size_t> &cuts) {
  std::size_t n = 0;
  for (std::size_t c : cuts) n += c;
  return n;
}

TEST(RecvPieces, UnevenPiecesArriveIntactForEveryHeaderLength) {
  const auto cuts = uneven_cuts();
  const std::string data = random_bytes(sum(cuts), 7);
  const std::string sum_field = stream_sender::le64(stream_sender::reference_xxh64(data));
  // Header lengths: the shortest (1-byte name), a common one, ones that end
  // on, just after, and 1, 63 and 64 bytes before a page boundary, and the
  // longest (4096-byte name).
  const uint64_t headers[] = {13, 21, 4096, 4097, 4095, 4033, 4032, 8191, 12 + 4096};
  for (uint64_t h : headers) {
    SCOPED_TRACE("header bytes " + std::to_string(h));
    const result r = receive(data.size(), h, data, cuts, sum_field);
    EXPECT_EQ(r.tail.end, tail_end::ok);
    EXPECT_EQ(r.tail.received, data.size());
    EXPECT_EQ(r.progress, data.size());
    EXPECT_TRUE(r.file == data) << "file of " << r.file.size() << " bytes differs";
  }
}

// The same pieces with a broken checksum or a sender that stops early: the
// file holds what arrived, and the ending says why.
TEST(RecvPieces, UnevenPiecesStillDecideTheVerdict) {
  const auto cuts = uneven_cuts();
  const std::string data = random_bytes(sum(cuts), 8);
  const uint64_t digest = stream_sender::reference_xxh64(data);
  struct broken_case {
    const char *label;
    uint64_t size;
    std::vector<std::size_t> cuts;
    std::string trailer;
    std::string file;
    tail_end end;
  };
  const std::vector<std::size_t> first_five(cuts.begin(), cuts.begin() + 5);
  const broken_case cases[] = {
      {"checksum off by one bit", data.size(), cuts, stream_sender::le64(digest ^ 1), data, tail_end::mismatch},
      {"data stops early", data.size(), first_five, "", data.substr(0, sum(first_five)), tail_end::lost},
      {"no checksum", data.size(), cuts, "", data, tail_end::lost},
      {"half a checksum", data.size(), cuts, stream_sender::le64(digest).substr(0, 4), data, tail_end::lost},
  };
  for (const broken_case &c : cases) {
    SCOPED_TRACE(c.label);
    const result r = receive(c.size, 21, data, c.cuts, c.trailer);
    EXPECT_EQ(r.tail.end, c.end);
    EXPECT_EQ(r.tail.received, c.file.size());
    EXPECT_TRUE(r.file == c.file) << "file of " << r.file.size() << " bytes, expected " << c.file.size();
  }
}

// The file's blocks are reserved for the offered size while the data comes
// in; a transfer that ends early gives back what it did not use, so a sender
// that offers much and sends little holds no storage afterwards.
TEST(RecvPieces, AnEarlyEndGivesBackTheReservedSpace) {
  constexpr uint64_t kOffered = 256ull << 20;
  const std::string data = random_bytes(100000, 10);
  const result r = receive(kOffered, 21, data, {data.size()}, "");
  EXPECT_EQ(r.tail.end, tail_end::lost);
  EXPECT_EQ(r.tail.received, data.size());
  EXPECT_TRUE(r.file == data);
  EXPECT_LT(r.allocated, uint64_t{1} << 20) << "storage held after the end";
}

// A sender that sends `per_tick` bytes of `data` every `tick`, then the
// checksum; it stops early when the receiving side goes away.
void trickle(int fd, const std::string &data, std::size_t per_tick, std::chrono::milliseconds tick) {
  const std::string stream = data + stream_sender::le64(stream_sender::reference_xxh64(data));
  for (std::size_t at = 0; at < stream.size(); at += per_tick) {
    const std::size_t n = std::min(per_tick, stream.size() - at);
    if (send(fd, stream.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
    std::this_thread::sleep_for(tick);
  }
  shutdown(fd, SHUT_WR);
}

// A transfer must keep a least rate, not merely avoid silence: with a window
// of 600 ms and a least progress of 600 bytes in it, a sender well below that
// rate is cut off after about one window, however steadily it trickles, and
// one above it completes although it takes several windows.
TEST(RecvStall, ATransferBelowTheLeastRateEndsStalled) {
  constexpr int kWindowMs = 600;
  constexpr uint64_t kLeast = 600;
  struct trickle_case {
    const char *label;
    std::size_t per_tick;  // bytes every 100 ms
    tail_end end;
  };
  const trickle_case cases[] = {
      {"30 bytes per 100 ms, half the least rate", 30, tail_end::stalled},
      {"150 bytes per 100 ms, 2.5 times the least rate", 150, tail_end::ok},
      {"silent after the first piece", 0, tail_end::stalled},
  };
  const std::string data = random_bytes(3000, 9);
  for (const trickle_case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto begin = std::chrono::steady_clock::now();
    const result r = receive_from(data.size(), 21, {kWindowMs, kLeast}, [&](int fd) {
      if (c.per_tick == 0) {
        send(fd, data.data(), 100, MSG_NOSIGNAL);  // then nothing until the reader goes
        char ignored;
        recv(fd, &ignored, 1, 0);
        return;
      }
      trickle(fd, data, c.per_tick, std::chrono::milliseconds(100));
    });
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(r.tail.end, c.end);
    EXPECT_EQ(r.progress, r.tail.received);
    EXPECT_TRUE(r.file == data.substr(0, r.tail.received));
    if (c.end == tail_end::stalled) {
      EXPECT_LT(r.tail.received, data.size());
      // Never before a whole window, and soon after it.
      EXPECT_GE(elapsed, std::chrono::milliseconds(kWindowMs));
      EXPECT_LT(elapsed, std::chrono::milliseconds(kWindowMs + 1000));
    } else {
      EXPECT_EQ(r.tail.received, data.size());
    }
  }
}

}  // namespace
