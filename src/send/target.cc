#include "send/target.h"

#include <cstdlib>
#include <cstring>

#include "proto/stream.h"

namespace zarn {

int split_target(char *text) {
  char *colon = std::strrchr(text, ':');
  if (!colon || colon[1] == '\0') return DEFAULT_PORT;
  // No range check: an out-of-range number narrows like any long to int.
  const int port = static_cast<int>(std::strtol(colon + 1, nullptr, 10));
  *colon = '\0';
  return port;
}

}  // namespace zarn
