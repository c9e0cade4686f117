// SPDX-License-Identifier: MIT
// Soak: many transfers between two simulated hosts. Host 1 runs the
// receiving agent (the process that is watched); host 2 runs two sending
// agents and the test's own raw peers, which speak the stream byte by byte.
//
// Transfers go in rounds of one to four at once. Each is one of: a library
// send the host accepts or rejects; a library send whose process is killed
// mid-way; a raw stream that is intact, carries a wrong checksum, is cut
// short, is rejected, or has a header the receiver must drop. Sizes run from
// 0 B to 8 MiB. Some offers carry the names of files planted in the save
// directory beforehand (one of them a symbolic link), so the receiver must
// pick a new name every time. The receiver is stopped and started again every
// hundred transfers, now and then with an offer still waiting.
//
// Checked after every round: each ACK (or send status 1) stands for a file
// byte-identical to what was sent, each other ending leaves no file (a killed
// sender's file exists only when it was whole) and never an ACK, no file
// appears that no transfer explains (no temporary file either),
// and the receiving process holds as many descriptors and threads as when it
// was idle before. At the end: every ACKed file and every planted file still
// holds its content, the queue is empty, resident memory grew no more than
// kRssSlackKib (allocator noise: per-thread arenas and their caches), the
// address space no more than kVmSlackKib (an unjoined worker would leave
// its 8 MiB stack mapped), and the agents exit cleanly (under ASan this runs
// the leak check of the receiving process).
//
// ZARN_SOAK_TRANSFERS selects the number of transfers (default kCiTransfers);
// ZARN_SOAK_SEED the seed of the random choices.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/stream.h"
#include "support/netlab.h"
#include "support/soak_util.h"
#include "support/temp_dir.h"

namespace {

// A receiver's answer: the verdict byte, then its reason line.
std::string answer_line(uint8_t verdict, const std::string &reason) {
  return std::string(1, static_cast<char>(verdict)) + reason + "\n";
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCiTransfers = 300;
constexpr int kRestartEvery = 100;
constexpr std::size_t kMaxSize = 8u << 20;
constexpr int kSenders = 2;
constexpr int kMaxRound = 4;
constexpr int kRawTimeoutMs = 60000;
// Growth allowed over the idle figures taken after the warm-up rounds.
constexpr long kRssSlackKib = 16 * 1024;
constexpr long kRssSlackSanitizedKib = 64 * 1024;
constexpr long kVmSlackKib = 512 * 1024;  // a few malloc arenas of 64 MiB

// Names that exist in the save directory before the first transfer.
const char *const kPlantedNames[] = {"planted_0.bin", "planted_1.bin", "planted_2.bin", "link.bin"};

enum class kind {
  accepted,          // library send, accepted
  rejected,          // library send, rejected
  killed,            // library send, its process killed mid-way, accepted
  raw_intact,        // raw stream, right checksum, accepted
  raw_bad_checksum,  // raw stream, wrong checksum, accepted
  raw_cut,           // raw stream cut short in its data or checksum, accepted
  raw_rejected,      // raw stream, rejected
  raw_bad_header,    // raw header the receiver drops unanswered
};

const char *kind_name(kind k) {
  static const char *const names[] = {"accepted",         "rejected", "killed",       "raw_intact",
                                      "raw_bad_checksum", "raw_cut",  "raw_rejected", "raw_bad_header"};
  return names[static_cast<int>(k)];
}

bool by_library(kind k) { return k == kind::accepted || k == kind::rejected || k == kind::killed; }
bool makes_offer(kind k) { return k != kind::raw_bad_header; }
bool host_accepts(kind k) { return k != kind::rejected && k != kind::raw_rejected && k != kind::raw_bad_header; }

struct transfer {
  int id = 0;
  kind what = kind::accepted;
  std::string name;
  bool planted_name = false;
  std::string data;
  std::size_t cut_at = 0;           // raw_cut: bytes of data and checksum sent
  bool kill_before_accept = false;  // killed: while the offer waits, or right after accepting it
  double progress_at_kill = -1;     // killed: the sender's progress just before the kill
  int sender = -1;                  // library: index of the sending agent
  // What a raw peer saw.
  bool connected = false;
  std::string reply;
  bool closed = false;
  bool timed_out = false;
};

struct totals {
  std::map<std::string, int> by_kind;
  int acked = 0;
  int failures_unstored = 0;  // killed or cut transfers, which leave no file
  int restarts = 0;
  int stops_with_pending = 0;
  uint64_t bytes_acked = 0;
};

std::set<std::string> list_dir(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A file name `file` is `name` followed by ".N" (N decimal)?
bool numbered_alternative(const std::string &file, const std::string &name) {
  if (file.size() <= name.size() + 1 || file.compare(0, name.size(), name) != 0 || file[name.size()] != '.')
    return false;
  return file.find_first_not_of("0123456789", name.size() + 1) == std::string::npos;
}

std::size_t pick_size(std::mt19937_64 &gen, kind k) {
  // Large enough that the stream cannot sit whole in the socket buffers of
  // both ends, so a killed sender really stops mid-way.
  if (k == kind::killed) return kMaxSize - gen() % (1u << 20);
  static const std::size_t edges[] = {CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1, kMaxSize};
  switch (gen() % 10) {
    case 0: return 0;
    case 1: return 1 + gen() % 300;
    case 2: return edges[gen() % 4];
    default: {  // spread evenly over the orders of magnitude up to 8 MiB
      std::uniform_real_distribution<double> exponent(8.0, 23.0);
      return static_cast<std::size_t>(std::exp2(exponent(gen)));
    }
  }
}

kind pick_kind(std::mt19937_64 &gen) {
  static const std::pair<kind, int> weights[] = {
      {kind::accepted, 40},         {kind::rejected, 12}, {kind::killed, 6},        {kind::raw_intact, 10},
      {kind::raw_bad_checksum, 10}, {kind::raw_cut, 10},  {kind::raw_rejected, 6}, {kind::raw_bad_header, 6}};
  int roll = static_cast<int>(gen() % 100);
  for (const auto &[k, w] : weights) {
    if (roll < w) return k;
    roll -= w;
  }
  return kind::accepted;
}

// A header the receiver must drop without an answer, chosen by `variant`.
std::string bad_header(int variant) {
  auto le32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  switch (variant % 4) {
    case 0: return le32(0) + std::string(8, '\0');                   // name length 0
    case 1: return le32(4097) + std::string(4097, 'n');              // name too long
    case 2: return le32(4) + "dir/" + std::string(8, '\0');          // no base name
    default: return le32(9) + "cut";                                 // ends inside the name
  }
}

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string header_of(const std::string &name, uint64_t size) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(name.size() >> (8 * i));
  return h + name + le64(size);
}

// Reads what the receiver sends until it closes or timeout_ms pass.
void read_reply(int fd, transfer *t, int timeout_ms) {
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      t->timed_out = true;
      return;
    }
    if (n <= 0) {
      t->closed = true;
      return;
    }
    t->reply.append(buf, static_cast<std::size_t>(n));
  }
}

class SoakTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netlab::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<netlab::lab>(2);
    recv_ip_ = lab_->at(0).address;
    send_ip_ = lab_->at(1).address;
    plant();
    std::vector<std::string> env{"-QV_ZARN_DEBUG"};
    if (std::string(soak::sanitizer()) == "address") {
      // A small quarantine, so that freed blocks held back for use-after-free
      // detection do not pass for growth.
      const char *given = std::getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=") + (given ? std::string(given) + ":" : "") + "quarantine_size_mb=16");
    }
    receiver_ = &lab_->spawn(0, {ZARN_TEST_AGENT_PATH}, env);
    for (int i = 0; i < kSenders; ++i) senders_[i] = spawn_sender();
    ASSERT_EQ(receiver_->command("recv_start 0 " + save_.path()), "0") << receiver_->command("last_error");
  }

  netlab::process *spawn_sender() { return &lab_->spawn(1, {ZARN_TEST_AGENT_PATH}, {"-QV_ZARN_DEBUG"}); }

  void plant() {
    for (const char *name : kPlantedNames) {
      if (std::string(name) == "link.bin") continue;
      planted_[save_.file(name)] = soak::pattern_bytes(100 + planted_.size(), 7000 + planted_.size());
    }
    planted_[save_.file("planted_0.bin.1")] = "first alternative, taken before the run";
    planted_[save_.file("planted_0.bin.2")] = "second alternative, taken before the run";
    planted_[save_.file("planted_1.bin.1")] = "taken as well";
    for (const auto &[path, data] : planted_) write_file(path, data);
    // A link to a file outside the save directory: writing through it would
    // change the victim.
    planted_[outside_.file("victim")] = "must never change";
    write_file(outside_.file("victim"), planted_[outside_.file("victim")]);
    fs::create_symlink(outside_.file("victim"), save_.file("link.bin"));
  }

  // The receiving process's usage once it is idle: threads that have just
  // freed their slot may take a moment to end, so wait until the count
  // settles at `threads` (when given).
  soak::proc_usage idle_usage(int threads) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    soak::proc_usage u = soak::read_usage(receiver_->pid());
    while (u.threads != threads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      u = soak::read_usage(receiver_->pid());
    }
    return u;
  }

  // The idle figures: the fewest threads seen over half a second.
  soak::proc_usage baseline_usage() {
    soak::proc_usage best = soak::read_usage(receiver_->pid());
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(10ms);
      const soak::proc_usage u = soak::read_usage(receiver_->pid());
      if (u.threads < best.threads) best = u;
    }
    return best;
  }

  std::vector<transfer> plan_round(std::mt19937_64 &gen, int first_id, int count) {
    std::vector<transfer> round;
    int library = 0, killed = 0;
    std::set<std::string> planted_used;
    for (int i = 0; i < count; ++i) {
      transfer t;
      t.id = first_id + i;
      t.what = pick_kind(gen);
      // Two sending agents; at most one of them is killed in a round.
      while ((by_library(t.what) && library == kSenders) || (t.what == kind::killed && killed == 1))
        t.what = pick_kind(gen);
      library += by_library(t.what) ? 1 : 0;
      killed += t.what == kind::killed ? 1 : 0;
      const std::size_t size = pick_size(gen, t.what);
      t.data = soak::pattern_bytes(size, static_cast<uint64_t>(t.id) + seed_ * 1000003ULL);
      const char *planted = kPlantedNames[gen() % 4];
      if (makes_offer(t.what) && gen() % 6 == 0 && planted_used.insert(planted).second) {
        t.name = planted;
        t.planted_name = true;
      } else {
        char name[64];
        std::snprintf(name, sizeof name, "t%05d_%s.bin", t.id, kind_name(t.what));
        t.name = name;
      }
      if (t.what == kind::raw_cut) t.cut_at = gen() % (size + zarn::kChecksumBytes);
      if (t.what == kind::killed) t.kill_before_accept = gen() % 2 == 0;
      round.push_back(std::move(t));
    }
    return round;
  }

  void run_raw(transfer *t) {
    unique_fd fd = lab_->socket_in(1, AF_INET, SOCK_STREAM);
    timeval tv{kRawTimeoutMs / 1000, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    t->connected = soak::connect_within(fd.get(), recv_ip_, DEFAULT_PORT, 5000);
    if (!t->connected) return;
    if (t->what == kind::raw_bad_header) {
      const std::string h = bad_header(t->id);
      soak::send_all_bytes(fd.get(), h.data(), h.size());
      shutdown(fd.get(), SHUT_WR);  // a header cut short ends here, not at the receiver's time limit
      read_reply(fd.get(), t, kRawTimeoutMs);
      return;
    }
    const std::string h = header_of(t->name, t->data.size());
    uint64_t sum = XXH64(t->data.data(), t->data.size(), 0);
    if (t->what == kind::raw_bad_checksum) sum ^= 1ULL << (t->id % 64);
    const std::string tail = le64(sum);
    const std::size_t data_part = t->what == kind::raw_cut ? std::min(t->cut_at, t->data.size()) : t->data.size();
    const std::size_t sum_part = t->what == kind::raw_cut ? t->cut_at - data_part : tail.size();
    // A rejected offer resets the connection under a writer; what counts is
    // what the peer then hears.
    if (soak::send_all_bytes(fd.get(), h.data(), h.size()) &&
        soak::send_all_bytes(fd.get(), t->data.data(), data_part))
      soak::send_all_bytes(fd.get(), tail.data(), sum_part);
    if (t->what == kind::raw_cut) shutdown(fd.get(), SHUT_WR);
    read_reply(fd.get(), t, kRawTimeoutMs);
  }

  double progress_of(netlab::process *p) {
    const std::string answer = p->command("send_progress");
    return answer.empty() || answer[0] == '<' ? -1 : std::stod(answer);
  }

  // Waits until the sender is stuck mid-way (progress above 0 and no longer
  // moving), then kills it.
  void kill_sender(transfer *t) {
    netlab::process *p = senders_[t->sender];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    double last = progress_of(p);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      const double now = progress_of(p);
      if (now > 0 && now == last) break;
      last = now;
    }
    t->progress_at_kill = last;
    p->signal(SIGKILL);
    EXPECT_EQ(p->wait(5000), 128 + SIGKILL);
  }

  // Accepts or rejects every pending offer as its transfer calls for.
  void decide(std::vector<transfer> &round) {
    for (int guard = 0; guard < 2 * kMaxRound; ++guard) {
      if (receiver_->command("pending_count") == "0") return;
      const std::string name = receiver_->command("pending 0 name");
      transfer *t = nullptr;
      for (transfer &c : round)
        if (c.name == name) t = &c;
      if (t == nullptr) {
        ADD_FAILURE() << "an offer no transfer made: '" << name << "'";
        receiver_->command("reject 0");
        continue;
      }
      EXPECT_EQ(receiver_->command("pending 0 size"), std::to_string(t->data.size())) << t->name;
      EXPECT_EQ(receiver_->command("pending 0 ip"), send_ip_) << t->name;
      if (t->what == kind::killed && t->kill_before_accept) kill_sender(t);
      EXPECT_EQ(receiver_->command(host_accepts(t->what) ? "accept 0" : "reject 0"), "0")
          << t->name << ": " << receiver_->command("last_error");
      if (t->what == kind::killed && !t->kill_before_accept) kill_sender(t);
    }
    ADD_FAILURE() << "offers left pending: " << receiver_->command("pending_count");
  }

  void run_round(std::vector<transfer> &round) {
    const std::set<std::string> before = list_dir(save_.path());
    {
      std::vector<std::jthread> raw;  // joined on the way out, whatever fails
      int next_sender = 0;
      int offers = 0;
      for (transfer &t : round) {
        offers += makes_offer(t.what) ? 1 : 0;
        if (!by_library(t.what)) {
          raw.emplace_back([this, &t] { run_raw(&t); });
          continue;
        }
        t.sender = next_sender++;
        write_file(source_.file(t.name), t.data);
        EXPECT_EQ(senders_[t.sender]->command("send_start " + recv_ip_ + " " + source_.file(t.name)), "0");
      }
      EXPECT_EQ(receiver_->command("wait_pending " + std::to_string(offers) + " 30000", 40000),
                std::to_string(offers));
      decide(round);
      for (transfer &t : round) {
        if (!by_library(t.what) || t.what == kind::killed) continue;
        EXPECT_EQ(senders_[t.sender]->command("wait_send 120000", 130000), t.what == kind::accepted ? "1" : "-1")
            << t.name << " (" << t.data.size() << " B): " << senders_[t.sender]->command("last_error");
      }
    }
    EXPECT_EQ(receiver_->command("wait_idle 60000", 70000), "0");
    for (transfer &t : round)
      if (t.what == kind::killed) senders_[t.sender] = spawn_sender();
    check_round(round, before);
  }

  void check_round(const std::vector<transfer> &round, const std::set<std::string> &before) {
    std::set<std::string> fresh;
    for (const std::string &f : list_dir(save_.path()))
      if (!before.count(f)) fresh.insert(f);
    for (const transfer &t : round) {
      SCOPED_TRACE(t.name + " (" + kind_name(t.what) + ", " + std::to_string(t.data.size()) + " B)");
      ++totals_.by_kind[kind_name(t.what)];
      std::vector<std::string> mine;
      for (const std::string &f : fresh)
        if (t.planted_name ? numbered_alternative(f, t.name) : f == t.name) mine.push_back(f);
      for (const std::string &f : mine) fresh.erase(f);
      if (!by_library(t.what)) {
        EXPECT_TRUE(t.connected);
        EXPECT_FALSE(t.timed_out) << "the receiver neither answered nor closed";
      }
      // Only a verified file gets a name: a killed sender's file exists only
      // when every byte and the checksum had arrived.
      const bool must_store = t.what == kind::accepted || t.what == kind::raw_intact;
      const bool may_store = must_store || t.what == kind::killed;
      ASSERT_LE(mine.size(), may_store ? 1u : 0u);
      if (must_store) {
        ASSERT_EQ(mine.size(), 1u);
      }
      const std::string content = mine.empty() ? "" : read_file(save_.file(mine[0]));
      switch (t.what) {
        case kind::accepted:
        case kind::raw_intact:
          if (t.what == kind::raw_intact) {
            EXPECT_EQ(t.reply, answer_line(ACK, "stored"));
          }
          EXPECT_TRUE(content == t.data) << "stored " << content.size() << " B, differs from what was sent";
          acked_[save_.file(mine[0])] = XXH64(t.data.data(), t.data.size(), 0);
          ++totals_.acked;
          totals_.bytes_acked += t.data.size();
          break;
        case kind::killed:
          if (!mine.empty()) {
            EXPECT_TRUE(content == t.data) << "a file under a real name must be whole";
            // Stopped before it had written everything: there can be no file.
            EXPECT_FALSE(t.kill_before_accept && t.progress_at_kill < 1.0) << "stored a file never sent whole";
          }
          totals_.failures_unstored += mine.empty() ? 1 : 0;
          break;
        case kind::raw_bad_checksum:
          EXPECT_EQ(t.reply, answer_line(NAK, "checksum mismatch"));
          break;
        case kind::raw_cut:
          EXPECT_EQ(t.reply.rfind(std::string(1, static_cast<char>(NAK)) + "connection lost after ", 0), 0u) << t.reply;
          ++totals_.failures_unstored;
          break;
        case kind::raw_rejected:
          EXPECT_TRUE(t.reply.empty() || t.reply == answer_line(NAK, "rejected")) << t.reply;
          break;
        case kind::raw_bad_header:
          EXPECT_EQ(t.reply, "") << "a dropped header must get no answer";
          EXPECT_TRUE(t.closed);
          break;
        case kind::rejected:
          break;
      }
    }
    EXPECT_TRUE(fresh.empty()) << "files no transfer explains, first: " << (fresh.empty() ? "" : *fresh.begin());
  }

  // Stops and starts the receiver, sometimes while an offer waits (its
  // sender must then fail and nothing may be stored).
  void restart(bool with_pending) {
    ++totals_.restarts;
    const std::set<std::string> before = list_dir(save_.path());
    if (with_pending) {
      ++totals_.stops_with_pending;
      write_file(source_.file("waiting.bin"), soak::pattern_bytes(3u << 20, 99));
      ASSERT_EQ(senders_[0]->command("send_start " + recv_ip_ + " " + source_.file("waiting.bin")), "0");
      ASSERT_EQ(receiver_->command("wait_pending 1 20000"), "1");
    }
    EXPECT_EQ(receiver_->command("recv_stop", 70000), "ok");
    if (with_pending) {
      EXPECT_EQ(senders_[0]->command("wait_send 30000"), "-1");
    }
    EXPECT_EQ(receiver_->command("pending_count"), "0");
    ASSERT_EQ(receiver_->command("recv_start 0 " + save_.path()), "0") << receiver_->command("last_error");
    EXPECT_EQ(list_dir(save_.path()), before) << "a stop refused the offer, yet a file appeared";
  }

  std::unique_ptr<netlab::lab> lab_;
  std::string recv_ip_, send_ip_;
  netlab::process *receiver_ = nullptr;
  netlab::process *senders_[kSenders] = {};
  temp_dir save_, source_, outside_;
  std::map<std::string, std::string> planted_;  // path -> content before the run
  std::map<std::string, uint64_t> acked_;        // path -> XXH64 of what was sent
  totals totals_;
  uint64_t seed_ = 1;
};

TEST_F(SoakTransfers, ManyTransfersLeaveIdenticalFilesAndNoGrowth) {
  const int transfers = soak::env_count("ZARN_SOAK_TRANSFERS", kCiTransfers);
  seed_ = static_cast<uint64_t>(soak::env_count("ZARN_SOAK_SEED", 1));
  std::mt19937_64 gen(seed_);
  const int warm_up = std::max(20, transfers / 10);
  const auto started = std::chrono::steady_clock::now();

  soak::proc_usage base;
  bool have_base = false;
  int done = 0;
  while (done < transfers) {
    const int count = std::min(1 + static_cast<int>(gen() % kMaxRound), transfers - done);
    std::vector<transfer> round = plan_round(gen, done, count);
    run_round(round);
    ASSERT_TRUE(receiver_->running()) << "the receiving process died: " << receiver_->stderr_text();
    if (HasFatalFailure()) return;
    const int before = done;
    done += count;
    if (done / kRestartEvery != before / kRestartEvery) restart(gen() % 2 == 0);

    if (!have_base && done >= warm_up) {
      base = baseline_usage();
      have_base = true;
      continue;
    }
    if (have_base) {
      const soak::proc_usage now = idle_usage(base.threads);
      ASSERT_EQ(now.threads, base.threads) << "after transfer " << done;
      ASSERT_EQ(now.fds, base.fds) << "after transfer " << done;
    }
  }

  // The end state: nothing waits, nothing runs, nothing grew.
  EXPECT_EQ(receiver_->command("pending_count"), "0");
  EXPECT_EQ(receiver_->command("wait_idle 10000"), "0");
  const soak::proc_usage end = idle_usage(base.threads);
  const long rss_slack = std::string(soak::sanitizer()).empty() ? kRssSlackKib : kRssSlackSanitizedKib;
  EXPECT_EQ(end.fds, base.fds);
  EXPECT_EQ(end.threads, base.threads);
  EXPECT_LE(end.rss_kib - base.rss_kib, rss_slack);
  EXPECT_LE(end.vm_kib - base.vm_kib, kVmSlackKib);

  for (const auto &[path, sum] : acked_) {
    const std::string data = read_file(path);
    EXPECT_EQ(XXH64(data.data(), data.size(), 0), sum) << path << " changed after it was ACKed";
  }
  for (const auto &[path, data] : planted_) EXPECT_TRUE(read_file(path) == data) << path << " was overwritten";
  EXPECT_TRUE(fs::is_symlink(save_.file("link.bin")));

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("soak: %d transfers in %.1f s (seed %llu): %d ACKed (%.1f MiB), %d failed leaving no file, %d restarts "
              "(%d with an offer waiting)\n",
              done, seconds, static_cast<unsigned long long>(seed_), totals_.acked,
              static_cast<double>(totals_.bytes_acked) / (1 << 20), totals_.failures_unstored, totals_.restarts,
              totals_.stops_with_pending);
  for (const auto &[k, n] : totals_.by_kind) std::printf("soak:   %-17s %d\n", k.c_str(), n);
  std::printf("soak: receiver idle after warm-up: %d fds, %d threads, RSS %ld KiB, VM %ld KiB; "
              "at the end: %d fds, %d threads, RSS %ld KiB (%+ld), VM %ld KiB (%+ld)\n",
              base.fds, base.threads, base.rss_kib, base.vm_kib, end.fds, end.threads, end.rss_kib,
              end.rss_kib - base.rss_kib, end.vm_kib, end.vm_kib - base.vm_kib);

  // A clean exit; under ASan it also runs the leak check of each process.
  for (netlab::process *p : {receiver_, senders_[0], senders_[1]}) {
    EXPECT_EQ(p->command("quit"), "bye");
    EXPECT_EQ(p->wait(20000), 0) << p->stderr_text().substr(0, 4000);
    for (const char *report : {"Sanitizer", "runtime error"})
      EXPECT_EQ(p->stderr_text().find(report), std::string::npos) << p->stderr_text().substr(0, 4000);
  }
}

}  // namespace
