// SPDX-License-Identifier: MIT
// This machine's identity as peers see it: a device name and an IPv4 address.
#pragma once

#include <cstddef>

namespace zarn {
inline constexpr std::size_t kDeviceNameSize = 256;  // g_device_name
inline constexpr std::size_t kLocalIpSize = 16;      // g_local_ip
}  // namespace zarn

// Refreshes the device name from the system's host name: its first label (the
// text before the first '.'), or "device" when the query fails.
void get_device_name();

// Refreshes the local address: the one the system would use to reach the
// outside world (learnt from a connected UDP socket; nothing is sent). Any
// failure keeps the previous address ("127.0.0.1" at load).
void get_local_ip();

// Copies of the current texts. Each text is replaced whole under a lock, so a
// reader on another thread sees the old or the new text, never a mixture.
void copy_device_name(char out[zarn::kDeviceNameSize]);
void copy_local_ip(char out[zarn::kLocalIpSize]);

// The device-name rule applied to a host-name query result: `host` is what the
// system returned, or nullptr when the query failed. Exposed for tests.
void set_device_name_from_host(const char *host);
