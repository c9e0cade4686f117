// SPDX-License-Identifier: MIT
// Offer ids and transfer records: an id stays with its offer while indices
// shift, deciding by id refuses anything but a pending offer, and every
// outcome stays readable by id, also when many end at once, until 256 later
// ones have pushed it out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.h"
#include "recv/receiver.h"
#include "recv/recv_records.h"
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

const char *const kFields[] = {"name", "size", "ip", "state", "received", "path", "reason", "device_name"};

// A loopback socket whose own address is `source` (127.x.y.z): TCP connected
// to the receiver, or UDP.
unique_fd bound_socket(int type, const char *source) {
  unique_fd fd(socket(AF_INET, type, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) return unique_fd();
  return fd;
}

unique_fd offer_from(const char *source, int port, const std::string &bytes) {
  unique_fd fd = bound_socket(SOCK_STREAM, source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
      !stream_sender::send_bytes(fd.get(), bytes))
    return unique_fd();
  return fd;
}

// The probe that discovery sends, with the prober's name, from `source` to
// the receiver's discovery port.
void probe_from(const char *source, const std::string &name) {
  unique_fd fd = bound_socket(SOCK_DGRAM, source);
  ASSERT_TRUE(fd);
  const std::string text = "{\"probe\":1,\"name\":\"" + name + "\",\"os\":\"linux\"}";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9877);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(text.size()));
}

// The index of the listed peer at `ip`, or -1.
int peer_at(const std::string &ip) {
  for (int i = 0; i < zarn_peer_count(); ++i)
    if (ip == zarn_peer_field(i, "ip")) return i;
  return -1;
}

class RecvRecords : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rx_.start(0, dir_.path().c_str()), 0) << zarn_last_error(); }
  void TearDown() override {
    rx_.stop();
    EXPECT_EQ(slots_in_use(rx_), 0);
  }
  // Files an offer and returns its id (0 when it did not arrive): the
  // pending id that was not there before.
  int file(const std::string &name, uint64_t size, unique_fd *conn) {
    const int before = rx_.pending_count();
    std::set<int> known;
    for (int i = 0; i < before; ++i) known.insert(rx_.pending_id(i));
    *conn = offer(rx_, header(name, size));
    if (!*conn || !wait_pending(rx_, before + 1)) return 0;
    for (int i = 0; i <= before; ++i)
      if (const int id = rx_.pending_id(i); known.count(id) == 0) return id;
    return 0;
  }
  temp_dir dir_;
  zarn::Receiver rx_{own_receiver()};
};

// [X, Y, Z] pending; X is accepted and stored, which frees its slot; a new
// offer W takes that lowest slot, so the indices now read [W, Y, Z]. Index 1
// has moved from Z to Y, but Z's id still names Z.
TEST_F(RecvRecords, IdsStayWithTheirOffersWhileIndicesShift) {
  unique_fd cx, cy, cz, cw;
  const int x = file("X", 0, &cx), y = file("Y", 1, &cy), z = file("Z", 2, &cz);
  ASSERT_GT(x, 0);
  EXPECT_GT(y, x);
  EXPECT_GT(z, y);
  EXPECT_EQ(rx_.pending_id(1), y);
  EXPECT_EQ(transfer_field(rx_, z, "state"), "pending");

  ASSERT_EQ(rx_.accept_id(x), 0) << zarn_last_error();
  EXPECT_EQ(rx_.pending_id(1), z);  // what a host would have read as "index 1"
  ASSERT_TRUE(stream_sender::send_bytes(cx.get(), le64(reference_xxh64(""))));
  EXPECT_EQ(stream_sender::read_byte(cx.get(), 5000), 0x06);
  ASSERT_TRUE(wait_until([this, x] { return transfer_field(rx_, x, "state") == "stored"; }));
  EXPECT_EQ(transfer_field(rx_, x, "path"), dir_.file("X"));

  const int w = file("W", 3, &cw);
  EXPECT_GT(w, z);
  EXPECT_EQ(slot_of_pending(0, rx_), 0);
  EXPECT_EQ(rx_.pending_id(0), w);
  EXPECT_EQ(rx_.pending_id(1), y);  // the index has moved on
  EXPECT_EQ(rx_.pending_id(2), z);
  EXPECT_EQ(rx_.pending_id(3), 0);
  EXPECT_EQ(rx_.pending_id(-1), 0);

  ASSERT_EQ(rx_.reject_id(z), 0);
  EXPECT_STREQ(zarn_last_error(), "");
  EXPECT_EQ(stream_sender::read_reply(cz.get(), 3000).bytes, stream_sender::answer(0x15, "rejected"));
  EXPECT_EQ(rx_.pending_count(), 2);
  EXPECT_EQ(pending_field(rx_, 0, "name"), "W");
  EXPECT_EQ(pending_field(rx_, 1, "name"), "Y");
  EXPECT_EQ(stream_sender::read_byte(cy.get(), 0), -2);  // Y's sender heard nothing
  EXPECT_EQ(transfer_field(rx_, z, "state"), "refused");
  EXPECT_EQ(transfer_field(rx_, z, "reason"), "rejected");
  EXPECT_EQ(transfer_field(rx_, z, "name"), "Z");
  EXPECT_EQ(transfer_field(rx_, z, "size"), "2");
  EXPECT_EQ(transfer_field(rx_, y, "state"), "pending");
  EXPECT_EQ(transfer_field(rx_, y, "reason"), "");
  EXPECT_EQ(transfer_field(rx_, w, "name"), "W");
}

// The interface's texts: each thread keeps its own, which another thread's
// query does not touch.
TEST(RecvRecordsInterface, EachThreadKeepsItsOwnText) {
  temp_dir dir;
  ASSERT_EQ(zarn_recv_start(kPort, dir.path().c_str()), 0) << zarn_last_error();
  unique_fd cw = offer(header("W", 1));
  ASSERT_TRUE(wait_pending(1));
  unique_fd cy = offer(header("Y", 1));
  ASSERT_TRUE(wait_pending(2));
  const int w = zarn_recv_pending_id(0), y = zarn_recv_pending_id(1);
  const char *mine = zarn_recv_transfer_field(w, "name");
  std::string theirs;
  std::thread([&] { theirs = zarn_recv_transfer_field(y, "name"); }).join();
  EXPECT_EQ(theirs, "Y");
  EXPECT_STREQ(mine, "W");
  zarn_recv_stop();
}

TEST_F(RecvRecords, DecidingAnythingButAPendingIdFails) {
  unique_fd ca, cb, cc;
  const int stored = file("a", 0, &ca), rejected = file("b", 1, &cb), waiting = file("c", 1, &cc);
  ASSERT_EQ(rx_.accept_id(stored), 0);
  ASSERT_TRUE(stream_sender::send_bytes(ca.get(), le64(reference_xxh64(""))));
  ASSERT_EQ(stream_sender::read_byte(ca.get(), 5000), 0x06);
  ASSERT_EQ(rx_.reject_id(rejected), 0);
  ASSERT_TRUE(wait_until([this] { return slots_in_use(rx_) == 1; }));

  for (const int id : {stored, rejected, 0, -1, INT_MIN, waiting + 1000}) {
    SCOPED_TRACE(id);
    const std::string text = "no pending transfer with id " + std::to_string(id);
    EXPECT_EQ(rx_.accept_id(id), -1);
    EXPECT_EQ(zarn_last_error(), text);
    EXPECT_EQ(rx_.reject_id(id), -1);
    EXPECT_EQ(zarn_last_error(), text);
  }
  EXPECT_EQ(rx_.pending_count(), 1);
  EXPECT_EQ(rx_.pending_id(0), waiting);
  EXPECT_EQ(stream_sender::read_byte(cc.get(), 0), -2);

  // Unknown ids and fields give the empty text, never null.
  for (const int id : {0, -1, waiting + 1000})
    for (const char *f : kFields) EXPECT_EQ(transfer_field(rx_, id, f), "") << id << " " << f;
  for (const char *f : {"Name", "", "STATE", "path "}) EXPECT_EQ(transfer_field(rx_, waiting, f), "") << f;
  EXPECT_EQ(transfer_field(rx_, waiting, nullptr), "");
  EXPECT_EQ(transfer_field(rx_, waiting, "name"), "c");
}

// Sixteen transfers, every byte but the last in, end within a fraction of a
// millisecond of each other: stored (four of them under one name), checksum
// wrong, connection cut. Each outcome is readable by its id afterwards.
TEST_F(RecvRecords, SixteenEndingAtOnceAreAllRecorded) {
  enum class ending { stored, mismatch, cut, same_name };
  struct transfer {
    ending how;
    std::string name, data;
    unique_fd conn;
    int id = 0;
  };
  std::vector<transfer> all(MAX_PENDING);
  for (int i = 0; i < MAX_PENDING; ++i) {
    transfer &t = all[i];
    t.how = static_cast<ending>(i % 4);
    t.name = t.how == ending::same_name ? "same.bin" : "t" + std::to_string(i) + ".bin";
    t.data = random_bytes(1000 + i, static_cast<uint32_t>(i + 10));
    t.id = file(t.name, t.data.size(), &t.conn);
    ASSERT_GT(t.id, 0) << i;
  }
  for (transfer &t : all) {
    ASSERT_EQ(rx_.accept_id(t.id), 0) << zarn_last_error();
    std::string sum = le64(reference_xxh64(t.data));
    if (t.how == ending::mismatch) sum[7] = static_cast<char>(sum[7] ^ 1);
    t.data += sum;  // the stream after the header; its last byte is held back
    ASSERT_TRUE(stream_sender::send_bytes(t.conn.get(), t.data.substr(0, t.data.size() - 1)));
  }
  for (const transfer &t : all) {
    const std::string size = std::to_string(t.data.size() - 8);
    ASSERT_TRUE(wait_until([&] { return transfer_field(rx_, t.id, "received") == size; })) << t.name;
  }
  for (const transfer &t : all) {
    if (t.how == ending::cut)
      shutdown(t.conn.get(), SHUT_WR);
    else
      send(t.conn.get(), &t.data.back(), 1, 0);
  }
  ASSERT_TRUE(wait_idle(rx_));

  std::set<std::string> same_paths;
  for (transfer &t : all) {
    SCOPED_TRACE(t.name);
    const std::string data = t.data.substr(0, t.data.size() - 8);
    const std::string size = std::to_string(data.size());
    EXPECT_EQ(transfer_field(rx_, t.id, "name"), t.name);
    EXPECT_EQ(transfer_field(rx_, t.id, "size"), size);
    EXPECT_EQ(transfer_field(rx_, t.id, "received"), size);
    const std::string path = transfer_field(rx_, t.id, "path");
    switch (t.how) {
      case ending::stored:
      case ending::same_name:
        EXPECT_EQ(transfer_field(rx_, t.id, "state"), "stored");
        EXPECT_EQ(transfer_field(rx_, t.id, "reason"), "");
        EXPECT_TRUE(read_file(path) == data) << path;
        if (t.how == ending::stored) {
          EXPECT_EQ(path, dir_.file(t.name));
        } else {
          same_paths.insert(path);
        }
        break;
      case ending::mismatch:
        EXPECT_EQ(transfer_field(rx_, t.id, "state"), "failed");
        EXPECT_EQ(transfer_field(rx_, t.id, "reason"), "checksum mismatch");
        EXPECT_EQ(path, "");
        break;
      case ending::cut:
        EXPECT_EQ(transfer_field(rx_, t.id, "state"), "failed");
        EXPECT_EQ(transfer_field(rx_, t.id, "reason"), "connection lost after " + size + " of " + size + " bytes");
        EXPECT_EQ(path, "");
        break;
    }
  }
  const std::set<std::string> expected = {dir_.file("same.bin"), dir_.file("same.bin.1"), dir_.file("same.bin.2"),
                                          dir_.file("same.bin.3")};
  EXPECT_EQ(same_paths, expected);
  EXPECT_EQ(dir_entries(dir_.path()).size(), 8u);  // the stored ones alone
}

// The name field carries the whole name; only the old pending field cuts it.
TEST_F(RecvRecords, TheWholeLongNameIsKept) {
  const std::string name(4095, 'n');
  unique_fd conn;
  const int id = file(name, 10, &conn);
  ASSERT_GT(id, 0);
  EXPECT_EQ(transfer_field(rx_, id, "name"), name);
  EXPECT_EQ(pending_field(rx_, 0, "name"), name.substr(0, 63));
  // No file system takes a name that long: the transfer fails before data.
  ASSERT_EQ(rx_.accept_id(id), 0);
  EXPECT_EQ(stream_sender::read_reply(conn.get(), 5000).bytes,
            stream_sender::answer(0x15, "cannot create: File name too long"));
  ASSERT_TRUE(wait_idle(rx_));
  EXPECT_EQ(transfer_field(rx_, id, "state"), "failed");
  EXPECT_EQ(transfer_field(rx_, id, "reason"), "cannot create: File name too long");
  EXPECT_EQ(transfer_field(rx_, id, "name"), name);
}

// The 256 most recently ended are kept; the one before them is forgotten.
TEST_F(RecvRecords, OnlyTheLast256EndedAreKept) {
  std::vector<int> ids;
  for (int i = 0; i <= zarn::kEndedRecords; ++i) {
    unique_fd conn;
    const int id = file("r" + std::to_string(i), static_cast<uint64_t>(i), &conn);
    ASSERT_GT(id, 0) << i;
    ASSERT_EQ(rx_.reject_id(id), 0);
    ids.push_back(id);
  }
  for (const char *f : kFields) EXPECT_EQ(transfer_field(rx_, ids[0], f), "") << f;
  EXPECT_EQ(transfer_field(rx_, ids[1], "name"), "r1");
  EXPECT_EQ(transfer_field(rx_, ids[1], "state"), "refused");
  EXPECT_EQ(transfer_field(rx_, ids.back(), "size"), std::to_string(zarn::kEndedRecords));
}

// An offer refused with the queue full takes the next id and a record of its
// own, so the host can say whom it refused; more of them than their ring
// holds forget only the oldest of them, never a filed offer's outcome.
TEST_F(RecvRecords, RefusedWithTheQueueFullHaveRecordsApart) {
  unique_fd decided;
  const int ended = file("ended", 3, &decided);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(rx_.reject_id(ended), 0);
  std::vector<unique_fd> held(MAX_PENDING);
  int last = 0;
  for (int i = 0; i < MAX_PENDING; ++i) ASSERT_GT(last = file("held" + std::to_string(i), 1, &held[i]), 0);

  const int floods = zarn::kFullRecords + 1;
  for (int i = 0; i < floods; ++i) {
    unique_fd extra = offer(rx_, header("crowd" + std::to_string(i), 100 + static_cast<uint64_t>(i)));
    ASSERT_TRUE(extra);
    ASSERT_EQ(stream_sender::read_reply(extra.get(), 5000).bytes, stream_sender::answer(0x15, "receive queue full"))
        << i;
  }
  for (const char *f : kFields) EXPECT_EQ(transfer_field(rx_, last + 1, f), "") << f;
  for (int i = 1; i < floods; ++i) {
    const int id = last + 1 + i;
    EXPECT_EQ(transfer_field(rx_, id, "name"), "crowd" + std::to_string(i));
    EXPECT_EQ(transfer_field(rx_, id, "size"), std::to_string(100 + i));
    EXPECT_EQ(transfer_field(rx_, id, "ip"), "127.0.0.1");
    EXPECT_EQ(transfer_field(rx_, id, "state"), "refused");
    EXPECT_EQ(transfer_field(rx_, id, "reason"), "receive queue full");
    EXPECT_EQ(rx_.accept_id(id), -1);
  }
  EXPECT_EQ(transfer_field(rx_, ended, "state"), "refused");
  EXPECT_EQ(transfer_field(rx_, ended, "reason"), "rejected");
  EXPECT_EQ(rx_.pending_count(), MAX_PENDING);

  // The next filed offer goes on from there.
  ASSERT_EQ(rx_.reject_id(last), 0);
  unique_fd next;
  const int after = file("next", 1, &next);
  EXPECT_EQ(after, last + 1 + floods);

  EXPECT_EQ(rx_.reject_id(after), 0);
}

// A sender that only probes (it runs no receiver) is named by its probe: an
// offer from its address carries the name discovery heard, also when the
// probe comes after the offer, and keeps it once it ended. The prober is
// listed as a peer that is no receiver.
TEST(RecvRecordsNames, SendersAreNamedAsDiscoveryHeardThem) {
  temp_dir dir;
  zarn::receiver_options options = own_receiver();
  options.discovery = &zarn::default_discovery();
  zarn::Receiver rx(options);
  ASSERT_EQ(rx.start(0, dir.path().c_str()), 0) << zarn_last_error();
  probe_from("127.0.0.3", "laptop");
  ASSERT_TRUE(wait_until([] { return peer_at("127.0.0.3") >= 0; }, 5000));
  EXPECT_STREQ(zarn_peer_field(peer_at("127.0.0.3"), "receiver"), "0");
  unique_fd early = offer_from("127.0.0.3", rx.port(), header("early.txt", 1));
  ASSERT_TRUE(early);
  ASSERT_TRUE(wait_pending(rx, 1));
  const int named = rx.pending_id(0);
  EXPECT_EQ(transfer_field(rx, named, "device_name"), "laptop");
  EXPECT_EQ(transfer_field(rx, named, "ip"), "127.0.0.3");

  unique_fd late = offer_from("127.0.0.4", rx.port(), header("late.txt", 1));
  ASSERT_TRUE(late);
  ASSERT_TRUE(wait_pending(rx, 2));
  const int unnamed = std::max(rx.pending_id(0), rx.pending_id(1));
  EXPECT_EQ(transfer_field(rx, unnamed, "device_name"), "") << "nobody heard from 127.0.0.4 yet";
  probe_from("127.0.0.4", "desk two");
  EXPECT_TRUE(wait_until([&rx, unnamed] { return transfer_field(rx, unnamed, "device_name") == "desk two"; }, 5000));

  ASSERT_EQ(rx.reject_id(named), 0);
  ASSERT_EQ(rx.reject_id(unnamed), 0);
  EXPECT_EQ(transfer_field(rx, named, "device_name"), "laptop");
  EXPECT_EQ(transfer_field(rx, unnamed, "device_name"), "desk two");
  rx.stop();
  zarn_peers_stop();
}

// After the largest int, ids begin again at 1 and pass over every id that a
// host can still name (a pending offer's, a kept record's, a refusal's), so
// ids never run out and none is reused while it names anything.
TEST_F(RecvRecords, IdsWrapPastTheEndToTheFirstIdNobodyCanName) {
  rx_.set_next_offer_id(1);
  unique_fd pending, rejected, last;
  const int pending_id = file("pending", 1, &pending);
  const int rejected_id = file("rejected", 1, &rejected);
  ASSERT_GT(pending_id, 0);
  ASSERT_EQ(rx_.reject_id(rejected_id), 0);
  rx_.set_next_offer_id(INT_MAX);
  ASSERT_EQ(file("last", 1, &last), INT_MAX);

  // The ids from 1 up that name nothing now, as the host sees them.
  std::vector<int> free_ids;
  for (int id = 1; free_ids.size() < 2; ++id)
    if (transfer_field(rx_, id, "state").empty()) free_ids.push_back(id);
  ASSERT_GT(free_ids[0], pending_id) << "1 to the pending offer's id are all held";
  unique_fd wrapped, next;
  const int wrapped_id = file("wrapped", 1, &wrapped);
  EXPECT_EQ(wrapped_id, free_ids[0]);
  EXPECT_EQ(file("next", 1, &next), free_ids[1]);
  EXPECT_EQ(transfer_field(rx_, pending_id, "name"), "pending");
  EXPECT_EQ(transfer_field(rx_, rejected_id, "name"), "rejected");
  EXPECT_EQ(transfer_field(rx_, INT_MAX, "name"), "last");
  EXPECT_EQ(transfer_field(rx_, wrapped_id, "name"), "wrapped");
}

}  // namespace
