#include "proto/xxh64.h"

#include <cstring>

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
inline const uint8_t *mix_stripes(uint64_t acc[4], const uint8_t *p, const uint8_t *end) {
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
