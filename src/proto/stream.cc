// SPDX-License-Identifier: MIT
#include "proto/stream.h"

#include <cstdint>
#include <cstring>

namespace zarn {

void put_le32(uint8_t out[4], uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_le64(uint8_t out[8], uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t in[4]) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
  return v;
}

uint64_t get_le64(const uint8_t in[8]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

header_fields encode_header(uint32_t name_len, uint64_t size) {
  header_fields h{};
  put_le32(h.length, name_len);
  put_le64(h.size, size);
  return h;
}

uint32_t decode_name_length(const uint8_t field[kNameLengthBytes]) {
  const uint32_t n = get_le32(field);
  return valid_name_length(n) ? n : 0;
}

bool valid_name(const char *name) { return *base_name(name) != '\0'; }

uint64_t decode_size(const uint8_t field[kSizeBytes]) { return get_le64(field); }

namespace {
bool printable(uint8_t c) { return c >= 0x20 && c <= 0x7e; }
}  // namespace

void clean_reason(char *text) {
  std::size_t i = 0;
  for (; text[i] != '\0' && i < kMaxReasonText; ++i)
    if (!printable(static_cast<uint8_t>(text[i]))) text[i] = '?';
  text[i] = '\0';
}

std::size_t encode_verdict(uint8_t verdict, const char *reason, uint8_t out[kVerdictMessageBytes]) {
  char text[kMaxReasonText + 1];
  std::size_t len = 0;
  for (; reason[len] != '\0' && len < kMaxReasonText; ++len) text[len] = reason[len];
  text[len] = '\0';
  clean_reason(text);
  out[0] = verdict;
  std::memcpy(out + 1, text, len);
  out[1 + len] = static_cast<uint8_t>(kReasonEnd);
  return len + 2;
}

bool decode_reason_line(const uint8_t *in, std::size_t n, char out[kMaxReasonText + 1]) {
  out[0] = '\0';
  const std::size_t limit = n < kMaxReasonText + 1 ? n : kMaxReasonText + 1;
  const void *end = std::memchr(in, kReasonEnd, limit);
  if (end == nullptr) return false;
  const std::size_t len = static_cast<std::size_t>(static_cast<const uint8_t *>(end) - in);
  std::memcpy(out, in, len);
  out[len] = '\0';
  for (std::size_t i = 0; i < len; ++i)
    if (!printable(static_cast<uint8_t>(out[i]))) out[i] = '?';
  return true;
}

uint8_t *place_piece(uint8_t *block, uint64_t from, uint64_t to) {
  const uint64_t ahead = (to - from) % kPageBytes;  // of the copy in, with the piece at `to`
  const uint64_t offset = ahead >= 1 && ahead < kCopyClearance ? (from + kCopyClearance) % kPageBytes
                                                                : to % kPageBytes;
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t page = (address + kPageBytes - 1) & ~(std::uintptr_t{kPageBytes} - 1);
  return block + (page - address) + offset;
}

const char *base_name(const char *path) {
  const char *name = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

}  // namespace zarn
