// Offers as the zarn program sees them through the library's pending queue,
// and how an ended transfer is matched to the offer it came from.
#pragma once

#include <optional>
#include <string>

namespace zarn_cli {

// The library cuts the pending "name" field to this many bytes.
inline constexpr std::size_t kNameFieldMax = 63;

struct offer {
  int number = 0;    // running number shown to the user
  std::string name;  // as the library gives it: at most kNameFieldMax bytes
  std::string size;  // decimal bytes
  std::string ip;
};

// Offers that cannot be told apart through the queue's fields.
bool same_offer(const offer &a, const offer &b);

// The index-th pending offer (number 0), or none.
std::optional<offer> read_pending(int index);

// The pending index of an offer like `o`, or -1. Indices shift as offers
// come and go, so an index is looked up right before it is used.
int find_pending(const offer &o);

// Whether `stored` (the name in a received path, or in a failure text) can
// belong to the offer named `offered`: the same name, a longer name of which
// `offered` is the cut, or (allow_number) the name with the ".N" that keeps
// an existing file.
bool name_matches(const std::string &offered, const std::string &stored, bool allow_number);

enum class answer { yes, no, unclear };

// An answer line to "accept? [y/N]": y or yes, n or no or nothing (the
// default), in any case and with blanks around; anything else is unclear.
answer parse_answer(std::string line);

}  // namespace zarn_cli
