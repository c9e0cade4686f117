// SPDX-License-Identifier: MIT
// The discovery service: one thread that broadcasts a probe every 2 s and,
// while advertising is on, an advertisement every 1.5 s; receives the
// datagrams of other machines into the peer table; answers probes with an
// advertisement sent straight to the prober; and expires silent peers.
//
// peers_start and peers_stop (zarn.h) run on host threads, one at a
// time (also inside the receiver's start). What is advertised belongs to
// discovery: the receiver tells it through set_advertised_port at its start
// and stop, so that only a host whose receiver runs says it has one. Neither
// the start nor the stop of discovery changes it.
#pragma once

namespace zarn {
inline constexpr double kAdvertiseInterval = 1.5;  // seconds between advertisements
inline constexpr double kProbeInterval = 2.0;      // seconds between probes
inline constexpr int kWaitMillis = 250;            // longest wait of one pass
inline constexpr int kDrainMax = 64;               // datagrams handled per pass
}  // namespace zarn

// Advertising on with TCP `port` (1 to 65535), or off (0 or less). Takes
// effect at the thread's next pass; safe from any thread.
void set_advertised_port(int port);

// The discovery thread's body (argument unused; returns null). Runs passes
// until `running` is cleared: sends what is due, waits up to 250 ms for
// datagrams, handles at most 64 of them, then expires silent peers. A wait
// interrupted by a signal goes on with the pass; any other failure of the
// wait ends the thread: it sets the last-error text "discovery wait failed:
// %s" and clears `running`, so that the next peers_start starts the
// service anew. Without its receive buffer the thread still sends and
// expires, one pass per 250 ms.
void *peers_thread(void *);

// Starts discovery on UDP `port` (zarn_peers_start, whose contract in zarn.h
// this keeps) and stops it (zarn_peers_stop).
int peers_start(int port);
void peers_stop();

// Tests only: the thread's next wait fails with `err` (0: no failure).
void set_wait_failure_for_testing(int err);
