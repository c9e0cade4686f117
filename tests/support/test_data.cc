// SPDX-License-Identifier: MIT
#include "support/test_data.h"

#include <random>

// Fills a string with one generator draw per byte, keeping the low 8 bits.
std::string random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char &c : out) c = static_cast<char>(gen());
  return out;
}
