// SPDX-License-Identifier: MIT
// A sending peer for receiver tests. It speaks the transfer stream byte by
// byte with its own little-endian encoding (not the library's codec), so a
// fault in the receiver cannot be hidden by the same fault in our sender.
// Every wait is bounded.
#pragma once

#include <cstdint>
#include <string>

#include "core/fd.h"

namespace stream_sender {

// The header bytes: name length (4, LE), the name, size (8, LE).
std::string header(const std::string &name, uint64_t size);
// A header whose name length field says `length` whatever the name's size.
std::string header_with_length(uint32_t length, const std::string &name, uint64_t size);
// 8 bytes, least significant first.
std::string le64(uint64_t value);
// The XXH64 (seed 0) of `data`, from the reference library.
uint64_t reference_xxh64(const std::string &data);
// The whole stream of one transfer: header, data, checksum of the data.
std::string stream(const std::string &name, const std::string &data);

// What a receiver answers: the verdict byte, then its reason line (the
// reason and a newline).
std::string answer(uint8_t verdict, const std::string &reason);

// Connects to ip:port within timeout_ms; an invalid fd on failure.
unique_fd connect_to(const std::string &ip, int port, int timeout_ms = 5000);
// Writes all of `bytes` (blocking); false when the connection fails.
bool send_bytes(int fd, const std::string &bytes);

// What the receiver did with the connection, seen from the sender.
struct reply {
  std::string bytes;   // every byte received from the receiver
  bool closed = false; // the receiver closed (or reset) the connection
  bool timed_out = false;
};
// Reads until the receiver closes the connection or timeout_ms pass.
reply read_reply(int fd, int timeout_ms);
// Reads one byte within timeout_ms: its value, -1 when the connection ended
// first, -2 on time-out.
int read_byte(int fd, int timeout_ms);

// Sets a large send buffer so a whole small stream fits without a reader.
void big_send_buffer(int fd);

}  // namespace stream_sender
