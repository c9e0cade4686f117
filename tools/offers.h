// Offers as the zarn program shows and decides them.
#pragma once

#include <cstdint>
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

// A name that starts with "." is hidden: dotfiles are read and run by shells
// and other programs, so an unattended receiver must not store them.
bool is_hidden(const std::string &name);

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
