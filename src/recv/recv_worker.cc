#include "recv/recv_worker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/debug.h"
#include "core/error.h"
#include "recv/cut_text.h"
#include "core/fd.h"
#include "core/net.h"
#include "proto/stream.h"
#include "proto/xxh64.h"
#include "recv/recv_limits.h"

int create_output_file(const char *save_dir, const char *base, char out_path[zarn::kPathSize]) {
  char path[zarn::kPathSize];
  if (save_dir[0] != '\0')
    format_cut(path, sizeof path, "%s/%s", save_dir, base);
  else
    format_cut(path, sizeof path, "%s", base);

  format_cut(out_path, zarn::kPathSize, "%s", path);
  for (int n = 0; n <= zarn::kMaxAlternative; ++n) {
    if (n > 0) format_cut(out_path, zarn::kPathSize, "%s.%d", path, n);
    // O_EXCL also refuses a symbolic link of that name, dangling or not.
    const int fd = open(out_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;  // a reason the next number will not cure
  }
  errno = EEXIST;
  return -1;
}

namespace {

// Where a piece sits in the data buffer decides how fast the kernel copies
// it: on common CPUs its copy loop is an order of magnitude slower when the
// destination lies 1 to 63 bytes past the source modulo 4 KiB. A piece comes
// out of the socket's pages, where the sender's bytes lie at their stream
// offset (header plus data received), and goes into the page cache at its
// file offset (data received). Starting it at the buffer offset equal to its
// file offset modulo 4 KiB makes the file copy exact and leaves the socket
// copy `header_bytes` behind, which is clear unless the header ends 1 to 63
// bytes before a page boundary; 64 bytes more keep that case clear too.
// Tracking the data received, not assuming whole pages, matters: one short
// piece would otherwise shift every later piece of the transfer.
constexpr uint64_t kCopyClearance = 64;

uint8_t *place_piece(uint8_t *block, uint64_t header_bytes, uint64_t received) {
  constexpr uint64_t page_bytes = zarn::kRecvPageBytes;
  const uint64_t tail = header_bytes % page_bytes;
  const uint64_t extra = tail > page_bytes - kCopyClearance ? kCopyClearance : 0;
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t page = (address + page_bytes - 1) & ~std::uintptr_t{page_bytes - 1};
  return block + (page - address) + static_cast<std::size_t>((received + extra) % page_bytes);
}

}  // namespace

uint8_t receive_stream_tail(int sock, int out_fd, uint64_t size, uint64_t header_bytes,
                            uint8_t *block) {
  xxh64_state state;
  xxh64_init(&state);
  uint64_t received = 0;
  while (received < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(CHUNK_SIZE, size - received));
    uint8_t *buffer = place_piece(block, header_bytes, received);
    const ssize_t got = recv(sock, buffer, want, 0);
    if (got < 0 && errno == EINTR) continue;  // a host's signal is no failure
    if (got <= 0) break;                      // closed, failed, or stalled past the limit
    const std::size_t piece = static_cast<std::size_t>(got);
    xxh64_update(&state, buffer, piece);
    if (write(out_fd, buffer, piece) != got) break;
    received += piece;
  }
  if (received != size) return NAK;

  uint8_t field[zarn::kChecksumBytes];
  if (!recv_all(sock, field, sizeof field)) return NAK;
  return zarn::get_le64(field) == xxh64_digest(&state) ? ACK : NAK;
}

namespace {

// Puts the calling worker on the list of ended workers. Under the lock.
void set_self_aside() {
  if (g_recv.finished_count < zarn::kMaxFinished)
    g_recv.finished[g_recv.finished_count++] = pthread_self();
  else
    pthread_detach(pthread_self());  // cannot happen (see kMaxFinished); never leak
}

}  // namespace

void *zarn_recv_worker(void *arg) {
  recv_slot *slot = static_cast<recv_slot *>(arg);
  const char *base = zarn::base_name(slot->name);
  char out_path[zarn::kPathSize];

  uint8_t verdict = NAK;
  {
    unique_fd file(create_output_file(g_recv.save_dir, base, out_path));
    if (file) {
      std::unique_ptr<uint8_t, free_deleter> block(
          static_cast<uint8_t *>(std::malloc(zarn::kRecvBufferBytes)));
      if (block) {
        zarn::set_socket_timeouts(slot->sock, zarn::stall_timeout_ms());
        // The header's length: exact for a sender that sends a bare base
        // name, as ours does; for any other name only the speed differs.
        const uint64_t header_bytes = zarn::kNameLengthBytes + std::strlen(slot->name) + zarn::kSizeBytes;
        verdict = receive_stream_tail(slot->sock, file.get(), slot->size, header_bytes, block.get());
      }
    }
    // Before any data when the file or buffer could not be had.
    send_all(slot->sock, &verdict, 1);
  }
  close(slot->sock);

  const bool ok = verdict == ACK;
  debug_trace("worker done: ok=%d outpath=%s\n", ok ? 1 : 0, out_path);

  std::lock_guard<std::mutex> guard(recv_lock());
  if (ok)
    format_cut(g_last_file, sizeof g_last_file, "%s", out_path);
  else
    zarn_set_error("receive failed: %s", base);
  std::memset(slot, 0, sizeof *slot);
  set_self_aside();
  return nullptr;
}

int take_finished_workers(pthread_t out[zarn::kMaxFinished]) {
  const int n = g_recv.finished_count;
  std::copy(g_recv.finished, g_recv.finished + n, out);
  g_recv.finished_count = 0;
  return n;
}

void join_workers(const pthread_t *handles, int n) {
  for (int i = 0; i < n; ++i) pthread_join(handles[i], nullptr);
}
