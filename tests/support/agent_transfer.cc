// SPDX-License-Identifier: MIT
// Agent commands for sending and receiving (see agent.h).
//
//   send_start HOST FILE   -> zarn_send_start's result
//   send_status            -> zarn_send_status()
//   send_progress          -> zarn_send_progress(), "%.6f"
//   wait_send MS           -> polls up to MS ms until the send is over;
//                             answers its status (0 when still sending)
//   recv_start PORT DIR    -> zarn_recv_start's result; DIR "-" passes null
//   recv_stop              -> "ok"
//   pending_count          -> zarn_recv_pending_count()
//   pending INDEX FIELD    -> zarn_recv_pending_field(INDEX, FIELD)
//   wait_pending N MS      -> polls up to MS ms until N offers are pending;
//                             answers the count
//   accept INDEX           -> zarn_recv_accept's result
//   reject INDEX           -> zarn_recv_reject's result
//   last_file              -> zarn_recv_last_file()
//   wait_idle MS           -> polls up to MS ms until no slot is in use;
//                             answers the slots still in use
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "recv/receiver.h"
#include "recv/recv_state.h"
#include "support/agent.h"
#include "zarn.h"

namespace {

using agent::args;

// Polls `value` every 10 ms until `done(value)` or `ms` pass; the last value.
int poll_for(int ms, const std::function<int()> &value, const std::function<bool(int)> &done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int v = value();
  while (!done(v) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    v = value();
  }
  return v;
}

int slots_in_use() {
  std::lock_guard<std::mutex> guard(zarn::default_receiver().state().lock);
  int n = 0;
  for (const recv_slot &s : zarn::default_receiver().state().slots) n += s.in_use ? 1 : 0;
  return n;
}

agent::registrar reg_send_start("send_start", "HOST FILE", [](const args &a) {
  return std::to_string(zarn_send_start(a[0].c_str(), a[1].c_str()));
}, 2);
agent::registrar reg_send_status("send_status", "", [](const args &) { return std::to_string(zarn_send_status()); }, 0);
agent::registrar reg_send_progress("send_progress", "", [](const args &) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", zarn_send_progress());
  return std::string(text);
}, 0);
agent::registrar reg_wait_send("wait_send", "MS", [](const args &a) {
  return std::to_string(poll_for(agent::to_int(a[0]), zarn_send_status, [](int s) { return s != 0; }));
}, 1);

agent::registrar reg_recv_start("recv_start", "PORT DIR", [](const args &a) {
  return std::to_string(zarn_recv_start(agent::to_int(a[0]), a[1] == "-" ? nullptr : a[1].c_str()));
}, 2);
agent::registrar reg_recv_stop("recv_stop", "", [](const args &) -> std::string {
  zarn_recv_stop();
  return "ok";
}, 0);
agent::registrar reg_pending_count("pending_count", "",
                                   [](const args &) { return std::to_string(zarn_recv_pending_count()); }, 0);
agent::registrar reg_pending("pending", "INDEX FIELD", [](const args &a) {
  return agent::one_line(zarn_recv_pending_field(agent::to_int(a[0]), a[1].c_str()));
}, 2);
agent::registrar reg_wait_pending("wait_pending", "N MS", [](const args &a) {
  const int want = agent::to_int(a[0]);
  return std::to_string(poll_for(agent::to_int(a[1]), zarn_recv_pending_count, [want](int n) { return n == want; }));
}, 2);
agent::registrar reg_accept("accept", "INDEX",
                            [](const args &a) { return std::to_string(zarn_recv_accept(agent::to_int(a[0]))); }, 1);
agent::registrar reg_reject("reject", "INDEX",
                            [](const args &a) { return std::to_string(zarn_recv_reject(agent::to_int(a[0]))); }, 1);
agent::registrar reg_last_file("last_file", "", [](const args &) { return agent::one_line(zarn_recv_last_file()); }, 0);
agent::registrar reg_wait_idle("wait_idle", "MS", [](const args &a) {
  return std::to_string(poll_for(agent::to_int(a[0]), slots_in_use, [](int n) { return n == 0; }));
}, 1);

}  // namespace
