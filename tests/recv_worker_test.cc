// Receive worker outcomes: what the sender hears, what is left on disk and
// what is recorded, for intact, broken and colliding transfers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "recv/recv_limits.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;
using stream_sender::le64;
using stream_sender::reference_xxh64;
namespace fs = std::filesystem;

constexpr int kStallMs = 700;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char &c : out) c = static_cast<char>(gen());
  return out;
}

int entries(const std::string &dir) {
  int n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class RecvWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zarn::set_recv_timeouts_for_testing(0, kStallMs); }
  static void TearDownTestSuite() { zarn::set_recv_timeouts_for_testing(0, 0); }
  void TearDown() override {
    zarn_recv_stop();
    EXPECT_EQ(slots_in_use(), 0);
  }
  void start(const std::string &dir) { ASSERT_EQ(zarn_recv_start(kPort, dir.c_str()), 0) << zarn_last_error(); }

  // Offers `name` announcing `size`, accepts it, then sends `rest` (data and
  // checksum, possibly broken) and ends its writing side when `finish`.
  // Returns what the receiver answered.
  stream_sender::reply transfer(const std::string &name, uint64_t size, const std::string &rest, bool finish = true) {
    unique_fd conn = offer(header(name, size));
    EXPECT_TRUE(conn);
    EXPECT_TRUE(wait_pending(1));
    EXPECT_EQ(zarn_recv_accept(0), 0) << zarn_last_error();
    if (!rest.empty()) stream_sender::send_bytes(conn.get(), rest);
    if (finish) shutdown(conn.get(), SHUT_WR);
    auto r = stream_sender::read_reply(conn.get(), 5000);
    EXPECT_TRUE(wait_idle());
    return r;
  }
  temp_dir dir_;
};

struct outcome_case {
  const char *label;
  std::string name;
  uint64_t size;             // announced
  std::string rest;          // sent after the accept
  std::string verdict;       // bytes the sender receives
  std::string file_content;  // what is left on disk under `name`
};

TEST_F(RecvWorker, OutcomesOfOneTransfer) {
  const std::string data = random_bytes(300000, 1);  // more than one piece
  const std::string sum = le64(reference_xxh64(data));
  const outcome_case cases[] = {
      {"intact", "intact.bin", data.size(), data + sum, "\x06", data},
      {"empty", "empty.bin", 0, le64(reference_xxh64("")), "\x06", ""},
      {"wrong checksum", "wrongsum.bin", data.size(), data + le64(reference_xxh64(data) ^ 1), "\x15", data},
      {"data altered", "altered.bin", 5, "hellO" + le64(reference_xxh64("hello")), "\x15", "hellO"},
      {"data cut short", "short.bin", data.size(), data.substr(0, 1000), "\x15", data.substr(0, 1000)},
      {"no data at all", "nodata.bin", data.size(), "", "\x15", ""},
      {"checksum missing", "nosum.bin", data.size(), data, "\x15", data},
      {"checksum cut", "cutsum.bin", data.size(), data + sum.substr(0, 3), "\x15", data},
  };
  start(dir_.path());
  for (const outcome_case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string last_before = zarn_recv_last_file();
    const auto r = transfer(c.name, c.size, c.rest);
    const bool ok = c.verdict == "\x06";
    EXPECT_EQ(r.bytes, c.verdict);
    EXPECT_TRUE(r.closed);
    ASSERT_TRUE(fs::exists(dir_.file(c.name)));
    EXPECT_EQ(read_file(dir_.file(c.name)), c.file_content);
    if (ok) {
      EXPECT_EQ(std::string(zarn_recv_last_file()), dir_.file(c.name));
    } else {
      EXPECT_EQ(zarn_last_error(), "receive failed: " + c.name);
      EXPECT_EQ(std::string(zarn_recv_last_file()), last_before);
    }
  }
  // Every case left exactly its own file, nothing else.
  EXPECT_EQ(entries(dir_.path()), static_cast<int>(std::size(cases)));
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
    EXPECT_EQ(r.bytes, "\x15");
    EXPECT_TRUE(r.closed);
    EXPECT_GE(elapsed, std::chrono::milliseconds(kStallMs - 50));
    EXPECT_LT(elapsed, std::chrono::milliseconds(kStallMs + 3000));
    EXPECT_EQ(read_file(dir_.file(name)), in_checksum ? data : data.substr(0, 1500));
    EXPECT_EQ(zarn_last_error(), "receive failed: " + name);
  }
}

TEST_F(RecvWorker, CollisionsTakeTheFirstFreeNumber) {
  struct collision_case {
    const char *label;
    std::vector<std::string> present;
    std::string stored_as;
  } cases[] = {
      {"free", {}, "photo.jpg"},
      {"name taken", {"photo.jpg"}, "photo.jpg.1"},
      {"name and .1 taken", {"photo.jpg", "photo.jpg.1"}, "photo.jpg.2"},
      {"gap is filled", {"photo.jpg", "photo.jpg.2"}, "photo.jpg.1"},
  };
  for (const collision_case &c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    for (const std::string &p : c.present) write_file(dir.file(p), "old " + p);
    start(dir.path());
    const auto r = transfer("photo.jpg", 3, "new" + le64(reference_xxh64("new")));
    EXPECT_EQ(r.bytes, "\x06");
    EXPECT_EQ(read_file(dir.file(c.stored_as)), "new");
    EXPECT_EQ(std::string(zarn_recv_last_file()), dir.file(c.stored_as));
    for (const std::string &p : c.present) EXPECT_EQ(read_file(dir.file(p)), "old " + p);
    zarn_recv_stop();
  }
}

TEST_F(RecvWorker, AllThousandNamesTakenIsRefusedBeforeTheData) {
  write_file(dir_.file("full.txt"), "0");
  for (int i = 1; i <= 999; ++i) write_file(dir_.file("full.txt." + std::to_string(i)), std::to_string(i));
  start(dir_.path());
  // Only the header: the NAK must come without the data being read.
  const auto r = transfer("full.txt", 100, "", /*finish=*/false);
  EXPECT_EQ(r.bytes, "\x15");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(entries(dir_.path()), 1000);
  EXPECT_EQ(read_file(dir_.file("full.txt")), "0");
  EXPECT_EQ(read_file(dir_.file("full.txt.999")), "999");
  EXPECT_STREQ(zarn_last_error(), "receive failed: full.txt");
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
    EXPECT_EQ(r.bytes, "\x06");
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
    EXPECT_EQ(r.bytes, "\x06");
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
  };
  temp_dir base;
  write_file(base.file("plain_file"), "x");
  const failure_case cases[] = {
      {"save directory removed", base.file("gone"), [](const std::string &d) { fs::remove_all(d); }, "a.txt"},
      {"save directory through a regular file", base.file("plain_file") + "/sub", nullptr, "a.txt"},
      {"name too long for the file system", base.file("ok"), nullptr, std::string(300, 'n')},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.label);
    start(c.save_dir);
    if (c.after_start) c.after_start(c.save_dir);
    const auto begin = std::chrono::steady_clock::now();
    const auto r = transfer(c.name, 1000, "", /*finish=*/false);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kStallMs));
    EXPECT_EQ(r.bytes, "\x15");
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(zarn_last_error(), "receive failed: " + c.name);
    zarn_recv_stop();
  }
  EXPECT_FALSE(fs::exists(base.file("gone")));
  EXPECT_TRUE(fs::is_empty(base.file("ok")));
}

// Two offers of one name at once land in two files, each whole.
TEST_F(RecvWorker, ConcurrentOffersOfOneNameGetTwoFiles) {
  start(dir_.path());
  const std::string one = random_bytes(2 << 20, 3), two = random_bytes(2 << 20, 4);
  unique_fd a = offer(header("same.bin", one.size()));
  unique_fd b = offer(header("same.bin", two.size()));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(wait_pending(2));
  ASSERT_EQ(zarn_recv_accept(0), 0);
  ASSERT_EQ(zarn_recv_accept(0), 0);
  std::thread ta([&] { stream_sender::send_bytes(a.get(), one + le64(reference_xxh64(one))); });
  std::thread tb([&] { stream_sender::send_bytes(b.get(), two + le64(reference_xxh64(two))); });
  ta.join();
  tb.join();
  EXPECT_EQ(stream_sender::read_byte(a.get(), 5000), 0x06);
  EXPECT_EQ(stream_sender::read_byte(b.get(), 5000), 0x06);
  ASSERT_TRUE(wait_idle());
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
  EXPECT_EQ(r.bytes, "\x06");
  EXPECT_EQ(read_file(dir_.file("here.txt")), "ok");
  EXPECT_STREQ(zarn_recv_last_file(), "here.txt");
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
  transfer("traced.txt", 2, "ok" + le64(1));
  unsetenv("QV_ZARN_DEBUG");
  transfer("untraced.txt", 2, "ok" + le64(reference_xxh64("ok")));
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(read_file(log), "[zarn-debug] worker done: ok=1 outpath=" + dir_.file("traced.txt") +
                                "\n[zarn-debug] worker done: ok=0 outpath=" + dir_.file("traced.txt.1") + "\n");
}

}  // namespace
