// SPDX-License-Identifier: MIT
// The send state shared by the host's threads and the one send worker.
//
// Locking rule: none for the fields below. running, finished, ok, sent and
// total are atomics written by one side and read by the other; thread is
// touched only by send_start, under its private lock. g_send_host,
// g_send_file, g_zarn_progress_fn, g_send_secure and g_send_pin are written by send_start before it
// creates the worker and only read by the worker afterwards (thread creation
// orders the two), and never rewritten while running is 1.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "proto/stream.h"
#include "secure/fingerprint.h"

namespace zarn {
inline constexpr std::size_t kSendHostSize = 512;   // g_send_host
inline constexpr std::size_t kSendFileSize = 4096;  // g_send_file
// The worker's one heap block for file data: room for a CHUNK_SIZE piece
// placed anywhere within a page (place_piece in proto/stream.h).
inline constexpr std::size_t kSendBufferBytes = placed_block_bytes(CHUNK_SIZE);
}  // namespace zarn

struct send_state {
  std::atomic<int32_t> running;   // 1 from a successful start until the worker is done
  std::atomic<int32_t> finished;  // 1 once the current send's worker has ended
  std::atomic<int32_t> ok;        // outcome of the finished send; final before finished
  std::atomic<uint64_t> sent;     // bytes sent, as last reported by the worker
  std::atomic<uint64_t> total;    // file size, as last reported; 0 until the first report
  pthread_t thread;               // the current or last worker; valid when has_thread
  bool has_thread;                // a worker handle waits in thread to be joined
};

using progress_fn = void (*)(uint64_t sent, uint64_t total);

extern send_state g_send;
extern char g_send_host[zarn::kSendHostSize];
extern char g_send_file[zarn::kSendFileSize];
extern progress_fn g_zarn_progress_fn;
// A secure send (zarn_send_start_pinned) and the fingerprint the receiver
// must present ("" accepts any); written like g_send_host.
extern bool g_send_secure;
extern char g_send_pin[zarn::kFingerprintSize];

// The progress callback that send_start installs: stores sent, then
// total, into g_send. Runs on the worker thread.
void send_progress_hook(uint64_t sent, uint64_t total);

// Starts one send, and reports the state and the fraction sent of the
// current or last one (zarn_send_start, zarn_send_status, zarn_send_progress;
// their contracts in zarn.h).
int send_start(const char *host, const char *file);
// zarn_send_start_pinned: the same inside TLS, the receiver's key pinned.
int send_start_pinned(const char *host, const char *file, const char *fingerprint);
int send_status();
double send_progress();

// Joins the worker of the last send if it has ended, under the same lock as
// send_start; does nothing while a send runs. A process that sends no
// more (a test at its end) thereby leaves no ended thread unjoined. Internal
// only; not exported from the shared library.
void join_ended_send_worker();

// Body of the send worker thread: performs one transfer of g_send_file to
// g_send_host, prints its progress and outcome on standard error, and ends by
// storing ok, finished and running, in that order. `arg` is unused.
void *send_worker(void *arg);
