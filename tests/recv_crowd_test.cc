// A crowd on the header stage, between simulated hosts: one host holds 200
// silent connections and 50 that trickle their header a byte a second open
// at the receiver, reopening each one as soon as the receiver closes it;
// offers from another host are filed within a second of their connect all
// the same, the crowd hears no answer, and once the attack ends the receiver
// holds no more descriptors than before it.
//
// The receiver runs in this process, started from a thread that has entered
// the first host's network namespace (its threads inherit it), so that its
// descriptors can be counted here; the crowd's sockets are made inside the
// second host, the offers' inside the third.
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

class RecvCrowd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<netlab::lab>(3);
    int result = -1;
    std::thread starter([&] {
      if (enter(lab_->at(0))) result = zarn_recv_start(kPort, dir_.path().c_str());
    });
    starter.join();
    ASSERT_EQ(result, 0) << zarn_last_error();
  }
  void TearDown() override {
    zarn_recv_stop();
    zarn_peers_stop();  // its thread lives in the lab's first host
    lab_.reset();
  }
  std::unique_ptr<netlab::lab> lab_;
  temp_dir dir_;
};

TEST_F(RecvCrowd, OffersFromAnotherHostPassASilentAndTricklingCrowd) {
  const int fds = count_fds();
  const std::string receiver = lab_->at(0).address;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, receiver.c_str(), &to.sin_addr);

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
    ASSERT_TRUE(wait_pending(1, 5000));
    EXPECT_LT(clock_type::now() - begin, kFiledWithin);
    EXPECT_EQ(std::string(zarn_recv_pending_field(0, "ip")), lab_->at(2).address);
    EXPECT_EQ(std::string(zarn_recv_pending_field(0, "name")), "legit" + std::to_string(k));
    ASSERT_EQ(zarn_recv_reject(0), 0);
    EXPECT_EQ(stream_sender::read_reply(conn.get(), 2000).bytes, stream_sender::answer(0x15, "rejected"));
  }
  EXPECT_FALSE(attack->failed()) << "the crowd could always reconnect";
  EXPECT_GT(attack->reopened(), 0) << "the crowd outgrew the header stage";
  EXPECT_EQ(attack->answered(), 0) << "the crowd hears nothing";
  attack.reset();

  EXPECT_TRUE(wait_until([fds] { return count_fds() == fds; }, 8000))
      << count_fds() - fds << " descriptors more than before the attack";
}

}  // namespace
