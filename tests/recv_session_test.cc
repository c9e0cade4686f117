// SPDX-License-Identifier: MIT
// A receiver's sessions, against a sending end written in the test
// (support/session_peer.h: TLS with ALPN through OpenSSL directly, files
// with the reference XXH64): a batch is one offer decided once, its files
// arrive in their folders with one record each, and the failures of one
// file, of the stream and of the names stay where they belong. Runs in a
// private network namespace.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "proto/batch.h"
#include "recv/receiver.h"
#include "recv/recv_commit.h"
#include "recv/recv_store.h"
#include "secure/keys.h"
#include "support/recv_harness.h"
#include "support/session_peer.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/tls_peer.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using session_peer::file;
using session_peer::verdict;

constexpr int kAck = 0x06;
constexpr int kNak = 0x15;

// Every regular file under `dir` (relative paths), sorted; folders left out.
std::vector<std::string> tree(const std::string &dir) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() || e.is_symlink()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<file> make_files(const std::vector<std::pair<std::string, std::size_t>> &shape) {
  std::vector<file> files;
  unsigned seed = 1;
  for (const auto &[name, size] : shape) files.push_back({name, random_bytes(size, seed++)});
  return files;
}

// Limits the size of the files this process writes to `bytes` (0: no
// change) while it lives; a write past it fails with EFBIG instead of
// raising SIGXFSZ.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    if (bytes == 0) return;
    on_ = getrlimit(RLIMIT_FSIZE, &before_) == 0;
    if (!on_) return;
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    on_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    EXPECT_TRUE(on_);
  }
  ~file_size_limit() { lift(); }
  void lift() {
    if (!on_) return;
    setrlimit(RLIMIT_FSIZE, &before_);
    signal(SIGXFSZ, old_handler_);
    on_ = false;
  }

 private:
  bool on_ = false;
  rlimit before_{};
  void (*old_handler_)(int) = nullptr;
};

class RecvSession : public ::testing::Test {
 protected:
  // Where the save directory is made ("": the usual temporary folder).
  virtual std::string save_base() const { return ""; }
  // Whether a session's files get temporary names instead of none.
  virtual bool named_files() const { return false; }
  // Whether the session's worker writes every file itself.
  virtual bool inline_writes() const { return false; }
  void SetUp() override {
    save_ = std::make_unique<temp_dir>(save_base());
    ASSERT_EQ(zarn_identity_open(keys_.file("id").c_str()), 0) << zarn_last_error();
    zarn::receiver_options options = own_receiver();
    options.stall.window_ms = 2000;
    options.named_session_files = named_files();
    options.session_writes_inline = inline_writes();
    rx_ = std::make_unique<zarn::Receiver>(options);
    ASSERT_EQ(rx_->start(0, save().path().c_str()), 0) << zarn_last_error();
  }
  void TearDown() override {
    rx_.reset();
    identity_close_for_testing();
  }

  // A session announced and seen pending; its batch id in `id`.
  std::unique_ptr<session_peer::sender> announce(const std::vector<file> &files, int *id,
                                                 const std::string &name = "the batch") {
    auto s = std::make_unique<session_peer::sender>(rx_->port(), key_.client.get());
    EXPECT_TRUE(*s);
    EXPECT_TRUE(s->agreed());
    EXPECT_TRUE(s->announce(name, "laptop", files));
    EXPECT_TRUE(wait_pending(*rx_, 1));
    *id = rx_->pending_id(0);
    return s;
  }

  std::string field(int id, const char *f) { return transfer_field(*rx_, id, f); }

  temp_dir &save() { return *save_; }

  temp_dir keys_;
  std::unique_ptr<temp_dir> save_;
  tls_peer::key key_ = tls_peer::make_key("laptop");
  std::unique_ptr<zarn::Receiver> rx_;
};

// Where a session stores and how: its files unnamed until linked in (in the
// usual temporary folder, on a disk here, and in a tmpfs, whose links need
// no flush; linked by their descriptor, or through /proc as where the
// kernel allows no other way), or with temporary names as one-file
// transfers have (asked for, or where unnamed files cannot be linked).
struct store_case {
  const char *label;
  const char *base;  // "": the usual temporary folder
  bool named;
  int link_way = 0;  // set_link_way_for_testing: 0 found out, 1 /proc, 2 none
  bool inline_writes = false;  // no writer thread: the worker writes every file
  bool unnamed() const { return !named && link_way != 2; }
};

class RecvSessionStore : public RecvSession, public ::testing::WithParamInterface<store_case> {
 protected:
  std::string save_base() const override { return GetParam().base; }
  bool named_files() const override { return GetParam().named; }
  bool inline_writes() const override { return GetParam().inline_writes; }
  void SetUp() override {
    struct statfs fs {};
    if (*GetParam().base != '\0' && (statfs(GetParam().base, &fs) != 0 || fs.f_type != TMPFS_MAGIC))
      GTEST_SKIP() << GetParam().base << " is no tmpfs here";
    set_link_way_for_testing(GetParam().link_way);
    RecvSession::SetUp();
  }
  void TearDown() override {
    RecvSession::TearDown();
    set_link_way_for_testing(0);
  }
};

INSTANTIATE_TEST_SUITE_P(Folders, RecvSessionStore,
                         ::testing::Values(store_case{"Unnamed", "", false}, store_case{"Named", "", true},
                                           store_case{"UnnamedInATmpfs", "/dev/shm", false},
                                           store_case{"UnnamedLinkedThroughProc", "", false, 1},
                                           store_case{"NoWayToLinkUnnamed", "", false, 2},
                                           store_case{"WrittenInline", "", false, 0, true}),
                         [](const ::testing::TestParamInfo<store_case> &p) { return std::string(p.param.label); });

TEST_P(RecvSessionStore, ManyFilesInNestedFoldersArriveIntactWithOneDecisionAndOneRecordEach) {
  std::vector<std::pair<std::string, std::size_t>> shape = {{"top.txt", 10}, {"empty", 0}, {"a/b/c/deep.bin", 70000}};
  for (int i = 0; i < 150; ++i)
    shape.push_back({(i % 3 == 0 ? "a/" : i % 3 == 1 ? "a/b/" : "d/") + std::to_string(i) + ".bin",
                     static_cast<std::size_t>(i * 97 % 5000)});
  // Large files among the small ones go through the session's writer,
  // beside the reading of the next piece, small ones are written as read.
  shape.insert(shape.begin() + 20, {"a/large.bin", 1300000});
  shape.insert(shape.begin() + 21, {"a/b/after.bin", 300000});
  shape.insert(shape.begin() + 80, {"d/large.bin", 700001});
  shape.push_back({"last.bin", 262145});
  const std::vector<file> files = make_files(shape);
  uint64_t total = 0;
  for (const file &f : files) total += f.data.size();
  int id = 0;
  auto s = announce(files, &id, "photos");
  ASSERT_GT(id, 0);

  // One offer, its files listable before the decision.
  EXPECT_EQ(rx_->pending_count(), 1);
  EXPECT_EQ(pending_field(*rx_, 0, "kind"), "batch");
  EXPECT_EQ(pending_field(*rx_, 0, "name"), "photos");
  EXPECT_EQ(pending_field(*rx_, 0, "files"), std::to_string(files.size()));
  EXPECT_EQ(pending_field(*rx_, 0, "size"), std::to_string(total));
  EXPECT_EQ(pending_field(*rx_, 0, "sender_device"), "laptop");
  EXPECT_EQ(pending_field(*rx_, 0, "secure"), "1");
  EXPECT_EQ(field(id, "first_id"), std::to_string(id + 1));
  for (std::size_t k = 0; k < files.size(); ++k) {
    EXPECT_EQ(field(id + 1 + static_cast<int>(k), "name"), files[k].name);
    EXPECT_EQ(field(id + 1 + static_cast<int>(k), "state"), "pending");
    EXPECT_EQ(field(id + 1 + static_cast<int>(k), "batch"), std::to_string(id));
  }
  EXPECT_EQ(rx_->accept_id(id + 1), -1) << "a file of a batch is no offer";

  ASSERT_EQ(rx_->accept_id(id), 0);
  const verdict answer = s->read_verdict();
  EXPECT_EQ(answer.byte, kAck);
  EXPECT_EQ(answer.reason, "accepted");
  for (const file &f : files) ASSERT_TRUE(s->send_file(f));
  for (const file &f : files) {
    const verdict v = s->read_verdict();
    EXPECT_EQ(v.byte, kAck) << f.name << ": " << v.reason;
    EXPECT_EQ(v.reason, "stored");
  }
  EXPECT_TRUE(s->closed_within(5000));
  ASSERT_TRUE(wait_idle(*rx_));

  std::vector<std::string> expected;
  for (const file &f : files) {
    expected.push_back(f.name);
    EXPECT_TRUE(read_file(save().file(f.name)) == f.data) << f.name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(save().path()), expected) << "nothing else: no temporary file is left";
  for (std::size_t k = 0; k < files.size(); ++k) {
    const int file_id = id + 1 + static_cast<int>(k);
    EXPECT_EQ(field(file_id, "state"), "stored");
    EXPECT_EQ(field(file_id, "path"), save().file(files[k].name));
    EXPECT_EQ(field(file_id, "received"), std::to_string(files[k].data.size()));
  }
  EXPECT_EQ(field(id, "state"), "stored");
  EXPECT_EQ(field(id, "stored"), std::to_string(files.size()));
  EXPECT_EQ(field(id, "failed"), "0");
  EXPECT_EQ(field(id, "received"), std::to_string(total));
  EXPECT_EQ(last_file(*rx_), save().file(files.back().name));
}

TEST_P(RecvSessionStore, ARejectedBatchWritesNothingAndRefusesEveryFile) {
  const std::vector<file> files = make_files({{"a/one", 100}, {"two", 200}});
  int id = 0;
  auto s = announce(files, &id);
  ASSERT_EQ(rx_->reject_id(id), 0);
  const verdict v = s->read_verdict();
  EXPECT_EQ(v.byte, kNak);
  EXPECT_EQ(v.reason, "rejected");
  EXPECT_TRUE(s->closed_within(5000));
  EXPECT_TRUE(tree(save().path()).empty());
  EXPECT_EQ(field(id, "state"), "refused");
  for (int k = 1; k <= 2; ++k) {
    EXPECT_EQ(field(id + k, "state"), "refused");
    EXPECT_EQ(field(id + k, "reason"), "rejected");
  }
}

// One file fails and the session goes on, or the stream fails and the
// session ends: the files confirmed are stored whole, the others leave
// nothing behind, and every file's record says why.
TEST_P(RecvSessionStore, AFailureStaysWithItsFileOrEndsTheSessionWithNothingLeftOfTheRest) {
  enum class fault { flipped_checksum, write_fails, other_name, cut_in_data };
  const struct {
    const char *label;
    fault what;
    std::vector<int> acks;     // the verdicts before the sender stops reading: 1 ACK, 0 NAK
    const char *nak_reason;    // of the faulty file (index 2)
    bool goes_on;              // the files after it are stored
  } cases[] = {
      {"a flipped checksum", fault::flipped_checksum, {1, 1, 0, 1, 1}, "checksum mismatch", true},
      // Past the process's file size limit, which only this file reaches:
      // its data is still read to its end, so the stream goes on.
      {"a write that fails in the data", fault::write_fails, {1, 1, 0, 1, 1}, "write failed: File too large", true},
      {"a header not announced", fault::other_name, {1, 1, 0}, "not the announced file", false},
      {"a stream cut in the data", fault::cut_in_data, {1, 1}, nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir save(save_base());
    rx_->stop();
    ASSERT_EQ(rx_->start(0, save.path().c_str()), 0);
    const std::vector<file> files =
        make_files({{"a/f0", 3000}, {"f1", 10}, {"b/f2", 300000}, {"f3", 5}, {"a/f4", 4000}});
    int id = 0;
    auto s = announce(files, &id);
    file_size_limit limit(c.what == fault::write_fails ? 100000 : 0);
    ASSERT_EQ(rx_->accept_id(id), 0);
    ASSERT_EQ(s->read_verdict().byte, kAck);
    for (std::size_t k = 0; k < files.size(); ++k) {
      if (k != 2) {
        ASSERT_TRUE(s->send_file(files[k]));
        continue;
      }
      if (c.what == fault::flipped_checksum || c.what == fault::write_fails) {
        ASSERT_TRUE(s->send_file(files[k], c.what == fault::flipped_checksum));
      } else if (c.what == fault::other_name) {
        s->send_file({"b/other", files[k].data});
        break;
      } else {
        ASSERT_TRUE(s->send(stream_sender::header(files[k].name, files[k].data.size()) +
                            files[k].data.substr(0, 1000)));
        // The two before it are answered before the stream is cut.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(s->read_verdict().byte, kAck);
        s->cut();
        break;
      }
    }
    if (c.what != fault::cut_in_data) {
      for (std::size_t k = 0; k < c.acks.size(); ++k) {
        const verdict v = s->read_verdict();
        EXPECT_EQ(v.byte, c.acks[k] ? kAck : kNak) << "file " << k << ": " << v.reason;
        if (k == 2) {
          EXPECT_EQ(v.reason, c.nak_reason);
        }
      }
      EXPECT_TRUE(s->closed_within(5000));
    }
    ASSERT_TRUE(wait_idle(*rx_));
    limit.lift();

    std::vector<std::string> stored;
    for (std::size_t k = 0; k < files.size(); ++k) {
      const int file_id = id + 1 + static_cast<int>(k);
      const bool expect_stored = k < 2 || (c.goes_on && k != 2);
      EXPECT_EQ(field(file_id, "state"), expect_stored ? "stored" : "failed") << k;
      if (expect_stored) {
        stored.push_back(files[k].name);
        EXPECT_TRUE(read_file(save.file(files[k].name)) == files[k].data) << files[k].name;
      }
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(tree(save.path()), stored) << "nothing of the others, no temporary file";
    if (c.what == fault::cut_in_data)
      EXPECT_EQ(field(id + 3, "reason").rfind("connection lost after ", 0), 0u) << field(id + 3, "reason");
    else
      EXPECT_EQ(field(id + 3, "reason"), c.nak_reason);
    if (!c.goes_on) {
      EXPECT_EQ(field(id + 4, "reason").rfind("not received: ", 0), 0u) << field(id + 4, "reason");
    }
    EXPECT_EQ(field(id, "state"), "failed");
    EXPECT_EQ(field(id, "stored"), std::to_string(stored.size()));
    EXPECT_EQ(field(id, "failed"), std::to_string(files.size() - stored.size()));
  }
}

// A file under way never holds a real name: it has no name at all until it
// is linked in, or a temporary one at the top of the save directory. Either
// way it ends under the first free name, never over one taken before it
// came.
TEST_P(RecvSessionStore, AFileUnderWayHoldsNoRealNameAndEndsUnderAFreeOne) {
  write_file(save().file("taken"), "mine");
  const std::vector<file> files = make_files({{"taken", 300000}, {"b/next", 100}});
  int id = 0;
  auto s = announce(files, &id);
  ASSERT_EQ(rx_->accept_id(id), 0);
  ASSERT_EQ(s->read_verdict().byte, kAck);
  const std::string &data = files[0].data;
  ASSERT_TRUE(s->send(stream_sender::header("taken", data.size()) + data.substr(0, 100000)));
  ASSERT_TRUE(wait_until([&] { return field(id, "received") == "100000"; })) << field(id, "received");

  std::vector<std::string> under_way;
  for (const auto &e : std::filesystem::directory_iterator(save().path()))
    under_way.push_back(e.path().filename().string());
  std::sort(under_way.begin(), under_way.end());
  if (GetParam().unnamed()) {
    EXPECT_EQ(under_way, std::vector<std::string>{"taken"}) << "the file under way has no name";
  } else {
    ASSERT_EQ(under_way.size(), 2u);
    EXPECT_EQ(under_way[0].rfind(".zarn-", 0), 0u) << under_way[0];
    EXPECT_EQ(under_way[1], "taken");
  }

  ASSERT_TRUE(s->send(data.substr(100000) + stream_sender::le64(stream_sender::reference_xxh64(data))));
  ASSERT_TRUE(s->send_file(files[1]));
  for (int k = 0; k < 2; ++k) EXPECT_EQ(s->read_verdict().byte, kAck) << k;
  EXPECT_TRUE(s->closed_within(5000));
  ASSERT_TRUE(wait_idle(*rx_));
  EXPECT_EQ(read_file(save().file("taken")), "mine") << "a name taken before is never replaced";
  EXPECT_TRUE(read_file(save().file("taken.1")) == data);
  EXPECT_EQ(field(id + 1, "path"), save().file("taken.1"));
  EXPECT_TRUE(read_file(save().file("b/next")) == files[1].data);
  EXPECT_EQ(tree(save().path()), (std::vector<std::string>{"b/next", "taken", "taken.1"}));
}

// A TLS client that does not ask for a session is today's one-file offer:
// its header, data and checksum, one verdict; its record tells it apart.
TEST_F(RecvSession, AConnectionThatAsksForNoSessionCarriesTodaysOneFileOffer) {
  session_peer::sender s(rx_->port(), key_.client.get(), false);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s.agreed());
  const file f{"dir/one.txt", random_bytes(5000, 9)};
  ASSERT_TRUE(s.send_file(f));
  ASSERT_TRUE(wait_pending(*rx_, 1));
  const int id = rx_->pending_id(0);
  EXPECT_EQ(pending_field(*rx_, 0, "name"), "one.txt") << "a base name, as ever";
  EXPECT_EQ(pending_field(*rx_, 0, "kind"), "file");
  EXPECT_EQ(pending_field(*rx_, 0, "files"), "1");
  EXPECT_EQ(pending_field(*rx_, 0, "first_id"), std::to_string(id));
  EXPECT_EQ(pending_field(*rx_, 0, "sender_device"), "");
  ASSERT_EQ(rx_->accept_id(id), 0);
  const verdict v = s.read_verdict();
  EXPECT_EQ(v.byte, kAck);
  EXPECT_EQ(v.reason, "stored");
  ASSERT_TRUE(wait_idle(*rx_));
  EXPECT_TRUE(read_file(save().file("one.txt")) == f.data);
  EXPECT_EQ(field(id, "stored"), "1");
  EXPECT_EQ(field(id, "failed"), "0");
  EXPECT_EQ(field(id + 1, "name"), "") << "no file records beyond a one-file offer";
}

// The announcement of one file `name` of `size` bytes, encoded here byte by
// byte (so that names the library's encoder refuses can be sent).
std::string hand_made_announcement(const std::string &name, uint64_t size) {
  const auto le = [](uint64_t v, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  return le(1, 4) + le(size, 8) + le(5, 2) + "batch" + le(0, 1) + le(name.size(), 4) + name + le(size, 8);
}

TEST_P(RecvSessionStore, NamesNeverLeadOutOfTheSaveDirectory) {
  // Names that could leave it are refused with the announcement: no offer,
  // and the connection closed unanswered.
  for (const char *bad : {"../escape", "a/../../escape", "/etc/escape", "a//b", "./a", "a\\..\\b"}) {
    SCOPED_TRACE(bad);
    session_peer::sender s(rx_->port(), key_.client.get());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s.send(hand_made_announcement(bad, 1)));
    EXPECT_TRUE(s.closed_within(5000));
    EXPECT_EQ(rx_->pending_count(), 0);
  }
  // Links planted in the save directory are never followed: not as a
  // folder on the way, not as the final name.
  temp_dir outside;
  ASSERT_EQ(symlink(outside.path().c_str(), save().file("link").c_str()), 0);
  write_file(outside.file("target"), "keep");
  ASSERT_EQ(symlink(outside.file("target").c_str(), save().file("name").c_str()), 0);
  const std::vector<file> files = make_files({{"link/evil", 10}, {"name", 20}, {"link", 30}, {"ok/fine", 40}});
  int id = 0;
  auto s = announce(files, &id);
  ASSERT_EQ(rx_->accept_id(id), 0);
  ASSERT_EQ(s->read_verdict().byte, kAck);
  for (const file &f : files) ASSERT_TRUE(s->send_file(f));
  const verdict through_link = s->read_verdict();
  EXPECT_EQ(through_link.byte, kNak);
  EXPECT_EQ(through_link.reason.rfind("cannot create: ", 0), 0u) << through_link.reason;
  for (int k = 1; k < 4; ++k) EXPECT_EQ(s->read_verdict().byte, kAck) << files[k].name;
  ASSERT_TRUE(wait_idle(*rx_));
  EXPECT_EQ(tree(outside.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(read_file(outside.file("target")), "keep");
  EXPECT_EQ(field(id + 2, "path"), save().file("name.1"));
  EXPECT_EQ(field(id + 3, "path"), save().file("link.1"));
  EXPECT_TRUE(read_file(save().file("name.1")) == files[1].data);
  EXPECT_TRUE(read_file(save().file("ok/fine")) == files[3].data);
}

// Holds every flush of the receiver's commits until let go.
struct held_flushes {
  std::mutex lock;
  std::condition_variable changed;
  bool held = true;
  static int observe(zarn::commit_step step, const incoming_file *, void *arg) {
    auto *self = static_cast<held_flushes *>(arg);
    if (step != zarn::commit_step::flush) return 0;
    std::unique_lock<std::mutex> guard(self->lock);
    self->changed.wait(guard, [&] { return !self->held; });
    return 0;
  }
  void let_go() {
    {
      std::lock_guard<std::mutex> guard(lock);
      held = false;
    }
    changed.notify_all();
  }
};

// A sender that reads no verdict holds the receiver no longer than a stall
// window once the verdicts fill the connection: the session ends
// "stalled", every file stored is whole and the rest leave nothing.
TEST_F(RecvSession, ASenderThatReadsNoVerdictHoldsTheReceiverOneStallWindowAtMost) {
  session_peer::sender s(rx_->port(), key_.client.get(), true, 4096);
  ASSERT_TRUE(s);
  std::vector<std::pair<std::string, std::size_t>> shape;
  const int count = 3000;
  for (int i = 0; i < count; ++i) shape.push_back({"v/" + std::to_string(i), 0});
  const std::vector<file> files = make_files(shape);
  ASSERT_TRUE(s.announce("unread", "", files));
  ASSERT_TRUE(wait_pending(*rx_, 1));
  const int id = rx_->pending_id(0);
  {
    // The receiver's side of the connection takes few bytes unsent, so
    // that its verdicts soon have nowhere to go.
    std::lock_guard<std::mutex> guard(rx_->state().lock);
    const int small = 4096;
    for (const recv_slot &slot : rx_->state().slots)
      if (slot.in_use) setsockopt(slot.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ASSERT_EQ(rx_->accept_id(id), 0);
  std::string all;
  for (const file &f : files) all += stream_sender::header(f.name, 0) + stream_sender::le64(stream_sender::reference_xxh64(""));
  ASSERT_TRUE(s.send(all));
  // Nothing is read from here on.
  ASSERT_TRUE(wait_idle(*rx_, 20000));
  EXPECT_EQ(field(id, "state"), "failed");
  EXPECT_EQ(field(id, "reason"), "stalled");
  const int stored = std::stoi(field(id, "stored"));
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, count) << "the verdicts filled the connection before the last file";
  EXPECT_EQ(field(id + count, "reason"), "not received: stalled");
  EXPECT_EQ(static_cast<int>(tree(save().path()).size()), stored) << "no temporary file is left";
}

TEST_F(RecvSession, FilesReadButNotAnsweredAreBounded) {
  held_flushes flushes;
  rx_->commits().set_observer_for_testing(held_flushes::observe, &flushes);
  std::vector<std::pair<std::string, std::size_t>> shape;
  const int count = static_cast<int>(zarn::kMaxUnconfirmedFiles) + 40;
  for (int i = 0; i < count; ++i) shape.push_back({"f" + std::to_string(i), 100});
  const std::vector<file> files = make_files(shape);
  int id = 0;
  auto s = announce(files, &id);
  ASSERT_EQ(rx_->accept_id(id), 0);
  ASSERT_EQ(s->read_verdict().byte, kAck);
  for (const file &f : files) ASSERT_TRUE(s->send_file(f));
  const auto begun = [&] {
    int n = 0;
    for (int k = 0; k < count; ++k) n += field(id + 1 + k, "state") != "pending" ? 1 : 0;
    return n;
  };
  // Every file is in the receiver's buffers, yet it reads no further than
  // the bound while none is answered.
  EXPECT_TRUE(wait_until([&] { return begun() == static_cast<int>(zarn::kMaxUnconfirmedFiles); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(begun(), static_cast<int>(zarn::kMaxUnconfirmedFiles));
  flushes.let_go();
  for (int k = 0; k < count; ++k) EXPECT_EQ(s->read_verdict().byte, kAck) << k;
  ASSERT_TRUE(wait_idle(*rx_));
  rx_->commits().set_observer_for_testing(nullptr, nullptr);
  EXPECT_EQ(field(id, "stored"), std::to_string(count));
}

// The library's own sender to the library's receiver: a batch of nested
// folders arrives intact, one decision, every file confirmed with the
// receiver's word on it.
TEST_F(RecvSession, TheLibrarysBatchArrivesIntactAtTheLibrarysReceiver) {
  temp_dir local;
  std::vector<std::string> paths, names;
  std::vector<std::string> datas;
  for (int i = 0; i < 40; ++i) {
    const std::string name = (i % 4 == 0 ? "" : i % 4 == 1 ? "docs/" : i % 4 == 2 ? "docs/old/" : "pics/x/y/") +
                             std::string("f") + std::to_string(i) + ".bin";
    paths.push_back(local.file("src" + std::to_string(i)));
    names.push_back(name);
    datas.push_back(random_bytes(static_cast<std::size_t>(i) * 1237, static_cast<unsigned>(100 + i)));
    write_file(paths.back(), datas.back());
  }
  std::vector<const char *> path_ptrs, name_ptrs;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    path_ptrs.push_back(paths[i].c_str());
    name_ptrs.push_back(names[i].c_str());
  }
  const std::string target = "127.0.0.1:" + std::to_string(rx_->port());
  const int b = zarn_send_batch_start(target.c_str(), "", "my folder", path_ptrs.data(), name_ptrs.data(),
                                      static_cast<int>(paths.size()));
  ASSERT_GT(b, 0) << zarn_last_error();
  ASSERT_TRUE(wait_pending(*rx_, 1));
  EXPECT_EQ(pending_field(*rx_, 0, "kind"), "batch");
  EXPECT_EQ(pending_field(*rx_, 0, "name"), "my folder");
  EXPECT_EQ(pending_field(*rx_, 0, "files"), std::to_string(paths.size()));
  const int id = rx_->pending_id(0);
  ASSERT_EQ(rx_->accept_id(id), 0);
  int ended = 0;
  while (ended != b && (ended = zarn_send_transfer_wait(20000)) != 0) {
  }
  ASSERT_EQ(ended, b) << "the batch did not end";
  EXPECT_EQ(std::string(zarn_send_transfer_field(b, "state")), "confirmed") << zarn_send_transfer_field(b, "reason");
  EXPECT_EQ(std::string(zarn_send_transfer_field(b, "session")), "1");
  for (std::size_t k = 0; k < paths.size(); ++k)
    EXPECT_EQ(std::string(zarn_send_transfer_field(b + 1 + static_cast<int>(k), "receiver_reason")), "stored");
  ASSERT_TRUE(wait_idle(*rx_));
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(tree(save().path()), sorted);
  for (std::size_t k = 0; k < names.size(); ++k) {
    EXPECT_TRUE(read_file(save().file(names[k])) == datas[k]) << names[k];
    EXPECT_EQ(field(id + 1 + static_cast<int>(k), "state"), "stored");
  }
  EXPECT_EQ(field(id, "state"), "stored");
}

}  // namespace
