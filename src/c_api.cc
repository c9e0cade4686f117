// SPDX-License-Identifier: MIT
// The C interface: every function that leaves the shared library is defined
// here, and nowhere else, as a thin wrapper over the subsystem that does the
// work. The conventions that zarn.h states once are kept here once:
//  - a text result is never null: it is copied into a buffer owned by the
//    library, one per function and calling thread, so a host reading on one
//    thread is never disturbed by calls on another, and the text stays put
//    until that thread calls the same function again;
//  - a null field name gives the empty text at once, without any lock;
//  - the C ABI stays plain: no C++ type or exception crosses it.
// Everything behind these wrappers has internal names and hidden visibility.
#include "zarn.h"

#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "discovery/discovery.h"
#include "recv/receiver.h"
#include "secure/fingerprint.h"
#include "secure/keys.h"
#include "send/console.h"
#include "send/send_transfers.h"
#include "send/sender.h"

namespace {

// Fills the calling thread's buffer for one text-returning function. `fill`
// writes into (buffer, size); the buffer starts empty, so a fill that
// writes nothing yields "".
template <std::size_t N, typename Fill>
const char *text_result(char (&buffer)[N], Fill fill) {
  buffer[0] = '\0';
  fill(buffer, N);
  return buffer;
}

// The same for a field query: a null field name gives "" without calling in.
template <std::size_t N, typename Fill>
const char *field_result(char (&buffer)[N], const char *field, Fill fill) {
  buffer[0] = '\0';
  if (field != nullptr) fill(buffer, N);
  return buffer;
}

}  // namespace

// ---- Sending ----

namespace {

// The last worker of the default sender is joined by no later start: reclaim
// it when the library is unloaded or the process exits, so that a host that
// sends once and quits leaves no unjoined thread behind. A send still
// running then is left alone (nothing may wait on it).
struct last_worker_reaper {
  zarn::Sender *sender;
  ~last_worker_reaper() { sender->join_ended_worker(); }
};

}  // namespace

zarn::Sender &zarn::default_sender() {
  // Never destroyed: a send may still run at exit, and its worker uses it.
  static Sender *const sender = new Sender();
  static last_worker_reaper reaper{sender};
  return *sender;
}

int zarn_send_start(const char *host, const char *file) { return zarn::default_sender().start(host, file); }

int zarn_send_status(void) { return zarn::default_sender().status(); }

double zarn_send_progress(void) { return zarn::default_sender().progress(); }

const char *zarn_send_field(const char *field) {
  thread_local char text[zarn::kSendReasonSize];
  return field_result(text, field,
                      [field](char *out, std::size_t cap) { zarn::default_sender().field(field, out, cap); });
}

int zarn_set_console(int on) { return set_console(on); }

namespace {

// The workers of sends by id that ended are joined by the next start or
// wait; at the library's unloading or the process's exit, the last of them
// are. Sends still running then are left alone, as the default sender's.
struct ended_sends_reaper {
  zarn::SendTransfers *transfers;
  ~ended_sends_reaper() { transfers->join_ended(); }
};

}  // namespace

zarn::SendTransfers &zarn::default_send_transfers() {
  // Never destroyed: sends may still run at exit, and their workers use it.
  static SendTransfers *const transfers = new SendTransfers();
  static ended_sends_reaper reaper{transfers};
  return *transfers;
}

int zarn_send_transfer_start(const char *target, const char *file, const char *fingerprint) {
  return zarn::default_send_transfers().start(target, file, fingerprint);
}

const char *zarn_send_transfer_field(int id, const char *field) {
  thread_local char text[zarn::kSendReasonSize];
  return field_result(text, field, [id, field](char *out, std::size_t cap) {
    zarn::default_send_transfers().field(id, field, out, cap);
  });
}

int zarn_send_transfer_wait(int timeout_ms) { return zarn::default_send_transfers().wait(timeout_ms); }

int zarn_send_batch_start(const char *target, const char *fingerprint, const char *name, const char *const *files,
                          const char *const *names, int count) {
  return zarn::default_send_transfers().start_batch(target, fingerprint, name, files, names, count);
}

// ---- Receiving ----

// The one receiver of the zarn_recv_* functions, with the library's
// discovery, made on first use from any thread and never destroyed: a host's
// transfers may still run while the process ends.
zarn::Receiver &zarn::default_receiver() {
  static zarn::Receiver *const receiver = [] {
    zarn::receiver_options options;
    options.discovery = &zarn::default_discovery();
    return new zarn::Receiver(options);
  }();
  return *receiver;
}

int zarn_recv_start(int port, const char *dir) { return zarn::default_receiver().start(port, dir); }

void zarn_recv_stop(void) { zarn::default_receiver().stop(); }

int zarn_recv_pending_count(void) { return zarn::default_receiver().pending_count(); }

int zarn_recv_wait(int timeout_ms) {
  // The change count this thread saw last; 0 before its first call.
  thread_local uint64_t seen = 0;
  return zarn::default_receiver().wait_change(&seen, timeout_ms);
}

const char *zarn_recv_pending_field(int index, const char *field) {
  thread_local char text[zarn::kPendingFieldSize];
  return field_result(text, field, [index, field](char *out, std::size_t cap) {
    zarn::default_receiver().pending_field(index, field, out, cap);
  });
}

int zarn_recv_accept(int index) { return zarn::default_receiver().accept(index); }

int zarn_recv_reject(int index) { return zarn::default_receiver().reject(index); }

int zarn_recv_pending_id(int index) { return zarn::default_receiver().pending_id(index); }

int zarn_recv_accept_id(int id) { return zarn::default_receiver().accept_id(id); }

int zarn_recv_reject_id(int id) { return zarn::default_receiver().reject_id(id); }

const char *zarn_recv_transfer_field(int id, const char *field) {
  thread_local char text[zarn::kTransferFieldSize];
  return field_result(text, field, [id, field](char *out, std::size_t cap) {
    zarn::default_receiver().transfer_field(id, field, out, cap);
  });
}

const char *zarn_recv_field(const char *field) {
  thread_local char text[zarn::kStopReasonSize];
  return field_result(text, field,
                      [field](char *out, std::size_t cap) { zarn::default_receiver().field(field, out, cap); });
}

const char *zarn_recv_last_file(void) {
  thread_local char text[zarn::kPathSize];
  return text_result(text, [](char *out, std::size_t cap) { zarn::default_receiver().last_file(out, cap); });
}

// ---- Discovery ----

// One instance, the one the receiver starts and advertises through.

int zarn_peers_start(int port) { return zarn::default_discovery().start(port); }

void zarn_peers_stop(void) { zarn::default_discovery().stop(); }

int zarn_peer_count(void) { return zarn::default_discovery().count(); }

const char *zarn_peer_field(int index, const char *field) {
  thread_local char text[zarn::kPeerNameSize];
  return field_result(text, field, [index, field](char *out, std::size_t cap) {
    zarn::default_discovery().field(index, field, out, cap);
  });
}

// ---- Secure transfers ----

int zarn_identity_open(const char *dir) { return identity_open(dir); }

const char *zarn_identity_fingerprint(void) {
  thread_local char text[zarn::kFingerprintSize];
  identity_fingerprint(text);
  return text;
}

const char *zarn_verification_code(const char *fingerprint_a, const char *fingerprint_b) {
  thread_local char text[zarn::kCodeSize];
  verification_code(fingerprint_a, fingerprint_b, text);
  return text;
}

int zarn_send_start_pinned(const char *target, const char *file, const char *fingerprint) {
  return zarn::default_sender().start_pinned(target, file, fingerprint);
}

int zarn_recv_secure_only(int on) { return zarn::default_receiver().secure_only(on); }

// ---- Reporting ----

const char *zarn_last_error(void) {
  thread_local char text[zarn::kLastErrorSize];
  return text_result(text, [](char *out, std::size_t cap) { copy_last_error(out, cap); });
}

const char *zarn_version(void) { return library_version(); }
