// SPDX-License-Identifier: MIT
#include "send/target.h"

#include <cstdlib>
#include <cstring>

#include "core/net.h"
#include "proto/stream.h"

namespace zarn {

int split_target(char *text) {
  char *colon = std::strrchr(text, ':');
  if (!colon || colon[1] == '\0') return DEFAULT_PORT;
  // No range check here: send_start has refused what target_port_valid
  // rejects.
  const int port = static_cast<int>(std::strtol(colon + 1, nullptr, 10));
  *colon = '\0';
  return port;
}

bool target_port_valid(const char *text) {
  const char *colon = std::strrchr(text, ':');
  if (!colon || colon[1] == '\0') return true;  // the default port
  long port = 0;
  for (const char *p = colon + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    port = port * 10 + (*p - '0');
    if (port > kMaxPort) return false;
  }
  return valid_port(port);
}

}  // namespace zarn
