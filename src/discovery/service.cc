// SPDX-License-Identifier: MIT
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "core/clock.h"
#include "core/debug.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/identity.h"
#include "core/net.h"
#include "discovery/datagram.h"
#include "discovery/service.h"
#include "secure/keys.h"

namespace {

constexpr std::size_t kRecvBufferSize = zarn::kDatagramReadMax + 1;
constexpr const char *kBroadcastAddress = "255.255.255.255";

using buffer_ptr = std::unique_ptr<char, free_deleter>;

sockaddr_in ipv4_address(in_addr_t addr, int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = addr;
  return a;
}

void send_text(int fd, const char *text, int len, const sockaddr_in &to) {
  // Failures (no network, no route for broadcast) are left to the next interval.
  (void)sendto(fd, text, static_cast<std::size_t>(len), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void send_probe(int fd, const sockaddr_in &to) {
  char name[zarn::kDeviceNameSize];
  copy_device_name(name);
  char text[zarn::kDatagramTextSize];
  int len = format_probe(text, name);
  debug_trace("SEND PROBE: %s\n", text);
  send_text(fd, text, len, to);
}

bool is_own_address(const char *ip) {
  if (std::getenv("QV_ZARN_TEST_ALLOW_SELF")) return false;
  char local_ip[zarn::kLocalIpSize];
  copy_local_ip(local_ip);
  return std::strcmp(ip, local_ip) == 0 || std::strcmp(ip, "127.0.0.1") == 0;
}

bool readable_now(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void pause_one_wait() {
  timespec ts = {0, zarn::kWaitMillis * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The port `fd` is bound to; 0 when it cannot be told.
int bound_port(int fd) {
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The advertised key must fit the peer table's field.
static_assert(zarn::kFingerprintSize <= zarn::kPeerFingerprintSize);

void host_fingerprint(char *out) { identity_fingerprint(out); }

}  // namespace

namespace zarn {

Discovery::Discovery(const discovery_options &options)
    : options_(options), fail_wait_(options.wait_failure) {}

Discovery::~Discovery() { stop(); }

void Discovery::send_advertisement(int fd, const sockaddr_in &to, bool trace) {
  char name[kDeviceNameSize];
  copy_device_name(name);
  char fingerprint[kPeerFingerprintSize] = "";
  (options_.fingerprint ? options_.fingerprint : host_fingerprint)(fingerprint);
  char text[kDatagramTextSize];
  int len = format_advertisement(text, name, state_.advertise_port.load(), fingerprint);
  if (trace) debug_trace("SEND ADV: %s\n", text);
  send_text(fd, text, len, to);
}

// Handles one received datagram of `len` bytes in `buf` from `from`.
void Discovery::handle_datagram(int fd, char *buf, int len, const sockaddr_in &from, int count) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  debug_trace("drain#%d from %s len=%d: %.*s\n", count, ip, len, len, buf);
  buf[len] = '\0';
  datagram_fields fields;
  extract_fields(buf, &fields);
  const bool self = is_own_address(ip);
  debug_trace("parsed name=%s self=%d\n", fields.name, self ? 1 : 0);
  if (fields.name[0] != '\0' && !self)
    update(ip, fields.name, fields.os, fields.port, fields.probe, fields.fingerprint);
  // Replies go to the prober's address at our own discovery port, which every
  // machine shares, not to the port the probe came from.
  if (fields.probe != 0 && state_.advertise.load() && state_.udp_open.load())
    send_advertisement(fd, ipv4_address(from.sin_addr.s_addr, state_.port.load()), false);
}

// Handles at most kDrainMax waiting datagrams; an error or an empty datagram
// ends the drain early.
void Discovery::drain(int fd, char *buf) {
  for (int count = 1;; ++count) {
    sockaddr_in from = {};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, kDatagramReadMax, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n <= 0) return;
    handle_datagram(fd, buf, static_cast<int>(n), from, count);
    if (count == kDrainMax || !readable_now(fd)) return;
  }
}

// The thread's wait for datagrams, with the test seam in front of it.
int Discovery::wait_readable(pollfd *p) {
  if (const int err = fail_wait_.exchange(0); err != 0) {
    errno = err;
    return -1;
  }
  return poll(p, 1, kWaitMillis);
}

// Ends the thread after a failed wait: says why, then clears `running`, so
// that a host that sees the service stopped also sees the reason, and the
// next start starts a new thread instead of reporting one that is gone.
void *Discovery::end_after_failed_wait(int err) {
  set_error("discovery wait failed: %s", std::strerror(err));
  state_.running.store(0);
  return nullptr;
}

// Joins the service's thread, if there is one (running or ended), and only
// then closes its socket, so the thread never uses a closed descriptor.
void Discovery::end_service() {
  if (state_.thread.joinable()) {
    debug_trace("peers_stop: joining thread\n");
    state_.thread.join();
    debug_trace("peers_stop: joined\n");
  }
  if (state_.udp_open.load()) {
    close(state_.udp_fd.load());
    state_.udp_fd.store(-1);
    state_.udp_open.store(0);
  }
}

void Discovery::set_advertised_port(int port) {
  // The port first: a thread that sees the switch on also sees the port.
  if (port > 0) state_.advertise_port.store(port);
  state_.advertise.store(port > 0 ? 1 : 0);
}

void *Discovery::thread_main(void *self) { return static_cast<Discovery *>(self)->run(); }

void *Discovery::run() {
  buffer_ptr buf(static_cast<char *>(std::malloc(kRecvBufferSize)));
  if (!state_.running.load()) return nullptr;
  const sockaddr_in broadcast = ipv4_address(inet_addr(kBroadcastAddress), 0);
  // On the steady clock, so that a wall clock set back cannot hold them off
  // for as long as it was set back. The first pass sends both.
  double last_advertisement = -std::numeric_limits<double>::infinity();
  double last_probe = -std::numeric_limits<double>::infinity();

  for (;;) {
    const int fd = state_.udp_fd.load();
    if (!state_.running.load() || fd == -1) {
      debug_trace("peers thread: exit loop (running=%d udp=%d)\n", state_.running.load(), fd);
      return nullptr;
    }
    const double now = steady_seconds();
    sockaddr_in to = broadcast;
    to.sin_port = htons(static_cast<uint16_t>(state_.port.load()));
    if (state_.advertise.load() && now - last_advertisement >= kAdvertiseInterval) {
      send_advertisement(fd, to, true);
      last_advertisement = now;
    }
    if (now - last_probe >= kProbeInterval) {
      send_probe(fd, to);
      last_probe = now;
    }

    if (buf) {
      pollfd p = {fd, POLLIN, 0};
      const int ready = wait_readable(&p);
      // A signal only cuts the wait short; any other failure ends the thread.
      if (ready < 0 && errno != EINTR) return end_after_failed_wait(errno);
      if (ready > 0) drain(fd, buf.get());
    } else {
      // Nothing to wait on: keep the pass rhythm of the wait it replaces.
      pause_one_wait();
    }

    expire();
    if (!state_.running.load()) return nullptr;
  }
}

int Discovery::start(int port) {
  if (port > kMaxPort) {
    set_error("udp port %d out of range", port);
    return -1;
  }
  if (state_.running.load()) {
    if (port <= 0 || port == state_.port.load()) return 0;
    stop();
  } else {
    // A thread that ended by itself (its wait failed) is still to be joined,
    // and its socket closed.
    end_service();
    if (port <= 0) port = options_.port;
  }

  ignore_sigpipe();
  get_device_name();
  get_local_ip();
  state_.port.store(port);

  socket_error err;
  unique_fd fd = open_udp_socket(port, &err);
  if (!fd) {
    if (err.call == socket_call::socket)
      set_error("udp socket() failed: %s", std::strerror(err.error));
    else
      set_error("udp bind to %d failed: %s", port, std::strerror(err.error));
    return -1;
  }
  // A free port chosen by the system: the one every datagram goes to.
  if (port == 0) state_.port.store(bound_port(fd.get()));

  state_.udp_fd.store(fd.get());
  state_.udp_open.store(1);
  state_.running.store(1);
  // Cleared before the thread exists, so that a failure it reports at once
  // is never wiped out by this call.
  clear_error();
  if (state_.thread.create(thread_main, this) != 0) {
    state_.running.store(0);
    state_.udp_fd.store(-1);
    fd.reset();
    state_.udp_open.store(0);
    set_error("peers thread create failed");
    return -1;
  }
  fd.release();  // now owned by the service; closed by stop
  return 0;
}

void Discovery::stop() {
  const bool was_running = state_.running.exchange(0) != 0;
  // Stopped, but a thread that ended by itself may wait to be joined.
  if (!was_running && !state_.thread.joinable()) return;
  // Wakes the thread from its wait for datagrams at once, instead of letting
  // the stop wait for the rest of the pass: a receiving socket shut down
  // polls readable (an unconnected one too) and reads as empty, and the
  // thread then sees `running` cleared. It stays so until end_service
  // closes it, so a wait that begins after this returns at once as well.
  if (was_running && state_.udp_open.load()) shutdown(state_.udp_fd.load(), SHUT_RD);
  end_service();
}

}  // namespace zarn
