// SPDX-License-Identifier: MIT
// zarn send to an address whose key is recorded: the batch's own handshake
// checks the key, with no connection before it, and a receiver that
// presents another key, none, or cannot be reached is refused with the same
// lines, nothing sent, as when the key is asked for first.
// Runs in a private network namespace: both ends start discovery.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_peers.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

namespace {

using namespace cli_test;

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A loopback port that passes each connection on to `to`, counting them;
// one connection at a time, as zarn send's batch and its key probe come.
class counting_relay {
 public:
  explicit counting_relay(int to) : to_(to), fd_(loopback_listener(&port_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~counting_relay() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void run() {
    for (;;) {
      const int in = accept(fd_, nullptr, nullptr);
      if (in < 0) return;
      ++connections_;
      const int out = connect_loopback(to_);
      if (out >= 0) relay(in, out);
      if (out >= 0) close(out);
      close(in);
    }
  }
  static void relay(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    while (poll(p, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || !write_all(p[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
      }
    }
  }

  int to_, port_ = 0;
  int fd_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The fingerprint of the key in the identity folder `dir` (made on first
// use).
std::string key_of(const std::string &dir) {
  const run_result id = run_command({kZarn, "id", "--identity", dir}, kWait);
  const std::size_t at = id.out.find("SHA256:");
  return at == std::string::npos ? "" : id.out.substr(at, 50);
}

class KnownKey : public testing::Test {
 protected:
  void SetUp() override {
    sender_ = work_.file("sender-id");
    receiver_ = work_.file("receiver-id");
    in_ = work_.file("in");
    ASSERT_EQ(mkdir(in_.c_str(), 0755), 0);
    for (const char *n : {"a.txt", "b.txt", "c.txt"}) {
      write_file(work_.file(n), std::string("data-") + n);
      files_.push_back(work_.file(n));
    }
  }
  void TearDown() override {
    if (recv_) {
      EXPECT_EQ(recv_->stop(SIGTERM, kWait), 0) << recv_->err();
    }
  }
  void start_recv(int port) {
    recv_ = std::make_unique<child_process>(std::vector<std::string>{
        kZarn, "recv", "-y", "--identity", receiver_, "-p", std::to_string(port), "-d", in_});
    ASSERT_TRUE(recv_->wait_for_err("receiving on port", kWait)) << recv_->err();
  }
  // The sender records `fingerprint` as the key of `name`.
  void record(const std::string &name, const std::string &fingerprint) {
    const run_result t = run_command({kZarn, "trust", "-y", "--identity", sender_, name, fingerprint}, kWait);
    ASSERT_EQ(t.status, 0) << t.err;
  }
  run_result send(const std::string &target, std::size_t files, const std::vector<std::string> &flags = {}) {
    std::vector<std::string> argv = {kZarn, "send", "--identity", sender_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(target);
    argv.insert(argv.end(), files_.begin(), files_.begin() + static_cast<long>(files));
    return run_command(argv, kWait);
  }
  std::size_t stored() const {
    std::size_t n = 0;
    for (const char *f : {"a.txt", "b.txt", "c.txt"}) n += read_file(in_ + "/" + f).empty() ? 0 : 1;
    return n;
  }

  temp_dir work_;
  std::string sender_, receiver_, in_;
  std::vector<std::string> files_;
  std::unique_ptr<child_process> recv_;
};

TEST_F(KnownKey, TheBatchsOwnConnectionIsTheOnlyOneToAReceiverWhoseKeyIsRecorded) {
  start_recv(21421);
  const counting_relay relay(21421);
  const std::string target = "127.0.0.1:" + std::to_string(relay.port());

  // Met for the first time: its key is asked for before the batch.
  const run_result first = send(target, 3, {"--trust-new"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(relay.connections(), 2) << "a handshake for the key, then the batch's";

  for (const std::size_t files : {std::size_t{3}, std::size_t{1}}) {
    SCOPED_TRACE(files);
    const int before = relay.connections();
    const run_result r = send(target, files);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "sent '"), files) << r.out;
    EXPECT_EQ(r.err.find("trust"), std::string::npos) << r.err;
    EXPECT_EQ(relay.connections() - before, 1) << "known: no handshake before the batch's";
  }
}

// What each refusal says, for a batch and for a file alone: exactly what it
// said when the key was asked for before the batch.
TEST_F(KnownKey, AnotherKeyNoKeyOrNoReceiverIsRefusedAsBeforeAndNothingIsSent) {
  start_recv(21422);
  const std::string recorded = key_of(work_.file("other-id"));
  const std::string actual = key_of(receiver_);
  ASSERT_EQ(recorded.size(), 50u);
  ASSERT_EQ(actual.size(), 50u);

  // A receiver of the plain protocol only: reads the ClientHello, closes.
  int plain_port = 0;
  const int plain_fd = loopback_listener(&plain_port);
  std::thread plain_receiver([&] {
    for (int c; (c = accept(plain_fd, nullptr, nullptr)) >= 0; close(c)) {
      set_timeouts(c);
      char buf[4096];
      if (recv(c, buf, sizeof buf, 0) < 0) continue;
    }
  });

  const std::string changed = "127.0.0.1:21422", plain = "127.0.0.1:" + std::to_string(plain_port),
                    gone = "127.0.0.1:1";
  for (const std::string &name : {changed, plain, gone}) record(name, recorded);
  const struct {
    std::string target;
    std::vector<std::string> said;  // whole lines, in this order
  } cases[] = {
      {changed,
       {"error: " + changed + " presents another key than the one known for it; nothing was sent\n",
        "error:   presented now: " + actual + " (verification code ",
        "error: with 'zarn id' there), trust it on purpose: 'zarn trust " + changed + " " + actual + "'\n",
        "error: (or 'zarn forget " + changed + "' to meet it anew on the next send)\n"}},
      {plain,
       {"error: " + plain + " presents no key, though its key is known; nothing was sent\n",
        "If that is meant: 'zarn forget " + plain + "', then 'zarn send --plain' sends unencrypted\n"}},
      {gone, {"error: send failed: connect to 127.0.0.1:1 failed: Connection refused\n",
              "error: receiver not reachable: N files not sent\n"}},
  };
  for (const auto &c : cases) {
    for (const std::size_t files : {std::size_t{3}, std::size_t{1}}) {
      SCOPED_TRACE(c.target + ", files: " + std::to_string(files));
      const run_result r = send(c.target, files);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      std::size_t at = 0;
      for (std::string line : c.said) {
        if (const std::size_t n = line.find(" N files"); n != std::string::npos)
          line.replace(n, 8, files == 1 ? " 1 file" : " " + std::to_string(files) + " files");
        at = r.err.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << r.err;
        if (at == std::string::npos) break;
      }
      EXPECT_EQ(r.err.find("not sent:"), std::string::npos) << "no line for each file: " << r.err;
      EXPECT_EQ(count_of(r.err, "error: "), count_of(r.err, "\n")) << "nothing but the refusal: " << r.err;
    }
  }
  shutdown(plain_fd, SHUT_RDWR);
  plain_receiver.join();
  close(plain_fd);
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(recv_->out().find("offer"), std::string::npos) << recv_->out();
  // The recorded key stays as it was.
  EXPECT_NE(read_file(sender_ + "/known_peers").find(changed + " " + recorded), std::string::npos);
}

}  // namespace
