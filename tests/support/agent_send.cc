// SPDX-License-Identifier: MIT
// Agent commands for the sender's record and limits (see agent.h).
//
//   send_field FIELD       -> zarn_send_field(FIELD)
//   send_limits KEEP_IDLE_S KEEP_INTERVAL_S KEEP_COUNT STALL_CHECK_MS
//               IN_FLIGHT_MS CLOSED_WINDOW_MS CONNECT_MS
//                          -> the limits of the default sender's sends
//                             started from now on (0 keeps a default); "ok"
#include <cstdint>

#include "send/sender.h"
#include "support/agent.h"
#include "zarn.h"

namespace {

using agent::args;

agent::registrar reg_send_field("send_field", "FIELD",
                                [](const args &a) { return agent::one_line(zarn_send_field(a[0].c_str())); }, 1);

agent::registrar reg_send_limits(
    "send_limits", "KEEP_IDLE_S KEEP_INTERVAL_S KEEP_COUNT STALL_CHECK_MS IN_FLIGHT_MS CLOSED_WINDOW_MS CONNECT_MS",
    [](const args &a) -> std::string {
      zarn::send_limits l{};
      l.keep_idle_s = agent::to_int(a[0]);
      l.keep_interval_s = agent::to_int(a[1]);
      l.keep_count = agent::to_int(a[2]);
      l.stall_check_ms = agent::to_int(a[3]);
      l.in_flight_limit_ms = static_cast<uint32_t>(agent::to_int(a[4]));
      l.closed_window_limit_ms = static_cast<uint32_t>(agent::to_int(a[5]));
      l.connect_timeout_ms = agent::to_int(a[6]);
      zarn::default_sender().set_limits(l);
      return "ok";
    },
    7);

}  // namespace
