// SPDX-License-Identifier: MIT
// Secure transfers between simulated hosts, each with a key of its own: the
// receiver advertises its fingerprint, the sender pins it, and each end
// learns the other's key and name; and a flood of abandoned handshakes from
// one host does not keep a secure offer from another out of the header
// stage.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "recv/recv_state.h"
#include "secure/keys.h"
#include "support/netlab.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "support/tls_peer.h"
#include "zarn.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

#define REQUIRE_NETLAB()                                              \
  do {                                                                \
    if (std::string why = netlab::unavailable_reason(); !why.empty()) \
      GTEST_SKIP() << why;                                            \
  } while (0)

TEST(SecureHosts, EachEndKnowsTheOthersKeyAndName) {
  REQUIRE_NETLAB();
  netlab::lab lab(2);
  temp_dir sender_keys, receiver_keys, in, out;
  netlab::process &sender = lab.spawn(0, {ZARN_TEST_AGENT_PATH});
  netlab::process &receiver = lab.spawn(1, {ZARN_TEST_AGENT_PATH});
  ASSERT_EQ(sender.command("identity_open " + sender_keys.path()), "0") << sender.command("last_error");
  ASSERT_EQ(receiver.command("identity_open " + receiver_keys.path()), "0") << receiver.command("last_error");
  const std::string sender_fp = sender.command("fingerprint"), receiver_fp = receiver.command("fingerprint");
  ASSERT_NE(sender_fp, receiver_fp);
  ASSERT_EQ(receiver.command("recv_start 0 " + in.path()), "0");
  ASSERT_EQ(receiver.command("secure_only 1"), "0");

  // The sender learns the receiver's key from its advertisements. (The
  // receiver's own probe, which carries no key, can come first and make the
  // entry: the key follows with the advertisement that answers the
  // sender's probe.)
  ASSERT_EQ(sender.command("peers_start 0"), "0");
  EXPECT_EQ(sender.command("wait_peer_count 1 8000").substr(0, 2), "1 ");
  EXPECT_TRUE(recv_test::wait_until([&] { return sender.command("peer 0 fingerprint") == receiver_fp; }, 8000))
      << "the peer's key: '" << sender.command("peer 0 fingerprint") << "'";
  const std::string code = sender.command("code " + sender_fp + " " + receiver_fp);
  EXPECT_EQ(receiver.command("code " + receiver_fp + " " + sender_fp), code);
  EXPECT_EQ(code.size(), 9u);

  write_file(out.file("notes.txt"), "for the desk only");
  for (int round = 0; round < 2; ++round) {  // the second resumes the first's session
    SCOPED_TRACE(round);
    ASSERT_EQ(sender.command("send_pinned " + lab.at(1).address + " " + out.file("notes.txt") + " " + receiver_fp), "0");
    ASSERT_EQ(receiver.command("wait_pending 1 10000"), "1");
    EXPECT_EQ(receiver.command("pending 0 secure"), "1");
    EXPECT_EQ(receiver.command("pending 0 fingerprint"), sender_fp);
    EXPECT_EQ(receiver.command("pending 0 device"), lab.at(0).name);
    ASSERT_EQ(receiver.command("accept 0"), "0");
    ASSERT_EQ(sender.command("wait_send 10000"), "1") << sender.command("send_field reason");
    EXPECT_EQ(sender.command("send_field fingerprint"), receiver_fp);
    EXPECT_EQ(sender.command("send_field secure"), "1");
  }
  EXPECT_EQ(read_file(in.file("notes.txt")), "for the desk only");
  EXPECT_EQ(receiver.command("transfer 1 device"), lab.at(0).name);
  EXPECT_EQ(receiver.command("transfer 1 state"), "stored");

  // A plain send to this secure-only receiver is refused at its header.
  ASSERT_EQ(sender.command("send_start " + lab.at(1).address + " " + out.file("notes.txt")), "0");
  EXPECT_EQ(sender.command("wait_send 10000"), "-1");
  EXPECT_EQ(receiver.command("transfer 3 reason"), "plain offer refused: this receiver takes secure transfers only");
}

// Moves the calling thread into host `h`'s network namespace.
bool enter(const netlab::host &h) {
  unique_fd ns(open(("/run/netns/" + h.ns).c_str(), O_RDONLY | O_CLOEXEC));
  return ns && setns(ns.get(), CLONE_NEWNET) == 0;
}

TEST(SecureHosts, AFloodOfAbandonedHandshakesLetsASecureOfferThrough) {
  REQUIRE_NETLAB();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kPerSecond = 200;  // the sanitizers make every handshake several times dearer
#else
  constexpr int kPerSecond = 1000;
#endif
  constexpr auto kFloodFor = std::chrono::seconds(3);
  constexpr int kOffers = 3;
  netlab::lab lab(3);
  temp_dir keys, in;
  ASSERT_EQ(zarn_identity_open(keys.path().c_str()), 0) << zarn_last_error();
  int started = -1;
  std::thread starter([&] {
    if (enter(lab.at(0))) started = zarn_recv_start(recv_test::kPort, in.path().c_str());
  });
  starter.join();
  ASSERT_EQ(started, 0) << zarn_last_error();
  const std::string receiver = lab.at(0).address;

  // The flood: two threads inside the second host, one whose connections
  // send a ClientHello and go, one whose connections finish a handshake and
  // go, each half the rate.
  const tls_peer::key stranger = tls_peer::make_key("stranger");
  const std::string hello = tls_peer::client_hello(stranger.client.get());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0};
  auto flood = [&](bool whole_handshake) {
    if (!enter(lab.at(1))) {
      failed.fetch_add(1);
      return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(recv_test::kPort);
    inet_pton(AF_INET, receiver.c_str(), &to.sin_addr);
    const auto begin = clock_type::now();
    for (int i = 0; !stop.load(); ++i) {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(2000000 / kPerSecond) * i);
      unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        failed.fetch_add(1);
        continue;
      }
      if (!whole_handshake)
        stream_sender::send_bytes(fd.get(), hello);
      else if (!tls_peer::handshake(std::move(fd), stranger.client.get(), 2000))
        failed.fetch_add(1);
      sent.fetch_add(1);
    }
  };
  std::thread hellos(flood, false), handshakes(flood, true);

  SSL_CTX *own = identity_client_context();
  const double cpu_before = named_threads_cpu_seconds("zarn-accept");
  const auto flood_begin = clock_type::now();
  for (int k = 0; k < kOffers; ++k) {
    SCOPED_TRACE(k);
    std::this_thread::sleep_until(flood_begin + kFloodFor * (k + 1) / (kOffers + 1));
    unique_fd fd = lab.socket_in(2, AF_INET, SOCK_STREAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(recv_test::kPort);
    inet_pton(AF_INET, receiver.c_str(), &to.sin_addr);
    const auto begin = clock_type::now();
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    tls_peer::connection offer = tls_peer::handshake(std::move(fd), own);
    ASSERT_TRUE(offer);
    const std::string header = stream_sender::header("wanted" + std::to_string(k), 5);
    ASSERT_EQ(SSL_write(offer.ssl.get(), header.data(), static_cast<int>(header.size())),
              static_cast<int>(header.size()));
    ASSERT_TRUE(recv_test::wait_pending(1, 5000));
    EXPECT_LT(clock_type::now() - begin, milliseconds(1000));
    EXPECT_EQ(std::string(zarn_recv_pending_field(0, "ip")), lab.at(2).address);
    EXPECT_STREQ(zarn_recv_pending_field(0, "secure"), "1");
    ASSERT_EQ(zarn_recv_reject(0), 0);
    char verdict = 0;
    EXPECT_EQ(SSL_read(offer.ssl.get(), &verdict, 1), 1);
    EXPECT_EQ(verdict, '\x15');
  }
  std::this_thread::sleep_until(flood_begin + kFloodFor);
  const double elapsed = std::chrono::duration<double>(clock_type::now() - flood_begin).count();
  const double cpu = named_threads_cpu_seconds("zarn-accept") - cpu_before;
  stop.store(true);
  hellos.join();
  handshakes.join();
  SSL_CTX_free(own);
  // Both threads catch up on their schedule when they fall behind; on a
  // loaded machine they may not quite, but at half the rate the flood still
  // keeps the header stage busy the whole time.
  EXPECT_GT(sent.load(), kPerSecond * 3 / 2) << "the flood ran at its rate";
  EXPECT_EQ(failed.load(), 0) << "the flood's handshakes were served";
  // One thread can use one core at most: below that, it kept up.
  EXPECT_LT(cpu / elapsed, 0.9) << "the accept thread kept up with the flood";
  RecordProperty("accept_thread_core_share", std::to_string(cpu / elapsed));
  zarn_recv_stop();
  zarn_peers_stop();
  identity_close_for_testing();
}

}  // namespace
