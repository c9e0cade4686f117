// What `zarn recv` does so that no output, archive or offer holds it: an
// output nobody reads, archives that are slow to check or unpack, archives
// whose links or sizes are hostile, offers above its limits. The senders are
// written here and speak the stream byte by byte.
// Runs in a private network namespace: `zarn recv` starts discovery.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/stream.h"
#include "proto/xxh64.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

const std::string kZarn = ZARN_CLI_PATH;
constexpr auto kWait = 10s;

#ifdef ZARN_CLI_FOLDERS
#define SKIP_WITHOUT_FOLDERS() \
  do {                         \
  } while (0)
#else
#define SKIP_WITHOUT_FOLDERS() GTEST_SKIP() << "zarn was built without libarchive"
#endif

// One offer on a connection of its own to 127.0.0.1:port: the whole stream
// (header, data, checksum) in one go, then the verdict byte.
class offer_sender {
 public:
  offer_sender(int port, const std::string &name, const std::string &data) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) break;
      close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(20ms);
    }
    struct timeval tv {10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    xxh64_state st;
    xxh64_init(&st);
    xxh64_update(&st, data.data(), data.size());
    uint8_t n[4], s[8], c[8];
    zarn::put_le32(n, static_cast<uint32_t>(name.size()));
    zarn::put_le64(s, data.size());
    zarn::put_le64(c, xxh64_digest(&st));
    std::string stream(reinterpret_cast<const char *>(n), 4);
    stream += name;
    stream.append(reinterpret_cast<const char *>(s), 8);
    stream += data;
    stream.append(reinterpret_cast<const char *>(c), 8);
    // The receiver may refuse as soon as the header is in: the rest of the
    // write may then fail, and the verdict is still there to read.
    const char *p = stream.data();
    std::size_t left = stream.size();
    while (left > 0) {
      const ssize_t k = send(fd_, p, left, MSG_NOSIGNAL);
      if (k <= 0) break;
      p += k, left -= static_cast<std::size_t>(k);
    }
  }
  ~offer_sender() {
    if (fd_ >= 0) close(fd_);
  }
  offer_sender(const offer_sender &) = delete;
  offer_sender &operator=(const offer_sender &) = delete;

  // The verdict byte, or -1 when the connection ended without one.
  int verdict() {
    uint8_t b;
    return fd_ >= 0 && recv(fd_, &b, 1, 0) == 1 ? b : -1;
  }

 private:
  int fd_ = -1;
};

int sent_verdict(int port, const std::string &name, const std::string &data) {
  offer_sender s(port, name, data);
  return s.verdict();
}

}  // namespace

// ---- output -----------------------------------------------------------------

// Standard output is a FIFO whose reader stopped reading (as `zarn recv -y |
// less` left unscrolled): offers are still decided and stored, the program
// says once that it drops lines, and SIGTERM still stops it at once.
TEST(RecvOutput, AStdoutNobodyReadsHoldsNoDecisionAndNoStop) {
  temp_dir work;
  const std::string fifo = work.file("out"), in = work.file("in");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETPIPE_SZ, 4096);  // the smallest pipe: it fills at once
  const int port = 21201;
  child_process z({"/bin/sh", "-c", "exec \"$0\" recv -y -p " + std::to_string(port) + " -d \"$1\" > \"$2\"", kZarn,
                   in, fifo});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  // Each offer writes three lines of some 250 bytes: 200 of them are far
  // more than the pipe and the program's own buffer hold.
  const std::string pad(200, 'n');
  for (int i = 0; i < 200; ++i) {
    const std::string name = pad + std::to_string(i);
    ASSERT_EQ(sent_verdict(port, name, "data " + std::to_string(i)), ACK) << i << "\n" << z.err();
  }
  struct stat st;
  EXPECT_EQ(lstat((in + "/" + pad + "199").c_str(), &st), 0);
  ASSERT_TRUE(z.wait_for_err("zarn: standard output is not being read: dropping lines until it is\n", kWait))
      << z.err();
  EXPECT_EQ(z.err().find("not being read"), z.err().rfind("not being read")) << z.err();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0) << z.err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  close(reader);
}
