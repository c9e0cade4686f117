// SPDX-License-Identifier: MIT
#include "send/send_record.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "send/sender.h"

namespace zarn {

// Keeps the readable account of one send: the record_ methods store phases, counts and texts, and
// field() turns a single one of them into text by name. Numbers and phases go through atomics,
// while the four texts are copied in and out under the record's lock. Each field() call is a
// snapshot of its own, so two calls in a row may show different moments of the send.
const char *phase_name(send_phase phase) {
  switch (phase) {
    case send_phase::idle: return "idle";
    case send_phase::connecting: return "connecting";
    case send_phase::sending: return "sending";
    case send_phase::waiting: return "waiting";
    case send_phase::confirmed: return "confirmed";
    case send_phase::failed: return "failed";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new phase has no word.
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

// Empties the texts so that nothing from an earlier send shows through. The send's own phase, sent
// and total are not touched here.
void Sender::record_start(bool started, bool secure) {
  {
    std::lock_guard<std::mutex> guard(record_.lock);
    record_.reason[0] = '\0';
    record_.target[0] = '\0';
    record_.receiver_reason[0] = '\0';
    record_.fingerprint[0] = '\0';
  }
  record_.secure.store(secure ? 1 : 0);
  record_.transfer.store(started ? transfer_phase::resolving : transfer_phase::none);
}

void Sender::record_phase(send_phase phase) { send_.phase.store(phase); }

void Sender::record_transfer_phase(transfer_phase phase) { record_.transfer.store(phase); }

void Sender::record_total(uint64_t total) { send_.total.store(total); }

void Sender::record_target(const char *address, int port) {
  std::lock_guard<std::mutex> guard(record_.lock);
  std::snprintf(record_.target, sizeof record_.target, "%s:%d", address, port);
}

void Sender::record_receiver_reason(const char *reason) {
  std::lock_guard<std::mutex> guard(record_.lock);
  std::snprintf(record_.receiver_reason, sizeof record_.receiver_reason, "%s", reason);
}

void Sender::record_fingerprint(const char *fingerprint) {
  std::lock_guard<std::mutex> guard(record_.lock);
  std::snprintf(record_.fingerprint, sizeof record_.fingerprint, "%s", fingerprint);
}

void Sender::record_failure(const char *reason) {
  {
    std::lock_guard<std::mutex> guard(record_.lock);
    std::snprintf(record_.reason, sizeof record_.reason, "%s", reason);
  }
  // Stored after the reason is in place, so a reader that sees "failed" and then asks for "reason"
  // finds this failure's text.
  send_.phase.store(send_phase::failed);
}

void Sender::field(const char *field, char *out, std::size_t cap) const {
  // An unknown name matches no branch and leaves this empty string, so cap must be at least 1.
  out[0] = '\0';
  const auto text = [&](const char *value) {
    std::lock_guard<std::mutex> guard(record_.lock);
    std::snprintf(out, cap, "%s", value);
  };
  if (std::strcmp(field, "state") == 0) {
    std::snprintf(out, cap, "%s", phase_name(send_.phase.load()));
  } else if (std::strcmp(field, "phase") == 0) {
    std::snprintf(out, cap, "%s", transfer_phase_name(record_.transfer.load()));
  } else if (std::strcmp(field, "sent") == 0) {
    // The cast matches %llu on platforms where uint64_t is unsigned long.
    std::snprintf(out, cap, "%llu", static_cast<unsigned long long>(send_.sent.load()));
  } else if (std::strcmp(field, "total") == 0) {
    std::snprintf(out, cap, "%llu", static_cast<unsigned long long>(send_.total.load()));
  } else if (std::strcmp(field, "reason") == 0) {
    text(record_.reason);
  } else if (std::strcmp(field, "target") == 0) {
    text(record_.target);
  } else if (std::strcmp(field, "receiver_reason") == 0) {
    text(record_.receiver_reason);
  } else if (std::strcmp(field, "fingerprint") == 0) {
    text(record_.fingerprint);
  } else if (std::strcmp(field, "secure") == 0) {
    // Loaded once so that both tests below judge the same value: -1 gives "", 0 gives "0" and 1
    // gives "1".
    const int secure = record_.secure.load();
    std::snprintf(out, cap, "%s", secure < 0 ? "" : secure ? "1" : "0");
  }
}

}  // namespace zarn
