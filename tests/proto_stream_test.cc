// SPDX-License-Identifier: MIT
// The stream codec: byte order of the integer fields and the name rule.
#include "proto/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(StreamCodec, Le32ExactBytesAndRoundTrip) {
  uint8_t out[4];
  zarn::put_le32(out, 0x11223344u);
  EXPECT_EQ(out[0], 0x44);
  EXPECT_EQ(out[1], 0x33);
  EXPECT_EQ(out[2], 0x22);
  EXPECT_EQ(out[3], 0x11);
  for (uint32_t v : {0u, 1u, 4096u, 0x80000000u, 0xFFFFFFFFu, 0xDEADBEEFu}) {
    zarn::put_le32(out, v);
    EXPECT_EQ(zarn::get_le32(out), v);
  }
  const uint8_t in[4] = {0x00, 0x10, 0x00, 0x00};  // a name length of 4096 on the wire
  EXPECT_EQ(zarn::get_le32(in), 4096u);
}

TEST(StreamCodec, Le64ExactBytesAndRoundTrip) {
  uint8_t out[8];
  zarn::put_le64(out, 0x0102030405060708ULL);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 8 - i) << "byte " << i;
  for (uint64_t v : {0ULL, 1ULL, 0xFFULL, 0x100000000ULL, 0xEF46DB3751D8E999ULL, ~0ULL}) {
    zarn::put_le64(out, v);
    EXPECT_EQ(zarn::get_le64(out), v);
  }
  // High bytes must not be sign-extended or dropped.
  const uint8_t in[8] = {0xFF, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(zarn::get_le64(in), 0x80000000000000FFULL);
}

TEST(StreamCodec, BaseName) {
  struct {
    const char *path;
    const char *expected;
  } const cases[] = {
      {"file.txt", "file.txt"},
      {"/home/u/file.txt", "file.txt"},
      {"C:\\Users\\u\\file.txt", "file.txt"},
      {"a/b\\c/d\\name.bin", "name.bin"},
      {"a\\b/name.bin", "name.bin"},
      {"dir/", ""},
      {"dir\\", ""},
      {"/", ""},
      {"", ""},
      {"..", ".."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(std::string(zarn::base_name(c.path)), c.expected) << "path: " << c.path;
  }
  const char path[] = "x/y";
  EXPECT_EQ(zarn::base_name(path), path + 2);  // points into the argument
}

TEST(StreamCodec, NameLengthBoundsAndConstants) {
  EXPECT_FALSE(zarn::valid_name_length(0));
  EXPECT_TRUE(zarn::valid_name_length(1));
  EXPECT_TRUE(zarn::valid_name_length(4096));
  EXPECT_FALSE(zarn::valid_name_length(4097));
  EXPECT_FALSE(zarn::valid_name_length(0xFFFFFFFFu));
  // Both ends and older peers rely on these values.
  EXPECT_EQ(DEFAULT_PORT, 19876);
  EXPECT_EQ(CHUNK_SIZE, 262144u);
  EXPECT_EQ(ACK, 0x06);
  EXPECT_EQ(NAK, 0x15);
}

TEST(StreamHeader, FieldsAndLengths) {
  const zarn::header_fields h = zarn::encode_header(5, 0x0102030405060708ull);
  const uint8_t length[] = {5, 0, 0, 0};
  const uint8_t size[] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(h.length, length, sizeof length), 0);
  EXPECT_EQ(std::memcmp(h.size, size, sizeof size), 0);
  EXPECT_EQ(zarn::decode_size(h.size), 0x0102030405060708ull);
  EXPECT_EQ(zarn::decode_name_length(h.length), 5u);
  EXPECT_EQ(zarn::kNameStart, 4u);
  EXPECT_EQ(zarn::size_field_start(5), 9u);
  EXPECT_EQ(zarn::header_bytes(5), 17u);
}

TEST(StreamHeader, ReceivedFieldsAreChecked) {
  for (const uint32_t bad : {0u, 4097u, 0xFFFFFFFFu}) {
    uint8_t field[4];
    zarn::put_le32(field, bad);
    EXPECT_EQ(zarn::decode_name_length(field), 0u) << bad;
  }
  uint8_t field[4];
  zarn::put_le32(field, 4096);
  EXPECT_EQ(zarn::decode_name_length(field), 4096u);
  EXPECT_TRUE(zarn::valid_name("a.bin"));
  EXPECT_TRUE(zarn::valid_name("dir/a.bin"));
  EXPECT_FALSE(zarn::valid_name(""));
  EXPECT_FALSE(zarn::valid_name("dir/"));
  EXPECT_FALSE(zarn::valid_name("dir\\"));
}

// How far the destination of a copy lies past its source, modulo a page.
uint64_t ahead(uint64_t from, uint64_t to) { return (to - from) % zarn::kPageBytes; }
bool slow(uint64_t distance) { return distance >= 1 && distance < zarn::kCopyClearance; }

TEST(PiecePlacement, BothCopiesClearAndInsideTheBlock) {
  constexpr std::size_t piece = 8192;
  std::vector<uint8_t> storage(zarn::placed_block_bytes(piece) + zarn::kPageBytes);
  for (std::size_t misalign : {0u, 1u, 16u, 4095u}) {
    uint8_t *block = storage.data() + misalign;
    for (uint64_t header = 13; header <= zarn::header_bytes(zarn::kMaxNameLength); ++header) {
      for (uint64_t data : {uint64_t{0}, uint64_t{262144}, uint64_t{1000}, uint64_t{4095}}) {
        // The sender: file offset in, stream offset out; the receiver the
        // other way round.
        for (const auto &[from, to] : {std::pair{data, header + data}, std::pair{header + data, data}}) {
          uint8_t *at = zarn::place_piece(block, from, to);
          const uint64_t in_page = reinterpret_cast<std::uintptr_t>(at) % zarn::kPageBytes;
          ASSERT_GE(at, block);
          ASSERT_LE(at + piece, block + zarn::placed_block_bytes(piece));
          ASSERT_FALSE(slow(ahead(from, in_page))) << header << " " << from << " " << to;
          ASSERT_FALSE(slow(ahead(in_page, to))) << header << " " << from << " " << to;
        }
      }
    }
  }
}

TEST(PiecePlacement, ExactOutUnlessThatIsSlowIn) {
  alignas(4096) static uint8_t block[zarn::placed_block_bytes(4096)];
  // A 200-byte name: the piece starts at the stream offset, the socket copy
  // exact.
  EXPECT_EQ(zarn::place_piece(block, 0, 212) - block, 212);
  // A 9-byte name: the copy in would be 21 ahead, so the piece starts
  // kCopyClearance past the file offset.
  EXPECT_EQ(zarn::place_piece(block, 0, 21) - block, 64);
  // A header of a whole page: exact both ways.
  EXPECT_EQ(zarn::place_piece(block, 0, 4096) - block, 0);
  // The receiver of the 9-byte name: at the file offset.
  EXPECT_EQ(zarn::place_piece(block, 21 + 5000, 5000) - block, 5000 % 4096);
  // A header ending 10 bytes before a page boundary, received: the copy in
  // would be 10 ahead, so the piece starts kCopyClearance past the source.
  EXPECT_EQ(zarn::place_piece(block, 4086, 0) - block, (4086 + 64) % 4096);
}

}  // namespace
