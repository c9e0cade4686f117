// SPDX-License-Identifier: MIT
// A receive into a file system that is too small or fills up: NAK with the
// reason ("not enough space: ..." before the data, "write failed: ..." during
// it), nothing left in the save directory, and the next transfer works once
// there is room; room reserved for an accepted offer stays its own. The full file
// system is a small tmpfs mounted in a mount namespace of this process's own,
// so nothing outside the test sees it. Starts discovery: runs in a private
// network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "recv/recv_data.h"
#include "secure/keys.h"
#include "support/recv_harness.h"
#include "support/session_peer.h"
#include "support/send_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;
using stream_sender::le64;
using stream_sender::read_reply;
using stream_sender::reference_xxh64;
using stream_sender::stream;

constexpr std::size_t kRoom = 64 * 1024;  // the file system's size

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(only_loopback()) << "run this test under tests/run_in_netns.sh";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    const std::string options = mount_options();
    ASSERT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    mounted_ = true;
    ASSERT_EQ(rx_.start(0, dir_.path().c_str()), 0) << zarn_last_error();
  }
  void TearDown() override {
    rx_.stop();
    if (mounted_) umount(dir_.path().c_str());
  }
  virtual std::string mount_options() const { return "size=" + std::to_string(kRoom); }
  temp_dir dir_;
  bool mounted_ = false;
  zarn::Receiver rx_{own_receiver()};
};

// A tmpfs without a size limit: it reports no size at all (no blocks, none
// free), and its blocks are the machine's memory.
class NoSizeDisk : public FullDisk {
 protected:
  std::string mount_options() const override { return "size=0"; }
};

// A file system with room for a large file.
class RoomyDisk : public FullDisk {
 protected:
  std::string mount_options() const override { return "size=80m"; }
};

// Room for two offers larger than the reservation's window one at a time,
// not both at once.
class SharedDisk : public FullDisk {
 protected:
  std::string mount_options() const override { return "size=40m"; }
};

// Fills the file system holding `path` with one file until a write fails.
void fill_disk(const std::string &path) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  const std::string block(4096, 'f');
  while (write(fd.get(), block.data(), block.size()) > 0) {
  }
}

uint64_t free_bytes(const std::string &dir) {
  struct statvfs fs;
  if (statvfs(dir.c_str(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// An offer that cannot fit is refused before any data is read: a little too
// large, and larger than any disk (whatever room is reserved ahead of it).
TEST_F(FullDisk, OfferLargerThanTheFreeSpaceIsRefusedBeforeTheData) {
  const uint64_t room = free_bytes(dir_.path());
  ASSERT_GT(room, 0u);
  for (const uint64_t size : {uint64_t{300000}, uint64_t{1} << 62}) {
    SCOPED_TRACE(size);
    unique_fd conn = offer(rx_, header("big.bin", size));  // the header alone
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_pending(rx_, 1));
    const int id = rx_.pending_id(0);
    ASSERT_EQ(rx_.accept_id(id), 0);
    const auto r = read_reply(conn.get(), 10000);
    ASSERT_TRUE(wait_idle(rx_));
    EXPECT_TRUE(r.closed);
    const std::string reason =
        "not enough space: " + std::to_string(size) + " bytes offered, " + std::to_string(room) + " free";
    EXPECT_EQ(r.bytes, stream_sender::answer(0x15, reason)) << "the sender is told why";
    EXPECT_EQ(transfer_field(rx_, id, "state"), "failed");
    EXPECT_EQ(transfer_field(rx_, id, "reason"), reason);
    EXPECT_EQ(zarn_last_error(), "receive failed: big.bin: " + reason);
    EXPECT_TRUE(dir_entries(dir_.path()).empty());
  }
}

// The disk fills up while the data arrives: the file's room was reserved
// before the first byte (for all of this file, which is smaller than the
// reservation's window), so the transfer still ends stored and whole, and
// what fills the disk gets only the rest.
TEST_F(FullDisk, DiskFillingUpDuringTheDataCannotTakeTheReservedRoom) {
  const std::string data = random_bytes(kRoom * 3 / 4);
  const std::size_t first = data.size() / 4;
  unique_fd conn = offer(rx_, header("big.bin", data.size()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait_pending(rx_, 1));
  const int id = rx_.pending_id(0);
  stderr_capture err;
  ASSERT_EQ(rx_.accept_id(id), 0);
  ASSERT_TRUE(stream_sender::send_bytes(conn.get(), data.substr(0, first)));
  ASSERT_TRUE(wait_until([&] { return transfer_field(rx_, id, "received") == std::to_string(first); }));
  fill_disk(dir_.file("filler"));
  stream_sender::send_bytes(conn.get(), data.substr(first) + le64(reference_xxh64(data)));
  const auto r = read_reply(conn.get(), 10000);
  ASSERT_TRUE(wait_idle(rx_));
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(r.bytes, stream_sender::answer(0x06, "stored"));
  EXPECT_EQ(transfer_field(rx_, id, "state"), "stored");
  EXPECT_TRUE(read_file(dir_.file("big.bin")) == data);
  EXPECT_EQ(last_file(rx_), dir_.file("big.bin"));
  EXPECT_EQ(dir_entries(dir_.path()), (std::vector<std::string>{"big.bin", "filler"}));
  EXPECT_EQ(slots_in_use(rx_), 0);
}

// A write that fails during the data (here the process's file size limit,
// which the reservation does not meet, since it leaves the file's length
// alone): NAK with the reason, and the partial data is gone; without the
// limit the next file is stored whole.
TEST_F(FullDisk, WriteFailingDuringTheDataLeavesNothing) {
  constexpr rlim_t kLimit = 16 * 1024;
  const std::string data = random_bytes(kRoom / 2);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  rlimit limited = before;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string last_before = last_file(rx_);
  unique_fd conn = offer(rx_, stream("big.bin", data));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait_pending(rx_, 1));
  const int id = rx_.pending_id(0);
  stderr_capture err;
  ASSERT_EQ(rx_.accept_id(id), 0);
  const auto r = read_reply(conn.get(), 10000);
  ASSERT_TRUE(wait_idle(rx_));
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(r.bytes, stream_sender::answer(0x15, "write failed: File too large"));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(transfer_field(rx_, id, "state"), "failed");
  EXPECT_EQ(transfer_field(rx_, id, "reason"), "write failed: File too large");
  EXPECT_STREQ(zarn_last_error(), "receive failed: big.bin: write failed: File too large");
  EXPECT_EQ(last_file(rx_), last_before);
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
  EXPECT_EQ(slots_in_use(rx_), 0);

  const std::string small = random_bytes(20000, 3);
  unique_fd next = offer(rx_, stream("small.bin", small));
  ASSERT_TRUE(wait_pending(rx_, 1));
  ASSERT_EQ(rx_.accept(0), 0);
  EXPECT_EQ(read_reply(next.get(), 10000).bytes, stream_sender::answer(0x06, "stored"));
  ASSERT_TRUE(wait_idle(rx_));
  EXPECT_TRUE(read_file(dir_.file("small.bin")) == small);
  EXPECT_EQ(last_file(rx_), dir_.file("small.bin"));
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"small.bin"});
}

// A session's files not yet begun hold their room: an offer beside it is
// judged against what the disk has left after them.
TEST_F(FullDisk, ASessionsFilesNotYetBegunCountAsRoomStillToCome) {
  temp_dir keys;
  ASSERT_EQ(zarn_identity_open(keys.file("id").c_str()), 0) << zarn_last_error();
  const tls_peer::key key = tls_peer::make_key("sender");
  const std::vector<session_peer::file> files = {{"first", random_bytes(1000)},
                                                 {"later/big", random_bytes(40000, 2)}};
  session_peer::sender s(rx_.port(), key.client.get());
  ASSERT_TRUE(s.announce("two", "", files));
  ASSERT_TRUE(wait_pending(rx_, 1));
  const int batch = rx_.pending_id(0);
  ASSERT_EQ(rx_.accept_id(batch), 0);
  ASSERT_EQ(s.read_verdict().byte, 0x06);
  ASSERT_TRUE(s.send_file(files[0]));
  ASSERT_EQ(s.read_verdict().byte, 0x06);
  // The session now waits for its second file.
  const uint64_t room = free_bytes(dir_.path());
  unique_fd conn = offer(rx_, header("plain.bin", 30000));
  ASSERT_TRUE(wait_pending(rx_, 1));
  ASSERT_EQ(rx_.accept(0), 0);
  EXPECT_EQ(read_reply(conn.get(), 10000).bytes,
            stream_sender::answer(0x15, "not enough space: 30000 bytes offered, " + std::to_string(room) +
                                            " free, 40000 of them still to come for transfers under way"));
  ASSERT_TRUE(s.send_file(files[1]));
  EXPECT_EQ(s.read_verdict().byte, 0x06);
  ASSERT_TRUE(wait_idle(rx_));
  EXPECT_TRUE(read_file(dir_.file("later/big")) == files[1].data);
  identity_close_for_testing();
}

// On a file system that reports no size nothing bounds a reservation, so
// none is made: an offer of any size takes only the room its data fills.
// (Reserving 2^62 bytes on such a tmpfs would take the machine's memory.)
TEST_F(NoSizeDisk, AnOfferReservesNothingWhereTheFileSystemHasNoSize) {
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir_.path().c_str(), &fs), 0);
  ASSERT_EQ(fs.f_blocks, 0u) << "this tmpfs reports a size";
  constexpr uint64_t kOffered = 64ull << 20;
  const std::string first(4096, 'n');
  unique_fd conn = offer(rx_, header("huge.bin", kOffered) + first);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait_pending(rx_, 1));
  const int id = rx_.pending_id(0);
  ASSERT_EQ(rx_.accept_id(id), 0);
  ASSERT_TRUE(wait_until([&] { return transfer_field(rx_, id, "received") == std::to_string(first.size()); }));
  const auto names = dir_entries(dir_.path());
  ASSERT_EQ(names.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(dir_.file(names[0]).c_str(), &st), 0);
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20)
      << "the temporary file holds more than the data written";

  conn.reset();  // cut off: nothing stays
  ASSERT_TRUE(wait_idle(rx_));
  EXPECT_EQ(transfer_field(rx_, id, "reason"), "connection lost after 4096 of " + std::to_string(kOffered) + " bytes");
  EXPECT_TRUE(dir_entries(dir_.path()).empty());
}

// The room is reserved ahead of the data, not for the whole offer at once: a
// sender that offers most of the disk and then sends little holds no more
// than the window, and a file larger than the window still arrives whole.
TEST_F(RoomyDisk, TheReservationRunsAheadOfTheDataOnly) {
  const uint64_t room = free_bytes(dir_.path());
  const std::string data = random_bytes(48u << 20);
  const std::size_t first = 4096;
  unique_fd conn = offer(rx_, header("big.bin", data.size()) + data.substr(0, first));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait_pending(rx_, 1));
  const int id = rx_.pending_id(0);
  ASSERT_EQ(rx_.accept_id(id), 0);
  ASSERT_TRUE(wait_until([&] { return transfer_field(rx_, id, "received") == std::to_string(first); }));
  const uint64_t taken = room - free_bytes(dir_.path());
  EXPECT_LE(taken, zarn::kReserveAheadBytes + (64u << 10)) << "more than the window reserved";
  EXPECT_GE(taken, uint64_t{1} << 20) << "no room reserved ahead of the data";

  ASSERT_TRUE(stream_sender::send_bytes(conn.get(), data.substr(first) + le64(reference_xxh64(data))));
  EXPECT_EQ(read_reply(conn.get(), 30000).bytes, stream_sender::answer(0x06, "stored"));
  ASSERT_TRUE(wait_idle(rx_));
  EXPECT_EQ(transfer_field(rx_, id, "state"), "stored");
  EXPECT_TRUE(read_file(dir_.file("big.bin")) == data);
}

// Two offers that each fit the free space but not together: the second is
// refused before its data for the bytes the first has still to come (more
// than its reservation holds, so the free space alone would let it in), and
// the first is stored whole.
TEST_F(SharedDisk, AnOfferCountsTheBytesStillToComeOfTransfersUnderWay) {
  constexpr std::size_t kOffered = 21u << 20;
  static_assert(kOffered > zarn::kReserveAheadBytes);
  const std::string data = random_bytes(kOffered, 5);
  const std::size_t first = 1u << 20;
  unique_fd a = offer(rx_, header("a.bin", kOffered) + data.substr(0, first));
  unique_fd b = offer(rx_, header("b.bin", kOffered));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(wait_pending(rx_, 2));
  // Offers are filed as their headers complete, not in the order the
  // connections came: each is found by its name.
  int id_a = rx_.pending_id(0), id_b = rx_.pending_id(1);
  if (transfer_field(rx_, id_a, "name") != "a.bin") std::swap(id_a, id_b);
  ASSERT_EQ(transfer_field(rx_, id_a, "name"), "a.bin");
  ASSERT_EQ(transfer_field(rx_, id_b, "name"), "b.bin");
  ASSERT_EQ(rx_.accept_id(id_a), 0);
  ASSERT_TRUE(wait_until([&] { return transfer_field(rx_, id_a, "received") == std::to_string(first); }));
  const uint64_t room = free_bytes(dir_.path());
  ASSERT_GE(room, kOffered) << "the second offer would not fit even alone";

  ASSERT_EQ(rx_.accept_id(id_b), 0);
  const auto r = read_reply(b.get(), 10000);
  ASSERT_TRUE(wait_until([&] { return transfer_field(rx_, id_b, "state") == "failed"; }));
  const std::string reason = transfer_field(rx_, id_b, "reason");
  EXPECT_EQ(r.bytes, stream_sender::answer(0x15, reason)) << "the sender is told why";
  const std::string expected = "not enough space: " + std::to_string(kOffered) + " bytes offered, ";
  EXPECT_EQ(reason.substr(0, expected.size()), expected) << reason;
  EXPECT_NE(reason.find(" still to come for transfers under way"), std::string::npos) << reason;
  EXPECT_EQ(transfer_field(rx_, id_b, "received"), "0");

  ASSERT_TRUE(stream_sender::send_bytes(a.get(), data.substr(first) + le64(reference_xxh64(data))));
  EXPECT_EQ(read_reply(a.get(), 30000).bytes, stream_sender::answer(0x06, "stored"));
  ASSERT_TRUE(wait_idle(rx_));
  EXPECT_EQ(transfer_field(rx_, id_a, "state"), "stored");
  EXPECT_TRUE(read_file(dir_.file("a.bin")) == data);
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"a.bin"});
}

// The same for a session's file under way, which in a tmpfs has no name:
// what it has still to come is counted all the same.
TEST_F(SharedDisk, ASessionsFileUnderWayWithoutANameCountsItsBytesStillToCome) {
  constexpr std::size_t kOffered = 21u << 20;
  const std::string data = random_bytes(kOffered, 6);
  const std::size_t first = 1u << 20;
  temp_dir keys;
  ASSERT_EQ(zarn_identity_open(keys.file("id").c_str()), 0) << zarn_last_error();
  const tls_peer::key key = tls_peer::make_key("sender");
  session_peer::sender s(rx_.port(), key.client.get());
  ASSERT_TRUE(s.announce("one", "", {{"a.bin", data}}));
  ASSERT_TRUE(wait_pending(rx_, 1));
  const int batch = rx_.pending_id(0);
  ASSERT_EQ(rx_.accept_id(batch), 0);
  ASSERT_EQ(s.read_verdict().byte, 0x06);
  ASSERT_TRUE(s.send(header("a.bin", kOffered) + data.substr(0, first)));
  ASSERT_TRUE(wait_until([&] { return transfer_field(rx_, batch, "received") == std::to_string(first); }));
  EXPECT_TRUE(dir_entries(dir_.path()).empty()) << "the file under way has no name";
  const uint64_t room = free_bytes(dir_.path());
  ASSERT_GE(room, kOffered) << "the second offer would not fit even alone";

  unique_fd b = offer(rx_, header("b.bin", kOffered));
  ASSERT_TRUE(wait_pending(rx_, 1));
  ASSERT_EQ(rx_.accept(0), 0);
  const auto r = read_reply(b.get(), 10000);
  const std::string expected = "not enough space: " + std::to_string(kOffered) + " bytes offered, ";
  EXPECT_EQ(r.bytes.substr(1, expected.size()), expected) << r.bytes;
  EXPECT_NE(r.bytes.find(" still to come for transfers under way"), std::string::npos) << r.bytes;

  ASSERT_TRUE(s.send(data.substr(first) + le64(reference_xxh64(data))));
  EXPECT_EQ(s.read_verdict(30000).byte, 0x06);
  ASSERT_TRUE(wait_idle(rx_));
  EXPECT_TRUE(read_file(dir_.file("a.bin")) == data);
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"a.bin"});
  identity_close_for_testing();
}

}  // namespace
