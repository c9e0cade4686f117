// SPDX-License-Identifier: MIT
#include "proto/xxh64.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZARN_XXH64_AVX2 1
#endif

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

constexpr uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Words are little-endian on the wire of the algorithm, whatever the host.
inline uint64_t read64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
  return v;
}

inline uint32_t read32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t round(uint64_t acc, uint64_t input) {
  acc += input * kPrime2;
  acc = rotl(acc, 31);
  return acc * kPrime1;
}

inline uint64_t merge_round(uint64_t acc, uint64_t lane) {
  acc ^= round(0, lane);
  return acc * kPrime1 + kPrime4;
}

// Mixes whole stripes from p; returns the position after the last one. The
// lanes are kept in locals so the loop runs in registers.
inline const uint8_t *mix_stripes_scalar(uint64_t acc[4], const uint8_t *p, const uint8_t *end) {
  uint64_t a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
  while (end - p >= 32) {
    a0 = round(a0, read64(p));
    a1 = round(a1, read64(p + 8));
    a2 = round(a2, read64(p + 16));
    a3 = round(a3, read64(p + 24));
    p += 32;
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
  return p;
}

#ifdef ZARN_XXH64_AVX2

// A lane step is acc = rotl(acc + word * PRIME64_2, 31) * PRIME64_1. Done in
// scalar code it needs two 64-bit multiplies per word, and the one multiplier
// port of the core bounds the loop (8 per stripe). The first multiply does
// not depend on the lane, so for long inputs it is done ahead, a block of
// stripes at a time, in AVX2 registers; the scalar multiplier is left with
// the chained multiply alone. Same arithmetic, same result.
constexpr std::size_t kBlockStripes = 16;  // measured best: 16 stripes, fully unrolled
constexpr std::size_t kBlockBytes = 32 * kBlockStripes;

bool have_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// out[i] = word i of p times PRIME64_2 (mod 2^64), for one block. AVX2 has
// only 32x32->64 multiplies: lo*lo + ((hi*lo + lo*hi) << 32).
__attribute__((target("avx2"))) void block_products(const uint8_t *p, uint64_t *out) {
  const __m256i k = _mm256_set1_epi64x(static_cast<long long>(kPrime2));
  const __m256i k_hi = _mm256_set1_epi64x(static_cast<long long>(kPrime2 >> 32));
  for (std::size_t i = 0; i < kBlockStripes; ++i) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * i));
    const __m256i lo = _mm256_mul_epu32(x, k);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), k),
                                           _mm256_mul_epu32(x, k_hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i),
                        _mm256_add_epi64(lo, _mm256_slli_epi64(cross, 32)));
  }
}

const uint8_t *mix_blocks_avx2(uint64_t acc[4], const uint8_t *p, const uint8_t *end) {
  uint64_t a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
  alignas(32) uint64_t prod[4 * kBlockStripes];
  while (static_cast<std::size_t>(end - p) >= kBlockBytes) {
    block_products(p, prod);
#pragma GCC unroll 16
    for (std::size_t s = 0; s < kBlockStripes; ++s) {
      a0 = rotl(a0 + prod[4 * s], 31) * kPrime1;
      a1 = rotl(a1 + prod[4 * s + 1], 31) * kPrime1;
      a2 = rotl(a2 + prod[4 * s + 2], 31) * kPrime1;
      a3 = rotl(a3 + prod[4 * s + 3], 31) * kPrime1;
    }
    p += kBlockBytes;
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
  return p;
}

#endif  // ZARN_XXH64_AVX2

inline const uint8_t *mix_stripes(uint64_t acc[4], const uint8_t *p, const uint8_t *end) {
#ifdef ZARN_XXH64_AVX2
  if (static_cast<std::size_t>(end - p) >= kBlockBytes && have_avx2()) p = mix_blocks_avx2(acc, p, end);
#endif
  return mix_stripes_scalar(acc, p, end);
}

}  // namespace

void xxh64_init(xxh64_state *state) {
  std::memset(state, 0, sizeof *state);
  state->acc[0] = kPrime1 + kPrime2;
  state->acc[1] = kPrime2;
  state->acc[2] = 0;
  state->acc[3] = 0 - kPrime1;
}

void xxh64_update(xxh64_state *state, const void *data, std::size_t length) {
  if (length == 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  const uint8_t *const end = p + length;
  state->total_len += length;

  if (state->buf_len + length < 32) {
    std::memcpy(state->buf + state->buf_len, p, length);
    state->buf_len += static_cast<uint32_t>(length);
    return;
  }
  if (state->buf_len != 0) {
    std::size_t fill = 32 - state->buf_len;
    std::memcpy(state->buf + state->buf_len, p, fill);
    mix_stripes(state->acc, state->buf, state->buf + 32);
    p += fill;
    state->buf_len = 0;
  }
  p = mix_stripes(state->acc, p, end);
  std::size_t rest = static_cast<std::size_t>(end - p);
  if (rest) std::memcpy(state->buf, p, rest);
  state->buf_len = static_cast<uint32_t>(rest);
}

uint64_t xxh64_digest(const xxh64_state *state) {
  uint64_t h;
  if (state->total_len >= 32) {
    const uint64_t *a = state->acc;
    h = rotl(a[0], 1) + rotl(a[1], 7) + rotl(a[2], 12) + rotl(a[3], 18);
    for (int i = 0; i < 4; ++i) h = merge_round(h, a[i]);
  } else {
    h = kPrime5;  // seed 0 + PRIME64_5
  }
  h += state->total_len;

  const uint8_t *p = state->buf;
  std::size_t left = state->buf_len;
  for (; left >= 8; left -= 8, p += 8) {
    h ^= round(0, read64(p));
    h = rotl(h, 27) * kPrime1 + kPrime4;
  }
  if (left >= 4) {
    h ^= static_cast<uint64_t>(read32(p)) * kPrime1;
    h = rotl(h, 23) * kPrime2 + kPrime3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; --left, ++p) {
    h ^= (*p) * kPrime5;
    h = rotl(h, 11) * kPrime1;
  }

  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}
