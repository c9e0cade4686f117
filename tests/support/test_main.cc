// SPDX-License-Identifier: MIT
// Entry point shared by the test binaries.
//
// A binary whose every test was skipped (no simulated hosts without root, no
// nft, ...) exits with 77, which CTest reports as skipped rather than passed.
#include <gtest/gtest.h>

namespace {
constexpr int kAllSkipped = 77;
}

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
  if (result == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count())
    return kAllSkipped;
  return result;
}
