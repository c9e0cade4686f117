// SPDX-License-Identifier: MIT
// The library's one discovery instance.
#include "discovery/discovery.h"

namespace zarn {

Discovery &default_discovery() {
  // Leaked on purpose: destroying it at exit would race a thread still
  // running, as a host that never stops discovery leaves it.
  static Discovery *const instance = new Discovery();
  return *instance;
}

}  // namespace zarn
