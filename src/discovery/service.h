// SPDX-License-Identifier: MIT
// The discovery service's rhythm, and the calls the receiver makes on the
// library's instance (default_discovery(), discovery.h, where the service is
// described).
#pragma once

namespace zarn {
inline constexpr double kAdvertiseInterval = 1.5;  // seconds between advertisements
inline constexpr double kProbeInterval = 2.0;      // seconds between probes
inline constexpr int kWaitMillis = 250;            // longest wait of one pass
inline constexpr int kDrainMax = 64;               // datagrams handled per pass
}  // namespace zarn

// Used by the receiver: default_discovery().set_advertised_port, at its
// start (its port) and its stop (0).
void set_advertised_port(int port);

// Used by the receiver: default_discovery().start, at its start (with 0).
int peers_start(int port);
