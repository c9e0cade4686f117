// SPDX-License-Identifier: MIT
// Our streaming XXH64 against the reference library, for every length up to
// a few hundred bytes and for inputs of several MiB, fed whole, byte by byte
// and in random splits that include empty updates.
#include "proto/xxh64.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so a failing length fails again
  // with the same bytes.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

uint64_t reference(const std::vector<uint8_t> &v) { return XXH64(v.data(), v.size(), 0); }

uint64_t hash_whole(const std::vector<uint8_t> &v) {
  xxh64_state s;
  xxh64_init(&s);
  xxh64_update(&s, v.data(), v.size());
  return xxh64_digest(&s);
}

uint64_t hash_bytewise(const std::vector<uint8_t> &v) {
  xxh64_state s;
  xxh64_init(&s);
  for (uint8_t b : v) xxh64_update(&s, &b, 1);
  return xxh64_digest(&s);
}

// Pieces of random length up to max_piece, about one in four of them empty.
uint64_t hash_random_splits(const std::vector<uint8_t> &v, std::size_t max_piece, uint32_t seed) {
  std::mt19937 rng(seed);
  // max_piece must be at least 1, since the distribution needs its lower bound not to exceed its
  // upper one.
  std::uniform_int_distribution<std::size_t> piece(1, max_piece);
  xxh64_state s;
  xxh64_init(&s);
  std::size_t at = 0;
  while (at < v.size()) {
    // An empty update leaves `at` where it is, and the loop simply draws again.
    if (rng() % 4 == 0) {
      xxh64_update(&s, v.data() + at, 0);
      continue;
    }
    std::size_t n = std::min(piece(rng), v.size() - at);
    xxh64_update(&s, v.data() + at, n);
    at += n;
  }
  // A null pointer with length 0 has to be accepted and change nothing. For an empty input this is
  // the only update made.
  xxh64_update(&s, nullptr, 0);
  return xxh64_digest(&s);
}

TEST(Xxh64, PublishedValues) {
  struct {
    const char *text;
    uint64_t expected;
  } const cases[] = {
      {"", 0xEF46DB3751D8E999ULL},
      {"abc", 0x44BC2CF5AD770999ULL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // For "" the vector is empty and its data() may be null, so hash_whole may pass a null pointer
    // with length 0.
    std::vector<uint8_t> v(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(hash_whole(v), c.expected);
    EXPECT_EQ(hash_bytewise(v), c.expected);
    EXPECT_EQ(reference(v), c.expected);  // the oracle agrees with the published values
  }
  xxh64_state s;
  xxh64_init(&s);
  EXPECT_EQ(xxh64_digest(&s), 0xEF46DB3751D8E999ULL);  // no update at all
}

TEST(Xxh64, EveryShortLengthMatchesReference) {
  for (std::size_t n = 0; n <= 400; ++n) {
    SCOPED_TRACE(n);
    const auto v = random_bytes(n, static_cast<uint32_t>(n) + 1);
    const uint64_t want = reference(v);
    ASSERT_EQ(hash_whole(v), want);
    ASSERT_EQ(hash_bytewise(v), want);
    // Pieces of up to 40 bytes can complete a 32-byte stripe and run into the next within one
    // call. With the limit of 3 below, a stripe is always gathered over many calls.
    ASSERT_EQ(hash_random_splits(v, 40, static_cast<uint32_t>(n) * 7 + 3), want);
    ASSERT_EQ(hash_random_splits(v, 3, static_cast<uint32_t>(n) * 13 + 5), want);
  }
}

TEST(Xxh64, LargeInputsMatchReference) {
  // Lengths that end on, just before and just after a stripe boundary.
  for (std::size_t n : {std::size_t{3} << 20, (std::size_t{5} << 20) + 31,
                        (std::size_t{4} << 20) + 33}) {
    SCOPED_TRACE(n);
    const auto v = random_bytes(n, static_cast<uint32_t>(n));
    const uint64_t want = reference(v);
    EXPECT_EQ(hash_whole(v), want);
    EXPECT_EQ(hash_bytewise(v), want);
    EXPECT_EQ(hash_random_splits(v, 300000, 11), want);  // chunks around CHUNK_SIZE
    EXPECT_EQ(hash_random_splits(v, 100, 12), want);
  }
}

TEST(Xxh64, InitialState) {
  xxh64_state s;
  // Fills the state with a nonzero pattern first, so that a field xxh64_init forgets to set does
  // not pass as zero by luck.
  std::memset(&s, 0xAB, sizeof s);
  xxh64_init(&s);
  EXPECT_EQ(s.total_len, 0u);
  // With seed 0 the lanes start at P1 + P2, P2, 0 and -P1 modulo 2^64, P1 and P2 being the first
  // two XXH64 primes.
  EXPECT_EQ(s.acc[0], 0x60EA27EEADC0B5D6ULL);
  EXPECT_EQ(s.acc[1], 0xC2B2AE3D27D4EB4FULL);
  EXPECT_EQ(s.acc[2], 0u);
  EXPECT_EQ(s.acc[3], 0x61C8864E7A143579ULL);
  EXPECT_EQ(s.buf_len, 0u);
  for (uint8_t b : s.buf) EXPECT_EQ(b, 0);
}

TEST(Xxh64, ThirtyOneBytesStayBufferedTheThirtySecondMixes) {
  const auto v = random_bytes(32, 99);
  xxh64_state s;
  xxh64_init(&s);
  uint64_t lanes[4];
  std::memcpy(lanes, s.acc, sizeof lanes);

  xxh64_update(&s, v.data(), 20);
  // The second piece has to land behind the first 20 bytes in the buffer, giving 31 without
  // completing a stripe.
  xxh64_update(&s, v.data() + 20, 11);
  EXPECT_EQ(s.buf_len, 31u);
  EXPECT_EQ(s.total_len, 31u);
  EXPECT_EQ(std::memcmp(lanes, s.acc, sizeof lanes), 0) << "a lane changed before a stripe was complete";
  EXPECT_EQ(std::memcmp(s.buf, v.data(), 31), 0);
  EXPECT_EQ(xxh64_digest(&s), XXH64(v.data(), 31, 0));  // seed path

  xxh64_update(&s, v.data() + 31, 1);
  EXPECT_EQ(s.buf_len, 0u);
  EXPECT_EQ(s.total_len, 32u);
  EXPECT_NE(std::memcmp(lanes, s.acc, sizeof lanes), 0) << "the completed stripe was not mixed";
  EXPECT_EQ(xxh64_digest(&s), XXH64(v.data(), 32, 0));  // converging path
}

TEST(Xxh64, BufferInvariantHoldsAfterEveryUpdate) {
  const auto v = random_bytes(1000, 5);
  std::mt19937 rng(6);
  xxh64_state s;
  xxh64_init(&s);
  std::size_t at = 0;
  while (at < v.size()) {
    // Lengths run from 0 to 69, so a call may add nothing, part of a stripe, or more than two
    // whole stripes.
    std::size_t n = std::min<std::size_t>(rng() % 70, v.size() - at);
    xxh64_update(&s, v.data() + at, n);
    at += n;
    ASSERT_EQ(s.total_len, at);
    ASSERT_LT(s.buf_len, 32u);
    // What has left the buffer is whole stripes: after 100 bytes, 4 are buffered and 96 = 3 * 32
    // are mixed. The next check wants those 4, input bytes 96 to 99, at the front of the buffer.
    ASSERT_EQ((s.total_len - s.buf_len) % 32, 0u);
    ASSERT_EQ(std::memcmp(s.buf, v.data() + at - s.buf_len, s.buf_len), 0);
  }
}

TEST(Xxh64, DigestLeavesStateAloneAndUpdatesMayFollow) {
  const auto v = random_bytes(777, 8);
  // The cuts lie on both sides of the first stripe's end, where the digest changes its path, and
  // at exact multiples of 32, where the buffer is empty.
  for (std::size_t cut : {0, 5, 31, 32, 33, 64, 500}) {
    SCOPED_TRACE(cut);
    xxh64_state s;
    xxh64_init(&s);
    xxh64_update(&s, v.data(), cut);
    xxh64_state before;
    // Copied with memcpy, not by assignment, which need not copy padding bytes: the memcmp below
    // compares the whole object.
    std::memcpy(&before, &s, sizeof s);
    const uint64_t first = xxh64_digest(&s);
    EXPECT_EQ(xxh64_digest(&s), first);
    EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
    EXPECT_EQ(first, XXH64(v.data(), cut, 0));

    // Resumes on the state that was already digested: after a cut at 31 the other 746 bytes
    // follow, and the result must equal hashing all 777 at once.
    xxh64_update(&s, v.data() + cut, v.size() - cut);
    EXPECT_EQ(xxh64_digest(&s), reference(v));
  }
}

}  // namespace
