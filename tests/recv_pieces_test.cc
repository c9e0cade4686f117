// The receive worker's data loop with pieces of uneven sizes: whatever the
// header's length and however the data arrives, every byte lands in the file
// in order, the verdict follows the checksum, and no piece leaves the
// worker's buffer (the pieces move around inside it to keep the kernel's
// copies fast). Each record of a seqpacket socket pair comes out of exactly
// one recv, so the piece sizes below are the ones the worker sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "proto/stream.h"
#include "recv/recv_worker.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"

namespace {

constexpr int kWaitMs = 5000;  // bound on every recv of the worker's loop
constexpr std::size_t kPage = 4096;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char &c : out) c = static_cast<char>(gen());
  return out;
}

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
  uint8_t verdict;
  std::string file;
};

// Runs the worker's loop over one seqpacket pair fed by a thread.
result receive(uint64_t size, uint64_t header_bytes, const std::string &data,
               const std::vector<std::size_t> &cuts, const std::string &trailer) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  unique_fd reader(pair[0]), writer(pair[1]);
  const int buffer = 4 * 1024 * 1024;
  setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  timeval wait{kWaitMs / 1000, 0};
  setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  temp_dir dir;
  const std::string path = dir.file("out.bin");
  unique_fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_TRUE(out);
  std::unique_ptr<uint8_t, free_deleter> block(static_cast<uint8_t *>(std::malloc(zarn::kRecvBufferBytes)));
  std::thread feeder(send_records, writer.get(), std::cref(data), std::cref(cuts), std::cref(trailer));
  const uint8_t verdict = receive_stream_tail(reader.get(), out.get(), size, header_bytes, block.get());
  shutdown(reader.get(), SHUT_RDWR);  // a feeder still sending fails and ends
  feeder.join();
  out.reset();
  return {verdict, read_file(path)};
}

// Cuts that leave the data received at every awkward offset within a page
// (4095, 4031, 63 past a boundary...) and follow each with a whole piece,
// so a piece placed at the far end of its page still has to fit.
std::vector<std::size_t> uneven_cuts() {
  return {1, kPage - 2, CHUNK_SIZE, kPage - 64, CHUNK_SIZE, 63, kPage + 1, CHUNK_SIZE - 1, 1000, CHUNK_SIZE,
          17, 4000, CHUNK_SIZE, 5};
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
    EXPECT_EQ(r.verdict, ACK);
    EXPECT_TRUE(r.file == data) << "file of " << r.file.size() << " bytes differs";
  }
}

// The same pieces with a broken checksum or a sender that stops early: the
// file holds what arrived, the verdict is NAK.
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
  };
  const std::vector<std::size_t> first_five(cuts.begin(), cuts.begin() + 5);
  const broken_case cases[] = {
      {"checksum off by one bit", data.size(), cuts, stream_sender::le64(digest ^ 1), data},
      {"data stops early", data.size(), first_five, "", data.substr(0, sum(first_five))},
      {"no checksum", data.size(), cuts, "", data},
  };
  for (const broken_case &c : cases) {
    SCOPED_TRACE(c.label);
    const result r = receive(c.size, 21, data, c.cuts, c.trailer);
    EXPECT_EQ(r.verdict, NAK);
    EXPECT_TRUE(r.file == c.file) << "file of " << r.file.size() << " bytes, expected " << c.file.size();
  }
}

}  // namespace
