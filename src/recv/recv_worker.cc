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
#include "recv/recv_data.h"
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
      zarn::set_socket_timeouts(slot->sock, zarn::stall_timeout_ms());
      // The header's length: exact for a sender that sends a bare base
      // name, as ours does; for any other name only the speed differs.
      const uint64_t header_bytes = zarn::kNameLengthBytes + std::strlen(slot->name) + zarn::kSizeBytes;
      const tail_result tail = receive_stream_tail(slot->sock, file.get(), slot->size, header_bytes, nullptr);
      if (tail.end == tail_end::ok) verdict = ACK;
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
