// SPDX-License-Identifier: MIT
// The last-error text and the version text.
#include "core/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/version.h"
#include "zarn.h"

namespace {

// Taken during static initialisation, before any test (or anything else) has
// called into the library.
const std::string g_error_at_load = zarn_last_error();
// Initialised after g_error_at_load, since statics in one source file are built in declaration
// order, so the error text is read before this call.
const std::string g_version_at_load = zarn_version();

TEST(LastError, BeforeAnyCall) {
  EXPECT_EQ(g_error_at_load, "");
  EXPECT_EQ(g_version_at_load, ZARN_VERSION_TEXT);
}

TEST(Version, IsConstant) {
  EXPECT_STREQ(zarn_version(), ZARN_VERSION_TEXT);
  // Compares the two pointers, not the characters, so both calls must return the same address.
  EXPECT_EQ(zarn_version(), zarn_version());
}

TEST(LastError, SetFormatsAndClearEmpties) {
  set_error("bind to port %d failed: %s", 19876, "Address already in use");
  EXPECT_STREQ(zarn_last_error(), "bind to port 19876 failed: Address already in use");
  // Reading never clears.
  EXPECT_STREQ(zarn_last_error(), "bind to port 19876 failed: Address already in use");
  clear_error();
  EXPECT_STREQ(zarn_last_error(), "");
}

TEST(LastError, LongTextIsCutTo1023Bytes) {
  // 1023 is the longest text kept whole; 1024 loses its last byte and 5000 keeps only the first
  // 1023.
  struct {
    std::size_t length;
    std::size_t stored;
  } const cases[] = {{1022, 1022}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'e');
    // Puts a digit at every hundredth byte (0 gives '0', 100 gives '1', 1000 gives '0' again), so
    // a shifted or misassembled text differs even at the right length.
    for (std::size_t i = 0; i < text.size(); i += 100) text[i] = static_cast<char>('0' + i / 100 % 10);
    set_error("%s", text.c_str());
    const char *got = zarn_last_error();
    ASSERT_EQ(std::strlen(got), c.stored);
    EXPECT_EQ(std::string(got), text.substr(0, c.stored));
  }
  clear_error();
}

TEST(LastError, ReaderKeepsItsCopyUntilItsNextCall) {
  set_error("first");
  // Keeps the returned pointer itself, not a copy, so the later check shows whether another
  // thread's calls disturb the text behind it.
  const char *mine = zarn_last_error();
  std::thread other([] {
    set_error("second");
    EXPECT_STREQ(zarn_last_error(), "second");
  });
  other.join();
  EXPECT_STREQ(mine, "first");
  // The error is shared across threads: this thread's new call picks up the text the other one
  // stored. From here on, mine must not be relied on.
  EXPECT_STREQ(zarn_last_error(), "second");
  clear_error();
}

// Writers store texts made of one letter repeated a length that belongs to
// that letter; a reader must only ever see one of those texts whole, or "".
TEST(LastError, ConcurrentWritersAndReadersNeverSeeAMixedText) {
  constexpr int kWriters = 6;
  constexpr int kReaders = 6;
  constexpr int kRounds = 3000;
  // Gives 'a' 40 bytes, 'b' 190 and 'f' 790, all below the 1023-byte limit, so truncation can't
  // pass for a mixed text.
  auto length_of = [](char letter) { return static_cast<std::size_t>(40 + (letter - 'a') * 150); };

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> seen_texts{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w, &length_of] {
      const char letter = static_cast<char>('a' + w);
      const std::string text(length_of(letter), letter);
      for (int i = 0; i < kRounds; ++i) {
        if (i % 7 == 0)
          clear_error();
        else
          set_error("%s", text.c_str());
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const std::string got = zarn_last_error();
        if (got.empty()) continue;
        ++seen_texts;
        const char letter = got[0];
        // The range test comes first because length_of is meaningful only for the writers'
        // letters; then the length and every byte must match that letter.
        if (letter < 'a' || letter >= 'a' + kWriters || got.size() != length_of(letter) ||
            got.find_first_not_of(letter) != std::string::npos)
          ++bad;
      }
    });
  }
  // Writers occupy the first kWriters slots. They are joined before stop is set, so readers keep
  // checking throughout the writing; setting it is what ends the readers' loops.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
  set_error("%s", std::string(length_of('a'), 'a').c_str());
  EXPECT_EQ(zarn_last_error(), std::string(length_of('a'), 'a'));
  clear_error();
}

}  // namespace
