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
// This is the one codec for both ends; nothing else encodes or decodes it.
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

}  // namespace zarn
