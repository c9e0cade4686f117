// SPDX-License-Identifier: MIT
#include "send/send_record.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "proto/stream.h"
#include "secure/fingerprint.h"
#include "send/send_state.h"

namespace zarn {

namespace {

std::atomic<send_phase> g_phase{send_phase::idle};
std::atomic<uint64_t> g_total{0};
std::atomic<transfer_phase> g_transfer_phase{transfer_phase::none};
std::mutex g_record_lock;
char g_reason[kSendReasonSize];  // guarded by g_record_lock
char g_target[kSendTargetSize];  // guarded by g_record_lock
char g_receiver_reason[kMaxReasonText + 1];  // guarded by g_record_lock
char g_fingerprint[kFingerprintSize];  // guarded by g_record_lock
// -1 before the first start, then 1 for a secure send, 0 for a plain one.
std::atomic<int> g_secure{-1};

const char *phase_name(send_phase phase) {
  switch (phase) {
    case send_phase::idle: return "idle";
    case send_phase::connecting: return "connecting";
    case send_phase::sending: return "sending";
    case send_phase::waiting: return "waiting";
    case send_phase::confirmed: return "confirmed";
    case send_phase::failed: return "failed";
  }
  return "";
}

const char *transfer_phase_name(transfer_phase phase) {
  switch (phase) {
    case transfer_phase::none: return "";
    case transfer_phase::resolving: return "resolving";
    case transfer_phase::connecting: return "connecting";
    case transfer_phase::waiting: return "waiting";
    case transfer_phase::sending: return "sending";
    case transfer_phase::verifying: return "verifying";
  }
  return "";
}

}  // namespace

void record_transfer_phase(transfer_phase phase) { g_transfer_phase.store(phase); }

void record_start(send_phase phase, bool secure) {
  {
    std::lock_guard<std::mutex> guard(g_record_lock);
    g_reason[0] = '\0';
    g_target[0] = '\0';
    g_receiver_reason[0] = '\0';
    g_fingerprint[0] = '\0';
  }
  g_secure.store(secure ? 1 : 0);
  g_total.store(0);
  g_transfer_phase.store(phase == send_phase::idle ? transfer_phase::none : transfer_phase::resolving);
  g_phase.store(phase);
}

void record_phase(send_phase phase) { g_phase.store(phase); }

bool record_outcome_written() {
  const send_phase phase = g_phase.load();
  return phase == send_phase::confirmed || phase == send_phase::failed;
}

void record_total(uint64_t total) { g_total.store(total); }

void record_target(const char *address, int port) {
  std::lock_guard<std::mutex> guard(g_record_lock);
  std::snprintf(g_target, sizeof g_target, "%s:%d", address, port);
}

void record_receiver_reason(const char *reason) {
  std::lock_guard<std::mutex> guard(g_record_lock);
  std::snprintf(g_receiver_reason, sizeof g_receiver_reason, "%s", reason);
}

void record_fingerprint(const char *fingerprint) {
  std::lock_guard<std::mutex> guard(g_record_lock);
  std::snprintf(g_fingerprint, sizeof g_fingerprint, "%s", fingerprint);
}

void record_failure(const char *reason) {
  {
    std::lock_guard<std::mutex> guard(g_record_lock);
    std::snprintf(g_reason, sizeof g_reason, "%s", reason);
  }
  g_phase.store(send_phase::failed);
}

}  // namespace zarn

void send_field(const char *field, char *out, std::size_t cap) {
  using namespace zarn;
  out[0] = '\0';
  if (std::strcmp(field, "state") == 0) {
    std::snprintf(out, cap, "%s", phase_name(g_phase.load()));
  } else if (std::strcmp(field, "phase") == 0) {
    std::snprintf(out, cap, "%s", transfer_phase_name(g_transfer_phase.load()));
  } else if (std::strcmp(field, "sent") == 0) {
    std::snprintf(out, cap, "%llu", static_cast<unsigned long long>(g_send.sent.load()));
  } else if (std::strcmp(field, "total") == 0) {
    std::snprintf(out, cap, "%llu", static_cast<unsigned long long>(g_total.load()));
  } else if (std::strcmp(field, "reason") == 0) {
    std::lock_guard<std::mutex> guard(g_record_lock);
    std::snprintf(out, cap, "%s", g_reason);
  } else if (std::strcmp(field, "target") == 0) {
    std::lock_guard<std::mutex> guard(g_record_lock);
    std::snprintf(out, cap, "%s", g_target);
  } else if (std::strcmp(field, "receiver_reason") == 0) {
    std::lock_guard<std::mutex> guard(g_record_lock);
    std::snprintf(out, cap, "%s", g_receiver_reason);
  } else if (std::strcmp(field, "fingerprint") == 0) {
    std::lock_guard<std::mutex> guard(g_record_lock);
    std::snprintf(out, cap, "%s", g_fingerprint);
  } else if (std::strcmp(field, "secure") == 0) {
    const int secure = g_secure.load();
    std::snprintf(out, cap, "%s", secure < 0 ? "" : secure ? "1" : "0");
  }
}
