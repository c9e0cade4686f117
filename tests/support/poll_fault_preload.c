/* SPDX-License-Identifier: MIT */
// Preloaded into the zarn program by a test. Once the file named by
// ZARN_TEST_LISTENER_POLL_FAILS exists, every poll() that waits on a
// listening socket fails with EINVAL, as a wait that fails for good does;
// every other poll() goes through. Built without sanitizers: it is loaded
// ahead of everything else.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*poll_fn)(struct pollfd *, nfds_t, int);

static int waits_on_listener(const struct pollfd *fds, nfds_t n) {
  for (nfds_t i = 0; i < n; ++i) {
    int on = 0;
    socklen_t len = sizeof on;
    if (fds[i].fd >= 0 && getsockopt(fds[i].fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on) return 1;
  }
  return 0;
}

__attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t n, int timeout) {
  static poll_fn real;
  poll_fn next = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (next == NULL) {
    next = (poll_fn)dlsym(RTLD_NEXT, "poll");
    __atomic_store_n(&real, next, __ATOMIC_RELEASE);
  }
  const char *flag = getenv("ZARN_TEST_LISTENER_POLL_FAILS");
  if (flag != NULL && access(flag, F_OK) == 0 && waits_on_listener(fds, n)) {
    errno = EINVAL;
    return -1;
  }
  return next(fds, n, timeout);
}
