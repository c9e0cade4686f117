// SPDX-License-Identifier: MIT
// Data for transfers in tests: the same bytes for the same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// `n` pseudo-random bytes from `seed`.
std::string random_bytes(std::size_t n, uint32_t seed = 1);
