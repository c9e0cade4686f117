// SPDX-License-Identifier: MIT
// Secure transfers on one host (loopback, in a namespace of the test's own):
// the identity's files and refusals, fingerprints and verification codes,
// secure sends and their fields on both ends, the plain stream beside them,
// the refusal of plain offers, a key pinned against a machine in the middle,
// what the wire shows, and the header stage's bounds and memory under TLS.
//
// Sender and receiver run in this process and so share one identity: the
// key the receiver presents is the sender's own. Tests between machines with
// keys of their own are in secure_hosts_test.cc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/identity.h"
#include "core/net.h"
#include "recv/recv_limits.h"
#include "secure/conn.h"
#include "secure/keys.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/tls_peer.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "SHA256:" and 43 characters of base64.
bool fingerprint_form(const std::string &text) {
  if (text.size() != 50 || text.compare(0, 7, "SHA256:") != 0) return false;
  for (std::size_t i = 7; i < text.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(text[i])) && text[i] != '+' && text[i] != '/') return false;
  return true;
}

// "DDDD-DDDD".
bool code_form(const std::string &text) {
  if (text.size() != 9 || text[4] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 4 && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

mode_t mode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A listener on 127.0.0.1 at an ephemeral port.
unique_fd listen_local(int *port) {
  socket_error err;
  unique_fd fd = open_tcp_listener(0, 16, &err);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

unique_fd accept_within(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return unique_fd();
  return unique_fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Waits for the send to end; its status.
int wait_send(int timeout_ms = 20000) {
  wait_until([] { return zarn_send_status() != 0; }, timeout_ms);
  return zarn_send_status();
}

std::string send_field(const char *field) { return zarn_send_field(field); }

// The id of the most recent record whose name is `name`, or 0.
int id_named(zarn::Receiver &rx, const std::string &name) {
  for (int id = 400; id > 0; --id)
    if (transfer_field(rx, id, "name") == name) return id;
  return 0;
}

// ---- Identity ----------------------------------------------------------------

class Identity : public ::testing::Test {
 protected:
  void TearDown() override { identity_close_for_testing(); }
  temp_dir dir_;
};

TEST_F(Identity, IsMadeOnceWithPrivateFilesAndReopenedAsTheSameKey) {
  EXPECT_STREQ(zarn_identity_fingerprint(), "");
  const std::string folder = dir_.file("a/b/zarn");
  ASSERT_EQ(zarn_identity_open(folder.c_str()), 0) << zarn_last_error();
  const std::string fp = zarn_identity_fingerprint();
  EXPECT_TRUE(fingerprint_form(fp)) << fp;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir_.file("a")), 0700u);
  EXPECT_EQ(mode_of(folder + "/key.pem"), 0600u);
  EXPECT_EQ(mode_of(folder + "/cert.pem"), 0644u);
  // The fingerprint as worked out here from the certificate file.
  EXPECT_EQ(tls_peer::fingerprint_of_file(folder + "/cert.pem"), fp);
  char device[zarn::kDeviceNameSize];
  copy_device_name(device);
  EXPECT_EQ(tls_peer::subject_of_file(folder + "/cert.pem"), device);

  ASSERT_EQ(zarn_identity_open((folder + "/").c_str()), 0) << zarn_last_error();
  EXPECT_EQ(zarn_identity_fingerprint(), fp) << "reopened: the same key";
  // A certificate that went missing is made anew from the same key.
  ASSERT_EQ(unlink((folder + "/cert.pem").c_str()), 0);
  ASSERT_EQ(zarn_identity_open(folder.c_str()), 0) << zarn_last_error();
  EXPECT_EQ(zarn_identity_fingerprint(), fp);

  ASSERT_EQ(zarn_identity_open(dir_.file("other").c_str()), 0);
  EXPECT_NE(zarn_identity_fingerprint(), fp) << "another folder, another key";
}

TEST_F(Identity, AKeyOthersCanReachOrThatIsNoEd25519KeyIsRefusedByName) {
  ASSERT_EQ(zarn_identity_open(dir_.file("good").c_str()), 0);
  const std::string good = zarn_identity_fingerprint();
  ASSERT_EQ(zarn_identity_open(dir_.file("bad").c_str()), 0);
  const std::string key = dir_.file("bad/key.pem");
  struct {
    mode_t mode;
    const char *says;
  } modes[] = {{0644, "permissions 0644 are too open (others can read it); it must be 0600"},
               {0640, "permissions 0640 are too open"},
               {0604, "permissions 0604 are too open"},
               {0620, "permissions 0620 are too open (others can change it)"}};
  for (const auto &m : modes) {
    SCOPED_TRACE(m.mode);
    ASSERT_EQ(zarn_identity_open(dir_.file("good").c_str()), 0);
    ASSERT_EQ(chmod(key.c_str(), m.mode), 0);
    EXPECT_EQ(zarn_identity_open(dir_.file("bad").c_str()), -1);
    const std::string error = zarn_last_error();
    EXPECT_NE(error.find("identity key " + key + ": " + m.says), std::string::npos) << error;
    EXPECT_EQ(zarn_identity_fingerprint(), good) << "a failed open keeps the identity in effect";
  }
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(zarn_identity_open(dir_.file("bad").c_str()), 0) << zarn_last_error();

  mkdir(dir_.file("junk").c_str(), 0700);
  write_file(dir_.file("junk/key.pem"), "not a key\n");
  chmod(dir_.file("junk/key.pem").c_str(), 0600);
  EXPECT_EQ(zarn_identity_open(dir_.file("junk").c_str()), -1);
  EXPECT_NE(std::string(zarn_last_error()).find("identity key " + dir_.file("junk/key.pem") + ": not a private key"),
            std::string::npos)
      << zarn_last_error();
  EXPECT_EQ(zarn_identity_open(""), -1);
  EXPECT_STREQ(zarn_last_error(), "identity folder required");
  EXPECT_EQ(zarn_identity_open(nullptr), -1);
}

// A connection that reads ahead gives every byte once and in order, however
// the reads are cut (small fields, pieces larger than what it keeps, one
// byte), says what it holds, and still tells the end of the stream.
TEST(ReadAhead, EveryByteComesOnceInOrderAndTheEndStillShows) {
  signal(SIGPIPE, SIG_IGN);
  const tls_peer::key key = tls_peer::make_key("peer");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  unique_fd server_fd(fds[0]), client_fd(fds[1]);
  // The reads the receiver makes, and the bytes the sender writes for them
  // (in large writes, so that records hold many fields).
  const std::vector<std::size_t> reads = {4, 7, 8, 3000, 8, 4, 1, 8, 40000, 8, 1, 1, 1, 16383, 16384, 5, 70000, 8};
  std::size_t total = 0;
  for (std::size_t n : reads) total += n;
  const std::string data = random_bytes(total, 7);
  std::thread client([&] {
    tls_peer::connection c = tls_peer::handshake(std::move(client_fd), key.client.get());
    ASSERT_TRUE(c);
    for (std::size_t at = 0; at < data.size(); at += 50000)
      ASSERT_GT(SSL_write(c.ssl.get(), data.data() + at, static_cast<int>(std::min<std::size_t>(50000, data.size() - at))), 0);
    SSL_shutdown(c.ssl.get());
  });
  tls_peer::connection s = tls_peer::accept_handshake(std::move(server_fd), key.server.get());
  ASSERT_TRUE(s);
  const int fd = s.fd.release();
  stream_conn conn{unique_fd(fd), unique_ssl(s.ssl.release())};
  ASSERT_TRUE(conn.read_ahead());
  std::string got;
  bool kept_some = false;
  for (std::size_t n : reads) {
    std::string piece(n, '\0');
    for (std::size_t have = 0; have < n;) {
      const ssize_t r = conn.receive(piece.data() + have, n - have);
      ASSERT_GT(r, 0) << "after " << got.size() + have << " bytes";
      have += static_cast<std::size_t>(r);
    }
    if (n < 16 && conn.buffered() > 0) kept_some = true;
    got += piece;
  }
  EXPECT_TRUE(got == data) << "the bytes came in another order or twice";
  EXPECT_TRUE(kept_some) << "small reads kept nothing ahead";
  EXPECT_EQ(conn.buffered(), 0u);
  uint8_t byte;
  EXPECT_EQ(conn.receive(&byte, 1), 0) << "the end of the stream";
  client.join();
}

TEST(VerificationCode, IsTheSameForBothOrdersAndEmptyForAnythingElse) {
  const std::string a = tls_peer::make_key("a").fingerprint, b = tls_peer::make_key("b").fingerprint,
                    c = tls_peer::make_key("c").fingerprint;
  const std::string ab = zarn_verification_code(a.c_str(), b.c_str());
  EXPECT_TRUE(code_form(ab)) << ab;
  EXPECT_EQ(zarn_verification_code(b.c_str(), a.c_str()), ab);
  EXPECT_NE(zarn_verification_code(a.c_str(), c.c_str()), ab);
  const char *not_fingerprints[] = {nullptr, "", "SHA256:", "sha256:" "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                    "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",    // 42
                                    "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // 44
                                    "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
  for (const char *bad : not_fingerprints) {
    EXPECT_STREQ(zarn_verification_code(bad, a.c_str()), "") << (bad ? bad : "null");
    EXPECT_STREQ(zarn_verification_code(a.c_str(), bad), "") << (bad ? bad : "null");
  }
}

// ---- Transfers -------------------------------------------------------------------

class Secure : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zarn_identity_open(keys_.file("id").c_str()), 0) << zarn_last_error();
    fingerprint_ = zarn_identity_fingerprint();
    start(own_receiver());
  }
  void TearDown() override {
    rx_.reset();
    wait_send();
    identity_close_for_testing();
  }
  // Starts a receiver of the test's own with `options`, in place of the one
  // before; the target names its port.
  void start(const zarn::receiver_options &options) {
    rx_.reset();
    rx_ = std::make_unique<zarn::Receiver>(options);
    ASSERT_EQ(rx().start(0, in_.path().c_str()), 0) << zarn_last_error();
    target_ = "127.0.0.1:" + std::to_string(rx().port());
  }
  zarn::Receiver &rx() { return *rx_; }
  // Accepts the one pending offer and waits for the send's outcome.
  int accept_and_wait() {
    if (!wait_pending(rx(), 1)) return -9;
    rx().accept(0);
    return wait_send();
  }
  temp_dir keys_, in_, out_;
  std::string fingerprint_, target_;
  std::unique_ptr<zarn::Receiver> rx_;
};

TEST_F(Secure, AFileGoesInsideTlsAndBothEndsKnowTheKeys) {
  const std::string data(300000, 'q');
  write_file(out_.file("doc.txt"), data);
  for (const std::string &pin : {fingerprint_, std::string()}) {
    SCOPED_TRACE("pin '" + pin + "'");
    ASSERT_EQ(zarn_send_start_pinned(target_.c_str(), out_.file("doc.txt").c_str(), pin.c_str()), 0);
    ASSERT_TRUE(wait_pending(rx(), 1));
    EXPECT_EQ(pending_field(rx(), 0, "secure"), "1");
    EXPECT_EQ(pending_field(rx(), 0, "fingerprint"), fingerprint_);
    char device[zarn::kDeviceNameSize];
    copy_device_name(device);
    EXPECT_EQ(pending_field(rx(), 0, "device"), device);
    const int id = rx().pending_id(0);
    ASSERT_EQ(rx().accept(0), 0);
    ASSERT_EQ(wait_send(), 1) << send_field("reason");
    EXPECT_EQ(send_field("secure"), "1");
    EXPECT_EQ(send_field("fingerprint"), fingerprint_);
    EXPECT_EQ(send_field("receiver_reason"), "stored") << "the reason line travels inside TLS too";
    ASSERT_TRUE(wait_until([this, id] { return transfer_field(rx(), id, "state") == "stored"; }));
    EXPECT_EQ(transfer_field(rx(), id, "secure"), "1");
    EXPECT_EQ(transfer_field(rx(), id, "fingerprint"), fingerprint_);
    EXPECT_EQ(transfer_field(rx(), id, "device"), device);
    EXPECT_EQ(read_file(transfer_field(rx(), id, "path")), data);
  }
}

TEST_F(Secure, ThePlainStreamStillWorksBesideIt) {
  write_file(out_.file("plain.txt"), "plain data");
  ASSERT_EQ(zarn_send_start(target_.c_str(), out_.file("plain.txt").c_str()), 0);
  ASSERT_TRUE(wait_pending(rx(), 1));
  EXPECT_EQ(pending_field(rx(), 0, "secure"), "0");
  EXPECT_EQ(pending_field(rx(), 0, "fingerprint"), "");
  EXPECT_EQ(pending_field(rx(), 0, "device"), "");
  ASSERT_EQ(accept_and_wait(), 1) << send_field("reason");
  EXPECT_EQ(send_field("secure"), "0");
  EXPECT_EQ(send_field("fingerprint"), "");
  // A peer that speaks the plain stream byte by byte.
  unique_fd conn = offer(rx(), stream_sender::stream("raw.txt", "raw data"));
  ASSERT_TRUE(wait_pending(rx(), 1));
  const int id = rx().pending_id(0);
  ASSERT_EQ(rx().accept(0), 0);
  EXPECT_EQ(stream_sender::read_byte(conn.get(), 5000), 0x06);
  EXPECT_EQ(transfer_field(rx(), id, "secure"), "0");
  EXPECT_EQ(read_file(in_.file("raw.txt")), "raw data");
}

TEST_F(Secure, ASecureOnlyReceiverRefusesPlainOffersAtTheirHeader) {
  ASSERT_EQ(rx().secure_only(1), 0);
  unique_fd conn = offer(rx(), stream_sender::header("plain.bin", 1000));  // no data follows
  EXPECT_EQ(stream_sender::read_reply(conn.get(), 3000).bytes,
            stream_sender::answer(0x15, "plain offer refused: this receiver takes secure transfers only"));
  const int id = id_named(rx(), "plain.bin");
  ASSERT_GT(id, 0);
  EXPECT_EQ(transfer_field(rx(), id, "state"), "refused");
  EXPECT_EQ(transfer_field(rx(), id, "reason"), "plain offer refused: this receiver takes secure transfers only");
  EXPECT_EQ(transfer_field(rx(), id, "secure"), "0");
  EXPECT_EQ(rx().pending_count(), 0);

  write_file(out_.file("s.txt"), "secure");
  ASSERT_EQ(zarn_send_start_pinned(target_.c_str(), out_.file("s.txt").c_str(), fingerprint_.c_str()), 0);
  EXPECT_EQ(accept_and_wait(), 1) << "secure offers still pass";

  identity_close_for_testing();
  ASSERT_EQ(rx().secure_only(0), 0);
  EXPECT_EQ(rx().secure_only(1), -1);
  EXPECT_STREQ(zarn_last_error(), "no identity open");
}

TEST_F(Secure, TheSenderRefusesBeforeItStartsOrSaysWhyItFailed) {
  write_file(out_.file("f.txt"), "x");
  const std::string file = out_.file("f.txt");
  EXPECT_EQ(zarn_send_start_pinned(target_.c_str(), file.c_str(), "SHA256:short"), -1);
  EXPECT_STREQ(zarn_last_error(), "invalid fingerprint 'SHA256:short'");

  // Another key pinned: refused after the handshake, nothing offered.
  const std::string other = tls_peer::make_key("other").fingerprint;
  ASSERT_EQ(zarn_send_start_pinned(target_.c_str(), file.c_str(), other.c_str()), 0);
  EXPECT_EQ(wait_send(), -1);
  EXPECT_EQ(send_field("reason"), "send failed: receiver presented " + fingerprint_ + ", expected " + other);
  EXPECT_EQ(send_field("fingerprint"), fingerprint_);
  EXPECT_EQ(rx().pending_count(), 0);

  // A receiver that knows only the plain stream reads the ClientHello as a
  // header and closes.
  int port = 0;
  unique_fd old = listen_local(&port);
  std::thread old_receiver([&] {
    unique_fd conn = accept_within(old.get(), 5000);
    char field[4];
    if (conn) recv(conn.get(), field, sizeof field, MSG_WAITALL);
  });
  ASSERT_EQ(zarn_send_start_pinned(("127.0.0.1:" + std::to_string(port)).c_str(), file.c_str(), ""), 0);
  EXPECT_EQ(wait_send(), -1);
  old_receiver.join();
  EXPECT_EQ(send_field("reason"), "send failed: receiver does not accept secure transfers");

  identity_close_for_testing();
  EXPECT_EQ(zarn_send_start_pinned(target_.c_str(), file.c_str(), ""), -1);
  EXPECT_STREQ(zarn_last_error(), "no identity open");
  EXPECT_TRUE(recv_test::dir_entries(in_.path()).empty());

  // Our receiver without an identity treats a ClientHello as the bad header
  // it is in the plain stream: closed unanswered.
  const tls_peer::key own = tls_peer::make_key("client");
  unique_fd conn = offer(rx(), tls_peer::client_hello(own.client.get()));
  const stream_sender::reply reply = stream_sender::read_reply(conn.get(), 3000);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
}

// A machine in the middle with a key of its own: it ends the sender's TLS,
// opens its own to the receiver and passes on whatever the sender says.
class middleman {
 public:
  explicit middleman(int to_port) : key_(tls_peer::make_key("desk")), to_port_(to_port) {
    listener_ = listen_local(&port_);
    thread_ = std::thread([this] { run(); });
  }
  ~middleman() { thread_.join(); }
  int port() const { return port_; }
  const std::string &fingerprint() const { return key_.fingerprint; }
  bool sender_came() const { return came_.load(); }
  long bytes_from_sender() const { return bytes_.load(); }

 private:
  void run() {
    unique_fd conn = accept_within(listener_.get(), 10000);
    came_.store(static_cast<bool>(conn));
    // The sender resets the connection as soon as it has seen the key, so
    // this end may not even see the handshake finish.
    tls_peer::connection from = tls_peer::accept_handshake(std::move(conn), key_.server.get());
    if (!from) return;
    tls_peer::connection to = tls_peer::handshake(stream_sender::connect_to("127.0.0.1", to_port_),
                                                  key_.client.get());
    char buf[4096];
    for (;;) {
      const int n = SSL_read(from.ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      bytes_.fetch_add(n);
      if (to) SSL_write(to.ssl.get(), buf, n);
    }
    ERR_clear_error();
  }
  tls_peer::key key_;
  int to_port_;
  unique_fd listener_;
  int port_ = 0;
  std::atomic<bool> came_{false};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

TEST_F(Secure, AMachineInTheMiddleIsRefusedBeforeAnyHeaderByte) {
  write_file(out_.file("secret.txt"), "secret");
  long heard = -1;
  {
    middleman mitm(rx().port());
    ASSERT_EQ(zarn_send_start_pinned(("127.0.0.1:" + std::to_string(mitm.port())).c_str(),
                                     out_.file("secret.txt").c_str(), fingerprint_.c_str()),
              0);
    EXPECT_EQ(wait_send(), -1);
    EXPECT_EQ(send_field("reason"),
              "send failed: receiver presented " + mitm.fingerprint() + ", expected " + fingerprint_);
    EXPECT_TRUE(mitm.sender_came());
    // The middleman's thread ends when the sender's connection does.
    heard = mitm.bytes_from_sender();
  }
  EXPECT_EQ(heard, 0) << "no byte of the stream reached the middleman";
  EXPECT_EQ(rx().pending_count(), 0);
  EXPECT_TRUE(recv_test::dir_entries(in_.path()).empty());
}

// Passes `count` connections, one after another, on to the receiver
// unchanged, and keeps every byte that went either way.
class wiretap {
 public:
  explicit wiretap(int to_port, int count = 1) : to_port_(to_port), count_(count) {
    listener_ = listen_local(&port_);
    thread_ = std::thread([this] {
      for (int i = 0; i < count_; ++i) relay();
    });
  }
  ~wiretap() { thread_.join(); }
  int port() const { return port_; }
  std::string seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }
  // What the receiver sent on each connection.
  std::vector<std::string> answers() {
    std::lock_guard<std::mutex> guard(lock_);
    return answers_;
  }

 private:
  void relay() {
    unique_fd a = accept_within(listener_.get(), 10000);
    unique_fd b = stream_sender::connect_to("127.0.0.1", to_port_);
    if (!a || !b) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      answers_.emplace_back();
    }
    pollfd fds[2] = {{a.get(), POLLIN, 0}, {b.get(), POLLIN, 0}};
    char buf[65536];
    while (poll(fds, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        std::lock_guard<std::mutex> guard(lock_);
        seen_.append(buf, static_cast<std::size_t>(n));
        if (i == 1) answers_.back().append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int to_port_;
  int count_;
  unique_fd listener_;
  int port_ = 0;
  std::mutex lock_;
  std::string seen_;
  std::vector<std::string> answers_;
  std::thread thread_;
};

TEST_F(Secure, TheWireShowsNeitherTheContentNorTheName) {
  const std::string name = "quarterly-secret-report.txt";
  std::string data;
  for (int i = 0; i < 2000; ++i) data += "CONFIDENTIAL LINE " + std::to_string(i) + "\n";
  write_file(out_.file(name), data);
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure" : "plain");
    std::string seen;
    {
      wiretap tap(rx().port());
      const std::string via = "127.0.0.1:" + std::to_string(tap.port());
      ASSERT_EQ(secure ? zarn_send_start_pinned(via.c_str(), out_.file(name).c_str(), fingerprint_.c_str())
                       : zarn_send_start(via.c_str(), out_.file(name).c_str()),
                0);
      ASSERT_EQ(accept_and_wait(), 1) << send_field("reason");
      seen = tap.seen();
    }
    EXPECT_GT(seen.size(), data.size());
    // The plain run shows that the tap sees the stream at all.
    EXPECT_EQ(seen.find(name) != std::string::npos, !secure);
    EXPECT_EQ(seen.find("CONFIDENTIAL") != std::string::npos, !secure);
  }
}

TEST_F(Secure, EverySendAfterTheFirstToTheSameReceiverResumesTheSession) {
  write_file(out_.file("a.txt"), "first");
  constexpr int kSends = 3;
  std::vector<std::string> answers;
  {
    wiretap tap(rx().port(), kSends);
    const std::string via = "127.0.0.1:" + std::to_string(tap.port());
    for (int i = 0; i < kSends; ++i) {
      ASSERT_EQ(zarn_send_start_pinned(via.c_str(), out_.file("a.txt").c_str(), fingerprint_.c_str()), 0);
      ASSERT_EQ(accept_and_wait(), 1) << send_field("reason");
      EXPECT_EQ(send_field("fingerprint"), fingerprint_) << "a resumed session still names the key";
    }
    answers = tap.answers();
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kSends));
  // A resumed handshake leaves the receiver's certificate out: its answer is
  // shorter by at least that much. Each send resumes the session the one
  // before it left, not only the first one's.
  for (int i = 1; i < kSends; ++i)
    EXPECT_LT(answers[i].size() + 200, answers[0].size()) << "send " << i << ": " << answers[0].size() << " then "
                                                          << answers[i].size();
}

// A secure sender of the test's own that ends its stream early, stalls or
// sends a wrong checksum: inside TLS each ends as it would in the plain
// stream, with nothing stored.
TEST_F(Secure, ASecureStreamThatGoesWrongEndsAsAPlainOneWould) {
  zarn::receiver_options options = own_receiver();
  options.stall.window_ms = 800;
  start(options);
  SSL_CTX *own = identity_client_context();
  const std::string data(100000, 'd');
  const std::string header = stream_sender::header("wrong.bin", data.size());
  struct {
    const char *what;
    std::string after_header;  // then the sender closes, or waits when `stall`
    bool stall;
    const char *reason;
  } cases[] = {
      {"closed halfway", data.substr(0, 40000), false, "connection lost after 40000 of 100000 bytes"},
      {"silent halfway", data.substr(0, 40000), true, "stalled"},
      {"wrong checksum", data + stream_sender::le64(stream_sender::reference_xxh64(data) ^ 1), false,
       "checksum mismatch"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tls_peer::connection tls = tls_peer::handshake(stream_sender::connect_to("127.0.0.1", rx().port()), own);
    ASSERT_TRUE(tls);
    const std::string bytes = header + c.after_header;
    ASSERT_EQ(SSL_write(tls.ssl.get(), bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    ASSERT_TRUE(wait_pending(rx(), 1));
    const int id = rx().pending_id(0);
    ASSERT_EQ(rx().accept(0), 0);
    if (!c.stall) shutdown(tls.fd.get(), SHUT_WR);
    ASSERT_TRUE(wait_until([this, id] { return transfer_field(rx(), id, "state") == "failed"; }, 10000));
    EXPECT_EQ(transfer_field(rx(), id, "reason"), c.reason);
    EXPECT_EQ(transfer_field(rx(), id, "secure"), "1");
    char verdict = 0;
    if (c.stall || std::string(c.reason) == "checksum mismatch") {
      EXPECT_EQ(SSL_read(tls.ssl.get(), &verdict, 1), 1);
      EXPECT_EQ(verdict, '\x15');
    }
    ERR_clear_error();
  }
  SSL_CTX_free(own);
  EXPECT_TRUE(recv_test::dir_entries(in_.path()).empty());
}

// ---- The header stage under TLS ----------------------------------------------

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(Secure, HandshakesThatGoNowhereEndWithinTheHeaderBound) {
  constexpr int kBoundMs = 800;
  zarn::receiver_options options = own_receiver();
  options.header_timeout_ms = kBoundMs;
  start(options);
  const tls_peer::key own = tls_peer::make_key("prober");
  const std::string hello = tls_peer::client_hello(own.client.get());
  ASSERT_GT(hello.size(), 5u);
  ASSERT_EQ(hello.substr(0, 2), "\x16\x03");
  struct {
    const char *what;
    std::string bytes;  // what the client sends, then it waits
    bool handshake;     // a whole handshake first, then silence
  } cases[] = {
      {"record start only", "\x16\x03", false},
      {"junk behind a record start", std::string("\x16\x03\x01\x00\x20") + std::string(32, '\x7f'), false},
      {"a ClientHello, then silence", hello, false},
      {"a whole handshake, then silence", "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unique_fd fd = stream_sender::connect_to("127.0.0.1", rx().port());
    ASSERT_TRUE(fd);
    tls_peer::connection tls;
    const auto begin = clock_type::now();
    const double cpu = process_cpu_seconds();
    int watched = fd.get();
    if (c.handshake) {
      tls = tls_peer::handshake(std::move(fd), own.client.get());
      ASSERT_TRUE(tls) << "any self-signed key shakes hands";
      watched = tls.fd.get();
    } else {
      ASSERT_TRUE(stream_sender::send_bytes(watched, c.bytes));
    }
    // Whatever the receiver says (a handshake, an alert), it then closes.
    const stream_sender::reply reply = stream_sender::read_reply(watched, kBoundMs + 3000);
    EXPECT_TRUE(reply.closed);
    EXPECT_LT(clock_type::now() - begin, milliseconds(kBoundMs + 1000));
    EXPECT_LT(process_cpu_seconds() - cpu, 0.3) << "a connection that waits costs no processor";
    EXPECT_EQ(rx().pending_count(), 0);
  }
}

long resident_bytes() {
  long pages_total = 0, pages_resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int n = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(f);
  return n == 2 ? pages_resident * sysconf(_SC_PAGESIZE) : -1;
}

TEST_F(Secure, A128HandshakesInTheHeaderStageAdd8MiBAtMost) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own bookkeeping makes every allocation larger";
#endif
  const tls_peer::key own = tls_peer::make_key("crowd");
  const std::string hello = tls_peer::client_hello(own.client.get());
  // One handshake first, so that what OpenSSL sets up once is in place.
  {
    tls_peer::connection warm = tls_peer::handshake(stream_sender::connect_to("127.0.0.1", rx().port()), own.client.get());
    ASSERT_TRUE(warm);
  }
  std::vector<unique_fd> crowd;
  const long before = resident_bytes();
  for (int i = 0; i < 128; ++i) {
    crowd.push_back(stream_sender::connect_to("127.0.0.1", rx().port()));
    ASSERT_TRUE(crowd.back());
    ASSERT_TRUE(stream_sender::send_bytes(crowd.back().get(), hello));
  }
  // Each is in the handshake once the receiver has answered its ClientHello.
  for (unique_fd &fd : crowd) {
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 4000), 1);
  }
  const long grown = resident_bytes() - before;
  EXPECT_LE(grown, 8L << 20) << grown / 1024 << " KiB more resident";
  RecordProperty("resident_kib", static_cast<int>(grown / 1024));
}

}  // namespace
