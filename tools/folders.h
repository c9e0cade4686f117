// SPDX-License-Identifier: MIT
// Folders as one tar archive (POSIX pax): packed by `zarn send DIR`, unpacked
// by `zarn recv --extract`. Without libarchive, at build time or at run time
// (it is loaded when first needed), both refuse with a message that says so
// (archive_supported() is false).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarn_cli {

bool archive_supported();
// Why not, when archive_supported() is false ("" when it is true): this zarn
// was built without libarchive, or the library could not be loaded.
std::string archive_unavailable();

// What packing a folder will write: its entries (relative paths, the folder
// itself not among them) and the size of their data.
struct pack_plan {
  struct item {
    std::string path;  // relative to the folder
    unsigned mode = 0; // st_mode of the entry (not followed)
    uint64_t size = 0;
    std::string target;  // a symbolic link's target, as read while planning
  };
  std::vector<item> items;
  uint64_t files = 0;   // regular files
  uint64_t bytes = 0;   // their data
  std::vector<std::string> skipped;  // sockets, pipes, devices: not packed
  // Symbolic links that lead out of the folder (absolute, or climbing above
  // it): packed as they are, but an unpacking receiver refuses the archive.
  std::vector<std::string> outward_links;
  // An upper bound of the archive's size: data in 512-byte blocks plus the
  // headers of every entry.
  uint64_t archive_bound() const;
};

// Walks `dir` without following symbolic links. False with `*error` set when
// the folder cannot be read.
bool plan_folder(const std::string &dir, pack_plan *plan, std::string *error);

// Writes the archive of `dir` into `out` (created exclusively). `progress`
// gets the data bytes written so far, after each entry and each piece of
// data; packing stops (false, error "interrupted") when it returns false.
bool write_folder_archive(const std::string &dir, const pack_plan &plan, const std::string &out,
                          const std::function<bool(uint64_t)> &progress, std::string *error);

// Unpacks the tar archive `archive` into a new folder of `save_dir` called
// `base` or, when that is taken, the first free of base.1 ... base.999; never
// replaces anything. The archive is checked first, and refused whole when an
// entry has an absolute path, a ".." component, lies under a symbolic link of
// the archive, is a symbolic or hard link that leads out of the folder, or is
// a device, pipe or socket: then nothing is written. On success `*folder` is
// the path of the new folder and `*entries` the number of entries. A hard
// link to a symbolic link of the archive is judged as that link at the hard
// link's own place. Once the check passed, `room_for` gets the sum of the
// entries' declared sizes (sparse files at their full size) and refuses
// with its reason (anything but ""), before anything is written.
// `keep_going` is asked before each entry (also while checking) and each
// piece of data: when it says false, unpacking stops (error "interrupted")
// and nothing is left.
bool extract_archive(const std::string &archive, const std::string &save_dir, const std::string &base,
                     const std::function<bool()> &keep_going, const std::function<std::string(uint64_t)> &room_for,
                     std::string *folder, uint64_t *entries, std::string *error);

// Removes `path` and, for a folder, everything below it (links not followed).
void remove_tree(const std::string &path);

}  // namespace zarn_cli
