// SPDX-License-Identifier: MIT
// The receiving data path (data and checksum), fed arbitrary data, declared sizes,
// trailers and ways of cutting the stream into writes.
//
// The input:
//   byte 0     trailer: 0 the right checksum, 1 the right one with one bit
//              flipped, 2 none (the payload is the whole rest of the
//              stream), 3 the right one cut short, 4 the right one behind a
//              declared size far beyond the data
//   byte 1     declared size minus the data length, signed (-128..127)
//   byte 2     from 0xF0 on, the payload is repeated into a run of about
//              one piece (zarn::kRecvPieceBytes; byte - 0xF8 copies more or
//              fewer), so the data ends inside, at or just after the first
//              piece
//   byte 3     bits 0-4: number k of split bytes that follow; bits 5-7:
//              the length of the header before the data (see below)
//   k bytes    sizes of the first writes (0: a pause instead of a write)
//   the rest   the payload
//
// The sender is a thread writing that stream into one end of a socketpair
// and then closing its writing side; the data path reads the other end into a
// memory file. The ending must be `ok` exactly when the stream holds the
// declared number of bytes followed by their XXH64, as the reference xxHash
// computes it, `mismatch` when all of that arrived with another checksum, and
// `lost` otherwise; the file and the counts must hold exactly the data
// received.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net.h"
#include "fuzz_check.h"
#include "proto/stream.h"
#include "recv/recv_data.h"

namespace {

constexpr std::size_t kHeaderBytes = 4;
// Lengths of the header before the data (12 + name length), chosen by the
// top three bits of byte 3. The length decides where in the worker's buffer
// the pieces go: these put the header's end well inside a page, at its
// start, just before and after the 64 bytes below a page end, and at the
// longest header.
constexpr uint64_t kStreamHeaderBytes[8] = {21, 13, 2048, 4032, 4033, 4095, 4096, 4108};
constexpr unsigned kRepeatFrom = 0xF0;
constexpr unsigned kRepeatCentre = 0xF8;

uint64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void append_le64(std::vector<uint8_t> &out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes the stream in the given pieces, then the rest at once, then ends the
// writing side. A reader that stops early (a declared size below what is
// sent) makes the writes fail, which ends the writer too.
void write_stream(int fd, const std::vector<uint8_t> &stream, const std::vector<std::size_t> &splits) {
  std::size_t pos = 0;
  auto put = [&](std::size_t n) {
    while (n > 0) {
      const ssize_t w = send(fd, stream.data() + pos, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      pos += static_cast<std::size_t>(w);
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  for (std::size_t s : splits) {
    if (s == 0) {
      std::this_thread::yield();
      continue;
    }
    if (!put(std::min(s, stream.size() - pos))) break;
  }
  put(stream.size() - pos);
  shutdown(fd, SHUT_WR);
}

// One sender thread for the whole run: creating a thread per input would cost
// more than the work itself.
class sender_thread {
 public:
  sender_thread() : thread_([this] { run(); }) { thread_.detach(); }

  void start(int fd, const std::vector<uint8_t> *stream, const std::vector<std::size_t> *splits) {
    std::lock_guard<std::mutex> guard(lock_);
    fd_ = fd;
    stream_ = stream;
    splits_ = splits;
    busy_ = true;
    changed_.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return !busy_; });
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return busy_; });
      guard.unlock();
      write_stream(fd_, *stream_, *splits_);
      guard.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool busy_ = false;
  int fd_ = -1;
  const std::vector<uint8_t> *stream_ = nullptr;
  const std::vector<std::size_t> *splits_ = nullptr;
  std::thread thread_;
};

// Compares the whole file with the first `n` bytes of `expected`.
bool file_holds(int fd, const uint8_t *expected, std::size_t n) {
  static uint8_t buf[65536];
  off_t at = 0;
  ssize_t got;
  while ((got = pread(fd, buf, sizeof buf, at)) > 0) {
    const std::size_t piece = static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(at) + piece > n || std::memcmp(buf, expected + at, piece) != 0) return false;
    at += got;
  }
  return got == 0 && static_cast<std::size_t>(at) == n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  static const bool ignored = (ignore_sigpipe(), true);
  (void)ignored;
  static sender_thread *const sender = new sender_thread;
  static const int file = memfd_create("fuzz_stream_tail", MFD_CLOEXEC);
  FUZZ_CHECK(file >= 0);
  if (size < kHeaderBytes) return 0;
  const unsigned mode = data[0] % 5;
  const int delta = static_cast<int8_t>(data[1]);
  const unsigned repeat_byte = data[2];
  const std::size_t split_count = std::min<std::size_t>(data[3] % 32, size - kHeaderBytes);
  const uint64_t header_bytes = kStreamHeaderBytes[data[3] >> 5];
  std::vector<std::size_t> splits(data + kHeaderBytes, data + kHeaderBytes + split_count);
  const uint8_t *payload = data + kHeaderBytes + split_count;
  const std::size_t payload_len = size - kHeaderBytes - split_count;

  // A run of copies around one piece: from 8 copies short of it to 7
  // beyond, so the data ends inside, at and after the first piece.
  std::size_t copies = 1;
  if (repeat_byte >= kRepeatFrom && payload_len > 0) {
    const long long around = static_cast<long long>(zarn::kRecvPieceBytes / payload_len) + static_cast<long long>(repeat_byte) -
                             static_cast<long long>(kRepeatCentre);
    copies = static_cast<std::size_t>(std::max(1LL, around));
  }
  // Kept from input to input: a fresh quarter megabyte each time would cost
  // more in page faults than the work under test.
  static std::vector<uint8_t> stream;
  stream.resize(payload_len * copies);
  if (payload_len > 0) std::memcpy(stream.data(), payload, payload_len);
  for (std::size_t have = payload_len; have < stream.size(); have *= 2)
    std::memcpy(stream.data() + have, stream.data(), std::min(have, stream.size() - have));
  const std::size_t data_len = stream.size();
  const uint64_t digest = XXH64(stream.data(), data_len, 0);
  switch (mode) {
    case 0:
    case 4:
      append_le64(stream, digest);
      break;
    case 1:
      append_le64(stream, digest ^ (uint64_t{1} << (data_len % 64)));
      break;
    case 2:
      break;
    case 3:
      append_le64(stream, digest);
      stream.resize(stream.size() - 1 - data_len % 8);
      break;
  }
  uint64_t declared;
  if (mode == 4)
    declared = UINT64_MAX - static_cast<uint64_t>(delta + 128);
  else
    declared = static_cast<uint64_t>(std::max<long long>(0, static_cast<long long>(data_len) + delta));

  // The verdict decided from the raw stream alone.
  const bool all_data = stream.size() >= declared;
  const bool checksum_in = all_data && stream.size() - declared >= 8;
  const bool intact = checksum_in && le64(stream.data() + declared) ==
                                         (declared == data_len ? digest : XXH64(stream.data(), declared, 0));
  const tail_end expected = intact ? tail_end::ok : checksum_in ? tail_end::mismatch : tail_end::lost;

  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  FUZZ_CHECK(ftruncate(file, 0) == 0 && lseek(file, 0, SEEK_SET) == 0);
  sender->start(pair[1], &stream, &splits);

  std::atomic<uint64_t> progress{0};
  const tail_result tail = receive_stream_tail(pair[0], file, declared, header_bytes, &progress);
  shutdown(pair[0], SHUT_RDWR);  // lets a sender still writing fail and end
  sender->wait();

  FUZZ_CHECK(tail.end == expected);
  FUZZ_CHECK(tail.error == 0);
  // The file holds exactly the data bytes received, in order.
  const std::size_t want = all_data ? static_cast<std::size_t>(declared) : stream.size();
  FUZZ_CHECK(tail.received == want);
  FUZZ_CHECK(progress.load() == want);
  FUZZ_CHECK(file_holds(file, stream.data(), want));
  close(pair[0]);
  close(pair[1]);
  return 0;
}
