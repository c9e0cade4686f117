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
void zarn_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Sets the last-error text to "". Same lock as zarn_set_error.
void zarn_clear_error();
