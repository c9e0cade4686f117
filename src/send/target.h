// SPDX-License-Identifier: MIT
// The send target: "host", "host:port" or "address:port".
#pragma once

#include <cstddef>

namespace zarn {

// Splits `text`, a zero-terminated target that target_port_valid accepts, in
// place at its last ':' and returns the port. When at least one character
// follows that ':', the port is that number and the ':' ends the host part.
// Otherwise (no ':', or ':' last) the whole text stays the host part and the
// port is DEFAULT_PORT.
int split_target(char *text);

// True when the target's port part, if it has one (at least one character
// after its last ':'), is a whole decimal number from 1 to 65535 and nothing
// else. send_start refuses any other target, so split_target never sees
// a port it would narrow or read as 0.
bool target_port_valid(const char *text);

}  // namespace zarn
