// SPDX-License-Identifier: MIT
// The discovery service's rhythm (the service itself: discovery.h).
#pragma once

namespace zarn {
inline constexpr double kAdvertiseInterval = 1.5;  // seconds between advertisements
inline constexpr double kProbeInterval = 2.0;      // seconds between probes
inline constexpr int kWaitMillis = 250;            // longest wait of one pass
inline constexpr int kDrainMax = 64;               // datagrams handled per pass
}  // namespace zarn
