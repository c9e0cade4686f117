// SPDX-License-Identifier: MIT
// The sender's progress line and its two formatters.
#include "send/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/clock.h"
#include "support/temp_dir.h"

namespace {

std::string bytes_text(double v) {
  char out[zarn::kFormatSize];
  format_bytes(out, v);
  return out;
}

std::string speed_text(double v) {
  char out[zarn::kFormatSize];
  format_speed(out, v);
  return out;
}

// An arbitrary fixed start for the tests that pass both times themselves. A double this large
// still resolves steps of about a quarter of a microsecond, so the 0.0001 s case below survives
// the addition.
constexpr double kStart = 1700000000.0;

// Formats with now set to kStart + elapsed, so a negative elapsed puts now before the start. It
// also checks on each call that the returned length equals the length of the terminated text.
std::string line(const char *name, uint64_t sent, uint64_t total, double elapsed) {
  char out[512];
  const std::size_t n = format_progress_line(out, sizeof out, name, sent, total, kStart, kStart + elapsed);
  EXPECT_EQ(n, std::string(out).size());
  return std::string(out, n);
}

// The cell is a string because each block character takes three bytes in UTF-8, which the fill
// constructor of std::string cannot repeat.
std::string repeat(const char *cell, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += cell;
  return s;
}

std::string bar(int full, int half, int empty) {
  return repeat("\u2588", full) + repeat("\u258C", half) + repeat("\u2591", empty);
}

// The unit is chosen before rounding: 999999 is still below 1e6, so it prints as 1000.0 KB and not
// 1.0 MB. GB is the largest unit, hence 2250.0 GB.
TEST(FormatBytes, Table) {
  struct {
    double value;
    const char *text;
  } const cases[] = {
      {0, "0 B"},           {999, "999 B"},          {1000, "1.0 KB"},     {1500, "1.5 KB"},
      {1e6 - 1, "1000.0 KB"}, {1e6, "1.0 MB"},       {1.5e6, "1.5 MB"},    {999.9e6, "999.9 MB"},
      {1e9, "1.0 GB"},      {2.25e12, "2250.0 GB"},
  };
  for (const auto &c : cases) EXPECT_EQ(bytes_text(c.value), c.text) << "value " << c.value;
}

// Below 1e9 speeds have no decimals, so 1.2e6 shows as 1 MB/s; from 1e9 on they have one. As with
// sizes, rounding comes after the choice of unit.
TEST(FormatSpeed, Table) {
  struct {
    double value;
    const char *text;
  } const cases[] = {
      {0, "0 B/s"},          {999, "999 B/s"},      {1000, "1 KB/s"},   {1.2e6, "1 MB/s"},
      {999999, "1000 KB/s"}, {25e6, "25 MB/s"},     {1e9, "1.0 GB/s"},  {2.5e9, "2.5 GB/s"},
  };
  for (const auto &c : cases) EXPECT_EQ(speed_text(c.value), c.text) << "value " << c.value;
}

TEST(ProgressLine, ExactText) {
  EXPECT_EQ(line("file.bin", 500, 1000, 1.0),
            "\rfile.bin              ██████████░░░░░░░░░░   50%  500 B/1.0 KB  500 B/s  ETA 1s   ");
  EXPECT_EQ(line("", 0, 0, 0.0),
            "\r                      ░░░░░░░░░░░░░░░░░░░░    0%  0 B/0 B  0 B/s  ETA 0s   ");
  EXPECT_EQ(line("a-rather-long-video-file.mkv", 3000000000ULL, 3000000000ULL, 30.0),
            "\r...ng-video-file.mkv  ████████████████████  100%  3.0 GB/3.0 GB  100 MB/s  ETA 0s   ");
}

// Each case gives every field of the line; the line is their plain
// concatenation with the fixed separators.
TEST(ProgressLine, Fields) {
  // The bar has 20 cells, so full, half and empty must add up to 20 in each case. For 7 of 80 the
  // fill is 1.75 cells: one full, and a half because the remainder 0.75 is above 0.5. The
  // percentage is cut, not rounded: 8.75 prints as 8. The time left is 73 bytes at 7 B/s, 10.4 s,
  // cut to 10s.
  struct {
    const char *what;
    uint64_t sent, total;
    double elapsed;
    int full, half, empty;
    const char *percent;  // as printed, right-aligned in three columns
    const char *sizes, *rate, *eta;
  } const cases[] = {
      {"nothing sent yet", 0, 1000, 1, 0, 0, 20, "  0", "0 B/1.0 KB", "0 B/s", "0s"},
      {"empty file", 0, 0, 1, 0, 0, 20, "  0", "0 B/0 B", "0 B/s", "0s"},
      {"bytes sent of none announced", 500, 0, 1, 0, 0, 20, "  0", "500 B/0 B", "500 B/s", "--:--"},
      {"all sent", 1000000, 1000000, 2, 20, 0, 0, "100", "1.0 MB/1.0 MB", "500 KB/s", "0s"},
      {"more sent than announced", 1500, 1000, 1, 20, 0, 0, "100", "1.5 KB/1.0 KB", "2 KB/s", "--:--"},
      {"half", 500, 1000, 1, 10, 0, 10, " 50", "500 B/1.0 KB", "500 B/s", "1s"},
      {"0.03: a half cell", 3, 100, 1, 0, 1, 19, "  3", "3 B/100 B", "3 B/s", "32s"},
      {"0.99: nineteen cells and a half", 99, 100, 1, 19, 1, 0, " 99", "99 B/100 B", "99 B/s", "0s"},
      {"remainder exactly 0.5: no half cell", 1, 8, 1, 2, 0, 18, " 12", "1 B/8 B", "1 B/s", "7s"},
      {"remainder 0.75", 7, 80, 1, 1, 1, 18, "  8", "7 B/80 B", "7 B/s", "10s"},
      {"no time elapsed counts as 1 ms", 5, 10, 0, 10, 0, 10, " 50", "5 B/10 B", "5 KB/s", "0s"},
      {"start after now counts as 1 ms", 5, 10, -5, 10, 0, 10, " 50", "5 B/10 B", "5 KB/s", "0s"},
      {"under 1 ms counts as 1 ms", 2000, 4000, 0.0001, 10, 0, 10, " 50", "2.0 KB/4.0 KB", "2 MB/s", "0s"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = std::string("\rname.txt              ") + bar(c.full, c.half, c.empty) +
                                 "  " + c.percent + "%  " + c.sizes + "  " + c.rate + "  ETA " + c.eta +
                                 "   ";
    EXPECT_EQ(line("name.txt", c.sent, c.total, c.elapsed), expected);
  }
}

TEST(ProgressLine, TimeLeft) {
  // 1000 bytes in 1 s: the time left is the bytes still due divided by 1000.
  struct {
    // Fractions of a second are dropped: 61500 bytes take 61.5 s and print as 1m01s. From an hour
    // on the seconds go too, so 3661 s is 1h01m. Exactly 24 hours is still shown, and one
    // millisecond more gives dashes.
    uint64_t due;
    const char *eta;
  } const cases[] = {
      {59900, "59s"},        {60000, "1m00s"},     {61500, "1m01s"},   {3599000, "59m59s"},
      {3600000, "1h00m"},    {3661000, "1h01m"},   {86400000, "24h00m"}, {86400001, "--:--"},
      {1000000000, "--:--"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.eta);
    const std::string got = line("f", 1000, 1000 + c.due, 1.0);
    const std::string tail = std::string("ETA ") + c.eta + "   ";
    // Stops here on a short line, since the subtraction below would wrap around and substr would
    // throw.
    ASSERT_GE(got.size(), tail.size());
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
  }
}

// A name of up to 20 bytes is kept and padded; a longer one becomes three dots and its last 17
// bytes. In the accented name byte 4 is the second half of an é, so the expected column starts its
// tail with a stray continuation byte.
TEST(ProgressLine, NameColumn) {
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::string accented = "x" + repeat("\u00e9", 10);  // 21 bytes, 11 characters
  struct {
    std::string name;
    std::string column;
  } const cases[] = {
      {"a", "a" + std::string(19, ' ')},
      {twenty, twenty},
      {twenty + "u", "...efghijklmnopqrstu"},
      {"abcdefghijklmnopqrstuvwxyz0123", "...nopqrstuvwxyz0123"},
      // The cut counts bytes and may fall inside a character.
      {accented, "..." + accented.substr(4)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = line(c.name.c_str(), 1, 2, 1.0);
    // One carriage return, the 20-byte column and the two-space separator, all counted in bytes.
    EXPECT_EQ(got.substr(0, 1 + 20 + 2), "\r" + c.column + "  ");
  }
}

TEST(ProgressLine, CutToTheBuffer) {
  char full[512];
  const std::size_t n = format_progress_line(full, sizeof full, "n", 1, 2, kStart, kStart + 1);
  char small[10];
  // Ten bytes hold nine of text and the terminator. The result is the number of bytes written, not
  // the length the whole line would need, as snprintf would return.
  EXPECT_EQ(format_progress_line(small, sizeof small, "n", 1, 2, kStart, kStart + 1), 9u);
  EXPECT_EQ(std::string(small), std::string(full, 9));
  // Proves that the nine bytes above were really a cut and not the whole line.
  EXPECT_GT(n, 9u);
  EXPECT_EQ(format_progress_line(nullptr, 0, "n", 1, 2, kStart, kStart + 1), 0u);
}

double fixed_now() { return kStart + 4.0; }

// show_progress_to takes no current time, so the clock is replaced to make rate and time left
// predictable. TearDown takes fixed_now out again, so that it does not stay installed for later
// tests.
class ShowProgress : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_for_testing(fixed_now); }
  void TearDown() override { set_clock_for_testing(nullptr); }
};

TEST_F(ShowProgress, WritesExactlyTheLineAndFlushes) {
  char expected[512];
  const std::size_t n =
      format_progress_line(expected, sizeof expected, "movie.mkv", 2000000, 8000000, kStart, fixed_now());
  temp_dir dir;
  const std::string path = dir.file("out");
  std::FILE *out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  show_progress_to(out, "movie.mkv", 2000000, 8000000, kStart);
  // Flushed already: the file holds the line while the stream is still open.
  EXPECT_EQ(read_file(path), std::string(expected, n));
  std::fclose(out);
  // The first comparison relies on the formatter itself; this one pins the literal text. 2 MB in 4
  // s is 500 KB/s, and the remaining 6 MB need 12 s.
  EXPECT_EQ(read_file(path),
            "\rmovie.mkv             █████░░░░░░░░░░░░░░░   25%  2.0 MB/8.0 MB  500 KB/s  ETA 12s   ");
}

// The widest texts the counters can produce still reach the stream whole.
TEST_F(ShowProgress, LargestValuesAreNotCut) {
  temp_dir dir;
  const std::string path = dir.file("out");
  std::FILE *out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  // Starting at the current time makes the elapsed time zero, which counts as 1 ms, so the rate is
  // a thousand times the largest size and the text is at its widest.
  show_progress_to(out, "0123456789abcdefghijklmnopqrstuvwxyz", UINT64_MAX, UINT64_MAX, fixed_now());
  std::fclose(out);
  EXPECT_EQ(read_file(path), "\r...jklmnopqrstuvwxyz  " + bar(20, 0, 0) +
                                 "  100%  18446744073.7 GB/18446744073.7 GB  18446744073709.6 GB/s  ETA 0s   ");
}

TEST_F(ShowProgress, DrawsOnStandardError) {
  temp_dir dir;
  const std::string path = dir.file("stderr");
  // Empties anything pending in stderr first, so that it cannot land in the file after the switch.
  std::fflush(stderr);
  const int saved = dup(2);
  std::FILE *file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // Redirects descriptor 2 itself, so the test sees what really reaches standard error. Nothing is
  // flushed here before the descriptor is put back, so show_progress must have written its line
  // out by then.
  dup2(fileno(file), 2);
  show_progress("a.bin", 10, 10, kStart);
  dup2(saved, 2);
  close(saved);
  std::fclose(file);
  // 10 bytes in 4 s is 2.5 B/s, printed as 2, while 1.5 KB/s in the table above prints as 2: exact
  // ties round to the even number.
  EXPECT_EQ(read_file(path),
            "\ra.bin                 ████████████████████  100%  10 B/10 B  2 B/s  ETA 0s   ");
}

}  // namespace
