// SPDX-License-Identifier: MIT
// Batches: many files to one receiver inside TLS. The receiver is written
// here with OpenSSL directly: it agrees to a session in the handshake (ALPN)
// or not, reads the announcement and the files' streams byte by byte with
// its own decoding, checks each file with libxxhash's XXH64, and answers as
// its script says. So faults of the library's sender are not cancelled out
// by the same faults in its receiver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <xxhash.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "proto/batch.h"
#include "secure/keys.h"
#include "send/send_transfers.h"
#include "support/temp_dir.h"
#include "support/tls_peer.h"
#include "zarn.h"

namespace {

// The first byte of an answer. The reason follows it as text and a newline ends it, so an accepted
// file is answered with 0x06, "stored" and a newline, 8 bytes in all.
constexpr uint8_t kAck = 0x06, kNak = 0x15;
constexpr int kEndWaitMs = 30000;
// Set on the socket for both reads and writes, and also the longest wait for a connection, so the
// receiver's thread gives up when the sender stalls instead of blocking its join.
constexpr int kReadLimitMs = 20000;  // any read of the test receiver
constexpr int kQuietMs = 1000;       // silence that shows the sender holds back

// ---- The test's own receiver ----------------------------------------------------

struct script {
  bool agree = true;  // agrees to a session when asked
  uint8_t batch_verdict = kAck;  // 0: closes without answering
  std::string batch_reason = "accepted";
  // A file that is not listed is answered by its checksum.
  std::map<std::size_t, std::string> nak;  // file index: answered NAK with this reason
  // Once the header of this file arrived, answers the files before it and
  // closes with a reset, the rest unread.
  int close_at_header = -1;
  // Answers nothing until this many files, or this many data bytes, have
  // arrived whole; then waits kQuietMs for more, and answers on.
  std::size_t hold_files = 0;
  // Counted over the data of all files together, without headers and checksums; 0 in both fields
  // means no hold.
  uint64_t hold_bytes = 0;
  // Counts only for a receiver that does not agree to a session: once a session has run, serve()
  // takes no further connection.
  int connections = 1;  // how many it takes (one per file when it does not agree)
  // Runs on the receiver's thread before the verdict on the batch goes out, so the sender is still
  // waiting for its answer meanwhile.
  std::function<void()> before_answer;  // run once the announcement arrived
  // Run once this file's header arrived, the files before it answered; the
  // connection is closed when it returns, nothing more read.
  int stop_at_header = -1;
  // When set, it replaces the reset of close_at_header: the connection stays open for as long as
  // this function runs.
  std::function<void()> at_stop;
};

// Added to the capture as soon as its header is read, so the last one may hold only part of its
// data, with `intact` still false.
struct arrived {
  std::string name;
  uint64_t size = 0;
  std::string data;  // kept up to kKeptData bytes
  bool intact = false;
};
// Data beyond this is still read and hashed, so `intact` covers the whole file while the tests
// with many megabytes keep little in memory.
constexpr uint64_t kKeptData = 1 << 20;

// Filled by the receiver's thread without a lock. The tests read it through result(), which joins
// that thread first.
struct capture {
  std::vector<bool> agreed;   // per connection: a session was agreed
  std::vector<bool> resumed;  // per connection: the TLS session was resumed
  bool announced = false;
  uint32_t count = 0;
  uint64_t total = 0;
  std::string name, device;
  // Name and size as announced, kept apart from the files' own headers so that a test can compare
  // the two.
  std::vector<std::pair<std::string, uint64_t>> entries;
  std::vector<arrived> files;
  // With a hold: what had arrived when the hold was reached, and whether
  // anything more came in the quiet time that followed.
  std::size_t held_files = 0;
  uint64_t held_bytes = 0;
  bool more_while_held = false;
};

// Reads `width` bytes from `at`, lowest byte first: the bytes 02 01 give 0x0102, which is 258. The
// inner cast to uint8_t keeps a char of 0x80 or more from being sign-extended over the higher
// bits. The caller must have checked that the bytes are there.
uint64_t le(const std::string &b, std::size_t at, std::size_t width) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// The server's ALPN callback. With no common protocol it answers NOACK, which lets the handshake
// go on without one; serve() then sees a protocol length of 0 and takes a single file on the
// connection.
int select_session(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                   unsigned int inlen, void *) {
  // ALPN's wire form: a length byte, 6, before the six characters of the name. The size passed on
  // leaves out the literal's terminating zero, which would otherwise count as one more entry.
  static const unsigned char ours[] = "\x06zarn/2";
  unsigned char *chosen = nullptr;
  // The return value has to be checked, since OpenSSL sets `chosen` even when the two lists have
  // nothing in common.
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Blocking reads of one TLS connection, with a byte put back after a probe.
class reader {
 public:
  explicit reader(SSL *ssl, int fd) : ssl_(ssl), fd_(fd) {}
  // Fills the whole buffer or returns false, when the connection ends, fails or times out. Bytes
  // put back by more_within() come first, or the stream would be read out of order. A count of 0
  // succeeds without reading.
  bool exact(void *buf, std::size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n > 0 && !back_.empty()) {
      *p++ = back_[0];
      back_.erase(0, 1);
      --n;
    }
    while (n > 0) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, p, n, &got) != 1) return false;
      p += got;
      n -= got;
    }
    return true;
  }
  // An empty string means failure, but it is also what a count of 0 gives. Callers that test for
  // it therefore ask for at least one byte, or, like read_file() with a file's name, take an empty
  // field for a cut stream.
  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    return exact(s.data(), n) ? s : std::string();
  }
  // True when a byte comes within `ms` (kept for the next read).
  bool more_within(int ms) {
    // The short limit applies to this probe alone; the usual one is put back before returning.
    timeout(ms);
    char c;
    std::size_t got = 0;
    const bool some = SSL_read_ex(ssl_, &c, 1, &got) == 1;
    // A read that timed out may leave entries in the thread's OpenSSL error queue, which a later
    // call on the connection could take for its own failure.
    ERR_clear_error();
    if (some) back_.push_back(c);
    timeout(kReadLimitMs);
    return some;
  }
  // Splits milliseconds into the seconds and microseconds of a timeval: 1500 becomes 1 s and
  // 500000 us. A value of 0 would mean no limit at all to the socket.
  void timeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

 private:
  SSL *ssl_;
  int fd_;
  std::string back_;
};

// A receiver on its own thread, listening on a loopback port from construction on. The script is
// fixed before the thread starts, and the test sees what arrived only after the thread has ended,
// so the two share no lock. The members reading_, left_ and hash_ carry a file that is partly read
// from one call of read_file() to the next.
class session_receiver {
 public:
  explicit session_receiver(script s) : script_(std::move(s)), key_(tls_peer::make_key("desk")) {
    // Without this callback the server ignores the client's ALPN offer, which is how a receiver
    // that knows no sessions looks to the sender.
    if (script_.agree) SSL_CTX_set_alpn_select_cb(key_.server.get(), select_session, nullptr);
    // A server that asks for certificates resumes sessions only within a
    // context of its own.
    static constexpr unsigned char kContext[] = "test";
    SSL_CTX_set_session_id_context(key_.server.get(), kContext, sizeof kContext - 1);
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left 0, so the kernel picks a free one; getsockname() then tells which, for
    // target().
    bind(listener_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_.get(), 16);
    socklen_t len = sizeof a;
    getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the listener and every member it uses are ready. The socket already
    // listens, so a sender may connect before the thread reaches its accept.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread uses hash_ and the other members, so it has to end before the state is freed.
  ~session_receiver() {
    if (thread_.joinable()) thread_.join();
    XXH64_freeState(hash_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string &fingerprint() const { return key_.fingerprint; }
  // What arrived, once every connection it takes has ended.
  const capture &result() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  // Takes connections one after another and stops early when none comes in time or a handshake
  // fails. Each connection closes when its loop turn ends, which is how a return from session() or
  // one_file() hangs up on the sender.
  void serve() {
    for (int c = 0; c < script_.connections; ++c) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, kReadLimitMs) != 1) return;
      unique_fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Each answer goes out at once, as a receiver's do: none waits behind
      // the one before when the connection is cut right after.
      const int on = 1;
      setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      tls_peer::connection tls = tls_peer::accept_handshake(std::move(conn), key_.server.get(), kReadLimitMs);
      if (!tls) return;
      const unsigned char *proto = nullptr;
      unsigned int proto_len = 0;
      SSL_get0_alpn_selected(tls.ssl.get(), &proto, &proto_len);
      // Recorded before any data is read, so a test sees how the handshake went even when nothing
      // follows it.
      got_.agreed.push_back(proto_len > 0);
      got_.resumed.push_back(SSL_session_reused(tls.ssl.get()) == 1);
      reader in(tls.ssl.get(), tls.fd.get());
      in.timeout(kReadLimitMs);
      if (proto_len > 0) {
        session(tls, in);
        return;
      }
      one_file(tls, in, static_cast<std::size_t>(c));
    }
  }

  void answer(SSL *ssl, uint8_t verdict, const std::string &reason) {
    std::string m(1, static_cast<char>(verdict));
    m += reason + "\n";
    std::size_t put = 0;
    SSL_write_ex(ssl, m.data(), m.size(), &put);
  }
  // A scripted NAK wins over the checksum, so a file that arrived intact can be refused too.
  void answer_file(SSL *ssl, std::size_t index) {
    const auto nak = script_.nak.find(index);
    if (nak != script_.nak.end()) return answer(ssl, kNak, nak->second);
    if (!got_.files[index].intact) return answer(ssl, kNak, "checksum mismatch");
    answer(ssl, kAck, "stored");
  }

  // One file's stream: header, data (counted into `data_bytes`, stopping at
  // `stop_at` data bytes overall when not 0), checksum. False when cut.
  enum class read_end { whole, header_only, held, cut };
  // Can be left and entered again in the middle of a file: after `held` or `header_only`, reading_
  // stays true and left_ tells how much data is due, so the next call goes on with the data
  // instead of taking it for a header.
  read_end read_file(reader &in, uint64_t *data_bytes, uint64_t stop_at, bool stop_after_header) {
    if (!reading_) {
      // The header is a 4-byte name length, the name and an 8-byte size, the numbers with their
      // lowest byte first.
      std::string h = in.bytes(4);
      if (h.empty()) return read_end::cut;
      const uint32_t n = static_cast<uint32_t>(le(h, 0, 4));
      arrived f;
      f.name = in.bytes(n);
      std::string s = in.bytes(8);
      if (f.name.empty() || s.empty()) return read_end::cut;
      f.size = le(s, 0, 8);
      got_.files.push_back(f);
      // One hash state serves every file, so it starts anew, with seed 0, at each header.
      XXH64_reset(hash_, 0);
      left_ = f.size;
      reading_ = true;
      if (stop_after_header) return read_end::header_only;
    }
    // Taken only after the push_back above, which may move the elements. On a resumed call it is
    // the file that was under way.
    arrived &f = got_.files.back();
    char buf[65536];
    while (left_ > 0) {
      uint64_t take = std::min<uint64_t>(left_, sizeof buf);
      if (stop_at > 0) {
        if (*data_bytes >= stop_at) return read_end::held;
        // Trims the read so that it ends exactly on the limit. Without this the count could
        // overshoot by up to a buffer, and the test's exact held_bytes would not match; it could
        // also wait for data the sender is holding back.
        take = std::min(take, stop_at - *data_bytes);
      }
      if (!in.exact(buf, take)) return read_end::cut;
      XXH64_update(hash_, buf, take);
      // The check comes first because the subtraction is unsigned and would wrap once more than
      // kKeptData bytes were kept.
      if (f.data.size() < kKeptData) f.data.append(buf, std::min<uint64_t>(take, kKeptData - f.data.size()));
      left_ -= take;
      *data_bytes += take;
    }
    std::string t = in.bytes(8);
    if (t.empty()) return read_end::cut;
    // A wrong checksum still counts as a whole file: the stream stays in step, and answer_file()
    // turns the mismatch into a NAK.
    f.intact = le(t, 0, 8) == XXH64_digest(hash_);
    reading_ = false;
    return read_end::whole;
  }

  // Reads the announcement, gives the verdict on the batch, then reads files and answers them in
  // order. `answered` trails the number of whole files during a hold and catches up afterwards.
  // Any return closes the connection.
  void session(tls_peer::connection &tls, reader &in) {
    SSL *ssl = tls.ssl.get();
    // The fixed start of the announcement, 14 bytes: the file count at 0, the total size at 4 and
    // the length of the batch name at 12.
    std::string head = in.bytes(4 + 8 + 2);
    if (head.empty()) return;
    got_.count = static_cast<uint32_t>(le(head, 0, 4));
    got_.total = le(head, 4, 8);
    got_.name = in.bytes(le(head, 12, 2));
    std::string d = in.bytes(1);
    if (d.empty()) return;
    // One length byte, where 0 means no device name. The cast matters for lengths above 127, which
    // are negative where char is signed.
    if (d[0] != 0) got_.device = in.bytes(static_cast<uint8_t>(d[0]));
    for (uint32_t i = 0; i < got_.count; ++i) {
      std::string n = in.bytes(4);
      if (n.empty()) return;
      std::string name = in.bytes(le(n, 0, 4));
      std::string size = in.bytes(8);
      if (size.empty()) return;
      got_.entries.emplace_back(name, le(size, 0, 8));
    }
    got_.announced = true;
    if (script_.before_answer) script_.before_answer();
    if (script_.batch_verdict == 0) return;
    answer(ssl, script_.batch_verdict, script_.batch_reason);
    if (script_.batch_verdict != kAck) return;
    uint64_t data_bytes = 0;
    std::size_t answered = 0;
    bool holding = script_.hold_files > 0 || script_.hold_bytes > 0;
    // files.size() already grows at a header, so reading_ is needed as well: without it, a hold
    // inside the last file would end the loop with its data unread.
    while (got_.files.size() < got_.count || reading_) {
      // The index the next header will get. While a file is under way the number is already one
      // ahead, which does no harm, as read_file() looks at `at_close` only after reading a header.
      const int next = static_cast<int>(got_.files.size());
      const bool at_close = next == script_.close_at_header || next == script_.stop_at_header;
      const read_end end = read_file(in, &data_bytes, holding ? script_.hold_bytes : 0, at_close);
      if (end == read_end::cut) return;
      if (end == read_end::header_only) {
        // Leaves out the file whose header just came. With close_at_header at 2, three files are
        // listed, so only 0 and 1 are answered.
        for (; answered + 1 < got_.files.size(); ++answered) answer_file(ssl, answered);
        if (script_.at_stop) return script_.at_stop();
        // Lingering for zero seconds makes the close send a reset and drop what is unread, where a
        // plain close could look like an orderly end.
        linger l{1, 0};
        setsockopt(tls.fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
      // The last entry counts only once its checksum was read. In a hold inside the 22nd file, 22
      // are listed and 21 are whole.
      const std::size_t whole = got_.files.size() - (reading_ ? 1 : 0);
      if (holding && (end == read_end::held || (script_.hold_files > 0 && whole == script_.hold_files))) {
        holding = false;
        got_.held_files = whole;
        got_.held_bytes = data_bytes;
        // Any byte counts, even the first of another header. It is put back, so the reading goes
        // on in step after the hold.
        got_.more_while_held = in.more_within(kQuietMs);
      }
      if (!holding)
        for (; answered < whole; ++answered) answer_file(ssl, answered);
    }
    // The sender closes after the last verdict.
    in.more_within(kReadLimitMs);
  }

  // The same stream as in a session but with no announcement before it. The connection's number
  // serves as the file's index, which fits because each connection brings one file.
  void one_file(tls_peer::connection &tls, reader &in, std::size_t index) {
    uint64_t data_bytes = 0;
    if (read_file(in, &data_bytes, 0, false) != read_end::whole) return;
    answer_file(tls.ssl.get(), index);
  }

  script script_;
  tls_peer::key key_;
  unique_fd listener_;
  int port_ = 0;
  capture got_;
  XXH64_state_t *hash_ = XXH64_createState();
  bool reading_ = false;  // a file's data under way
  uint64_t left_ = 0;
  std::thread thread_;

 public:
  // The thread holds a pointer to this object, so it must not be copied or moved.
  session_receiver(const session_receiver &) = delete;
  session_receiver &operator=(const session_receiver &) = delete;
};

// Scripts of the cases: what differs from the plain one.
template <typename F>
script with(F change) {
  // Lets a case be written as one expression, which the parameter tables and the receiver's
  // constructor need.
  script s;
  change(s);
  return s;
}

// ---- The sender's side --------------------------------------------------------------

std::string field(const zarn::SendTransfers &sends, int id, const char *name) {
  char text[zarn::kSendReasonSize];
  sends.field(id, name, text, sizeof text);
  return text;
}

// Gives each test an identity of its own, in a folder apart from the files sent. Closing it
// afterwards lets the next test open another, and a test may also close it early to see a start
// refused.
class Batch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zarn_identity_open(keys_.file("id").c_str()), 0) << zarn_last_error(); }
  void TearDown() override { identity_close_for_testing(); }

  // Files named by `names` with `contents`, written under the source folder.
  std::vector<std::string> make_files(const std::vector<std::string> &contents) {
    // The files are called f0, f1 and so on by their index, and these are the names a batch
    // announces when the test gives none.
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      paths.push_back(src_.file("f" + std::to_string(i)));
      write_file(paths.back(), contents[i]);
    }
    return paths;
  }
  int start(zarn::SendTransfers &sends, const session_receiver &r, const std::vector<std::string> &paths,
            const std::vector<std::string> &names, const char *pin = "", const char *name = nullptr) {
    // The arrays point into the caller's strings and last only for this call. Empty `names` become
    // a null pointer, so the library names the files itself; the default empty pin asks for TLS
    // without expecting a certain key.
    std::vector<const char *> p, n;
    for (const auto &s : paths) p.push_back(s.c_str());
    for (const auto &s : names) n.push_back(s.c_str());
    return sends.start_batch(r.target().c_str(), pin, name, p.data(), names.empty() ? nullptr : n.data(),
                             static_cast<int>(p.size()));
  }
  // Every id that wait hands out until the batch's own, in order.
  std::vector<int> wait_all(zarn::SendTransfers &sends, int batch) {
    std::vector<int> ids;
    for (;;) {
      const int id = sends.wait(kEndWaitMs);
      // Recorded before the check, so a wait that times out leaves a 0 in the list and fails the
      // comparison with expected_ids() instead of passing unseen.
      ids.push_back(id);
      if (id == batch || id == 0) return ids;
    }
  }
  // Files take the ids right after their batch and end in order, the batch last: for batch 7 with
  // 3 files this gives 8, 9, 10, 7.
  static std::vector<int> expected_ids(int batch, std::size_t files) {
    std::vector<int> ids;
    for (std::size_t k = 0; k < files; ++k) ids.push_back(batch + 1 + static_cast<int>(k));
    ids.push_back(batch);
    return ids;
  }

  temp_dir keys_, src_;
};

TEST_F(Batch, EveryFileArrivesIntactInOneSessionAndEachRecordHasTheReceiversWord) {
  // An empty file, one of exactly kKeptData bytes, so that it can still be compared whole, and one
  // of 70000 bytes, which the receiver reads in two pieces, 65536 and 4464.
  const std::vector<std::string> contents = {"alpha", "", std::string(1 << 20, 'x'), "delta", std::string(70000, 'e')};
  const std::vector<std::string> names = {"a.txt", "empty", "deep/er/big.bin", "deep/d.txt", "e"};
  zarn::SendTransfers sends;
  // The receiver may get the announcement before start() has returned the batch's id to the test,
  // so the hook waits for the id to be stored here.
  std::atomic<int> started{0};
  std::string while_deciding;  // the records while the receiver's host decides
  session_receiver r(with([&](script &s) {
    s.before_answer = [&] {
      while (started.load() == 0) std::this_thread::yield();
      // These records are read while the verdict is held back, so they show the batch as waiting
      // and its first file as not yet begun. The text is compared only after the batch has ended,
      // which it cannot do before this hook returns.
      const int id = started.load();
      for (const char *f : {"state", "phase", "session"}) while_deciding += field(sends, id, f) + " ";
      for (const char *f : {"state", "phase"}) while_deciding += field(sends, id + 1, f) + " ";
    };
  }));
  const int b = start(sends, r, make_files(contents), names, "", "holiday");
  ASSERT_GT(b, 0) << zarn_last_error();
  started.store(b);
  EXPECT_EQ(wait_all(sends, b), expected_ids(b, names.size()));
  EXPECT_EQ(while_deciding, "sending waiting 1 connecting waiting ");

  const capture &got = r.result();
  EXPECT_EQ(got.agreed, std::vector<bool>{true});
  ASSERT_TRUE(got.announced);
  EXPECT_EQ(got.count, names.size());
  EXPECT_EQ(got.total, 5u + (1u << 20) + 5u + 70000u);
  EXPECT_EQ(got.name, "holiday");
  EXPECT_FALSE(got.device.empty());
  ASSERT_EQ(got.files.size(), names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(got.entries[k], std::make_pair(names[k], static_cast<uint64_t>(contents[k].size())));
    EXPECT_EQ(got.files[k].name, names[k]);
    EXPECT_EQ(got.files[k].data, contents[k]);
    EXPECT_TRUE(got.files[k].intact);
    const int id = b + 1 + static_cast<int>(k);
    EXPECT_EQ(field(sends, id, "state"), "confirmed") << field(sends, id, "reason");
    EXPECT_EQ(field(sends, id, "receiver_reason"), "stored");
    EXPECT_EQ(field(sends, id, "reason"), "");
    EXPECT_EQ(field(sends, id, "name"), names[k]);
    EXPECT_EQ(field(sends, id, "batch"), std::to_string(b));
    EXPECT_EQ(field(sends, id, "sent"), std::to_string(contents[k].size()));
    EXPECT_EQ(field(sends, id, "total"), std::to_string(contents[k].size()));
    EXPECT_EQ(field(sends, id, "fingerprint"), r.fingerprint());
    EXPECT_EQ(field(sends, id, "target"), r.target());
  }
  const std::map<std::string, std::string> batch = {
      {"state", "confirmed"}, {"files", "5"},          {"first_id", std::to_string(b + 1)},
      {"done", "5"},          {"confirmed", "5"},      {"failed", "0"},
      {"session", "1"},       {"name", "holiday"},     {"receiver_reason", "accepted"},
      {"reason", ""},         {"secure", "1"},         {"target", r.target()},
      {"fingerprint", r.fingerprint()},                {"total", std::to_string(got.total)},
      {"sent", std::to_string(got.total)},             {"batch", ""},
  };
  for (const auto &[name, value] : batch) EXPECT_EQ(field(sends, b, name.c_str()), value) << name;
}

// How a session ends for each file, by the receiver's script.
struct outcome_case {
  // One row of the table below; `expect` needs an entry for each of the `files`, as the test
  // indexes it by file.
  const char *name;
  script how;
  std::size_t files;
  // Per file: the state, the start of the reason, the receiver's reason.
  std::vector<std::tuple<std::string, std::string, std::string>> expect;
  std::string batch_reason;
};

class Outcomes : public Batch, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(Outcomes, EachFileEndsWithItsOwnReasonInOrder) {
  const outcome_case &c = GetParam();
  session_receiver r(c.how);
  zarn::SendTransfers sends;
  const int b = start(sends, r, make_files(std::vector<std::string>(c.files, std::string(3000, 'q'))), {});
  ASSERT_GT(b, 0) << zarn_last_error();
  EXPECT_EQ(wait_all(sends, b), expected_ids(b, c.files));
  for (std::size_t k = 0; k < c.files; ++k) {
    SCOPED_TRACE(k);
    const int id = b + 1 + static_cast<int>(k);
    const auto &[state, reason, receiver] = c.expect[k];
    EXPECT_EQ(field(sends, id, "state"), state) << field(sends, id, "reason");
    // Only the start is compared, for reasons whose end depends on the system or on timing.
    EXPECT_EQ(field(sends, id, "reason").substr(0, reason.size()), reason) << field(sends, id, "reason");
    EXPECT_EQ(field(sends, id, "receiver_reason"), receiver);
  }
  EXPECT_EQ(field(sends, b, "state"), "failed");
  EXPECT_EQ(field(sends, b, "reason"), c.batch_reason);
  r.result();
}

const std::string kStored = "stored";
// For a file that was sent but not answered; kUnsent is for one the session never came to.
const std::string kNoVerdict = "send failed: no verdict from receiver: ";
const std::string kUnsent = "send failed: the session ended before this file: ";
const std::string kRejected = "send failed: the receiver answered NAK: rejected";

// In ClosedInTheMiddle the header of file 2 has arrived, so it lacks only its verdict. Whether
// files 3 and 4 were already on their way when the reset came depends on timing, so only the
// common start of their reasons is expected. Files 2 to 4 make the "3 of 5".
INSTANTIATE_TEST_SUITE_P(
    Batch, Outcomes,
    ::testing::Values(
        outcome_case{"Rejected", with([](script &s) { s.batch_verdict = kNak, s.batch_reason = "rejected"; }), 3,
                     {{"failed", kRejected, "rejected"},
                      {"failed", kRejected, "rejected"},
                      {"failed", kRejected, "rejected"}},
                     kRejected},
        outcome_case{"ClosedUnanswered", with([](script &s) { s.batch_verdict = 0; }), 2,
                     {{"failed", kUnsent + "connection closed by the receiver", ""},
                      {"failed", kUnsent + "connection closed by the receiver", ""}},
                     "send failed: no answer to the batch: connection closed by the receiver"},
        outcome_case{"NakInTheMiddle", with([](script &s) { s.nak = {{1, "not enough space: 3000 bytes offered, 10 free"}}; }), 3,
                     {{"confirmed", "", kStored},
                      {"failed", "send failed: the receiver answered NAK: not enough space: 3000 bytes offered, 10 free",
                       "not enough space: 3000 bytes offered, 10 free"},
                      {"confirmed", "", kStored}},
                     "send failed: 1 of 3 files failed"},
        outcome_case{"ClosedInTheMiddle", with([](script &s) { s.close_at_header = 2; }), 5,
                     {{"confirmed", "", kStored},
                      {"confirmed", "", kStored},
                      {"failed", kNoVerdict, ""},
                      {"failed", "send failed: ", ""},
                      {"failed", "send failed: ", ""}},
                     "send failed: 3 of 5 files failed"}),
    [](const auto &info) { return std::string(info.param.name); });

// The receiver withholds its answers until the expected bound is reached, then listens for
// kQuietMs. Exact counts at that point show the sender gets that far, and the silence shows it
// goes no further; the files left over then prove that it carries on once answered.
TEST_F(Batch, WhatGoesWithoutAVerdictStaysWithinItsBounds) {
  struct bound_case {
    const char *name;
    std::size_t files;
    std::size_t size;
    script how;
    std::size_t held_files;
    uint64_t held_bytes;
  };
  // Both cases offer more than the bound, or the silence would prove nothing. In "bytes", 30 files
  // of 3 MiB make 90 MiB; 21 whole files are 63 MiB, so the limit falls inside the 22nd and stops
  // the sender in the middle of a file.
  const bound_case cases[] = {
      {"files", zarn::kMaxUnconfirmedFiles + 36, 1000, with([](script &s) { s.hold_files = zarn::kMaxUnconfirmedFiles; }),
       zarn::kMaxUnconfirmedFiles, zarn::kMaxUnconfirmedFiles * 1000},
      {"bytes", 30, 3 << 20, with([](script &s) { s.hold_bytes = zarn::kMaxUnconfirmedBytes; }), 21, zarn::kMaxUnconfirmedBytes},
  };
  for (const bound_case &c : cases) {
    SCOPED_TRACE(c.name);
    session_receiver r(c.how);
    zarn::SendTransfers sends;
    const int b = start(sends, r, make_files(std::vector<std::string>(c.files, std::string(c.size, 'b'))), {});
    ASSERT_GT(b, 0) << zarn_last_error();
    EXPECT_EQ(wait_all(sends, b), expected_ids(b, c.files));
    const capture &got = r.result();
    EXPECT_EQ(got.held_files, c.held_files);
    EXPECT_EQ(got.held_bytes, c.held_bytes);
    EXPECT_FALSE(got.more_while_held);
    EXPECT_EQ(got.files.size(), c.files);
    EXPECT_EQ(field(sends, b, "confirmed"), std::to_string(c.files));
  }
}

TEST_F(Batch, AReceiverThatDoesNotAgreeGetsTheFilesOneConnectionEachInOrder) {
  const std::vector<std::string> contents = {"one", std::string(200000, '2'), "three", "four"};
  session_receiver r(with([](script &s) {
    s.agree = false;
    s.nak = {{2, "rejected"}};
    s.connections = 4;
  }));
  zarn::SendTransfers sends;
  const int b = start(sends, r, make_files(contents), {"1", "sub/2", "3", "4"});
  ASSERT_GT(b, 0) << zarn_last_error();
  EXPECT_EQ(wait_all(sends, b), expected_ids(b, contents.size()));
  std::string reasons;
  // Starts at 0 to take in the batch's own record, whose id is b; the files follow from b + 1.
  for (std::size_t k = 0; k <= contents.size(); ++k) reasons += field(sends, b + static_cast<int>(k), "reason") + "\n";
  SCOPED_TRACE(reasons);
  const capture &got = r.result();
  // The first file on the connection of the handshake; the later ones resume
  // its TLS session.
  EXPECT_EQ(got.agreed, std::vector<bool>(4, false));
  EXPECT_EQ(got.resumed, (std::vector<bool>{false, true, true, true}));
  EXPECT_FALSE(got.announced);
  ASSERT_EQ(got.files.size(), contents.size());
  for (std::size_t k = 0; k < contents.size(); ++k) {
    EXPECT_EQ(got.files[k].data, contents[k]);
    EXPECT_TRUE(got.files[k].intact);
  }
  EXPECT_EQ(got.files[1].name, "sub/2");
  // "0" tells that the receiver declined a session. A batch that ends before this is settled has
  // an empty field instead.
  EXPECT_EQ(field(sends, b, "session"), "0");
  EXPECT_EQ(field(sends, b + 1, "state"), "confirmed");
  // The script counts files from 0 and the ids from b + 1, so the refusal of file 2 shows in
  // record b + 3.
  EXPECT_EQ(field(sends, b + 3, "state"), "failed");
  EXPECT_EQ(field(sends, b + 3, "reason"), kRejected);
  EXPECT_EQ(field(sends, b + 4, "receiver_reason"), "stored");
  EXPECT_EQ(field(sends, b, "failed"), "1");
}

TEST_F(Batch, FilesThatCannotBeSentFailAloneAndInTurn) {
  std::vector<std::string> paths = make_files({"", "kept", "vanishes", "shrinks to ten bytes", "kept too"});
  // Missing from the beginning, so it is left out of the announcement: 4 files arrive out of 5,
  // and the receiver's index is one less than the sender's.
  paths[0] = src_.file("never-there");
  session_receiver r(with([&](script &s) {
    // After the sender examined the files, before it sends any.
    s.before_answer = [&] {
      // By now the sizes are announced, and the receiver will read that many bytes whatever
      // happens to the files. The sender has to fill the gap to keep the later files in step.
      unlink(paths[2].c_str());
      truncate(paths[3].c_str(), 10);
    };
  }));
  zarn::SendTransfers sends;
  const int b = start(sends, r, paths, {});
  ASSERT_GT(b, 0) << zarn_last_error();
  EXPECT_EQ(wait_all(sends, b), expected_ids(b, paths.size()));
  const capture &got = r.result();
  EXPECT_EQ(got.count, 4u);
  ASSERT_EQ(got.files.size(), 4u);
  EXPECT_EQ(got.files[1].data, std::string(8, '\0'));  // its announced size, nothing of it stored
  EXPECT_FALSE(got.files[1].intact);
  // 20 bytes were announced and 10 are left in the file, so zeros make up the other 10. The
  // checksum does not match, which makes the receiver refuse the file.
  EXPECT_EQ(got.files[2].data, std::string("shrinks to") + std::string(10, '\0'));
  EXPECT_FALSE(got.files[2].intact);
  const std::tuple<std::string, std::string, std::string> expect[] = {
      {"failed", "send failed: cannot open '" + paths[0] + "': No such file or directory", ""},
      {"confirmed", "", "stored"},
      {"failed", "send failed: cannot open '" + paths[2] + "': No such file or directory", "checksum mismatch"},
      {"failed", "send failed: read failed at offset 10: unexpected end of file", "checksum mismatch"},
      {"confirmed", "", "stored"},
  };
  for (std::size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE(k);
    const int id = b + 1 + static_cast<int>(k);
    EXPECT_EQ(field(sends, id, "state"), std::get<0>(expect[k]));
    // The sender's own cause stays in `reason`, although the receiver's NAK arrives later and is
    // kept in receiver_reason.
    EXPECT_EQ(field(sends, id, "reason"), std::get<1>(expect[k]));
    EXPECT_EQ(field(sends, id, "receiver_reason"), std::get<2>(expect[k]));
  }
  EXPECT_EQ(field(sends, b, "reason"), "send failed: 3 of 5 files failed");
}

TEST_F(Batch, ABatchsFileRecordsStayWithItAsOneOfTheEndedRecords) {
  // More files than the ring has places: if each file's record took one, the first would be gone
  // before the batch ended.
  constexpr std::size_t kFiles = zarn::kEndedSendRecords + 44;
  session_receiver r{script{}};
  zarn::SendTransfers sends;
  const int b = start(sends, r, make_files(std::vector<std::string>(kFiles, "tiny")), {});
  ASSERT_GT(b, 0) << zarn_last_error();
  EXPECT_EQ(wait_all(sends, b), expected_ids(b, kFiles));
  // Single sends that end at once, into the ring of ended records: the batch
  // is one of them, with all of its files.
  const std::string closed = "127.0.0.1:1", file = src_.file("f0");
  const int last_file = b + static_cast<int>(kFiles);
  // One send fewer than the ring has places, so that together with the batch it is exactly full.
  // The one send after the checks then pushes the batch out, and its files with it.
  for (std::size_t i = 0; i + 1 < zarn::kEndedSendRecords; ++i) {
    // The ids of the batch's files are taken, so a later send must come after the last of them.
    ASSERT_GT(sends.start(closed.c_str(), file.c_str(), nullptr), last_file);
    ASSERT_GT(sends.wait(kEndWaitMs), 0);
  }
  EXPECT_EQ(field(sends, b, "confirmed"), std::to_string(kFiles));
  for (int id = b + 1; id <= last_file; ++id) ASSERT_EQ(field(sends, id, "state"), "confirmed") << id;
  ASSERT_GT(sends.start(closed.c_str(), file.c_str(), nullptr), 0);
  ASSERT_GT(sends.wait(kEndWaitMs), 0);
  EXPECT_EQ(field(sends, b, "state"), "");
  EXPECT_EQ(field(sends, last_file, "state"), "");
}

TEST_F(Batch, TheCInterfaceStartsABatchOrSaysWhyNot) {
  session_receiver r{script{}};
  const std::vector<std::string> paths = make_files({"c one", "c two"});
  const char *files[] = {paths[0].c_str(), paths[1].c_str()};
  const std::string target = r.target();
  const int b = zarn_send_batch_start(target.c_str(), r.fingerprint().c_str(), nullptr, files, nullptr, 2);
  ASSERT_GT(b, 0) << zarn_last_error();
  EXPECT_STREQ(zarn_last_error(), "");
  std::vector<int> ended;
  // Ends on a timeout, which gives 0, or once the batch's id has been recorded; the comma keeps
  // that id in the list before it is compared.
  for (int id; (id = zarn_send_transfer_wait(kEndWaitMs)) != 0 && (ended.push_back(id), id != b);) {
  }
  EXPECT_EQ(ended, expected_ids(b, 2));
  EXPECT_STREQ(zarn_send_transfer_field(b, "state"), "confirmed") << zarn_send_transfer_field(b, "reason");
  EXPECT_STREQ(zarn_send_transfer_field(b, "name"), "f0 and 1 more");
  EXPECT_STREQ(zarn_send_transfer_field(b + 2, "name"), "f1");
  EXPECT_EQ(zarn_send_transfer_field(b + 2, "file"), paths[1]);
  // The first id not yet given out; it reads as an empty text, as does a null field name.
  EXPECT_STREQ(zarn_send_transfer_field(b + 3, "state"), "");
  EXPECT_STREQ(zarn_send_transfer_field(b, nullptr), "");
  EXPECT_EQ(r.result().name, "f0 and 1 more");

  struct refusal {
    const char *target;
    const char *fingerprint;
    std::string name;  // "-": NULL
    std::vector<const char *> names;
    int count;
    std::string error;
  };
  // One byte over the 4095 that a batch name may have.
  const std::string long_name(4096, 'n');
  const refusal refusals[] = {
      {target.c_str(), nullptr, "-", {}, 2, "a batch is sent inside TLS"},
      {target.c_str(), "", "-", {}, 0, "host and files required"},
      {"", "", "-", {}, 2, "host and files required"},
      {"127.0.0.1:0", "", "-", {}, 2, "invalid port in target '127.0.0.1:0'"},
      {target.c_str(), "SHA256:short", "-", {}, 2, "invalid fingerprint 'SHA256:short'"},
      {target.c_str(), "", "-", {"ok", "../up"}, 2, "invalid file name '../up'"},
      {target.c_str(), "", "-", {"/abs", "ok"}, 2, "invalid file name '/abs'"},
      {target.c_str(), "", "-", {"a//b", "ok"}, 2, "invalid file name 'a//b'"},
      {target.c_str(), "", "-", {"a/./b", "ok"}, 2, "invalid file name 'a/./b'"},
      {target.c_str(), "", "", {}, 2, "invalid batch name: 1 to 4095 bytes"},
      {target.c_str(), "", long_name, {}, 2, "invalid batch name: 1 to 4095 bytes"},
      {target.c_str(), "", "-", {}, 65537, "a batch holds 1 to 65536 files"},
  };
  for (const refusal &c : refusals) {
    SCOPED_TRACE(c.error);
    // `files` has only two entries, so the row with a count of 65537 also relies on the count
    // being refused before the entries are read.
    EXPECT_EQ(zarn_send_batch_start(c.target, c.fingerprint, c.name == "-" ? nullptr : c.name.c_str(), files,
                                    c.names.empty() ? nullptr : c.names.data(), c.count),
              -1);
    EXPECT_EQ(zarn_last_error(), c.error);
  }
  // A batch needs an identity for TLS. The plain send further down, with a null fingerprint, still
  // starts without one.
  identity_close_for_testing();
  EXPECT_EQ(zarn_send_batch_start(target.c_str(), "", nullptr, files, nullptr, 2), -1);
  EXPECT_STREQ(zarn_last_error(), "no identity open");
  // No refusal took an id.
  const int next = zarn_send_transfer_start("127.0.0.1:1", files[0], nullptr);
  // The batch took b and its two files b + 1 and b + 2, so a refusal that used up an id would show
  // here as a higher number.
  EXPECT_EQ(next, b + 3);
  EXPECT_EQ(zarn_send_transfer_wait(kEndWaitMs), next);
}

TEST_F(Batch, AReceiverWithAnotherKeyGetsNothing) {
  session_receiver r{script{}};
  // Only the fingerprint of this second key is used: a valid one that the receiver cannot present.
  const std::string other = tls_peer::make_key("other").fingerprint;
  zarn::SendTransfers sends;
  const int b = start(sends, r, make_files({"secret", "more"}), {}, other.c_str());
  ASSERT_GT(b, 0) << zarn_last_error();
  EXPECT_EQ(wait_all(sends, b), expected_ids(b, 2));
  const std::string why = "send failed: receiver presented " + r.fingerprint() + ", expected " + other;
  for (int id : {b, b + 1, b + 2}) EXPECT_EQ(field(sends, id, "reason"), why) << id;
  // The key that was presented is recorded even though it was refused, so the host can show both.
  EXPECT_EQ(field(sends, b, "fingerprint"), r.fingerprint());
  EXPECT_EQ(field(sends, b, "session"), "");
  // result() waits for the receiver's thread, so this covers all that could still have arrived
  // after the sender's records ended.
  EXPECT_FALSE(r.result().announced);
}

// A receiver whose machine vanishes after the batch was accepted (every
// packet it sends dropped): the sender gives up within its limits, the
// files without a verdict failed, those answered before confirmed.
TEST_F(Batch, AReceiverThatVanishesMidBatchIsGivenUpWithinTheLimits) {
  // The receiver can only be silenced by a packet filter: closing its socket would tell the sender
  // at once.
  if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
  zarn::sender_options options;
  options.limits = {1, 1, 2, 200, 1500, 3000, 2000};
  zarn::SendTransfers sends(options);
  std::promise<void> given_up;
  // Shared because the hook is stored in a std::function, which needs a copyable closure, and a
  // plain future cannot be copied.
  std::shared_future<void> released = given_up.get_future().share();
  std::string rules = keys_.file("vanish.nft");
  session_receiver r(with([&](script &s) {
    s.stop_at_header = 2;
    s.at_stop = [&, released] {
      // The hook refers to `r` from within its own initializer. That works because it runs only
      // after a batch was started, when `r` is complete.
      const int port = std::stoi(r.target().substr(r.target().rfind(':') + 1));
      // Drops what comes from the receiver's port, acknowledgements included. The filter sits on
      // input, where the loopback delivers those packets to the sender.
      write_file(rules, "table inet vanish {\n  chain input { type filter hook input priority filter; policy accept; "
                        "tcp sport " + std::to_string(port) + " drop; }\n}\n");
      EXPECT_EQ(std::system(("nft -f " + rules).c_str()), 0);
      // Keeps the connection open until the sender has given up, so that it meets silence and not
      // a close.
      released.wait();
    };
  }));
  const int b = start(sends, r, make_files(std::vector<std::string>(12, std::string(1 << 20, 'v'))), {});
  ASSERT_GT(b, 0) << zarn_last_error();
  const std::vector<int> ended = wait_all(sends, b);
  // Has to come before result() joins the receiver's thread, which waits for this in its hook.
  given_up.set_value();
  // Removes the rule, which would otherwise outlive the test in the network namespace and go on
  // dropping packets from that port.
  EXPECT_EQ(std::system("nft delete table inet vanish"), 0);
  EXPECT_EQ(ended, expected_ids(b, 12));
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(field(sends, b + 1 + k, "state"), k < 2 ? "confirmed" : "failed");
  }
  // Record b + 3 is file 2, whose header had arrived when the answers stopped. Files 0 and 1 were
  // answered before, which leaves 10 of the 12 failed.
  EXPECT_EQ(field(sends, b + 3, "reason"), kNoVerdict + "the receiver stopped answering");
  EXPECT_EQ(field(sends, b, "reason"), "send failed: 10 of 12 files failed");
  r.result();
}

}  // namespace
