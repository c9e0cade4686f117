// The receiver's answer to a sender: the verdict byte and its reason line
// (proto/stream.h), the one place where either is written.
#pragma once

#include <cstdint>

// Writes `verdict` and the line of `reason` on `sock` in one non-blocking
// write, which the empty send buffer of a connection that has carried nothing
// back always takes whole: it never waits on a sender, and a sender that has
// gone makes it fail quietly (no SIGPIPE). `reason` is sent as clean_reason
// leaves it; callers record that same text.
void send_verdict(int sock, uint8_t verdict, const char *reason);
