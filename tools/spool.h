// SPDX-License-Identifier: MIT
// What `zarn send` makes into a file before sending it: standard input
// (the stream's header needs the size first) and a short text.
//
// A text travels as an ordinary file whose name has a reserved form,
// NAME.zarn-text, and whose size is at most kMaxTextBytes: a receiving zarn
// prints such an offer instead of storing it (or stores it as NAME.txt),
// while any other receiver stores a file of that name. Nothing on the wire
// changes.
#pragma once

#include <cstdint>
#include <string>

namespace zarn_cli {

class stop_signals;

inline constexpr uint64_t kMaxTextBytes = 64 * 1024;
inline constexpr const char *kTextSuffix = ".zarn-text";

// The name a text called `name` is offered under.
std::string text_offer_name(const std::string &name);
// The NAME of an offer of `size` bytes named `offered` when it is a text,
// "" otherwise.
std::string text_offer_base(const std::string &offered, uint64_t size);

// Why `name` cannot name what is sent (empty, a path, "." or ".."), or "".
std::string send_name_problem(const std::string &name);

// A file written into a private folder under $TMPDIR (the caller removes
// `dir` with remove_tree() when done).
struct spooled_file {
  std::string dir, path;
  uint64_t size = 0;
};

// Standard input, to its end, as the file `name`. Gives up (false, `error`
// empty) when a stop signal comes; false with `error` when it cannot.
bool spool_stdin(const std::string &name, const stop_signals &signals, spooled_file *out, std::string *error);
// `text` as the text offer called `name`.
bool spool_text(const std::string &name, const std::string &text, spooled_file *out, std::string *error);

}  // namespace zarn_cli
