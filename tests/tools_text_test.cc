// SPDX-License-Identifier: MIT
// The text helpers of the zarn program: what a network name looks like on
// the terminal, sizes, numbers, JSON strings.
#include <gtest/gtest.h>

#include <string>

#include "json.h"
#include "progress.h"
#include "text.h"

using zarn_cli::columns;
using zarn_cli::human_size;
using zarn_cli::parse_number;
using zarn_cli::visible;
using zarn_cli::visible_fit;

namespace {

// Holds the text helpers to exact results: names escaped for a terminal or cut to a width, the
// progress line, column counts, sizes, number parsing and JSON. Much of it runs over tables of
// input and expected text, where a new case is a new row. The table of escapes feeds two test
// bodies, one comparing the whole text and one looking at its bytes. The width checks measure with
// columns(), so they are only as good as the test of columns() itself. The tests share no state
// and can run in any order.
struct visible_case {
  const char *label;
  std::string raw;
  std::string shown;
};

class VisibleTest : public testing::TestWithParam<visible_case> {};

TEST_P(VisibleTest, ShowsNameSafely) {
  const visible_case &c = GetParam();
  EXPECT_EQ(visible(c.raw), c.shown);
}

// Nothing that reaches the terminal from visible() may be a control byte.
TEST_P(VisibleTest, LeavesNoControlByte) {
  // The byte must be unsigned: where plain char is signed, the kept UTF-8 bytes from 0x80 up would
  // be negative and fail the comparison with 0x20.
  for (unsigned char ch : visible(GetParam().raw)) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << int(ch);
}

INSTANTIATE_TEST_SUITE_P(
    Names, VisibleTest,
    testing::Values(
        visible_case{"plain", "report.pdf", "report.pdf"},
        visible_case{"clear_screen", "\x1b[2Jx", "\\x1b[2Jx"},
        visible_case{"title_change", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
        visible_case{"newline_tab_cr", "a\nb\tc\r", "a\\x0ab\\x09c\\x0d"},
        visible_case{"delete", "a\x7f", "a\\x7f"},
        visible_case{"backslash_doubled", "a\\x1b", "a\\\\x1b"},
        visible_case{"utf8_kept", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\x81", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\x81"},
        visible_case{"c1_csi", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        visible_case{"raw_c1_byte", "\x9b" "2J", "\\x9b2J"},
        visible_case{"invalid_lead", "\xff\xfe", "\\xff\\xfe"},
        visible_case{"truncated_sequence", "ab\xe2\x9c", "ab\\xe2\\x9c"},
        visible_case{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
        visible_case{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        visible_case{"beyond_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        visible_case{"bidi_override", "evil\xe2\x80\xaegnp.exe", "evil\\u202egnp.exe"},
        visible_case{"bidi_mark_and_isolate", "a\xe2\x80\x8f" "b\xe2\x81\xa6" "c", "a\\u200fb\\u2066c"},
        visible_case{"zero_width_space", "report\xe2\x80\x8b.pdf", "report\\u200b.pdf"},
        visible_case{"zero_width_joiner_and_bom", "a\xe2\x80\x8d\xef\xbb\xbf", "a\\u200d\\ufeff"},
        visible_case{"soft_hyphen", "in\xc2\xadvoice", "in\\u00advoice"},
        visible_case{"word_joiner", "x\xe2\x81\xa0y", "x\\u2060y"},
        visible_case{"arabic_letter_mark", "\xd8\x9c", "\\u061c"},
        visible_case{"tag_character", "flag\xf3\xa0\x81\x81", "flag\\U000e0041"},
        visible_case{"line_separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
        // Not format characters, yet drawn as nothing (or as blank space).
        visible_case{"hangul_filler", "invoice\xe3\x85\xa4.pdf", "invoice\\u3164.pdf"},
        visible_case{"halfwidth_hangul_filler", "a\xef\xbe\xa0" "b", "a\\uffa0b"},
        visible_case{"choseong_filler", "a\xe1\x85\x9f", "a\\u115f"},
        visible_case{"combining_grapheme_joiner", "a\xcd\x8f" "b", "a\\u034fb"},
        visible_case{"khmer_inherent_vowel", "a\xe1\x9e\xb4", "a\\u17b4"},
        visible_case{"mongolian_variation_selector", "a\xe1\xa0\x8b", "a\\u180b"},
        visible_case{"unassigned_ignorable", "a\xef\xbf\xb0", "a\\ufff0"},
        // Emoji presentation selectors are part of many an emoji: kept.
        visible_case{"emoji_variation_selector", "\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\xef\xb8\x8f"},
        visible_case{"single_quote", "it's' from 10.0.0.1? [y", "it\\'s\\' from 10.0.0.1? [y"},
        visible_case{"double_quote", "say \"hi\"", "say \\\"hi\\\""},
        visible_case{"zero_byte", std::string("a\0b", 3), "a\\x00b"}),
    [](const testing::TestParamInfo<visible_case> &info) { return std::string(info.param.label); });

// Another's message keeps its own quotes; everything else is escaped as in
// a name.
TEST(VisibleMessage, KeepsQuotesOnly) {
  // The backslash is still doubled here, so a message that spells out an escape in plain
  // characters cannot look like a byte that was escaped.
  EXPECT_EQ(zarn_cli::visible_message("Can't create 'a\x1b[2J\\b' \"x\"\xe2\x80\xae"),
            "Can't create 'a\\x1b[2J\\\\b' \"x\"\\u202e");
}

TEST(VisibleFit, CutsInTheMiddleKeepingTheEnd) {
  // 58 letters and the 12 of ".pdf.desktop" make 70, so the same name fits exactly at 70 and has
  // to be cut at 21.
  const std::string name70 = std::string(58, 'q') + ".pdf.desktop";
  // The mark is paid for first and the rest is halved, with the odd column going to the end. At
  // 21, one column for the mark leaves 10 and 10; in ASCII at 12, three for the dots leave 4 and
  // 5, "abcd" and "p.txt". At 16 the halves are 7 and 8: "ab" and one four-column escape use 6,
  // "cd.txt" uses 6, and a further escape fits neither, so the result is 13 columns wide.
  const struct {
    const char *label;
    std::string raw;
    std::size_t max;
    bool ascii;
    std::string shown;
  } cases[] = {
      {"fits", "report.pdf", 10, false, "report.pdf"},
      {"whole_70_bytes", name70, 70, false, name70},
      {"cut_keeps_extension", name70, 21, false, "qqqqqqqqqq\xe2\x80\xa6" "df.desktop"},
      {"ascii_mark", "abcdefghijklmnop.txt", 12, true, "abcd...p.txt"},
      // An escape is one unit: it is kept whole or left out, never split.
      {"escape_not_split", "ab\x1b\x1b\x1b\x1b" "cd.txt", 16, false, "ab\\x1b\xe2\x80\xa6" "cd.txt"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string shown = visible_fit(c.raw, c.max, c.ascii);
    EXPECT_EQ(shown, c.shown);
    // The limit is in columns, not bytes: the one-column ellipsis alone is three bytes long.
    EXPECT_LE(columns(shown), c.max);
  }
}

TEST(ProgressLine, FitsTheTerminalAndSaysWhenItWaits) {
  zarn_cli::progress_view v;
  v.name = "holiday-photos-2026-final.tar";
  v.done = 3;
  v.count = 12;
  // These numbers give the text expected below: 8.1 MB of 2.1 GB is under half a percent, shown as
  // 0%; 8.1 MB in 4 seconds is about 2 MB/s; the remaining 2091.9 MB at 2.025 MB/s take about 1033
  // seconds, shown as 17m.
  v.sent = 8100000;
  v.total = 2100000000;
  v.seconds = 4;
  v.receiver = "desk";
  for (bool waiting : {false, true}) {
    v.phase = waiting ? "waiting" : "";
    for (bool ascii : {false, true}) {
      // Steps of 7 from 10 reach 80 exactly, so the smallest width with the full text is among
      // those tried. Starting at 10 also keeps the unsigned width - 1 from wrapping around.
      for (std::size_t width = 10; width <= 200; width += 7) {
        SCOPED_TRACE(std::to_string(width) + (ascii ? " ascii" : "") + (waiting ? " waiting" : ""));
        const std::string line = zarn_cli::progress_line(v, width, ascii);
        // One column stays free, since a terminal may wrap once its last column is filled and a
        // redraw would then start on the wrong row.
        EXPECT_LE(columns(line), width - 1) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos);
        if (ascii) {
          for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
        }
        // A name of wide characters fits too.
        zarn_cli::progress_view wide = v;
        // Twelve characters of three bytes and two columns each, plus ".tar": 28 columns, but 40
        // bytes and 16 code points, so counting either of those would give a wrong width.
        wide.name = "\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f"
                    "\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f.tar";
        EXPECT_LE(columns(zarn_cli::progress_line(wide, width, ascii)), width - 1);
        if (width >= 80) {
          // rfind with position 0 can match only at the start, which makes it a prefix test.
          EXPECT_EQ(line.rfind("[3/12] holiday-", 0), 0u) << line;
          EXPECT_NE(line.find("final.tar  "), std::string::npos) << line;
          // Comparing with the flag checks both ways: the words must be there while waiting and
          // absent otherwise.
          EXPECT_EQ(line.find("waiting for desk to accept") != std::string::npos, waiting) << line;
          if (!waiting) {
            EXPECT_NE(line.find("  0%  8.1 MB/2.1 GB  2 MB/s  ETA 17m"), std::string::npos) << line;
          }
        }
      }
    }
  }
}

// Width follows neither bytes nor code points: three wide characters and ".txt" are 13 bytes and 7
// code points, but 3 * 2 + 4 = 10 columns. Cutting the same three characters to 3 columns leaves
// one, as a second would reach 4.
TEST(Columns, CountsWhatTheTerminalShows) {
  EXPECT_EQ(columns(""), 0u);
  EXPECT_EQ(columns("abc"), 3u);
  EXPECT_EQ(columns("caf\xc3\xa9"), 4u);
  EXPECT_EQ(columns("\xe2\x96\x88\xe2\x96\x88"), 2u);
  // East Asian wide and fullwidth characters and emoji take two columns.
  EXPECT_EQ(columns("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"), 10u);  // 日本語.txt
  EXPECT_EQ(columns("\xea\xb0\x80\xef\xbc\xa1"), 4u);                   // 가Ａ
  EXPECT_EQ(columns("\xf0\x9f\x93\x81"), 2u);                             // 📁
  // Cut to what fits, never past it.
  EXPECT_EQ(zarn_cli::cut_end("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 3), "\xe6\x97\xa5");
  // The name is 42 columns wide, so limits from 8 to 50 cover both cut and whole results, and
  // limits that fall inside a two-column character.
  const std::string wide_name = "\xe5\x86\x99\xe7\x9c\x9f" + std::string(30, 'x') + "\xe5\x86\x99\xe7\x9c\x9f.jpg";
  for (std::size_t max = 8; max <= 50; ++max) EXPECT_LE(columns(visible_fit(wide_name, max)), max) << max;
}

TEST(HumanSize, DecimalUnits) {
  // The unit is chosen after rounding: 999949 stays at 999.9 KB, but 999999 would round to 1000.0
  // KB and so moves up to 1.0 MB. GB is the last unit, however large the number grows.
  const struct {
    uint64_t bytes;
    const char *text;
  } cases[] = {{0, "0 B"},           {999, "999 B"},          {1000, "1.0 KB"},
               {1500000, "1.5 MB"}, {999999, "1.0 MB"},      {999949, "999.9 KB"},    {999950000, "1.0 GB"},
               {1000000000, "1.0 GB"},
               {UINT64_MAX, "18446744073.7 GB"}};
  for (const auto &c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

TEST(ParseNumber, WholeNumbersInRangeOnly) {
  // A sign, leading blanks and trailing letters are refused, though strtol would accept them, and
  // so is a number too large for a long.
  const struct {
    const char *text;
    bool ok;
    long value;
  } cases[] = {{"1", true, 1},      {"65535", true, 65535}, {"0", false, 0},  {"65536", false, 0},
               {"", false, 0},      {"-1", false, 0},       {"+5", false, 0}, {"12x", false, 0},
               {" 12", false, 0},   {"99999999999999999999", false, 0}};
  for (const auto &c : cases) {
    // -7 lies outside the allowed range, so finding it afterwards shows that a refused text left
    // the caller's value untouched.
    long value = -7;
    EXPECT_EQ(parse_number(c.text, 1, 65535, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : -7) << c.text;
  }
}

}  // namespace

TEST(JsonString, EscapesWhatBreaksALineOrHidesAndKeepsTheRest) {
  const struct {
    std::string raw, json;
  } cases[] = {
      {"report.pdf", "\"report.pdf\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnew\nline\r", "\"tab\\tnew\\nline\\u000d\""},
      {"\x1b[2J\x7f", "\"\\u001b[2J\\u007f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x93\x81", "\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x93\x81\""},  // kept as it is
      {"\xc2\x9b" "x", "\"\\u009bx\""},                                                           // a C1 control
      {"\xe2\x80\xaegpj.exe", "\"\\u202egpj.exe\""},                                             // reorders
      {"\xf3\xa0\x81\x81", "\"\\udb40\\udc41\""},  // an invisible tag, as a surrogate pair
      {"bad\xff\xc0z", "\"bad\xef\xbf\xbd\xef\xbf\xbdz\""},  // no UTF-8: U+FFFD each
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
  };
  for (const auto &c : cases) EXPECT_EQ(zarn_cli::json_string(c.raw), c.json) << c.raw;
  // Members appear in the order of the calls. The string and the bool are both tried because a
  // literal converts to bool more readily than to std::string, so a careless overload of field()
  // would write true instead of "x".
  EXPECT_EQ(zarn_cli::json_event("offer").field("id", 7).field("name", "x").field("text", true).number("rate", 2.5).text(),
            "{\"event\":\"offer\",\"id\":7,\"name\":\"x\",\"text\":true,\"rate\":2.5}");
}
