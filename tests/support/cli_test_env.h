// SPDX-License-Identifier: MIT
// What the tests of the zarn program share: the program's path (given by the
// build as ZARN_CLI_PATH), the usual bound of a wait, and a configuration
// folder of the test's own, set before any test runs, so that no zarn started
// by a test keeps its key or known peers in the user's folder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace cli_test {

inline const std::string kZarn = ZARN_CLI_PATH;
inline constexpr std::chrono::seconds kWait{10};

inline const temp_dir &config_home() {
  static const temp_dir dir;
  return dir;
}
inline const bool kConfigHomeSet = setenv("XDG_CONFIG_HOME", config_home().path().c_str(), 1) == 0;

}  // namespace cli_test
