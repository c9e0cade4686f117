// SPDX-License-Identifier: MIT
// Agent commands for secure transfers (see agent.h).
//
//   identity_open DIR          -> zarn_identity_open's result
//   fingerprint                -> zarn_identity_fingerprint()
//   send_pinned HOST FILE FP   -> zarn_send_start_pinned's result; FP "-" is ""
//   secure_only 0|1            -> zarn_recv_secure_only's result
//   code FP_A FP_B             -> zarn_verification_code(FP_A, FP_B)
//   transfer ID FIELD          -> zarn_recv_transfer_field(ID, FIELD)
#include "support/agent.h"
#include "zarn.h"

namespace {

using agent::args;

agent::registrar reg_identity_open("identity_open", "DIR", [](const args &a) {
  return std::to_string(zarn_identity_open(a[0].c_str()));
}, 1);
agent::registrar reg_fingerprint("fingerprint", "",
                                 [](const args &) -> std::string { return zarn_identity_fingerprint(); }, 0);
agent::registrar reg_send_pinned("send_pinned", "HOST FILE FP", [](const args &a) {
  return std::to_string(zarn_send_start_pinned(a[0].c_str(), a[1].c_str(), a[2] == "-" ? "" : a[2].c_str()));
}, 3);
agent::registrar reg_secure_only("secure_only", "0|1", [](const args &a) {
  return std::to_string(zarn_recv_secure_only(agent::to_int(a[0])));
}, 1);
agent::registrar reg_code("code", "FP_A FP_B", [](const args &a) -> std::string {
  return zarn_verification_code(a[0].c_str(), a[1].c_str());
}, 2);
agent::registrar reg_transfer("transfer", "ID FIELD", [](const args &a) {
  return agent::one_line(zarn_recv_transfer_field(agent::to_int(a[0]), a[1].c_str()));
}, 2);

}  // namespace
