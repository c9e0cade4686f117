// The discovery service: one thread that broadcasts a probe every 2 s and,
// while advertising is on, an advertisement every 1.5 s; receives the
// datagrams of other machines into the peer table; answers probes with an
// advertisement sent straight to the prober; and expires silent peers.
//
// zarn_peers_start and zarn_peers_stop (zarn.h) run on host threads, one at a
// time (also inside the receiver's start). The receiver switches advertising
// with g_peers.advertise after a successful zarn_peers_start(0).
#pragma once

namespace zarn {
inline constexpr double kAdvertiseInterval = 1.5;  // seconds between advertisements
inline constexpr double kProbeInterval = 2.0;      // seconds between probes
inline constexpr int kWaitMillis = 250;            // longest wait of one pass
inline constexpr int kDrainMax = 64;               // datagrams handled per pass
inline constexpr int kMaxUdpPort = 65535;
}  // namespace zarn

// The discovery thread's body (argument unused; returns null). Runs passes
// until `running` is cleared: sends what is due, waits up to 250 ms for
// datagrams, handles at most 64 of them, then expires silent peers. A wait
// interrupted by a signal goes on with the pass; any other failure of the
// wait ends the thread (running stays set until zarn_peers_stop). Without
// its receive buffer the thread still sends and expires, one pass per 250 ms.
void *zarn_peers_thread(void *);

// Tests only: makes the thread's receive-buffer allocation fail (not exported).
void set_buffer_failure_for_testing(bool fail);
