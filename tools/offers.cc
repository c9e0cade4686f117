#include "offers.h"

#include <cctype>

#include "zarn.h"

namespace zarn_cli {

bool same_offer(const offer &a, const offer &b) {
  return a.name == b.name && a.size == b.size && a.ip == b.ip;
}

std::optional<offer> read_pending(int index) {
  offer o;
  o.name = zarn_recv_pending_field(index, "name");
  o.size = zarn_recv_pending_field(index, "size");
  o.ip = zarn_recv_pending_field(index, "ip");
  if (o.name.empty() || o.size.empty() || o.ip.empty()) return std::nullopt;
  return o;
}

int find_pending(const offer &o) {
  const int count = zarn_recv_pending_count();
  for (int i = 0; i < count; ++i) {
    const std::optional<offer> p = read_pending(i);
    if (p && same_offer(*p, o)) return i;
  }
  return -1;
}

bool name_matches(const std::string &offered, const std::string &stored, bool allow_number) {
  if (stored == offered) return true;
  if (offered.size() >= kNameFieldMax && stored.compare(0, offered.size(), offered) == 0) return true;
  if (!allow_number || stored.size() <= offered.size() + 1) return false;
  if (stored.compare(0, offered.size(), offered) != 0 || stored[offered.size()] != '.') return false;
  for (std::size_t i = offered.size() + 1; i < stored.size(); ++i)
    if (stored[i] < '0' || stored[i] > '9') return false;
  return true;
}

answer parse_answer(std::string line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  std::size_t first = 0;
  while (first < line.size() && blank(line[first])) ++first;
  line.erase(0, first);
  for (char &c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (line == "y" || line == "yes") return answer::yes;
  if (line.empty() || line == "n" || line == "no") return answer::no;
  return answer::unclear;
}

}  // namespace zarn_cli
