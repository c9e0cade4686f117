// SPDX-License-Identifier: MIT
// A temporary directory removed, with its content, when the owner goes.
#pragma once

#include <string>

class temp_dir {
 public:
  temp_dir();
  // Made in `base` instead of the usual temporary folder ("": that folder).
  explicit temp_dir(const std::string &base);
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string &name) const;

 private:
  std::string path_;
};

// Whole content of a file ("" when it cannot be read).
std::string read_file(const std::string &path);
// Writes `data` to `path`, replacing it. Aborts the test binary on failure.
void write_file(const std::string &path, const std::string &data);
