// SPDX-License-Identifier: MIT
#include "recv/recv_service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/debug.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/identity.h"
#include "core/net.h"
#include "core/text.h"
#include "discovery/peer_table.h"
#include "discovery/service.h"
#include "proto/stream.h"
#include "recv/recv_answer.h"
#include "recv/recv_intake.h"
#include "recv/recv_limits.h"
#include "recv/recv_queue.h"
#include "recv/recv_records.h"
#include "recv/recv_state.h"
#include "recv/recv_store.h"
#include "recv/recv_worker.h"
#include "secure/conn.h"
#include "secure/keys.h"

namespace {

std::atomic<bool> g_secure_only{false};

constexpr const char *kPlainRefused = "plain offer refused: this receiver takes secure transfers only";

// How often a stop looks again for transfers still running.
constexpr auto kDrainPoll = std::chrono::milliseconds(10);

std::atomic<int> g_leftovers_removed{0};

// Why the receiver stopped by itself: "" until it does, and again from the
// next start on. Written by the accept thread as it gives up and by a start;
// read by the host (recv_field).
std::mutex g_stop_reason_lock;
char g_stop_reason[zarn::kStopReasonSize];  // guarded by g_stop_reason_lock

void set_stop_reason(const char *reason) {
  std::lock_guard<std::mutex> guard(g_stop_reason_lock);
  format_cut(g_stop_reason, sizeof g_stop_reason, "%s", reason);
}

// True when `ip` already has its share of the queue (kMaxOffersPerAddress
// pending or being received). Loopback senders are not counted: they are
// processes of this machine, any of which can use any of the 2^24 loopback
// addresses, so a limit there would stop no one but well-behaved local hosts
// that send many files at once. Under the receiver lock.
bool address_has_its_share(const char *ip) {
  if (std::strncmp(ip, "127.", 4) == 0) return false;
  int n = 0;
  for (const recv_slot &s : g_recv.slots) n += s.in_use && std::strcmp(s.ip, ip) == 0 ? 1 : 0;
  return n >= zarn::kMaxOffersPerAddress;
}

// An offer from `ip` found every slot taken: breaks off the slowest accepted
// transfer from another address that is too slow for its bound
// (recv_limits.h), so that its slot comes free for the next offer. Its
// worker ends it at its next receive or receive time-out. Under the
// receiver lock.
void free_a_slot_for(const char *ip) {
  const int64_t now = steady_millis();
  int slowest = -1;
  double slowest_rate = 0;
  for (int i = 0; i < MAX_PENDING; ++i) {
    const recv_slot &s = g_recv.slots[i];
    if (!s.in_use || !s.accepted || std::strcmp(s.ip, ip) == 0 || g_recv.break_off[i].load() != 0) continue;
    const int64_t elapsed = now - s.accepted_ms;
    const uint64_t received = g_recv.received[i].load();
    if (!zarn::too_slow(g_recv.slow, s.size, received, elapsed)) continue;
    const double rate = static_cast<double>(received) / static_cast<double>(elapsed);
    if (slowest < 0 || rate < slowest_rate) {
      slowest = i;
      slowest_rate = rate;
    }
  }
  if (slowest >= 0) g_recv.break_off[slowest].store(1);
}

// Files the offer in the lowest free slot, with the next offer id, and
// returns null; or returns why it is refused, with an id and a record of its
// own, so that a host can name whom it refused: a plain offer while only
// secure ones are taken, an address that already has kMaxOffersPerAddress
// offers in the queue, or all slots taken (which may break off a transfer too
// slow for its bound, to make room for the next offer). Under the receiver
// lock.
const char *file_in_slot(stream_conn &conn, const char *ip, const char *device_name,
                         const recv_offer &offer) {
  const char *refusal = "receive queue full";
  if (!offer.secure && !recv_takes_plain_offers()) {
    refusal = kPlainRefused;
  } else if (address_has_its_share(ip)) {
    refusal = "too many offers from this address";
  } else {
    int free_index = -1;
    for (int i = 0; i < MAX_PENDING && free_index < 0; ++i)
      if (!g_recv.slots[i].in_use) free_index = i;
    if (free_index >= 0) {
      const int id = next_offer_id();
      recv_slot &s = g_recv.slots[free_index];
      std::memset(&s, 0, sizeof s);
      s.sock = conn.release_fd();
      s.tls = conn.release_tls();
      s.in_use = 1;
      format_cut(s.ip, sizeof s.ip, "%s", ip);
      format_cut(s.name, sizeof s.name, "%s", offer.name);
      s.size = offer.size;
      s.id = id;
      format_cut(s.device_name, sizeof s.device_name, "%s", device_name);
      s.secure = offer.secure ? 1 : 0;
      std::memcpy(s.fingerprint, offer.fingerprint, sizeof s.fingerprint);
      std::memcpy(s.device, offer.device, sizeof s.device);
      g_recv.received[free_index].store(0);
      g_recv.break_off[free_index].store(0);
      return nullptr;
    }
    free_a_slot_for(ip);
  }
  record_refused_at_intake(next_offer_id(), ip, device_name, offer, refusal);
  return refusal;
}

// Files the offer on `conn`, or refuses it with a NAK.
void file_offer(stream_conn conn, const char *ip, const recv_offer &offer) {
  // Looked up before the receiver lock is taken: the two locks are never
  // held together.
  char device_name[zarn::kDeviceNameSize];
  peer_name_by_ip(ip, device_name, sizeof device_name);
  const char *refusal;
  {
    std::lock_guard<std::mutex> guard(recv_lock());
    refusal = file_in_slot(conn, ip, device_name, offer);
  }
  if (refusal == nullptr) return;
  // The text first, so it is in place by the time the sender sees the NAK.
  set_error("%s", refusal);
  send_verdict(conn, NAK, refusal);
}

// Refuses every pending offer. Under the receiver lock. True while some
// accepted transfer still runs.
bool refuse_pending_offers() {
  bool running_transfers = false;
  for (recv_slot &s : g_recv.slots) {
    if (!s.in_use) continue;
    if (s.accepted) {
      running_transfers = true;
      continue;
    }
    refuse_offer(s, "receiver stopped");
  }
  return running_transfers;
}

// Waits, without holding the lock, until no accepted transfer runs, joining
// every worker that has ended (also those that ended before the stop).
// Transfers are given one stall window to end by themselves; those still
// running then are broken off, so that no sender, however steadily it
// trickles, holds a stop longer than that and one receive time-out.
void drain_workers() {
  const auto break_off_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(zarn::stall_timeout_ms());
  for (;;) {
    pthread_t ended[zarn::kMaxFinished];
    int ended_count;
    bool busy;
    {
      std::lock_guard<std::mutex> guard(recv_lock());
      busy = refuse_pending_offers();
      ended_count = take_finished_workers(ended);
    }
    join_workers(ended, ended_count);
    if (!busy) {
      g_recv.breaking_off.store(0);
      return;
    }
    if (std::chrono::steady_clock::now() >= break_off_at) {
      g_recv.breaking_off.store(1);
      for (std::atomic<int> &flag : g_recv.break_off) flag.store(1);
    }
    std::this_thread::sleep_for(kDrainPoll);
  }
}

// Joins the accept thread, if there is one, and only then closes its
// listener, so that the thread never waits on a closed or reused descriptor.
// Without a thread there is no listener either (and before the first start
// listen_fd is not yet -1).
void end_accept_thread() {
  if (g_recv.accept_thread == pthread_t{}) return;
  pthread_join(g_recv.accept_thread, nullptr);
  g_recv.accept_thread = pthread_t{};
  if (g_recv.listen_fd != -1) {
    close(g_recv.listen_fd);
    g_recv.listen_fd = -1;
  }
}

}  // namespace

int recv_leftovers_removed() { return g_leftovers_removed.load(); }

void *recv_accept_thread(void *) {
  if (const int err = serve_intake(g_recv.listen_fd, file_offer); err != 0) {
    // Nothing arrives any more: say so, and let the next start begin anew.
    // Nobody would answer a sender that connects now, so the listener goes
    // and the port is no longer advertised; both before `running` is
    // cleared, which lets a start or stop join this thread and go on.
    char reason[zarn::kStopReasonSize];
    format_cut(reason, sizeof reason, "accept wait failed: %s", std::strerror(err));
    set_stop_reason(reason);
    set_error("%s", reason);
    close(g_recv.listen_fd);
    g_recv.listen_fd = -1;
    set_advertised_port(0);
    g_recv.running.store(0);
  }
  return nullptr;
}

int recv_start(int port, const char *dir, const zarn::slow_rule &slow) {
  if (g_recv.running.load()) {
    set_error("recv already running");
    return -1;
  }
  // An accept thread that ended on its own left its handle, and maybe
  // pending offers and transfers still under way (which read save_dir): they
  // end first, as a stop ends them.
  if (g_recv.accept_thread != pthread_t{}) recv_stop();
  if (port > zarn::kMaxPort) {
    set_error("port %d out of range (1 to %d, or 0 or less for %d)", port, zarn::kMaxPort, DEFAULT_PORT);
    return -1;
  }
  const int p = port > 0 ? port : DEFAULT_PORT;
  ignore_sigpipe();
  get_device_name();
  get_local_ip();
  g_recv.port.store(p);
  g_recv.slow = slow;
  if (dir != nullptr) format_cut(g_recv.save_dir, sizeof g_recv.save_dir, "%s", dir);
  if (g_recv.save_dir[0] != '\0') mkdir(g_recv.save_dir, 0755);  // existing is normal
  // Before any offer can arrive: no transfer of this process runs now.
  const int removed = remove_leftover_files(g_recv.save_dir);
  g_leftovers_removed.store(removed);
  debug_trace("recv start: removed %d leftover temporary file%s from %s\n", removed, removed == 1 ? "" : "s",
              g_recv.save_dir[0] != '\0' ? g_recv.save_dir : ".");

  g_recv.listen_fd = -1;
  socket_error err;
  unique_fd listener = open_tcp_listener(p, zarn::kListenBacklog, &err);
  if (!listener) {
    if (err.call == socket_call::socket)
      set_error("socket() failed: %s", std::strerror(err.error));
    else if (err.call == socket_call::bind)
      set_error("bind to port %d failed: %s", p, std::strerror(err.error));
    else
      set_error("listen failed: %s", std::strerror(err.error));
    return -1;
  }

  g_recv.listen_fd = listener.get();
  set_stop_reason("");
  g_recv.running.store(1);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, recv_accept_thread, nullptr) != 0) {
    g_recv.accept_thread = pthread_t{};
    g_recv.running.store(0);
    g_recv.listen_fd = -1;
    set_error("accept thread create failed");
    return -1;  // the listener closes here
  }
  listener.release();
  g_recv.accept_thread = thread;

  // Advertised from the first pass of discovery on, also when it starts
  // later (its start here may fail).
  set_advertised_port(p);
  peers_start(0);
  clear_error();  // also the text of a discovery start that failed
  return 0;
}

int recv_secure_only(int on) {
  if (on != 0 && !identity_is_open()) {
    set_error("no identity open");
    return -1;
  }
  g_secure_only.store(on != 0);
  return 0;
}

bool recv_takes_plain_offers() { return !g_secure_only.load(); }

void recv_stop() {
  // An accept thread that ended on its own cleared `running` but left its
  // handle: the receiver still holds its pending offers and transfers under
  // way, and this stop ends them.
  if (!g_recv.running.load() && g_recv.accept_thread == pthread_t{}) return;
  g_recv.running.store(0);
  end_accept_thread();
  drain_workers();
  clear_error();
  set_advertised_port(0);
}

void recv_field(const char *field, char *out, std::size_t cap) {
  out[0] = '\0';
  if (std::strcmp(field, "running") == 0) {
    format_cut(out, cap, "%s", g_recv.running.load() ? "1" : "0");
  } else if (std::strcmp(field, "reason") == 0) {
    std::lock_guard<std::mutex> guard(g_stop_reason_lock);
    format_cut(out, cap, "%s", g_stop_reason);
  }
}
