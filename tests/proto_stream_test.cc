// The stream codec: byte order of the integer fields and the name rule.
#include "proto/stream.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
