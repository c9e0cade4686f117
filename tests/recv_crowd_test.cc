// SPDX-License-Identifier: MIT
// Crowds between simulated hosts. On the header stage: one host holds 200
// silent connections and 50 that trickle their header a byte a second open
// at the receiver, reopening each one as soon as the receiver closes it;
// offers from another host are filed within a second of their connect all
// the same, the crowd hears no answer, and once the attack ends the receiver
// holds no more descriptors than before it. In the queue: sixteen slow
// senders from one host get half the slots and leave the rest to others,
// and a transfer too slow for its bound gives its slot to an offer from
// another address when the queue is full.
//
// The receiver runs in this process, started from a thread that has entered
// the first host's network namespace (its threads inherit it), so that its
// descriptors can be counted here; the other hosts' sockets are made inside
// them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recv/recv_limits.h"
#include "recv/receiver.h"
#include "recv/recv_state.h"
#include "support/recv_harness.h"
#include "support/netlab.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kSilent = 200;
constexpr int kTrickling = 50;
constexpr int kOffers = 4;
constexpr auto kOfferSpacing = milliseconds(1500);  // the last comes after the first crowd's 5 s ran out
constexpr auto kFiledWithin = milliseconds(1000);

// Moves the calling thread into host `h`'s network namespace.
bool enter(const netlab::host &h) {
  unique_fd ns(open(("/run/netns/" + h.ns).c_str(), O_RDONLY | O_CLOEXEC));
  return ns && setns(ns.get(), CLONE_NEWNET) == 0;
}

// The crowd: its own thread inside one host, keeping every connection open
// and reopening those the receiver closes.
class crowd {
 public:
  crowd(const netlab::host &from, std::string to) : to_(std::move(to)) {
    thread_ = std::thread([this, &from] { run(from); });
  }
  ~crowd() { end(); }

  void end() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return ready_.load(); }
  bool failed() const { return failed_.load(); }
  int reopened() const { return reopened_.load(); }
  int answered() const { return answered_.load(); }

 private:
  struct member {
    unique_fd fd;
    bool trickles = false;
    std::size_t sent = 0;
    clock_type::time_point next{};
  };

  bool open_member(member *m) {
    m->fd = stream_sender::connect_to(to_, kPort, 5000);
    m->sent = 0;
    m->next = clock_type::now() + milliseconds(1000);
    if (!m->fd) failed_.store(true);
    return static_cast<bool>(m->fd);
  }

  void run(const netlab::host &from) {
    if (!enter(from)) {
      failed_.store(true);
      return;
    }
    const std::string trickle = stream_sender::header("trickle.txt", 1);
    std::vector<member> members(kSilent + kTrickling);
    for (std::size_t i = 0; i < members.size(); ++i) {
      members[i].trickles = i >= static_cast<std::size_t>(kSilent);
      if (!open_member(&members[i])) return;
    }
    ready_.store(true);
    std::vector<pollfd> fds(members.size());
    while (!stop_.load()) {
      for (std::size_t i = 0; i < members.size(); ++i) fds[i] = pollfd{members[i].fd.get(), POLLIN, 0};
      poll(fds.data(), fds.size(), 20);
      const auto now = clock_type::now();
      for (std::size_t i = 0; i < members.size() && !stop_.load(); ++i) {
        member &m = members[i];
        if (fds[i].revents != 0) {
          char byte;
          if (recv(m.fd.get(), &byte, 1, MSG_DONTWAIT) > 0) answered_.fetch_add(1);
          reopened_.fetch_add(1);
          if (!open_member(&m)) return;
          continue;
        }
        if (m.trickles && now >= m.next && m.sent < trickle.size() - 1) {
          send(m.fd.get(), trickle.data() + m.sent++, 1, MSG_NOSIGNAL);
          m.next += milliseconds(1000);
        }
      }
    }
  }

  std::string to_;
  std::atomic<bool> stop_{false}, ready_{false}, failed_{false};
  std::atomic<int> reopened_{0}, answered_{0};
  std::thread thread_;
};

// Connections that send their data at a steady rate each, from a thread of
// their own, once started: a tick every 50 ms, each connection its share.
class paced_senders {
 public:
  ~paced_senders() { end(); }
  // Adds a connection (its header already sent) that will send `rate` bytes
  // a second. Before start() only.
  void add(unique_fd fd, std::size_t rate) { conns_.push_back({std::move(fd), rate * kTickMs / 1000}); }
  void start() {
    thread_ = std::thread([this] {
      const std::string zeros(64 * 1024, '\0');
      auto next = clock_type::now();
      while (!stop_.load()) {
        for (const conn &c : conns_) send(c.fd.get(), zeros.data(), c.per_tick, MSG_DONTWAIT | MSG_NOSIGNAL);
        next += milliseconds(kTickMs);
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Stops sending and closes every connection.
  void end() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    conns_.clear();
  }

 private:
  static constexpr int kTickMs = 50;
  struct conn {
    unique_fd fd;
    std::size_t per_tick;
  };
  std::vector<conn> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RecvCrowd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<netlab::lab>(4);
    start_receiver();
    to_.sin_family = AF_INET;
    to_.sin_port = htons(kPort);
    inet_pton(AF_INET, lab_->at(0).address.c_str(), &to_.sin_addr);
  }
  // (Re)starts the receiver inside the first host with `slow` as its rule.
  void start_receiver(const zarn::slow_rule &slow = {}) {
    rx_.reset();
    zarn::receiver_options options;
    options.slow = slow;
    rx_ = std::make_unique<zarn::Receiver>(options);
    int result = -1;
    std::thread starter([&] {
      if (enter(lab_->at(0))) result = rx().start(kPort, dir_.path().c_str());
    });
    starter.join();
    ASSERT_EQ(result, 0) << zarn_last_error();
  }
  // A connection from host `h` to the receiver, with `header` sent.
  unique_fd offer_from(int h, const std::string &header) {
    unique_fd conn = lab_->socket_in(h, AF_INET, SOCK_STREAM);
    if (connect(conn.get(), reinterpret_cast<const sockaddr *>(&to_), sizeof to_) != 0 ||
        !stream_sender::send_bytes(conn.get(), header))
      return unique_fd();
    return conn;
  }
  // Accepts every pending offer; their ids.
  std::vector<int> accept_all() {
    std::vector<int> ids;
    while (const int id = rx().pending_id(0)) {
      if (rx().accept_id(id) != 0) break;
      ids.push_back(id);
    }
    return ids;
  }
  sockaddr_in to_{};
  void TearDown() override {
    rx_.reset();
    lab_.reset();
  }
  zarn::Receiver &rx() { return *rx_; }
  std::unique_ptr<netlab::lab> lab_;
  temp_dir dir_;
  std::unique_ptr<zarn::Receiver> rx_;
};

TEST_F(RecvCrowd, OffersFromAnotherHostPassASilentAndTricklingCrowd) {
  const int fds = count_fds();
  const std::string receiver = lab_->at(0).address;
  sockaddr_in to = to_;

  auto attack = std::make_unique<crowd>(lab_->at(1), receiver);
  ASSERT_TRUE(wait_until([&] { return attack->ready() || attack->failed(); }, 20000));
  ASSERT_FALSE(attack->failed());
  const auto attack_start = clock_type::now();

  for (int k = 0; k < kOffers; ++k) {
    SCOPED_TRACE(k);
    std::this_thread::sleep_until(attack_start + kOfferSpacing * (k + 1));
    unique_fd conn = lab_->socket_in(2, AF_INET, SOCK_STREAM);
    const auto begin = clock_type::now();
    ASSERT_EQ(connect(conn.get(), reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(stream_sender::send_bytes(conn.get(), stream_sender::header("legit" + std::to_string(k), 9)));
    ASSERT_TRUE(wait_pending(rx(), 1, 5000));
    EXPECT_LT(clock_type::now() - begin, kFiledWithin);
    EXPECT_EQ(std::string(pending_field(rx(), 0, "ip")), lab_->at(2).address);
    EXPECT_EQ(std::string(pending_field(rx(), 0, "name")), "legit" + std::to_string(k));
    ASSERT_EQ(rx().reject(0), 0);
    EXPECT_EQ(stream_sender::read_reply(conn.get(), 2000).bytes, stream_sender::answer(0x15, "rejected"));
  }
  EXPECT_FALSE(attack->failed()) << "the crowd could always reconnect";
  EXPECT_GT(attack->reopened(), 0) << "the crowd outgrew the header stage";
  EXPECT_EQ(attack->answered(), 0) << "the crowd hears nothing";
  attack.reset();

  EXPECT_TRUE(wait_until([fds] { return count_fds() == fds; }, 8000))
      << count_fds() - fds << " descriptors more than before the attack";
}

// Sixteen connections from one host, each offering 256 MiB and trickling just
// above the stall floor: eight are filed (and accepted, as `zarn recv --yes`
// would), eight refused at once with a record of their own, and an offer from
// another host is filed and stored within seconds all the same.
TEST_F(RecvCrowd, SixteenSlowSendersFromOneHostLeaveRoomForAnother) {
  constexpr int kSlow = MAX_PENDING;
  constexpr uint64_t kOffered = 256u << 20;
  std::vector<unique_fd> conns;
  for (int i = 0; i < kSlow; ++i) {
    conns.push_back(offer_from(1, stream_sender::header("slow" + std::to_string(i), kOffered)));
    ASSERT_TRUE(conns.back()) << i;
  }
  ASSERT_TRUE(wait_pending(rx(), zarn::kMaxOffersPerAddress));
  // The refused ones, as their records say.
  const auto refusals = [&] {
    std::vector<int> ids;
    for (int id = 1; id <= 4 * kSlow; ++id)
      if (transfer_field(rx(), id, "reason") == "too many offers from this address") ids.push_back(id);
    return ids;
  };
  ASSERT_TRUE(wait_until([&] { return refusals().size() == kSlow - zarn::kMaxOffersPerAddress; }, 3000));
  for (const int id : refusals()) {
    EXPECT_EQ(transfer_field(rx(), id, "state"), "refused");
    EXPECT_EQ(transfer_field(rx(), id, "ip"), lab_->at(1).address);
    EXPECT_EQ(transfer_field(rx(), id, "size"), std::to_string(kOffered));
  }
  EXPECT_STREQ(zarn_last_error(), "too many offers from this address");
  int refused = 0;
  paced_senders trickle;
  for (unique_fd &c : conns) {
    const int answer = stream_sender::read_byte(c.get(), 100);
    if (answer == 0x15) {
      ++refused;
      const auto rest = stream_sender::read_reply(c.get(), 2000);
      EXPECT_EQ(rest.bytes, "too many offers from this address\n") << "the NAK's reason line";
      EXPECT_TRUE(rest.closed) << "closed after its NAK";
    } else {
      EXPECT_EQ(answer, -2) << "a filed offer hears nothing yet";
      trickle.add(std::move(c), 2400);
    }
  }
  EXPECT_EQ(refused, kSlow - zarn::kMaxOffersPerAddress);
  EXPECT_EQ(rx().pending_count(), zarn::kMaxOffersPerAddress);
  const std::vector<int> held = accept_all();
  ASSERT_EQ(held.size(), static_cast<std::size_t>(zarn::kMaxOffersPerAddress));
  trickle.start();

  std::this_thread::sleep_for(milliseconds(1500));
  const std::string data(100000, 'd');
  const auto begin = clock_type::now();
  unique_fd other = offer_from(2, stream_sender::stream("other.bin", data));
  ASSERT_TRUE(other);
  ASSERT_TRUE(wait_pending(rx(), 1, 3000));
  EXPECT_EQ(std::string(pending_field(rx(), 0, "ip")), lab_->at(2).address);
  ASSERT_EQ(rx().accept(0), 0) << zarn_last_error();
  EXPECT_EQ(stream_sender::read_reply(other.get(), 5000).bytes, stream_sender::answer(0x06, "stored"));
  EXPECT_LT(clock_type::now() - begin, milliseconds(3000));
  EXPECT_TRUE(read_file(dir_.file("other.bin")) == data);
  for (const int id : held) EXPECT_EQ(transfer_field(rx(), id, "state"), "receiving") << id;
}

// Short bounds (64 KiB/s and a second of slack; 4 MiB offers): the queue is
// full with fast transfers and three slow ones, the slowest of them from the
// third host. An offer from the third host is refused with the queue full,
// and the slowest transfer from another address is ended "too slow"; the
// third host's own, slower still, and a faster slow one go on. The offer's
// next try takes the freed slot.
TEST_F(RecvCrowd, TheSlowestTransferFromAnotherAddressGivesItsSlotWhenTheQueueIsFull) {
  start_receiver(zarn::slow_rule{64 * 1024, 1000});
  constexpr uint64_t kOffered = 4u << 20;
  constexpr std::size_t kFast = 256 * 1024;
  struct planned {
    int host;
    std::size_t rate;
  };
  std::vector<planned> plan;
  for (int i = 0; i < 7; ++i) plan.push_back({1, kFast});
  plan.push_back({1, 16 * 1024});  // the slowest from another address than the third host's
  for (int i = 0; i < 6; ++i) plan.push_back({2, kFast});
  plan.push_back({2, 32 * 1024});  // too slow, but not the slowest
  plan.push_back({3, 8 * 1024});   // the slowest of all, the third host's own
  ASSERT_EQ(plan.size(), static_cast<std::size_t>(MAX_PENDING));

  paced_senders senders;
  std::vector<int> ids;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    unique_fd conn = offer_from(plan[i].host, stream_sender::header("t" + std::to_string(i), kOffered));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_pending(rx(), 1));
    ids.push_back(rx().pending_id(0));
    ASSERT_EQ(rx().accept_id(ids.back()), 0) << zarn_last_error();
    senders.add(std::move(conn), plan[i].rate);
  }
  senders.start();
  std::this_thread::sleep_for(milliseconds(1500));  // past the slack

  unique_fd refused = offer_from(3, stream_sender::header("late.bin", 5));
  ASSERT_TRUE(refused);
  EXPECT_EQ(stream_sender::read_reply(refused.get(), 3000).bytes, stream_sender::answer(0x15, "receive queue full"));
  const int slowest_other = ids[7], slower_own = ids[15], slow = ids[14];
  ASSERT_TRUE(wait_until([&] { return transfer_field(rx(), slowest_other, "state") == "failed"; }, 8000));
  EXPECT_EQ(transfer_field(rx(), slowest_other, "reason"), "too slow");
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] != slowest_other) {
      EXPECT_EQ(transfer_field(rx(), ids[i], "state"), "receiving") << i;
    }
  EXPECT_EQ(transfer_field(rx(), slower_own, "state"), "receiving");
  EXPECT_EQ(transfer_field(rx(), slow, "state"), "receiving");

  unique_fd next = offer_from(3, stream_sender::stream("late.bin", "later"));
  ASSERT_TRUE(next);
  ASSERT_TRUE(wait_pending(rx(), 1, 3000));
  ASSERT_EQ(rx().accept(0), 0) << zarn_last_error();
  EXPECT_EQ(stream_sender::read_reply(next.get(), 5000).bytes, stream_sender::answer(0x06, "stored"));
  EXPECT_EQ(read_file(dir_.file("late.bin")), "later");
}

}  // namespace
