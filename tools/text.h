// SPDX-License-Identifier: MIT
// Text helpers of the zarn command-line host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn_cli {

// `raw` made safe to print on a terminal. Names come from the network, so a
// sender must not be able to move the cursor, clear the screen or retitle
// the window, nor hide or reorder part of a name: bytes below 0x20, 0x7f, C1
// controls (U+0080..U+009F) and bytes that are not valid UTF-8 are shown as
// byte escapes ("\x1b", "\xc2\x9b"), every Unicode format character (soft
// hyphen, zero-width characters, bidirectional marks and overrides, ...),
// the line and paragraph separators and the other code points drawn as
// nothing (Hangul fillers, the combining grapheme joiner, ...) as code point
// escapes ("\u200b", "\u202e", "\u3164", "\U000e0041"). A backslash becomes "\\" and a quote "\'" or
// "\"", so that neither an escape nor a closing quote can be faked by a name.
// Valid printable UTF-8 is kept as it is.
std::string visible(std::string_view raw);

// visible(raw) in single quotes: how a line names a file, a path or an
// offer.
std::string quoted(std::string_view raw);

// visible(raw) with quotes kept as they are: for a message of other code
// (a library's error text) that may hold names from the network, quoted in
// its own way.
std::string visible_message(std::string_view raw);

// visible(raw), cut in the middle when it takes more than `max_columns`
// columns: its start, "…" ("..." when `ascii`), and its end, which keeps
// the larger part because it holds the extension. Escapes are never split.
std::string visible_fit(std::string_view raw, std::size_t max_columns, bool ascii = false);

// `shown` (text already made visible) cut at its end to at most
// `max_columns`, at a code point boundary: for a line of several names, each
// escaped once already.
std::string cut_end(std::string_view shown, std::size_t max_columns);

// Number of terminal columns `text` takes (what visible() returns): two for
// each East Asian wide or fullwidth character and emoji, one for any other
// code point, for fitting lines and aligning table columns.
std::size_t columns(std::string_view text);

// `text` followed by blanks up to `width` columns.
std::string pad(std::string_view text, std::size_t width);

// A byte count in decimal units, as the sender's progress line shows sizes:
// "999 B", "1.0 KB", "1.5 MB", "2.0 GB".
std::string human_size(uint64_t bytes);

// The well-formed UTF-8 sequence at the start of `s`: its length, with its
// code point in `*cp`, or 0 when the first byte begins none.
std::size_t utf8_unit(std::string_view s, char32_t *cp);
// A code point that visible() escapes because it hides, joins or reorders
// text on display (format characters, separators, fillers).
bool invisible_code_point(char32_t cp);

// Parses a whole decimal number in [lo, hi]; false for anything else
// (empty, sign, trailing characters, out of range).
bool parse_number(std::string_view text, long lo, long hi, long *out);

}  // namespace zarn_cli
