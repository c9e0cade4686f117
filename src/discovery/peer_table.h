// The peer table: the discovery thread adds, refreshes and expires entries;
// the host reads them with zarn_peer_count and zarn_peer_field (zarn.h).
//
// Each entry is keyed by the source address of its datagrams. A new address
// takes the lowest free slot, so slot order (which gives a peer's index) is
// not arrival order. When all 32 slots are live, a new address is dropped
// until a slot expires. Every operation here takes the discovery lock.
#pragma once

// Records an accepted datagram's sender: refreshes the entry of `ip`, or adds
// one in the lowest free slot. `name` is non-empty; an empty `os` is stored as
// "unknown". `port` is the datagram's port field, 0 when it had none (a
// probe); a port outside 1 to 65535 counts as none. Without a port a new
// entry gets DEFAULT_PORT and a refreshed one keeps the port it has. `probe`
// is the datagram's probe field: a datagram that is no probe and carries a
// port is an advertisement, which marks the peer as a receiver for the
// expiry window. Traces "PEER REFRESH" or "PEER ADDED" with the slot. Called
// by the discovery thread (and tests).
void peers_update(const char *ip, const char *name, const char *os, int port, int probe = 0);

// True when `port` is one a datagram may carry: 1 to 65535.
bool datagram_port_valid(int port);

// Frees every entry last seen more than 6.0 s before now_seconds().
void peers_expire();
