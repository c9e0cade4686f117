// SPDX-License-Identifier: MIT
// One discovery service and its peer table, as an object: what it
// advertises, its UDP socket, its thread and its 32 peers. The library's C
// interface drives one instance, default_discovery(); tests make their own.
//
// The service: one thread that broadcasts a probe every 2 s and, while
// advertising is on, an advertisement every 1.5 s; receives the datagrams of
// other machines into the peer table; answers probes with an advertisement
// sent straight to the prober; and expires silent peers.
//
// start and stop run on host threads, one at a time (also inside the
// receiver's start). What is advertised belongs to discovery: the receiver
// tells it through set_advertised_port at its start and stop, so that only a
// host whose receiver runs says it has one. Neither the start nor the stop of
// discovery changes it.
//
// The peer table: the thread adds, refreshes and expires entries; the host
// reads them with count and field. Each entry is keyed by the source address
// of its datagrams. A new address takes the lowest free slot, so slot order
// (which gives a peer's index) is not arrival order. When all 32 slots are
// live, a new address is dropped until a slot expires. Every table operation
// takes the discovery lock. Neither start nor stop touches the table: after
// a stop the entries stay as they were until the thread runs again.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "discovery/peers_state.h"

struct pollfd;
struct sockaddr_in;

namespace zarn {

// What an instance is given at its construction.
struct discovery_options {
  // The UDP port a start binds when asked for 0 or less while stopped:
  // DISCOVERY_PORT for the library's instance. 0 binds a free port (port()
  // tells which), so that instances in one process never share a port.
  int port = DISCOVERY_PORT;
  // Writes the key fingerprint to advertise into `out` (kPeerFingerprintSize
  // bytes; "" for none); called for every advertisement. Null: the host's
  // identity, as zarn_identity_open opened it.
  void (*fingerprint)(char *out) = nullptr;
  // Tests: the thread's first wait fails with this error number (0: none).
  int wait_failure = 0;
};

class Discovery {
 public:
  explicit Discovery(const discovery_options &options = {});
  // Stops the service first.
  ~Discovery();
  Discovery(const Discovery &) = delete;
  Discovery &operator=(const Discovery &) = delete;

  // ---- The service ----

  // Starts discovery on UDP `port` (zarn_peers_start, whose contract in
  // zarn.h this keeps; 0 or less: the current port while running, else the
  // options' port) and stops it (zarn_peers_stop).
  //
  // The thread runs passes until `running` is cleared: sends what is due,
  // waits up to 250 ms for datagrams, handles at most 64 of them, then
  // expires silent peers. A wait interrupted by a signal goes on with the
  // pass; any other failure of the wait ends the thread: it sets the
  // last-error text "discovery wait failed: %s" and clears `running`, so
  // that the next start starts the service anew. Without its receive buffer
  // the thread still sends and expires, one pass per 250 ms.
  int start(int port);
  void stop();

  // Advertising on with TCP `port` (1 to 65535), or off (0 or less). Takes
  // effect at the thread's next pass; safe from any thread.
  void set_advertised_port(int port);

  // ---- The peer table ----

  // Records an accepted datagram's sender: refreshes the entry of `ip`, or
  // adds one in the lowest free slot. `name` is non-empty; an empty `os` is
  // stored as "unknown". `port` is the datagram's port field, 0 when it had
  // none (a probe); a port outside 1 to 65535 counts as none. Without a port
  // a new entry gets DEFAULT_PORT and a refreshed one keeps the port it has.
  // `probe` is the datagram's probe field: a datagram that is no probe and
  // carries a port is an advertisement, which marks the peer as a receiver
  // for the expiry window. `fingerprint` is the advertisement's key ("" for
  // none); each advertisement sets it anew (a peer that stops advertising
  // one has none), a probe leaves it as it is. Traces "PEER REFRESH" or
  // "PEER ADDED" with the slot. Called by the thread (and tests).
  void update(const char *ip, const char *name, const char *os, int port, int probe = 0,
              const char *fingerprint = "");

  // Frees every entry last seen more than 6.0 s before steady_seconds() (a
  // clock that setting the time does not move).
  void expire();

  // The name of the live entry of `ip`, heard in its probes or its
  // advertisements, into `out` (`cap` bytes, cut and terminated); false,
  // `out` empty, when no live entry has that address.
  bool name_by_ip(const char *ip, char *out, std::size_t cap);

  // Number of live entries, 0 to 32 (zarn_peer_count).
  int count();

  // Writes the `field` ("name", "ip", "port", "receiver" or "fingerprint";
  // not null) of the index-th live entry, in slot order, into `out` (`cap`
  // bytes, cut and terminated); "" for an unknown field or an index without
  // an entry (zarn_peer_field).
  void field(int index, const char *field, char *out, std::size_t cap);

  // ---- What the switches and the socket hold now ----

  bool running() const { return state_.running.load() != 0; }
  bool advertising() const { return state_.advertise.load() != 0; }
  int advertised_port() const { return state_.advertise_port.load(); }
  int port() const { return state_.port.load(); }  // the UDP port of the last start
  int udp_fd() const { return state_.udp_fd.load(); }  // -1 when none
  bool udp_open() const { return state_.udp_open.load() != 0; }
  // A thread (running, or ended by itself) is still to be joined. Read on
  // the thread that starts and stops.
  bool has_thread() const { return state_.thread.joinable(); }

  // Tests: the whole table, copied under the discovery lock.
  void snapshot(peer_entry (&out)[MAX_PEERS]);
  // Tests: holding the discovery lock halts the thread at its next table
  // update (with the datagrams after it left waiting).
  std::mutex &lock() { return state_.lock; }

 private:
  static void *thread_main(void *self);
  void *run();
  void handle_datagram(int fd, char *buf, int len, const sockaddr_in &from, int count);
  void drain(int fd, char *buf);
  void send_advertisement(int fd, const sockaddr_in &to, bool trace);
  int wait_readable(pollfd *p);
  void *end_after_failed_wait(int err);
  void end_service();

  const discovery_options options_;
  std::atomic<int> fail_wait_;
  peers_state state_;
};

// The instance the library's C interface and its receiver use: made on
// first use from any thread, never destroyed (its thread may run until the
// process exits).
Discovery &default_discovery();

}  // namespace zarn
