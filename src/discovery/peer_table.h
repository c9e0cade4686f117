// SPDX-License-Identifier: MIT
// The peer table's query that the receiver makes, on the library's instance
// (default_discovery(), discovery.h, where the table is described).
#pragma once

#include <cstddef>

// Used by the receiver: default_discovery().name_by_ip, for the sender's
// name in an offer.
bool peer_name_by_ip(const char *ip, char *out, std::size_t cap);
