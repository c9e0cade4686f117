// SPDX-License-Identifier: MIT
// The peer table: the discovery thread adds, refreshes and expires entries;
// the host reads them with peer_count and peer_field (zarn.h).
//
// Each entry is keyed by the source address of its datagrams. A new address
// takes the lowest free slot, so slot order (which gives a peer's index) is
// not arrival order. When all 32 slots are live, a new address is dropped
// until a slot expires. Every operation here takes the discovery lock.
#pragma once

#include <cstddef>

// Records an accepted datagram's sender: refreshes the entry of `ip`, or adds
// one in the lowest free slot. `name` is non-empty; an empty `os` is stored as
// "unknown". `port` is the datagram's port field, 0 when it had none (a
// probe); a port outside 1 to 65535 counts as none. Without a port a new
// entry gets DEFAULT_PORT and a refreshed one keeps the port it has. `probe`
// is the datagram's probe field: a datagram that is no probe and carries a
// port is an advertisement, which marks the peer as a receiver for the
// expiry window. `fingerprint` is the advertisement's key ("" for none); each
// advertisement sets it anew (a peer that stops advertising one has none),
// a probe leaves it as it is. Traces "PEER REFRESH" or "PEER ADDED" with
// the slot. Called by the discovery thread (and tests).
void peers_update(const char *ip, const char *name, const char *os, int port, int probe = 0,
                  const char *fingerprint = "");

// Frees every entry last seen more than 6.0 s before steady_seconds() (a
// clock that setting the time does not move).
void peers_expire();

// The name of the live entry of `ip`, heard in its probes or its
// advertisements, into `out` (`cap` bytes, cut and terminated); false, `out`
// empty, when no live entry has that address.
bool peer_name_by_ip(const char *ip, char *out, std::size_t cap);

// Number of live entries, 0 to 32 (zarn_peer_count).
int peer_count();

// Writes the `field` ("name", "ip", "port", "receiver" or "fingerprint"; not
// null) of the
// index-th live entry, in slot order, into `out` (`cap` bytes, cut and
// terminated); "" for an unknown field or an index without an entry
// (zarn_peer_field).
void peer_field(int index, const char *field, char *out, std::size_t cap);
