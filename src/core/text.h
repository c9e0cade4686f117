// SPDX-License-Identifier: MIT
// Bounded formatting that cuts on purpose: texts kept in fixed-size buffers
// (names, paths, fields) are stored cut when they do not fit, and always
// terminated.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

__attribute__((format(printf, 3, 4))) inline void format_cut(char *out, std::size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(out, size, fmt, ap);
  va_end(ap);
}
