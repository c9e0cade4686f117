// SPDX-License-Identifier: MIT
// The session's announcement: its bytes as laid out by hand, decoding fed
// one byte at a time, and the bounds a receiver relies on.
#include "proto/batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using zarn::announcement_decoder;

// Appends the low `width` bytes of v, least significant first. Higher bits are dropped without
// notice, so the width must hold the value: le(out, 300, 1) would append only 0x2C.
void le(std::vector<uint8_t> &out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void text(std::vector<uint8_t> &out, const std::string &s) { out.insert(out.end(), s.begin(), s.end()); }

// An announcement laid out field by field, independently of the encoder.
std::vector<uint8_t> by_hand(const std::vector<std::pair<std::string, uint64_t>> &files, uint64_t total,
                             const std::string &name, const std::string &device) {
  // The fixed fields take 4 + 8 + 2 + 1 = 15 bytes, and each file adds 12 plus its name. One file
  // "a" in a batch "b" with no device makes 15 + 1 + 13 = 29 bytes. The total is written as given,
  // not summed from the files, so a test can announce one that does not match.
  std::vector<uint8_t> b;
  le(b, files.size(), 4);
  le(b, total, 8);
  le(b, name.size(), 2);
  text(b, name);
  le(b, device.size(), 1);
  text(b, device);
  for (const auto &[n, size] : files) {
    le(b, n.size(), 4);
    text(b, n);
    le(b, size, 8);
  }
  return b;
}

announcement_decoder decode_bytewise(const std::vector<uint8_t> &bytes, std::size_t *taken) {
  announcement_decoder d;
  *taken = 0;
  // Feeding stops at the first byte that ends the decoding, so *taken tells the callers exactly
  // where the decoder reached its verdict, good or bad.
  for (uint8_t byte : bytes) {
    if (d.state() != announcement_decoder::status::more) break;
    // A decoder that still reports `more` has to want at least one byte, or a receiver sizing its
    // reads by want() would make no progress.
    EXPECT_GE(d.want(), 1u);
    *taken += d.feed(&byte, 1);
  }
  return d;
}

TEST(BatchAnnouncement, EncoderWritesTheLayoutAndTheDecoderReadsItBackByteByByte) {
  zarn::batch_announcement a;
  a.name = "photos";
  a.device = "laptop";
  a.files = {{"photos/a.jpg", 3}, {"photos/2024/b.jpg", 0}, {"photos/c", 1ull << 40}};
  std::vector<uint8_t> out;
  const char *why = nullptr;
  ASSERT_TRUE(zarn::encode_announcement(a, &out, &why));
  const auto expected = by_hand({{"photos/a.jpg", 3}, {"photos/2024/b.jpg", 0}, {"photos/c", 1ull << 40}},
                                3 + (1ull << 40), "photos", "laptop");
  ASSERT_EQ(out, expected);

  // Bytes after the announcement belong to the first file: never taken.
  out.push_back(0xAB);
  std::size_t taken = 0;
  announcement_decoder d = decode_bytewise(out, &taken);
  ASSERT_EQ(d.state(), announcement_decoder::status::done) << d.error();
  EXPECT_EQ(taken, expected.size());
  EXPECT_EQ(d.want(), 0u);
  const uint8_t extra = 0xAB;
  // The helper stops by itself once the state is done, so the refusal of further bytes has to be
  // checked with a direct call.
  EXPECT_EQ(d.feed(&extra, 1), 0u);
  zarn::batch_announcement got = d.take();
  EXPECT_EQ(got.name, "photos");
  EXPECT_EQ(got.device, "laptop");
  // The test never sets a total on `a`: the encoder derives it from the file sizes. A size of 1 <<
  // 40 does not fit in 32 bits, so a truncated size or sum would show here.
  EXPECT_EQ(got.total, 3 + (1ull << 40));
  ASSERT_EQ(got.files.size(), 3u);
  EXPECT_EQ(got.files[1].name, "photos/2024/b.jpg");
  EXPECT_EQ(got.files[2].size, 1ull << 40);
}

// The receiver reads as much as at_least() says at once: that is never a
// byte past the announcement, with names of one byte (where the bound is
// exact) or long ones, and a listing of many entries takes a few receives.
TEST(BatchAnnouncement, ReceivesOfAtLeastTheBoundNeverPassTheEnd) {
  const struct {
    const char *what;
    std::size_t files, name_bytes;
    const char *device;
  } cases[] = {
      {"one file", 1, 1, ""},          {"one-byte names", 5000, 1, "laptop"},
      {"short names", 5000, 9, "d"},   {"long names", 300, 255, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, uint64_t>> files;
    uint64_t total = 0;
    for (std::size_t i = 0; i < c.files; ++i) {
      std::string name = std::to_string(i);
      // Cuts or pads the index to exactly name_bytes: 12 becomes "12xxxxxxx" for nine bytes and
      // "1" for one. The one-byte case therefore repeats its names many times, and the test counts
      // on the decoder accepting duplicates.
      name = name.size() >= c.name_bytes ? name.substr(0, c.name_bytes) : name + std::string(c.name_bytes - name.size(), 'x');
      files.push_back({name, i});
      // The announced total has to equal the sum of the sizes, or the decoding would end as bad
      // after the last entry.
      total += i;
    }
    std::vector<uint8_t> bytes = by_hand(files, total, "batch", c.device);
    const std::size_t end = bytes.size();
    bytes.insert(bytes.end(), 64, 0xAB);  // the first file's bytes: never taken
    announcement_decoder d;
    std::size_t taken = 0, receives = 0;
    while (d.state() == announcement_decoder::status::more) {
      const std::size_t n = std::min<std::size_t>(d.at_least(), 16 * 1024);
      ASSERT_GE(n, d.want());
      // Checks the whole bound, not the capped n: a bound that is too large would otherwise go
      // unseen whenever the 16 KiB cap hides it.
      ASSERT_LE(taken + d.at_least(), end) << "after " << taken << " bytes";
      ASSERT_EQ(d.feed(bytes.data() + taken, n), n) << "a receive of the bound is taken whole";
      taken += n;
      ++receives;
    }
    EXPECT_EQ(d.state(), announcement_decoder::status::done) << d.error();
    EXPECT_EQ(taken, end);
    EXPECT_EQ(d.at_least(), 0u);
    EXPECT_EQ(d.take().files.size(), c.files);
    // The limit is 5000 / 4 + 5 = 1255 receives for 5000 files. The constant 5 matters for a
    // single file, where the division gives 0 and up to four receives are allowed.
    EXPECT_LT(receives, c.files / 4 + 5) << "three receives an entry would be " << 3 * c.files;
  }
}

TEST(BatchAnnouncement, AnEmptyDeviceNameIsOneZeroByte) {
  const auto bytes = by_hand({{"a", 1}}, 1, "a", "");
  std::size_t taken = 0;
  announcement_decoder d = decode_bytewise(bytes, &taken);
  ASSERT_EQ(d.state(), announcement_decoder::status::done) << d.error();
  EXPECT_EQ(d.take().device, "");
}

TEST(BatchAnnouncement, PathsThatCouldLeaveTheSaveDirectoryAreRefused) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},           {"dir/sub/file.txt", true}, {"..a", true},     {"a..", true},
      {".hidden", true},     {"/etc/passwd", false},     {"..", false},     {"../a", false},
      {"a/../b", false},     {"a/..", false},            {".", false},      {"a/./b", false},
      {"a//b", false},       {"a/", false},              {"a\\b", false},   {std::string("a\0b", 3), false},
      {std::string(255, 'x'), true}, {std::string(256, 'x'), false}, {"", false},
  };
  for (const auto &c : cases) {
    // The length is passed along with the pointer because one case holds a zero byte: read as a C
    // string, "a\0b" would end after "a" and look valid.
    EXPECT_EQ(zarn::valid_batch_path(c.name.data(), c.name.size()), c.ok) << "'" << c.name << "'";
    // The decoder judges each entry by the same rule.
    std::size_t taken = 0;
    if (c.name.empty()) continue;
    announcement_decoder d = decode_bytewise(by_hand({{c.name, 1}}, 1, "b", "d"), &taken);
    EXPECT_EQ(d.state(), c.ok ? announcement_decoder::status::done : announcement_decoder::status::bad) << c.name;
  }
}

TEST(BatchAnnouncement, BoundsEndTheDecodingAtTheFieldThatBreaksThem) {
  struct {
    const char *what;
    std::vector<uint8_t> bytes;
    // Counted from the layout: the file count alone is 4 bytes; count, total and name length are 4
    // + 8 + 2 = 14, where an empty name is already known; three bytes of name make 17.
    std::size_t bad_after;  // bytes taken when the decoder gives up
  } cases[] = {
      {"no files", by_hand({}, 0, "b", ""), 4},
      {"sizes do not add up", by_hand({{"a", 1}, {"b", 2}}, 4, "b", ""), 0},
      {"empty batch name", by_hand({{"a", 1}}, 1, "", ""), 14},
      {"zero byte in the batch name", by_hand({{"a", 1}}, 1, std::string("x\0y", 3), ""), 17},
  };
  // A wrong total shows only once the last size is in: 1 + 2 = 3 against an announced 4. The
  // refusal is therefore expected at the very last byte.
  cases[1].bad_after = cases[1].bytes.size();
  std::vector<uint8_t> too_many;
  // Only the count is fed. A decoder that waited for the entries before judging it would still
  // report `more`.
  le(too_many, zarn::kMaxBatchFiles + 1, 4);
  // In 64 bits ~0 + 2 wraps round to 1, exactly the announced total, so comparing a plain sum
  // would accept this. The overflow itself has to be noticed.
  std::vector<uint8_t> sum_overflows = by_hand({{"a", ~0ull}, {"b", 2}}, 1, "b", "");
  for (auto &c : cases) {
    std::size_t taken = 0;
    announcement_decoder d = decode_bytewise(c.bytes, &taken);
    EXPECT_EQ(d.state(), announcement_decoder::status::bad) << c.what;
    EXPECT_EQ(taken, c.bad_after) << c.what;
    EXPECT_STRNE(d.error(), "") << c.what;
  }
  std::size_t taken = 0;
  EXPECT_EQ(decode_bytewise(too_many, &taken).state(), announcement_decoder::status::bad);
  EXPECT_EQ(decode_bytewise(sum_overflows, &taken).state(), announcement_decoder::status::bad);
}

TEST(BatchAnnouncement, TheListingIsBoundedOnBothEnds) {
  // 300 names of about 3900 bytes each (16 folders deep): 1.2 MB of
  // listing, past the bound.
  zarn::batch_announcement a;
  a.name = "big";
  std::string deep;
  // Each folder name stays below the 255 bytes that the path rule accepts, so it is the listing's
  // length that gets refused, not a path.
  for (int level = 0; level < 16; ++level) deep += std::string(240, 'n') + "/";
  for (int i = 0; i < 300; ++i) a.files.push_back({deep + std::to_string(i), 1});
  std::vector<uint8_t> out;
  const char *why = nullptr;
  EXPECT_FALSE(zarn::encode_announcement(a, &out, &why));
  EXPECT_STREQ(why, "listing too long");
  EXPECT_TRUE(out.empty());

  std::vector<std::pair<std::string, uint64_t>> files;
  for (const auto &f : a.files) files.push_back({f.name, 1});
  announcement_decoder d;
  const auto bytes = by_hand(files, files.size(), "big", "");
  // Everything is offered in one call, so the decoder has to stop by itself partway through the
  // input.
  const std::size_t taken = d.feed(bytes.data(), bytes.size());
  EXPECT_EQ(d.state(), announcement_decoder::status::bad);
  EXPECT_STREQ(d.error(), "listing too long");
  // An entry here takes at most 3856 + 3 + 12 = 3871 bytes, so the slack of 4096 leaves room for
  // the one that crosses the bound.
  EXPECT_LT(taken, zarn::kMaxBatchListing + 4096);
}

}  // namespace
