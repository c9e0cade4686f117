// SPDX-License-Identifier: MIT
// A batch's setup and outcomes: the arguments judged, the files examined,
// the connection and its handshake, a session or one connection per file,
// and each file's record made final in order.
#include "send/send_batch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/identity.h"
#include "core/net.h"
#include "core/thread.h"
#include "proto/batch.h"
#include "secure/keys.h"
#include "secure/tls.h"
#include "send/batch_worker.h"
#include "send/send_state.h"
#include "send/target.h"

namespace zarn {

namespace {

// The longest a handshake may take, as for a single secure send.
constexpr double kHandshakeLimitSeconds = 10.0;
constexpr std::size_t kEntryBytes = kNameLengthBytes + kSizeBytes;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char text[kSendReasonSize];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return text;
}

// The default name of a batch: its first file's name, and " and N more".
std::string default_name(const std::string &first, std::size_t more) {
  std::string tail = more > 0 ? format(" and %zu more", more) : "";
  std::string head = first.substr(0, kMaxBatchNameLength - tail.size());
  return head + tail;
}

}  // namespace

std::unique_ptr<BatchSend> BatchSend::prepare(int id, const char *target, const char *fingerprint, const char *name,
                                              const char *const *files, const char *const *names, int count,
                                              const send_limits &limits) {
  if (target == nullptr || target[0] == '\0' || files == nullptr || count < 1) {
    set_error("host and files required");
    return nullptr;
  }
  if (static_cast<unsigned>(count) > kMaxBatchFiles) {
    set_error("a batch holds 1 to %u files", kMaxBatchFiles);
    return nullptr;
  }
  char host[kSendHostSize];
  std::snprintf(host, sizeof host, "%s", target);
  if (!target_port_valid(host)) {
    set_error("invalid port in target '%s'", target);
    return nullptr;
  }
  if (fingerprint == nullptr) {
    set_error("a batch is sent inside TLS");
    return nullptr;
  }
  if (fingerprint[0] != '\0' && !valid_fingerprint(fingerprint)) {
    set_error("invalid fingerprint '%s'", fingerprint);
    return nullptr;
  }
  if (!identity_is_open()) {
    set_error("no identity open");
    return nullptr;
  }
  std::vector<batch_file> list(static_cast<std::size_t>(count));
  std::size_t listing = 0;
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (files[k] == nullptr || files[k][0] == '\0') {
      set_error("no path for file %zu of the batch", k);
      return nullptr;
    }
    const char *announced = names != nullptr && names[k] != nullptr ? names[k] : base_name(files[k]);
    if (!valid_batch_path(announced, std::strlen(announced))) {
      set_error("invalid file name '%s'", announced);
      return nullptr;
    }
    list[k].path = files[k];
    list[k].name = announced;
    listing += kEntryBytes + list[k].name.size();
  }
  if (listing > kMaxBatchListing) {
    set_error("the names of a batch take at most %zu bytes", kMaxBatchListing);
    return nullptr;
  }
  std::string batch_name = name != nullptr ? name : default_name(list[0].name, list.size() - 1);
  if (batch_name.empty() || batch_name.size() > kMaxBatchNameLength) {
    set_error("invalid batch name: 1 to %zu bytes", kMaxBatchNameLength);
    return nullptr;
  }
  std::unique_ptr<BatchSend> batch(new BatchSend());
  batch->id_ = id;
  batch->book_ = std::make_unique<batch_book>(id, std::move(batch_name));
  batch->book_->files = std::move(list);
  batch->target_ = host;
  batch->pin_ = fingerprint;
  batch->limits_ = limits_or_defaults(limits);
  return batch;
}

BatchSend::~BatchSend() { thread_.join(); }

int BatchSend::start(const batch_hooks &hooks) {
  hooks_ = hooks;
  ignore_sigpipe();
  if (thread_.create(worker, this) != 0) {
    set_error("send thread create failed");
    return -1;
  }
  return 0;
}

void *BatchSend::worker(void *arg) {
  BatchSend &self = *static_cast<BatchSend *>(arg);
  batch_worker w;
  w.book = self.book_.get();
  w.target = self.target_;
  w.pin = self.pin_;
  w.limits = self.limits_;
  w.hooks = self.hooks_;
  w.run();
  return nullptr;
}

// ---- Outcomes ----------------------------------------------------------------

void batch_worker::decide(std::size_t k, bool ok, std::string reason, std::string receiver_reason) {
  item &it = items[k];
  if (it.decided) return;
  it.decided = true;
  it.ok = ok;
  it.reason = std::move(reason);
  it.receiver_reason = std::move(receiver_reason);
  if (!holding_reports) report();
}

void batch_worker::report() {
  const std::size_t first = next_report;
  {
    std::lock_guard<std::mutex> guard(book->lock);
    for (; next_report < items.size() && items[next_report].decided; ++next_report) {
      item &done = items[next_report];
      batch_file &f = book->files[next_report];
      f.reason = done.reason;
      f.receiver_reason = done.receiver_reason;
      f.phase = transfer_phase::none;
      if (done.ok) f.sent = f.total;
      f.state = done.ok ? send_phase::confirmed : send_phase::failed;
      ++book->done;
      ++(done.ok ? book->confirmed : book->failed);
    }
  }
  if (next_report > first && hooks.file_ended != nullptr)
    hooks.file_ended(hooks.context, book->id() + 1 + static_cast<int>(first), static_cast<int>(next_report - first));
}

void batch_worker::fail_undecided(const std::string &in_flight, const std::string &unsent,
                                  const std::vector<bool> *started) {
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (items[k].decided) continue;
    const bool began = started != nullptr && k < started->size() && (*started)[k];
    decide(k, false, began ? in_flight : unsent, "");
  }
}

void batch_worker::progress(std::size_t k, uint64_t sent, bool all) {
  if (items[k].decided) return;  // its record is final, or about to be
  std::lock_guard<std::mutex> guard(book->lock);
  batch_file &f = book->files[k];
  f.sent = sent;
  f.state = all ? send_phase::waiting : send_phase::sending;
  f.phase = all ? transfer_phase::verifying : transfer_phase::sending;
}

// ---- Before the connection -----------------------------------------------------

namespace {

// What a file is before any connection: a regular file and its size, by the
// rules of a single send (a file whose size says 0 and that yields data has
// no size to announce). "" when it can be sent, else why not. One stat for
// most files: only one that says 0 bytes is opened, to look.
std::string examine(const std::string &path, uint64_t *size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return format("send failed: cannot open '%s': %s", path.c_str(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return format("send failed: '%s' is not a regular file", path.c_str());
  if (st.st_size == 0) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return format("send failed: cannot open '%s': %s", path.c_str(), std::strerror(errno));
    char probe;
    if (read(fd.get(), &probe, 1) > 0) return "send failed: size unknown: not a regular file with a fixed size";
  }
  *size = static_cast<uint64_t>(st.st_size);
  return "";
}

// Files a batch must have before one look of its own helps, and the most
// looks at once: a look at each of many files (a path lookup each) is most
// of what a large batch does before its first byte, and the announcement
// needs every file's size first.
constexpr std::size_t kFilesPerExaminer = 512;
constexpr std::size_t kMaxExaminers = 4;

struct examined {
  const std::vector<batch_file> *files;
  std::vector<std::string> *why;
  std::vector<uint64_t> *sizes;
  std::size_t from, to;
};

void *examine_range(void *arg) {
  const examined &e = *static_cast<const examined *>(arg);
  for (std::size_t k = e.from; k < e.to; ++k) (*e.why)[k] = examine((*e.files)[k].path, &(*e.sizes)[k]);
  return nullptr;
}

// examine() of every file, a large batch's in a few threads at once (the
// calling one among them; where no thread can be made it does their share).
void examine_all(const std::vector<batch_file> &files, std::vector<std::string> *why, std::vector<uint64_t> *sizes) {
  const std::size_t n = files.size();
  why->assign(n, std::string());
  sizes->assign(n, 0);
  const std::size_t parts = std::max<std::size_t>(1, std::min(kMaxExaminers, n / kFilesPerExaminer));
  std::vector<examined> ranges(parts);
  for (std::size_t i = 0; i < parts; ++i) ranges[i] = {&files, why, sizes, n * i / parts, n * (i + 1) / parts};
  std::vector<thread> helpers(parts - 1);
  for (std::size_t i = 1; i < parts; ++i)
    if (helpers[i - 1].create(examine_range, &ranges[i]) != 0) examine_range(&ranges[i]);
  examine_range(&ranges[0]);
  for (thread &t : helpers) t.join();
}

}  // namespace

namespace {

// The connection to the batch's receiver, made and secured: "" or why not
// (the full "send failed: ..." text). `ask` asks for a session.
std::string connect_secure(batch_worker &w, bool ask, stream_conn *conn, bool *agreed) {
  {
    std::lock_guard<std::mutex> guard(w.book->lock);
    w.book->phase = transfer_phase::connecting;
  }
  socket_error err;
  unique_fd sock = connect_tcp(w.address, w.limits.connect_timeout_ms, &err);
  if (err.call == socket_call::socket) return "send failed: socket() failed";
  if (!sock) return format("send failed: connect to %s failed: %s", w.receiver, std::strerror(err.error));
  tune_socket(sock.get());
  set_keepalive(sock.get(), w.limits.keep_idle_s, w.limits.keep_interval_s, w.limits.keep_count);
  set_socket_timeouts(sock.get(), w.limits.stall_check_ms);
  const int fd = sock.get();
  SSL_CTX *ctx = identity_client_context();
  if (ctx == nullptr) return "send failed: no identity open";
  unique_ssl ssl(SSL_new(ctx));
  SSL_CTX_free(ctx);
  if (!ssl || !attach_socket(ssl.get(), fd) || (ask && !ask_for_session(ssl.get()))) return "send failed: out of memory";
  if (SSL_SESSION *session = take_session(w.receiver)) {
    SSL_set_session(ssl.get(), session);
    SSL_SESSION_free(session);
  }
  const double give_up = now_seconds() + kHandshakeLimitSeconds;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    const bool wait = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    if (wait && now_seconds() < give_up && !peer_vanished(fd, w.limits)) continue;
    if (!wait && BIO_number_read(SSL_get_rbio(ssl.get())) == 0)
      return "send failed: receiver does not accept secure transfers";
    char why[256];
    tls_error_text(why, sizeof why, wait ? "no answer" : errno != 0 ? std::strerror(errno) : "connection closed");
    return format("send failed: secure handshake with %s failed: %s", w.receiver, why);
  }
  peer_key key;
  if (!peer_key_of(ssl.get(), &key)) return format("send failed: secure handshake with %s failed: no key presented", w.receiver);
  {
    std::lock_guard<std::mutex> guard(w.book->lock);
    w.book->fingerprint = key.fingerprint;
  }
  if (!w.pin.empty() && w.pin != key.fingerprint) {
    set_abort_on_close(fd);  // a reset: not even TLS's farewell
    return format("send failed: receiver presented %s, expected %s", key.fingerprint, w.pin.c_str());
  }
  *agreed = session_agreed(ssl.get());
  *conn = stream_conn(std::move(sock), std::move(ssl));
  return "";
}

// The receiver's address (IPv4, the first found): "" or why not.
std::string resolve(batch_worker &w) {
  char host[kSendHostSize];
  std::snprintf(host, sizeof host, "%s", w.target.c_str());
  const int port = split_target(host);
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &found);
  if (rc != 0) return format("send failed: cannot resolve '%s': %s", host, gai_strerror(rc));
  std::memcpy(&w.address, found->ai_addr, sizeof w.address);
  freeaddrinfo(found);
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &w.address.sin_addr, address, sizeof address);
  std::snprintf(w.receiver, sizeof w.receiver, "%s:%d", address, ntohs(w.address.sin_port));
  std::lock_guard<std::mutex> guard(w.book->lock);
  w.book->target = w.receiver;
  return "";
}

}  // namespace

// ---- The batch -------------------------------------------------------------------

void batch_worker::run() {
  const std::size_t n = book->files.size();
  items.resize(n);
  std::vector<std::size_t> order;
  batch_announcement announcement;
  {
    char device[kDeviceNameSize];
    get_device_name();
    copy_device_name(device);
    announcement.device = device;
    announcement.name = book->name();
  }
  std::vector<std::string> problems;
  std::vector<uint64_t> sizes;
  examine_all(book->files, &problems, &sizes);
  for (std::size_t k = 0; k < n; ++k) {
    items[k].size = sizes[k];
    std::string why = std::move(problems[k]);
    if (!why.empty()) {
      // Not announced; it ends in its turn among the others.
      items[k].skip = true;
      items[k].decided = true;
      items[k].reason = std::move(why);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(book->lock);
      book->files[k].total = items[k].size;
    }
    order.push_back(k);
    announcement.files.push_back(batch_entry{book->files[k].name, items[k].size});
  }

  std::string why;
  stream_conn conn;
  bool agreed = false;
  if (order.empty()) why = "send failed: no file of the batch can be sent";
  if (why.empty()) why = resolve(*this);
  if (why.empty()) why = connect_secure(*this, true, &conn, &agreed);
  std::vector<uint8_t> announced;
  const char *bad = nullptr;
  if (why.empty() && agreed && !encode_announcement(announcement, &announced, &bad))
    why = format("send failed: %s", bad);
  if (!why.empty()) {
    batch_reason = why;
    fail_undecided(why, why);
  } else {
    {
      std::lock_guard<std::mutex> guard(book->lock);
      book->session = agreed ? 1 : 0;
      book->state = send_phase::sending;
      book->phase = agreed ? transfer_phase::waiting : transfer_phase::sending;
      for (std::size_t k : order) book->files[k].phase = transfer_phase::waiting;
    }
    if (agreed) {
      const pump_end end = pump(conn, order, &announced);
      if (!end.answered) batch_reason = "send failed: no answer to the batch: " + end.why;
      if (!end.complete)
        fail_undecided("send failed: no verdict from receiver: " + end.why,
                       "send failed: the session ended before this file: " + end.why, &end.started);
    } else {
      // One connection each, the first on the one made; a connection that
      // cannot be made ends the batch, a file's own failure does not.
      for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t k = order[i];
        if (i > 0) {
          conn.reset();
          std::string failed = connect_secure(*this, false, &conn, &agreed);
          if (!failed.empty()) {
            fail_undecided(failed, failed);
            break;
          }
        }
        {
          std::lock_guard<std::mutex> guard(book->lock);
          book->state = send_phase::sending;
          book->phase = transfer_phase::sending;
        }
        const pump_end end = pump(conn, {k}, nullptr);
        if (!end.complete) decide(k, false, "send failed: no verdict from receiver: " + end.why, "");
      }
    }
  }
  conn.reset();
  report();  // files left out at the end, or all of them

  {
    std::lock_guard<std::mutex> guard(book->lock);
    book->phase = transfer_phase::none;
    if (book->failed == 0) {
      book->state = send_phase::confirmed;
    } else {
      if (batch_reason.empty()) batch_reason = format("send failed: %zu of %zu files failed", book->failed, n);
      book->reason = batch_reason;
      book->state = send_phase::failed;
    }
  }
  // The worker's last touch of its BatchSend, which the hook may destroy.
  if (hooks.ended != nullptr) hooks.ended(hooks.context);
}

}  // namespace zarn
