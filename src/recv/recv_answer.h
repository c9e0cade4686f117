// SPDX-License-Identifier: MIT
// The receiver's answer to a sender: the verdict byte and its reason line
// (proto/stream.h), the one place where either is written.
#pragma once

#include <cstdint>

#include "secure/conn.h"

// Writes `verdict` and the line of `reason` on `conn` in one write. On a
// plain connection that write does not wait: the empty send buffer of a
// connection that has carried nothing back always takes it whole, so it never
// waits on a sender, and a sender that has gone makes it fail quietly (no
// SIGPIPE). Inside TLS it is one record, sent as the socket's send time-out
// allows. `reason` is sent as clean_reason leaves it; callers record that
// same text.
void send_verdict(stream_conn &conn, uint8_t verdict, const char *reason);
