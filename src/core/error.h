// SPDX-License-Identifier: MIT
// The last-error text shared by every subsystem.
#pragma once

#include <cstddef>

namespace zarn {

// Size of the last-error text, terminating zero included.
inline constexpr std::size_t kLastErrorSize = 1024;

}  // namespace zarn

// Formats like printf into the last-error text, cut to 1023 bytes and always
// terminated. Serialised by a lock of its own; safe from any thread. Cannot
// fail.
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Sets the last-error text to "". Same lock as set_error.
void clear_error();

// Copies the last-error text into `out` (`cap` bytes, cut and terminated),
// under the same lock, so a text rewritten at that moment is never seen
// half-written.
void copy_last_error(char *out, std::size_t cap);

// The library's version text, a constant.
const char *library_version();
