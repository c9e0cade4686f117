// SPDX-License-Identifier: MIT
#include "support/fault.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" {
// With --wrap the linker binds the __real_ names to the system's own functions, so a wrapper
// passes a call on through them; calling malloc or poll by its plain name here would lead straight
// back into the wrapper.
void *__real_malloc(std::size_t size);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg);
int __real_socket(int domain, int type, int protocol);
int __real_listen(int fd, int backlog);
ssize_t __real_send(int fd, const void *buf, std::size_t len, int flags);
int __real_accept(int fd, sockaddr *addr, socklen_t *len);
int __real_accept4(int fd, sockaddr *addr, socklen_t *len, int flags);
int __real_poll(pollfd *fds, nfds_t n, int timeout);
}

namespace fault {

namespace {

// Everything is constant-initialised: a wrapper may run before any
// constructor of this file (allocations made during static initialisation).
constinit std::atomic<std::size_t> g_malloc_size{0};
constinit std::atomic<int> g_malloc_count{0};

constinit std::atomic<int> g_thread_skip{0};
constinit std::atomic<int> g_thread_count{0};

constinit std::atomic<int> g_socket_domain{0};
constinit std::atomic<int> g_socket_type{0};
constinit std::atomic<int> g_socket_err{0};
constinit std::atomic<int> g_socket_skip{0};
constinit std::atomic<int> g_socket_count{0};

constinit std::atomic<int> g_listen_err{0};
constinit std::atomic<int> g_listen_count{0};

constinit std::atomic<int> g_send_port{0};
constinit std::atomic<int> g_send_left{0};  // matching sends still to pass before the failing one
constinit std::atomic<int> g_send_err{0};
constinit std::atomic<int> g_send_count{0};

constinit std::atomic<int> g_accept_err{0};
constinit std::atomic<int> g_accept_count{0};

constinit std::atomic<int> g_poll_fd{-1};
constinit std::atomic<int> g_poll_err{0};
constinit std::atomic<int> g_poll_count{0};

// One slot per rule, indexed by the enum value, so the size must grow with the enum.
constinit std::atomic<int> g_fired[7] = {};

void note(rule r) { g_fired[static_cast<int>(r)].fetch_add(1); }

// Takes one unit from `count` if any is left.
bool take(std::atomic<int> &count) {
  int left = count.load();
  // A failed exchange reloads `left`, so the loop ends either with one unit taken or with none
  // left. Two threads can't take the same unit, and the count never drops below zero.
  while (left > 0)
    if (count.compare_exchange_weak(left, left - 1)) return true;
  return false;
}

// Lets `skip` pass first, then takes one unit from `count`.
bool take_after(std::atomic<int> &skip, std::atomic<int> &count) {
  // The count is looked at first so that calls made while the rule is disarmed don't use up
  // `skip`. With skip 2 and count 1, two calls pass, the third fails and later ones pass again.
  if (count.load() <= 0) return false;
  if (take(skip)) return false;
  return take(count);
}

// Port of the IPv4 peer in host byte order, or -1 when the socket is unconnected or of another
// family, which matches no real port.
int peer_port(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET) return -1;
  return ntohs(peer.sin_port);
}

}  // namespace

void fail_malloc(std::size_t size, int count) {
  // The size goes in before the count, because a nonzero count is what arms the rule: a thread
  // that sees it must already find the size to compare with. The other arming functions also store
  // their count last.
  g_malloc_size.store(size);
  g_malloc_count.store(count);
}

void fail_pthread_create(int count, int skip) {
  g_thread_skip.store(skip);
  g_thread_count.store(count);
}

void fail_socket(int domain, int type, int err, int skip) {
  g_socket_domain.store(domain);
  g_socket_type.store(type);
  g_socket_err.store(err);
  g_socket_skip.store(skip);
  g_socket_count.store(1);
}

void fail_listen(int err) {
  g_listen_err.store(err);
  g_listen_count.store(1);
}

void fail_send_to_port(int port, int nth, int err) {
  g_send_port.store(port);
  g_send_err.store(err);
  // The failing call itself isn't counted here: nth 3 stores 2, so two matching sends pass and the
  // third fails.
  g_send_left.store(nth - 1);
  g_send_count.store(1);
}

void fail_accept(int err, int count) {
  g_accept_err.store(err);
  g_accept_count.store(count);
}

void fail_poll_on(int fd, int err) {
  g_poll_fd.store(fd);
  g_poll_err.store(err);
  g_poll_count.store(1);
}

int fired(rule r) { return g_fired[static_cast<int>(r)].load(); }

void reset() {
  g_malloc_count.store(0);
  g_thread_count.store(0);
  g_thread_skip.store(0);
  g_socket_count.store(0);
  g_socket_skip.store(0);
  g_listen_count.store(0);
  g_send_count.store(0);
  g_send_left.store(0);
  g_accept_count.store(0);
  g_poll_count.store(0);
  for (auto &f : g_fired) f.store(0);
}

}  // namespace fault

using fault::rule;

namespace {

// accept fails before it takes anything off the queue, as with EMFILE.
int injected_accept_failure() {
  // Both accept wrappers draw on this one count, so fail_accept(err, 2) may be used up by one
  // accept and one accept4. A result of 0 means that the call goes through.
  if (!fault::take(fault::g_accept_count)) return 0;
  fault::note(rule::accept);
  return fault::g_accept_err.load();
}

}  // namespace

extern "C" {

void *__wrap_malloc(std::size_t size) {
  // The size is compared before a unit is taken, so allocations of other sizes leave the count
  // alone. Nothing on this path may allocate, or the wrapper would enter itself; note() only
  // touches an atomic.
  if (size == fault::g_malloc_size.load() && fault::take(fault::g_malloc_count)) {
    fault::note(rule::malloc_size);
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  if (fault::take_after(fault::g_thread_skip, fault::g_thread_count)) {
    fault::note(rule::pthread_create);
    // pthread_create returns its error number instead of setting errno, unlike the other calls
    // wrapped here.
    return EAGAIN;
  }
  return __real_pthread_create(thread, attr, start, arg);
}

int __wrap_socket(int domain, int type, int protocol) {
  const int plain_type = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  // Domain and type are checked before take_after, so only matching sockets use up the skip. The
  // armed type is compared as given, so it must be passed to fail_socket without the two flags.
  if (fault::g_socket_count.load() > 0 && domain == fault::g_socket_domain.load() &&
      plain_type == fault::g_socket_type.load() &&
      fault::take_after(fault::g_socket_skip, fault::g_socket_count)) {
    fault::note(rule::socket);
    errno = fault::g_socket_err.load();
    return -1;
  }
  return __real_socket(domain, type, protocol);
}

int __wrap_listen(int fd, int backlog) {
  if (fault::take(fault::g_listen_count)) {
    fault::note(rule::listen);
    errno = fault::g_listen_err.load();
    return -1;
  }
  return __real_listen(fd, backlog);
}

ssize_t __wrap_send(int fd, const void *buf, std::size_t len, int flags) {
  // The count is tested first to spare unarmed runs a getpeername on every send. Sends to other
  // ports don't count towards `nth`.
  if (fault::g_send_count.load() > 0 && fault::peer_port(fd) == fault::g_send_port.load() &&
      fault::take_after(fault::g_send_left, fault::g_send_count)) {
    fault::note(rule::send);
    errno = fault::g_send_err.load();
    return -1;
  }
  return __real_send(fd, buf, len, flags);
}

int __wrap_accept(int fd, sockaddr *addr, socklen_t *len) {
  if (const int err = injected_accept_failure(); err != 0) {
    errno = err;
    return -1;
  }
  return __real_accept(fd, addr, len);
}

int __wrap_accept4(int fd, sockaddr *addr, socklen_t *len, int flags) {
  if (const int err = injected_accept_failure(); err != 0) {
    errno = err;
    return -1;
  }
  return __real_accept4(fd, addr, len, flags);
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout) {
  if (fault::g_poll_count.load() > 0) {
    const int target = fault::g_poll_fd.load();
    bool holds = false;
    for (nfds_t i = 0; i < n && !holds; ++i) holds = fds[i].fd == target;
    // The unit is taken only once the descriptor is found in the set, so polls on other
    // descriptors leave the rule armed.
    if (holds && fault::take(fault::g_poll_count)) {
      fault::note(rule::poll);
      errno = fault::g_poll_err.load();
      return -1;
    }
  }
  return __real_poll(fds, n, timeout);
}

}  // extern "C"
