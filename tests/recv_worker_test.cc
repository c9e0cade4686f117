// SPDX-License-Identifier: MIT
// Receive worker outcomes: what the sender hears, what is left on disk and
// what is recorded (the transfer's record, the last file, the last error),
// for intact, broken and colliding transfers. A failure leaves nothing in the
// save directory; a file appears under its name only once it is verified.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recv/recv_limits.h"
#include "recv/recv_store.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;
using stream_sender::le64;
using stream_sender::reference_xxh64;
namespace fs = std::filesystem;

constexpr int kStallMs = 700;

int entries(const std::string &dir) { return static_cast<int>(dir_entries(dir).size()); }

// A name of this process's temporary files: ".zarn-", its pid, "-", six
// letters or digits, ".part".
bool is_temp_name(const std::string &n) {
  const std::string prefix = ".zarn-" + std::to_string(getpid()) + "-";
  if (n.size() != prefix.size() + 11 || n.rfind(prefix, 0) != 0 || n.compare(n.size() - 5, 5, ".part") != 0)
    return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + 6; ++i)
    if (!std::isalnum(static_cast<unsigned char>(n[i]))) return false;
  return true;
}

class RecvWorker : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!rx_) return;
    rx().stop();
    EXPECT_EQ(slots_in_use(rx()), 0);
  }
  // Starts a receiver of the test's own on `dir`, whose transfers must move
  // within kStallMs; with `link_rename`, its renames link and unlink.
  void start(const std::string &dir, bool link_rename = false) {
    rx_.reset();
    zarn::receiver_options options = own_receiver();
    options.stall.window_ms = kStallMs;
    options.link_rename = link_rename;
    rx_ = std::make_unique<zarn::Receiver>(options);
    ASSERT_EQ(rx().start(0, dir.c_str()), 0) << zarn_last_error();
  }
  zarn::Receiver &rx() { return *rx_; }

  // Offers `name` announcing `size`, accepts it, then sends `rest` (data and
  // checksum, possibly broken) and ends its writing side when `finish`.
  // Returns what the receiver answered.
  // The offer's id is left in last_id_.
  stream_sender::reply transfer(const std::string &name, uint64_t size, const std::string &rest, bool finish = true) {
    unique_fd conn = offer(rx(), header(name, size));
    EXPECT_TRUE(conn);
    EXPECT_TRUE(wait_pending(rx(), 1));
    last_id_ = rx().pending_id(0);
    EXPECT_EQ(rx().accept_id(last_id_), 0) << zarn_last_error();
    if (!rest.empty()) stream_sender::send_bytes(conn.get(), rest);
    if (finish) shutdown(conn.get(), SHUT_WR);
    auto r = stream_sender::read_reply(conn.get(), 5000);
    EXPECT_TRUE(wait_idle(rx()));
    return r;
  }
  // The record of the last transfer: state, received, path and reason.
  void expect_record(const std::string &state, uint64_t received, const std::string &path, const std::string &reason) {
    EXPECT_EQ(transfer_field(rx(), last_id_, "state"), state);
    EXPECT_EQ(transfer_field(rx(), last_id_, "received"), std::to_string(received));
    EXPECT_EQ(transfer_field(rx(), last_id_, "path"), path);
    EXPECT_EQ(transfer_field(rx(), last_id_, "reason"), reason);
  }
  temp_dir dir_;
  int last_id_ = 0;
  std::unique_ptr<zarn::Receiver> rx_;
};

struct outcome_case {
  const char *label;
  std::string name;
  uint64_t size;             // announced
  std::string rest;          // sent after the accept
  std::string verdict;       // bytes the sender receives
  uint64_t received;         // data bytes the record counts
  std::string reason;        // "" for a stored file
};

TEST_F(RecvWorker, OutcomesOfOneTransfer) {
  const std::string data = random_bytes(300000, 1);  // more than one piece
  const std::string sum = le64(reference_xxh64(data));
  const std::string all = std::to_string(data.size());
  const outcome_case cases[] = {
      {"intact", "intact.bin", data.size(), data + sum, "\x06", data.size(), ""},
      {"empty", "empty.bin", 0, le64(reference_xxh64("")), "\x06", 0, ""},
      {"wrong checksum", "wrongsum.bin", data.size(), data + le64(reference_xxh64(data) ^ 1), "\x15", data.size(),
       "checksum mismatch"},
      {"data altered", "altered.bin", 5, "hellO" + le64(reference_xxh64("hello")), "\x15", 5, "checksum mismatch"},
      {"data cut short", "short.bin", data.size(), data.substr(0, 1000), "\x15", 1000,
       "connection lost after 1000 of " + all + " bytes"},
      {"no data at all", "nodata.bin", data.size(), "", "\x15", 0, "connection lost after 0 of " + all + " bytes"},
      {"checksum missing", "nosum.bin", data.size(), data, "\x15", data.size(),
       "connection lost after " + all + " of " + all + " bytes"},
      {"checksum cut", "cutsum.bin", data.size(), data + sum.substr(0, 3), "\x15", data.size(),
       "connection lost after " + all + " of " + all + " bytes"},
  };
  start(dir_.path());
  std::vector<std::string> stored;
  for (const outcome_case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string last_before = last_file(rx());
    const auto r = transfer(c.name, c.size, c.rest);
    const bool ok = c.reason.empty();
    EXPECT_EQ(r.bytes, c.verdict + (ok ? std::string("stored") : c.reason) + "\n") << "the line is the record's reason";
    EXPECT_TRUE(r.closed);
    if (ok) {
      stored.push_back(c.name);
      EXPECT_TRUE(read_file(dir_.file(c.name)) == c.rest.substr(0, c.size)) << "stored content differs";
      EXPECT_EQ(std::string(last_file(rx())), dir_.file(c.name));
      expect_record("stored", c.received, dir_.file(c.name), "");
    } else {
      EXPECT_FALSE(fs::exists(dir_.file(c.name)));
      EXPECT_EQ(zarn_last_error(), "receive failed: " + c.name + ": " + c.reason);
      EXPECT_EQ(std::string(last_file(rx())), last_before);
      expect_record("failed", c.received, "", c.reason);
    }
    EXPECT_EQ(transfer_field(rx(), last_id_, "name"), c.name);
    EXPECT_EQ(transfer_field(rx(), last_id_, "size"), std::to_string(c.size));
    EXPECT_EQ(transfer_field(rx(), last_id_, "ip"), "127.0.0.1");
  }
  // Only the stored files, no temporary file and nothing of the failures.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(dir_entries(dir_.path()), stored);
}

// A sender that goes silent mid-stream ends like data that stopped early once
// the stall limit passes; the connection stays open on the sender's side.
TEST_F(RecvWorker, StalledSenderEndsWithinTheLimit) {
  const std::string data = random_bytes(4000, 2);
  start(dir_.path());
  for (const bool in_checksum : {false, true}) {
    SCOPED_TRACE(in_checksum ? "in the checksum" : "in the data");
    const std::string name = in_checksum ? "stall_sum.bin" : "stall_data.bin";
    const std::string sent = in_checksum ? data + "\x01\x02" : data.substr(0, 1500);
    const auto begin = std::chrono::steady_clock::now();
    const auto r = transfer(name, data.size(), sent, /*finish=*/false);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "stalled"));
    EXPECT_TRUE(r.closed);
    EXPECT_GE(elapsed, std::chrono::milliseconds(kStallMs - 50));
    EXPECT_LT(elapsed, std::chrono::milliseconds(kStallMs + 3000));
    EXPECT_EQ(zarn_last_error(), "receive failed: " + name + ": stalled");
    expect_record("failed", in_checksum ? data.size() : 1500, "", "stalled");
  }
  EXPECT_EQ(entries(dir_.path()), 0);
}

// While the data arrives, the offered name does not exist: the bytes go into
// a temporary file. Someone who takes the name meanwhile (a file, a symbolic
// link) keeps it: the rename never replaces, and the file takes the next free
// number; when none is left the transfer fails and leaves nothing. Both ways
// of renaming are covered: the rename that refuses to replace, and link then
// unlink for file systems without it.
TEST_F(RecvWorker, NameAppearsOnlyWhenVerifiedAndNeverReplaces) {
  struct race_case {
    const char *label;
    bool link_rename;
    bool plant_symlink;
    bool all_numbers_taken;   // name.1 ... name.999 exist from the start
    std::string stored_as;    // "" when the race is lost
  } cases[] = {
      {"rename, planted file", false, false, false, "race.txt.1"},
      {"rename, planted link", false, true, false, "race.txt.1"},
      {"link, planted file", true, false, false, "race.txt.1"},
      {"link, planted link", true, true, false, "race.txt.1"},
      {"rename, race lost", false, false, true, ""},
      {"link, race lost", true, true, true, ""},
  };
  const std::string data = random_bytes(200000, 5);
  for (const race_case &c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir dir, outside;
    write_file(outside.file("victim"), "precious");
    if (c.all_numbers_taken)
      for (int i = 1; i <= 999; ++i) write_file(dir.file("race.txt." + std::to_string(i)), "old");
    const int before = entries(dir.path());
    start(dir.path(), c.link_rename);
    unique_fd conn = offer(rx(), header("race.txt", data.size()));
    ASSERT_TRUE(wait_pending(rx(), 1));
    const int id = rx().pending_id(0);
    ASSERT_EQ(rx().accept_id(id), 0);
    ASSERT_TRUE(stream_sender::send_bytes(conn.get(), data.substr(0, 100000)));
    ASSERT_TRUE(wait_until([this, id] { return transfer_field(rx(), id, "received") == "100000"; }));
    EXPECT_EQ(transfer_field(rx(), id, "state"), "receiving");

    // The data is in a temporary file; the offered name is still free.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("race.txt"))));
    const std::vector<std::string> now = dir_entries(dir.path());
    int temps = 0;
    for (const std::string &n : now) temps += is_temp_name(n) ? 1 : 0;
    EXPECT_EQ(temps, 1);
    EXPECT_EQ(static_cast<int>(now.size()), before + 1);

    if (c.plant_symlink)
      ASSERT_EQ(symlink(outside.file("victim").c_str(), dir.file("race.txt").c_str()), 0);
    else
      write_file(dir.file("race.txt"), "planted");
    ASSERT_TRUE(stream_sender::send_bytes(conn.get(), data.substr(100000) + le64(reference_xxh64(data))));
    const auto r = stream_sender::read_reply(conn.get(), 5000);
    ASSERT_TRUE(wait_idle(rx()));

    EXPECT_EQ(read_file(outside.file("victim")), "precious");
    if (c.plant_symlink)
      EXPECT_TRUE(fs::is_symlink(dir.file("race.txt")));
    else
      EXPECT_EQ(read_file(dir.file("race.txt")), "planted");
    if (!c.stored_as.empty()) {
      EXPECT_EQ(r.bytes, stream_sender::answer(0x06, "stored"));
      EXPECT_TRUE(read_file(dir.file(c.stored_as)) == data);
      EXPECT_EQ(last_file(rx()), dir.file(c.stored_as));
      EXPECT_EQ(transfer_field(rx(), id, "path"), dir.file(c.stored_as));
      EXPECT_EQ(entries(dir.path()), before + 2);
    } else {
      EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "no free name"));
      EXPECT_STREQ(zarn_last_error(), "receive failed: race.txt: no free name");
      EXPECT_EQ(transfer_field(rx(), id, "reason"), "no free name");
      EXPECT_EQ(entries(dir.path()), before + 1);  // the planted name alone
    }
    rx().stop();
  }
}

TEST_F(RecvWorker, CollisionsTakeTheFirstFreeNumber) {
  struct collision_case {
    const char *label;
    std::string offered;
    std::vector<std::string> present;
    std::string stored_as;
  } cases[] = {
      {"free", "photo.jpg", {}, "photo.jpg"},
      {"name taken", "photo.jpg", {"photo.jpg"}, "photo.jpg.1"},
      {"name and .1 taken", "photo.jpg", {"photo.jpg", "photo.jpg.1"}, "photo.jpg.2"},
      {"gap is filled", "photo.jpg", {"photo.jpg", "photo.jpg.2"}, "photo.jpg.1"},
      // A stored file never looks like a partial one.
      {"temporary form", ".zarn-4242-abc123.part", {}, ".zarn-4242-abc123.part.1"},
      {"older temporary form", ".zarn-abc123.part", {}, ".zarn-abc123.part.1"},
      {"near the temporary form", ".zarn-abc12.part", {}, ".zarn-abc12.part"},
      {"near the temporary form, no pid", ".zarn--abc123.part", {}, ".zarn--abc123.part"},
      {"near the temporary form, not a pid", ".zarn-4x42-abc123.part", {}, ".zarn-4x42-abc123.part"},
  };
  for (const collision_case &c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    for (const std::string &p : c.present) write_file(dir.file(p), "old " + p);
    start(dir.path());
    const auto r = transfer(c.offered, 3, "new" + le64(reference_xxh64("new")));
    EXPECT_EQ(r.bytes, stream_sender::answer(0x06, "stored"));
    EXPECT_EQ(read_file(dir.file(c.stored_as)), "new");
    EXPECT_EQ(std::string(last_file(rx())), dir.file(c.stored_as));
    for (const std::string &p : c.present) EXPECT_EQ(read_file(dir.file(p)), "old " + p);
    rx().stop();
  }
}

TEST_F(RecvWorker, AllThousandNamesTakenIsRefusedBeforeTheData) {
  write_file(dir_.file("full.txt"), "0");
  for (int i = 1; i <= 999; ++i) write_file(dir_.file("full.txt." + std::to_string(i)), std::to_string(i));
  start(dir_.path());
  // Only the header: the NAK must come without the data being read.
  const auto r = transfer("full.txt", 100, "", /*finish=*/false);
  EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "no free name"));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(entries(dir_.path()), 1000);
  EXPECT_EQ(read_file(dir_.file("full.txt")), "0");
  EXPECT_EQ(read_file(dir_.file("full.txt.999")), "999");
  EXPECT_STREQ(zarn_last_error(), "receive failed: full.txt: no free name");
  expect_record("failed", 0, "", "no free name");
}

TEST_F(RecvWorker, PlantedLinksAreNeverWrittenThrough) {
  temp_dir outside;
  write_file(outside.file("victim"), "precious");
  ASSERT_EQ(symlink(outside.file("victim").c_str(), dir_.file("target.txt").c_str()), 0);
  ASSERT_EQ(symlink(outside.file("nothing").c_str(), dir_.file("dangling.txt").c_str()), 0);
  start(dir_.path());
  for (const std::string name : {"target.txt", "dangling.txt"}) {
    SCOPED_TRACE(name);
    const auto r = transfer(name, 4, "evil" + le64(reference_xxh64("evil")));
    EXPECT_EQ(r.bytes, stream_sender::answer(0x06, "stored"));
    EXPECT_EQ(read_file(dir_.file(name + ".1")), "evil");
    EXPECT_TRUE(fs::is_symlink(dir_.file(name)));
  }
  EXPECT_EQ(read_file(outside.file("victim")), "precious");
  EXPECT_FALSE(fs::exists(outside.file("nothing")));
}

TEST_F(RecvWorker, DotNamesStayInsideTheDirectory) {
  start(dir_.path());
  for (const std::string name : {"..", "."}) {
    SCOPED_TRACE(name);
    const auto r = transfer(name, 2, "xy" + le64(reference_xxh64("xy")));
    EXPECT_EQ(r.bytes, stream_sender::answer(0x06, "stored"));
    EXPECT_EQ(read_file(dir_.file(name + ".1")), "xy");
  }
}

// Creation that fails for a reason other than an existing name is answered at
// once, before any data, and nothing is created. (As root, directory
// permissions do not stop creation, so the directory is made unusable
// instead.)
TEST_F(RecvWorker, CreationFailureIsRefusedAtOnce) {
  struct failure_case {
    const char *label;
    std::string save_dir;
    std::function<void(const std::string &)> after_start;
    std::string name;
    std::string reason;
  };
  temp_dir base;
  write_file(base.file("plain_file"), "x");
  const failure_case cases[] = {
      {"save directory removed", base.file("gone"), [](const std::string &d) { fs::remove_all(d); }, "a.txt",
       "cannot create: No such file or directory"},
      {"save directory through a regular file", base.file("plain_file") + "/sub", nullptr, "a.txt",
       "cannot create: Not a directory"},
      {"name too long for the file system", base.file("ok"), nullptr, std::string(300, 'n'),
       "cannot create: File name too long"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.label);
    start(c.save_dir);
    if (c.after_start) c.after_start(c.save_dir);
    const auto begin = std::chrono::steady_clock::now();
    const auto r = transfer(c.name, 1000, "", /*finish=*/false);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kStallMs));
    EXPECT_EQ(r.bytes, stream_sender::answer(0x15, c.reason));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(zarn_last_error(), "receive failed: " + c.name + ": " + c.reason);
    expect_record("failed", 0, "", c.reason);
    rx().stop();
  }
  EXPECT_FALSE(fs::exists(base.file("gone")));
  EXPECT_TRUE(fs::is_empty(base.file("ok")));
}

// Two offers of one name at once land in two files, each whole.
TEST_F(RecvWorker, ConcurrentOffersOfOneNameGetTwoFiles) {
  start(dir_.path());
  const std::string one = random_bytes(2 << 20, 3), two = random_bytes(2 << 20, 4);
  unique_fd a = offer(rx(), header("same.bin", one.size()));
  unique_fd b = offer(rx(), header("same.bin", two.size()));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(wait_pending(rx(), 2));
  ASSERT_EQ(rx().accept(0), 0);
  ASSERT_EQ(rx().accept(0), 0);
  std::thread ta([&] { stream_sender::send_bytes(a.get(), one + le64(reference_xxh64(one))); });
  std::thread tb([&] { stream_sender::send_bytes(b.get(), two + le64(reference_xxh64(two))); });
  ta.join();
  tb.join();
  EXPECT_EQ(stream_sender::read_byte(a.get(), 5000), 0x06);
  EXPECT_EQ(stream_sender::read_byte(b.get(), 5000), 0x06);
  ASSERT_TRUE(wait_idle(rx()));
  const std::string f0 = read_file(dir_.file("same.bin")), f1 = read_file(dir_.file("same.bin.1"));
  EXPECT_TRUE((f0 == one && f1 == two) || (f0 == two && f1 == one));
  EXPECT_EQ(entries(dir_.path()), 2);
}

TEST_F(RecvWorker, EmptySaveDirWritesIntoTheCurrentDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  start("");
  const auto r = transfer("here.txt", 2, "ok" + le64(reference_xxh64("ok")));
  fs::current_path(old);
  EXPECT_EQ(r.bytes, stream_sender::answer(0x06, "stored"));
  EXPECT_EQ(read_file(dir_.file("here.txt")), "ok");
  EXPECT_EQ(last_file(rx()), "here.txt");
}

TEST_F(RecvWorker, DebugTraceNamesTheOutcomeAndPath) {
  start(dir_.path());
  temp_dir logs;
  const std::string log = logs.file("stderr");
  fflush(stderr);
  const int saved = dup(2);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  dup2(out, 2);
  close(out);
  setenv("QV_ZARN_DEBUG", "", 1);
  transfer("traced.txt", 2, "ok" + le64(reference_xxh64("ok")));
  transfer("traced.txt", 2, "ok" + le64(1));  // fails: traced as the path it was meant to get
  unsetenv("QV_ZARN_DEBUG");
  transfer("untraced.txt", 2, "ok" + le64(reference_xxh64("ok")));
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Discovery, which the receiver runs, traces its datagrams meanwhile: only
  // the workers' lines are of interest here.
  std::istringstream lines(read_file(log));
  std::string workers;
  for (std::string line; std::getline(lines, line);)
    if (line.find("worker done") != std::string::npos) workers += line + "\n";
  EXPECT_EQ(workers, "[zarn-debug] worker done: ok=1 outpath=" + dir_.file("traced.txt") +
                         "\n[zarn-debug] worker done: ok=0 outpath=" + dir_.file("traced.txt.1") + "\n");
}

}  // namespace
