// The send target: "host", "host:port" or "address:port".
#pragma once

#include <cstddef>

namespace zarn {

// Splits `text` (a zero-terminated target of at most `cap` - 1 characters)
// in place at its last ':' and returns the port. When at least one character
// follows that ':', the port is the decimal number it begins with (as strtol
// reads it, narrowed to int: no digits give 0, no range check) and the ':'
// ends the host part. Otherwise (no ':', or ':' last) the whole text stays the
// host part and the port is DEFAULT_PORT.
int split_target(char *text);

}  // namespace zarn
