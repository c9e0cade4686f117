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
// probe): a new entry then gets DEFAULT_PORT, a refreshed one keeps the port
// it has. Traces "PEER REFRESH" or "PEER ADDED" with the slot. Called by the
// discovery thread (and tests).
void peers_update(const char *ip, const char *name, const char *os, int port);

// Frees every entry last seen more than 6.0 s before now_seconds().
void peers_expire();
