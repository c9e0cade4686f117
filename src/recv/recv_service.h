// The receiver service: zarn_recv_start and zarn_recv_stop (zarn.h) and the
// accept thread, which reads each offer's header and files it in a slot.
#pragma once

namespace zarn {
inline constexpr int kAcceptWaitMillis = 250;  // longest wait of one turn
inline constexpr int kListenBacklog = 16;
inline constexpr int kMaxTcpPort = 65535;
}  // namespace zarn

// Thread body (argument unused; returns null). Runs until `running` is
// cleared or waiting on the listener fails other than by a signal.
void *zarn_recv_accept_thread(void *);
