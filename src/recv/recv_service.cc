// SPDX-License-Identifier: MIT
#include "recv/receiver.h"

#include <netinet/in.h>
#include <pthread.h>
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
#include <utility>

#include "core/clock.h"
#include "core/debug.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/identity.h"
#include "core/net.h"
#include "core/text.h"
#include "proto/stream.h"
#include "recv/recv_answer.h"
#include "recv/recv_batch.h"
#include "recv/recv_intake.h"
#include "recv/recv_limits.h"
#include "recv/recv_neighbours.h"
#include "recv/recv_records.h"
#include "recv/recv_state.h"
#include "recv/recv_store.h"
#include "recv/recv_worker.h"
#include "secure/conn.h"
#include "secure/keys.h"

namespace {

constexpr const char *kPlainRefused = "plain offer refused: this receiver takes secure transfers only";

// How often a stop looks again for transfers still running.
constexpr auto kDrainPoll = std::chrono::milliseconds(10);

// The port that `listener` was bound to (the one the system chose for 0).
int bound_port(int listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace

namespace zarn {

Receiver::Receiver(const receiver_options &options)
    : options_(options), neighbours_(options.discovery) {
  state_.listen_fd = -1;
  state_.slow = options.slow;
  for (int i = 0; i < MAX_PENDING; ++i) seats_[i] = worker_seat{this, i};
}

Receiver::~Receiver() { stop(); }

void Receiver::set_stop_reason(const char *reason) {
  std::lock_guard<std::mutex> guard(stop_reason_lock_);
  format_cut(stop_reason_, sizeof stop_reason_, "%s", reason);
}

void Receiver::set_next_offer_id(int id) {
  std::lock_guard<std::mutex> guard(state_.lock);
  records_.set_next_offer_id(id);
}

// True when `ip` already has its share of the queue (kMaxOffersPerAddress
// pending or being received). Loopback senders are not counted: they are
// processes of this machine, any of which can use any of the 2^24 loopback
// addresses, so a limit there would stop no one but well-behaved local hosts
// that send many files at once. Under the receiver lock.
bool Receiver::address_has_its_share(const char *ip) const {
  if (std::strncmp(ip, "127.", 4) == 0) return false;
  int n = 0;
  for (const recv_slot &s : state_.slots) n += s.in_use && std::strcmp(s.ip, ip) == 0 ? 1 : 0;
  return n >= zarn::kMaxOffersPerAddress;
}

// An offer from `ip` found every slot taken: breaks off the slowest accepted
// transfer from another address that is too slow for its bound
// (recv_limits.h), so that its slot comes free for the next offer. Its
// worker ends it at its next receive or receive time-out. Under the
// receiver lock.
void Receiver::free_a_slot_for(const char *ip) {
  const int64_t now = steady_millis();
  int slowest = -1;
  double slowest_rate = 0;
  for (int i = 0; i < MAX_PENDING; ++i) {
    const recv_slot &s = state_.slots[i];
    if (!s.in_use || !s.accepted || std::strcmp(s.ip, ip) == 0 || state_.break_off[i].load() != 0) continue;
    const int64_t elapsed = now - s.accepted_ms;
    // A batch's: its files done, and the one under way.
    const uint64_t received = state_.received[i].load() + (s.batch ? s.batch->current.load() : 0);
    if (!zarn::too_slow(state_.slow, s.size, received, elapsed)) continue;
    const double rate = static_cast<double>(received) / static_cast<double>(elapsed);
    if (slowest < 0 || rate < slowest_rate) {
      slowest = i;
      slowest_rate = rate;
    }
  }
  if (slowest >= 0) state_.break_off[slowest].store(1);
}

// Files the offer in the lowest free slot, with the next offer id, and
// returns null; or returns why it is refused, with an id and a record of its
// own, so that a host can name whom it refused: a plain offer while only
// secure ones are taken, an address that already has kMaxOffersPerAddress
// offers in the queue, or all slots taken (which may break off a transfer too
// slow for its bound, to make room for the next offer). Under the receiver
// lock.
const char *Receiver::file_in_slot(stream_conn &conn, const char *ip, const char *device_name,
                                   const recv_offer &offer) {
  const char *refusal = "receive queue full";
  if (!offer.secure && !takes_plain_offers()) {
    refusal = kPlainRefused;
  } else if (address_has_its_share(ip)) {
    refusal = "too many offers from this address";
  } else {
    int free_index = -1;
    for (int i = 0; i < MAX_PENDING && free_index < 0; ++i)
      if (!state_.slots[i].in_use) free_index = i;
    if (free_index >= 0) {
      const int files = offer.batch != nullptr ? static_cast<int>(offer.batch->files.size()) : 0;
      const int id = records_.next_offer_id(state_, files);
      recv_slot &s = state_.slots[free_index];
      s = recv_slot{};
      if (offer.batch != nullptr) s.batch = make_batch_files(std::move(*offer.batch), state_.save_dir);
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
      state_.received[free_index].store(0);
      state_.break_off[free_index].store(0);
      return nullptr;
    }
    free_a_slot_for(ip);
  }
  records_.record_refused_at_intake(records_.next_offer_id(state_), ip, device_name, offer, refusal);
  return refusal;
}

// Files the offer on `conn`, or refuses it with a NAK.
void Receiver::file(stream_conn conn, const char *ip, const recv_offer &offer) {
  // Looked up before the receiver lock is taken: the two locks are never
  // held together.
  char device_name[zarn::kDeviceNameSize];
  neighbours_.name_of(ip, device_name, sizeof device_name);
  const char *refusal;
  {
    std::lock_guard<std::mutex> guard(state_.lock);
    refusal = file_in_slot(conn, ip, device_name, offer);
  }
  state_.changes.changed();
  if (refusal == nullptr) return;
  // The text first, so it is in place by the time the sender sees the NAK.
  set_error("%s", refusal);
  send_verdict(conn, NAK, refusal);
}

// Refuses every pending offer. Under the receiver lock. True while some
// accepted transfer still runs.
bool Receiver::refuse_pending_offers() {
  bool running_transfers = false;
  for (recv_slot &s : state_.slots) {
    if (!s.in_use) continue;
    if (s.accepted) {
      running_transfers = true;
      continue;
    }
    refuse(s, "receiver stopped");
  }
  return running_transfers;
}

// Waits, without holding the lock, until no accepted transfer runs, joining
// every worker that has ended (also those that ended before the stop).
// Transfers are given one stall window to end by themselves; those still
// running then are broken off, so that no sender, however steadily it
// trickles, holds a stop longer than that and one receive time-out.
void Receiver::drain_workers() {
  const auto break_off_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.stall.window_ms);
  for (;;) {
    zarn::thread ended[zarn::kMaxFinished];
    int ended_count;
    bool busy;
    {
      std::lock_guard<std::mutex> guard(state_.lock);
      busy = refuse_pending_offers();
      ended_count = take_finished_workers(state_, ended);
    }
    join_workers(ended, ended_count);
    if (!busy) {
      state_.breaking_off.store(0);
      return;
    }
    if (std::chrono::steady_clock::now() >= break_off_at) {
      state_.breaking_off.store(1);
      for (std::atomic<int> &flag : state_.break_off) flag.store(1);
    }
    std::this_thread::sleep_for(kDrainPoll);
  }
}

// Joins the accept thread, if there is one, and only then closes its
// listener, so that the thread never waits on a closed or reused descriptor.
// Without a thread there is no listener either (and before the first start
// listen_fd is not yet -1).
void Receiver::end_accept_thread() {
  if (!state_.accept_thread.joinable()) return;
  state_.accept_thread.join();
  if (state_.listen_fd != -1) {
    close(state_.listen_fd);
    state_.listen_fd = -1;
  }
}

void *Receiver::accept_thread_main(void *arg) {
  Receiver &self = *static_cast<Receiver *>(arg);
  recv_state &r = self.state_;
  // Named, so that tools (and tests) can tell it among the process's threads.
  pthread_setname_np(pthread_self(), "zarn-accept");
  if (const int err = serve_intake(r.listen_fd, r.running, self.options_.header_timeout_ms, self); err != 0) {
    // Nothing arrives any more: say so, and let the next start begin anew.
    // Nobody would answer a sender that connects now, so the listener goes
    // and the port is no longer advertised; both before `running` is
    // cleared, which lets a start or stop join this thread and go on.
    char reason[zarn::kStopReasonSize];
    format_cut(reason, sizeof reason, "accept wait failed: %s", std::strerror(err));
    self.set_stop_reason(reason);
    set_error("%s", reason);
    close(r.listen_fd);
    r.listen_fd = -1;
    self.neighbours_.advertise(0);
    r.running.store(0);
    r.changes.changed();
  }
  return nullptr;
}

int Receiver::start(int port, const char *dir) {
  if (state_.running.load()) {
    set_error("recv already running");
    return -1;
  }
  // An accept thread that ended on its own left its thread, and maybe
  // pending offers and transfers still under way (which read save_dir): they
  // end first, as a stop ends them.
  if (state_.accept_thread.joinable()) stop();
  if (port > zarn::kMaxPort) {
    set_error("port %d out of range (1 to %d, or 0 or less for %d)", port, zarn::kMaxPort, DEFAULT_PORT);
    return -1;
  }
  const int p = port > 0 ? port : options_.any_port ? 0 : DEFAULT_PORT;
  ignore_sigpipe();
  get_device_name();
  get_local_ip();
  state_.port.store(p);
  if (dir != nullptr) format_cut(state_.save_dir, sizeof state_.save_dir, "%s", dir);
  if (state_.save_dir[0] != '\0') mkdir(state_.save_dir, 0755);  // existing is normal
  // Before any offer can arrive: no transfer of this receiver runs now.
  const int removed = remove_leftover_files(state_.save_dir);
  leftovers_removed_.store(removed);
  debug_trace("recv start: removed %d leftover temporary file%s from %s\n", removed, removed == 1 ? "" : "s",
              state_.save_dir[0] != '\0' ? state_.save_dir : ".");

  state_.listen_fd = -1;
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
  if (p == 0) state_.port.store(bound_port(listener.get()));
  if (serve(std::move(listener)) != 0) return -1;

  // Advertised from the first pass of discovery on, also when it starts
  // later (its start here may fail).
  neighbours_.advertise(state_.port.load());
  neighbours_.start();
  clear_error();  // also the text of a discovery start that failed
  return 0;
}

int Receiver::serve(unique_fd listener) {
  if (state_.running.load() || state_.accept_thread.joinable()) {
    set_error("recv already running");
    return -1;
  }
  state_.listen_fd = listener.get();
  set_stop_reason("");
  state_.running.store(1);
  if (state_.accept_thread.create(accept_thread_main, this) != 0) {
    state_.running.store(0);
    state_.listen_fd = -1;
    set_error("accept thread create failed");
    return -1;  // the listener closes here
  }
  listener.release();
  return 0;
}

int Receiver::secure_only(int on) {
  if (on != 0 && !identity_is_open()) {
    set_error("no identity open");
    return -1;
  }
  secure_only_.store(on != 0);
  return 0;
}

void Receiver::stop() {
  // An accept thread that ended on its own cleared `running` but left its
  // thread: the receiver still holds its pending offers and transfers under
  // way, and this stop ends them.
  if (!state_.running.load() && !state_.accept_thread.joinable()) return;
  state_.running.store(0);
  end_accept_thread();
  drain_workers();
  clear_error();
  neighbours_.advertise(0);
}

void Receiver::field(const char *field, char *out, std::size_t cap) {
  out[0] = '\0';
  if (field == nullptr) return;
  if (std::strcmp(field, "running") == 0) {
    format_cut(out, cap, "%s", state_.running.load() ? "1" : "0");
  } else if (std::strcmp(field, "reason") == 0) {
    std::lock_guard<std::mutex> guard(stop_reason_lock_);
    format_cut(out, cap, "%s", stop_reason_);
  } else if (std::strcmp(field, "leftovers") == 0) {
    format_cut(out, cap, "%d", leftovers_removed_.load());
  }
}

}  // namespace zarn
