// SPDX-License-Identifier: MIT
// Offers as the zarn program shows and decides them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zarn_cli {

// An offer as the library's transfer record gives it, followed by its id.
struct offer {
  int id = 0;
  std::string name;  // the whole base name as received: print via visible()
  uint64_t size = 0;
  std::string ip;
  bool secure = false;      // it came inside TLS
  std::string fingerprint;  // the sender's key ("" for a plain offer)
  std::string device;       // the name in the sender's certificate: print via visible()
  // A batch: many files offered as one (a session), decided once. Its file
  // k has the id first_id + k and a record of its own.
  bool batch = false;
  std::size_t files = 1;
  int first_id = 0;
};

// The offer with this id, read from its transfer record; id 0 when the
// record is gone.
offer read_offer(int id);

// The ids of the offers pending now, oldest first, all read before the caller
// decides any of them: accepting or rejecting one shifts the indices of those
// after it, so a loop that decided each as it went by index would pass over
// the next one, and an offer filed in a late slot could be passed over turn
// after turn while new offers keep coming.
std::vector<int> pending_ids();

// The offers refused before the program could take them (the queue full, too
// many from one address, or still unseen at a stop): they never show as
// pending, but each has an id and a record among the ids of those that do.
// The ids are followed in the order the library gives them: one after
// another, and from 1 again after INT_MAX (passing over ids still held), so
// the look goes on from the last id looked at, wherever it is.
class refused_offers {
 public:
  // `first_id`: the first id the library will give.
  explicit refused_offers(int first_id = 1) : next_(first_id) {}

  // `id` was taken as a pending offer (told once, when first seen): it is
  // passed over, and an id without a record before it is one whose record
  // has given way.
  void taken(int id) { taken_ahead_.insert(id); }

  // The ids refused, never taken, since the last call, in the order they
  // were given. Stops at an offer still pending (taken at the next look), and
  // at an id without a record when no taken id lies beyond it (not given
  // yet). The ids of a batch's files are no offers: they are passed over.
  std::vector<int> since_last();

 private:
  int next_;                 // the next id to look at
  std::set<int> taken_ahead_;  // taken, not looked at yet
};

// A name that starts with "." is hidden: dotfiles are read and run by shells
// and other programs, so an unattended receiver must not store them.
bool is_hidden(const std::string &name);
// The same for a relative path of a batch ("photos/.git/config"): any of
// its components hidden.
bool is_hidden_path(const std::string &path);

// The last component of `path`.
std::string base_name(const std::string &path);

// The folder name for an archive offered as `name` ("photos.tar" gives
// "photos"), or "" when `name` is not a .tar name.
std::string archive_folder(const std::string &name);

enum class answer { yes, no, all, list, unclear };

// An answer line to "accept? [y/N/a/l]": y or yes, n or no or nothing (the
// default), a or all, l or list, in any case and with blanks around;
// anything else is unclear.
answer parse_answer(std::string line);

}  // namespace zarn_cli
