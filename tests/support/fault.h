// SPDX-License-Identifier: MIT
// Failures on demand for tests of the paths that ordinary runs never take.
//
// A test executable linked with
//   -Wl,--wrap=malloc,--wrap=pthread_create,--wrap=socket,--wrap=listen,--wrap=send,
//       --wrap=accept,--wrap=accept4,--wrap=poll
// and with fault.cc among its own sources (zarn_fault_test in
// tests/reliability.cmake does both) has every call of those functions made
// by its own objects, the library's archives included, go through the
// wrappers defined in fault.cc. Unarmed, a wrapper passes the call through
// untouched; armed, it makes the matching calls fail the way the system would.
// Calls made inside shared libraries (libc, libstdc++, the sanitizer
// runtimes) are never affected. The shipped library has none of this.
//
// Rules are one-shot counts, safe to arm from one thread while others run;
// fired() tells how many injected failures a rule produced, so a test can
// check that its failure really happened.
#pragma once

#include <cstddef>

namespace fault {

enum class rule { malloc_size, pthread_create, socket, listen, send, accept, poll };

// The next `count` calls of malloc(size) return null with errno ENOMEM.
void fail_malloc(std::size_t size, int count = 1);
// After `skip` calls that succeed, the next `count` calls of pthread_create
// fail with EAGAIN.
void fail_pthread_create(int count = 1, int skip = 0);
// After `skip` matching calls, the next call of socket(domain, type, ...)
// fails with `err`. `type` is compared without SOCK_NONBLOCK/SOCK_CLOEXEC.
void fail_socket(int domain, int type, int err, int skip = 0);
// The next call of listen fails with `err`.
void fail_listen(int err);
// The `nth` (1-based) call of send, counted from now, on a TCP socket
// connected to port `peer_port` (on any address) fails with `err`.
void fail_send_to_port(int peer_port, int nth, int err);

// The next `count` calls of accept or accept4 fail with `err` (as the
// system does when the process has no descriptor left: nothing is taken off
// the listen queue). fail_accept(0, 0) disarms the rule.
void fail_accept(int err, int count);
// The next call of poll whose set holds descriptor `fd` fails with `err`.
void fail_poll_on(int fd, int err);

// Injected failures produced by a rule since the last reset().
int fired(rule r);
// Disarms every rule and zeroes the counts.
void reset();

}  // namespace fault
