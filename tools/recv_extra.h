// SPDX-License-Identifier: MIT
// What `zarn recv` checks and does beside the library: the folder it
// stores into, checked before it starts, and the text offers it prints.
#pragma once

#include <cstdint>
#include <string>

namespace zarn_cli {

// Why received files cannot be stored in `dir` ("" for the current folder),
// or "" when they can. A folder that does not exist yet is fine: the
// receiver makes it. "not a folder" for anything else that exists there.
std::string store_folder_problem(const std::string &dir);

// Whether `size` bytes fit in the space free for `dir` ("" for the current
// folder); true when that cannot be told.
bool fits_free_space(const std::string &dir, uint64_t size);

// The whole of a file of at most `max` bytes; false with the reason in
// `*error` otherwise.
bool read_small_file(const std::string &path, uint64_t max, std::string *out, std::string *error);

// Moves `path` to `name` in the same folder, or to the first free of
// NAME.1 ... NAME.999 when that is taken, never replacing anything. The new
// path, or "" with the reason in `*error`.
std::string move_to_free_name(const std::string &path, const std::string &name, std::string *error);

}  // namespace zarn_cli
