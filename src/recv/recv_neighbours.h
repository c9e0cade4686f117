// SPDX-License-Identifier: MIT
// What a receiver asks of the discovery it was given, all in one place: to
// run, to advertise the receiver's port (or nothing), and the device name of
// a sender by its address. Nothing else of the receiver calls into
// discovery. Without a discovery (null) each is nothing: the receiver is not
// advertised and knows no sender's name.
#pragma once

#include <cstddef>

namespace zarn {

class Discovery;

class neighbours {
 public:
  // `discovery` is the one given to the receiver (receiver_options), or null.
  explicit neighbours(Discovery *discovery) : discovery_(discovery) {}

  // Starts discovery if it is not running; a failure there is no failure of
  // the receiver, which is then simply not heard of.
  void start();
  // Advertises `port` as the receiver's from the next advertisement on; 0
  // advertises nothing.
  void advertise(int port);
  // The device name that discovery heard from `ip` into `out` (`cap`
  // bytes); false, with "", when it heard none. Takes the discovery lock:
  // never called under the receiver lock.
  bool name_of(const char *ip, char *out, std::size_t cap);

 private:
  Discovery *discovery_;
};

}  // namespace zarn
