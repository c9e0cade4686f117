// SPDX-License-Identifier: MIT
#include "offers.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zarn.h"

namespace zarn_cli {

// Turns the library's transfer records, read field by field as text, into offers, and works out
// which ids still need attention. Pending offers come from a snapshot of the queue, while refused
// ones are found by walking the id sequence with a cursor kept between calls; the ids reported as
// taken steer that walk. The remaining functions are string helpers that judge names, derive an
// archive's folder and classify a typed answer.
offer read_offer(int id) {
  offer o;
  o.name = zarn_recv_transfer_field(id, "name");
  const std::string size = zarn_recv_transfer_field(id, "size");
  o.ip = zarn_recv_transfer_field(id, "ip");
  if (size.empty() || o.ip.empty()) return o;
  o.size = std::strtoull(size.c_str(), nullptr, 10);
  o.secure = std::string(zarn_recv_transfer_field(id, "secure")) == "1";
  o.fingerprint = zarn_recv_transfer_field(id, "fingerprint");
  o.device = zarn_recv_transfer_field(id, "device");
  if (std::string(zarn_recv_transfer_field(id, "kind")) == "batch") {
    o.batch = true;
    o.files = std::strtoul(zarn_recv_transfer_field(id, "files"), nullptr, 10);
    o.first_id = static_cast<int>(std::strtol(zarn_recv_transfer_field(id, "first_id"), nullptr, 10));
    if (o.first_id <= 0) o.files = 0;  // no file of it can be followed
  }
  // Set last, so an early return above leaves id 0 even when a name was read: callers must test
  // the id, not the name.
  o.id = id;
  return o;
}

std::vector<int> pending_ids() {
  std::vector<int> ids;
  const int count = zarn_recv_pending_count();
  for (int i = 0; i < count; ++i) {
    const int id = zarn_recv_pending_id(i);
    if (id > 0) ids.push_back(id);  // 0: the queue changed meanwhile
  }
  std::sort(ids.begin(), ids.end());
  // If the queue shifts between two calls, one id can be read at two indices. Sorting has put such
  // copies side by side, as unique() needs.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<int> refused_offers::since_last() {
  std::vector<int> refused;
  // A batch's files are not offers: their ids (the block after the batch's,
  // which never wraps) are passed in one step.
  const auto pass_files = [this] {
    if (std::strcmp(zarn_recv_transfer_field(next_, "kind"), "batch") != 0) return;
    const long files = std::strtol(zarn_recv_transfer_field(next_, "files"), nullptr, 10);
    // Lands on the batch's last file, and the loop's own step then leaves it: batch 10 with 3
    // files goes to 13, then 14. The bound keeps the sum within int.
    if (files > 0 && files <= INT_MAX - next_) next_ += static_cast<int>(files);
  };
  for (;; next_ = next_ == INT_MAX ? 1 : next_ + 1) {
    if (taken_ahead_.erase(next_) != 0) {
      pass_files();
      continue;
    }
    const std::string state = zarn_recv_transfer_field(next_, "state");
    if (state.empty()) {
      if (!taken_ahead_.empty()) continue;  // its record has given way
      return refused;                       // not given yet
    }
    if (zarn_recv_transfer_field(next_, "batch")[0] != '\0') continue;  // a batch's file
    // Returning skips the loop's step, so next_ stays on this id and the next call looks at it
    // again.
    if (state == "pending" || state == "receiving") return refused;
    if (state == "refused") refused.push_back(next_);
    pass_files();
  }
}

bool is_hidden(const std::string &name) { return !name.empty() && name[0] == '.'; }

bool is_hidden_path(const std::string &path) {
  // Each turn starts at a component: in "a/.b" the index goes from 0 to 2, where the dot is found.
  // The components "." and ".." count as hidden too.
  for (std::size_t at = 0; at < path.size(); at = path.find('/', at) + 1) {
    if (path[at] == '.') return true;
    if (path.find('/', at) == std::string::npos) break;
  }
  return false;
}

std::string base_name(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string archive_folder(const std::string &name) {
  if (name.size() <= 4) return "";
  std::string ext = name.substr(name.size() - 4);
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".tar") return "";
  const std::string base = name.substr(0, name.size() - 4);
  // "...tar" would leave "..", which is the parent directory and not a folder of its own.
  return base == "." || base == ".." ? "" : base;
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
  if (line == "a" || line == "all") return answer::all;
  if (line == "l" || line == "list") return answer::list;
  return answer::unclear;
}

}  // namespace zarn_cli
