// SPDX-License-Identifier: MIT
// The transfer stream: one TCP connection carries one file and, back, at most
// one verdict byte. Sender to receiver:
//
//   offset      width  field
//   0           4      name length N, unsigned, little-endian, 1..4096
//   4           N      file name, no terminating zero
//   4 + N       8      file size S, unsigned, little-endian
//   12 + N      S      the file's bytes
//   12 + N + S  8      XXH64 (seed 0) of the S bytes, little-endian
//
// Receiver to sender: the verdict byte, ACK or NAK, then one reason line
// (below). A sender that reads the one byte and closes never sees the line.
//
// This is the one codec for both ends; nothing else encodes or decodes it.
// The header is written in three parts (length field, name, size field) and
// read field by field as its bytes arrive, so the codec works on the fields.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int DEFAULT_PORT = 19876;
inline constexpr std::size_t CHUNK_SIZE = 262144;  // largest piece read or received
inline constexpr uint8_t ACK = 0x06;               // received, stored, intact
inline constexpr uint8_t NAK = 0x15;               // refused, failed or mismatched

namespace zarn {

inline constexpr uint32_t kMaxNameLength = 4096;  // largest N the receiver takes
inline constexpr std::size_t kNameLengthBytes = 4;
inline constexpr std::size_t kSizeBytes = 8;
inline constexpr std::size_t kChecksumBytes = 8;

void put_le32(uint8_t out[4], uint32_t value);
void put_le64(uint8_t out[8], uint64_t value);
uint32_t get_le32(const uint8_t in[4]);
uint64_t get_le64(const uint8_t in[8]);

// The part of `path` after its last '/' or '\\', or the whole text when it
// holds neither. Points into `path`; may be empty.
const char *base_name(const char *path);

// True when N may appear in a header the receiver takes.
constexpr bool valid_name_length(uint32_t n) { return n >= 1 && n <= kMaxNameLength; }

// ---- The header -------------------------------------------------------------

// Where the name begins, where the size field begins, and the header's whole
// length, for a name of `name_len` bytes.
inline constexpr std::size_t kNameStart = kNameLengthBytes;
constexpr std::size_t size_field_start(std::size_t name_len) { return kNameLengthBytes + name_len; }
constexpr std::size_t header_bytes(std::size_t name_len) { return kNameLengthBytes + name_len + kSizeBytes; }

// The header's two fixed fields, encoded; the name goes between them as it is.
struct header_fields {
  uint8_t length[kNameLengthBytes];
  uint8_t size[kSizeBytes];
};
header_fields encode_header(uint32_t name_len, uint64_t size);

// The name length in a received length field; 0 when it is outside
// 1..kMaxNameLength, which ends the connection.
uint32_t decode_name_length(const uint8_t field[kNameLengthBytes]);
// True when a received name, terminated after its N bytes, names a file: its
// base name (up to the first zero byte) is not empty, so the name is neither
// empty nor ends in a '/' or '\\'.
bool valid_name(const char *name);
// The file size in a received size field.
uint64_t decode_size(const uint8_t field[kSizeBytes]);

// ---- The reason line after the verdict ------------------------------------------

// The line is the receiver's reason ("stored", "receive queue full", "not
// enough space: ...") in printable ASCII, at most kMaxReasonText bytes, and
// a newline. Each end keeps to that on its own: the receiver cleans what it
// sends (and records the cleaned text), the sender cleans what it reads.
inline constexpr std::size_t kMaxReasonText = 159;
inline constexpr char kReasonEnd = '\n';
// The verdict byte and the longest line.
inline constexpr std::size_t kVerdictMessageBytes = 1 + kMaxReasonText + 1;

// Makes `text` a reason as the line carries it, in place: cut to
// kMaxReasonText bytes, every byte outside 0x20..0x7e made '?'.
void clean_reason(char *text);

// The verdict byte followed by the line of `reason` (cleaned as above) in
// `out`; returns the number of bytes (2 to kVerdictMessageBytes).
std::size_t encode_verdict(uint8_t verdict, const char *reason, uint8_t out[kVerdictMessageBytes]);

// The reason in the first `n` received bytes after the verdict: true, with
// the text cleaned into `out` (kMaxReasonText + 1 bytes), when they hold a
// newline within kMaxReasonText + 1 bytes; false (`out` empty) when they do
// not (yet), and for bytes that can no longer become a line.
bool decode_reason_line(const uint8_t *in, std::size_t n, char out[kMaxReasonText + 1]);

// ---- Where pieces go in memory ------------------------------------------------

// Each end copies a piece twice, into a buffer and out of it (the sender:
// page cache to buffer to socket; the receiver: socket to buffer to page
// cache), and the kernel's copy loop is an order of magnitude slower on
// common CPUs when the destination lies 1 to 63 bytes past the source modulo
// 4 KiB. In the page cache a piece lies at its file offset, in the socket's
// pages at its stream offset (the header's length further), so where the
// piece starts in the buffer decides whether either copy is slow.
inline constexpr std::size_t kPageBytes = 4096;
inline constexpr std::size_t kCopyClearance = 64;

// A block that holds a piece of `piece_bytes` at any offset within a page,
// whatever the block's own alignment: two pages more.
constexpr std::size_t placed_block_bytes(std::size_t piece_bytes) { return piece_bytes + 2 * kPageBytes; }

// Where in `block` (of placed_block_bytes) a piece starts that is copied in
// from offset `from` and out to offset `to`: at `to`'s offset within a page,
// which makes the copy out exact, unless that puts the copy in 1 to 63 bytes
// past its source; then kCopyClearance past `from`, which leaves the copy in
// that far ahead and the copy out less than kCopyClearance behind. Either way
// both copies are clear of the slow case. Offsets count from the start of
// the file or the stream, so a short piece moves the later ones with it.
uint8_t *place_piece(uint8_t *block, uint64_t from, uint64_t to);

}  // namespace zarn
