// SPDX-License-Identifier: MIT
// The session: many files over one secure connection. A sender asks for it
// in the TLS handshake with the protocol name kSessionProtocol (ALPN); a
// receiver that agrees reads a session, one that does not (or a plain
// connection) reads the one-file stream of stream.h, unchanged.
//
// Sender to receiver, first the announcement (little-endian throughout):
//
//   width  field
//   4      F, the number of files, 1..kMaxBatchFiles
//   8      T, their total size: the sum of the F sizes below
//   2      L, the batch name's length, 1..kMaxBatchNameLength
//   L      the batch name (what a person is asked about: a folder's name, or
//          "a.txt and 2 more"), no zero byte
//   1      D, the sending device's name length, 0..kMaxDeviceLength
//   D      the device name, no zero byte
//   then F entries, each
//   4      N, the file's name length, 1..kMaxNameLength
//   N      its name: a relative path (valid_batch_path)
//   8      its size
//
// The entries together (4 + N + 8 bytes each) take at most kMaxBatchListing
// bytes. Receiver to sender, once decided: one verdict message of stream.h
// for the whole batch (ACK "accepted", or NAK and the reason: "rejected",
// "receive queue full", ...). After a NAK the receiver closes. After an ACK
// the sender sends the F files in the announced order, each exactly as the
// one-file stream (header, data, XXH64 trailer) with the entry's name and
// size, without waiting for the verdicts in between; the receiver answers
// each file, in order, with a verdict message (ACK "stored", or NAK and the
// reason). A file that fails (its checksum, the disk) gets its NAK and the
// session goes on with the next. A receiver that must end the session early
// (stopped, too slow, a header that is not the announced one) answers the
// file under way with NAK and its reason, if it can, and closes; files
// without a verdict were not stored. The sender closes after the last
// verdict. A sender bounds what it sent without a verdict (kMaxUnconfirmed*)
// and a receiver bounds the files it read but has not yet answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/stream.h"

namespace zarn {

// The ALPN protocol name of a session, and the same in ALPN's wire form
// (a length byte, then the name).
inline constexpr char kSessionProtocol[] = "zarn/2";
inline constexpr unsigned char kSessionProtocolWire[] = "\x06zarn/2";
inline constexpr std::size_t kSessionProtocolWireBytes = sizeof kSessionProtocolWire - 1;

inline constexpr uint32_t kMaxBatchFiles = 65536;
inline constexpr std::size_t kMaxBatchListing = 1u << 20;
inline constexpr std::size_t kMaxBatchNameLength = 4095;
inline constexpr std::size_t kMaxDeviceLength = 255;
inline constexpr std::size_t kMaxPathComponent = 255;

// What a sender unconfirmed may have in flight at most: files sent (in part
// or whole) without their verdict, and their bytes.
inline constexpr std::size_t kMaxUnconfirmedFiles = 256;
inline constexpr uint64_t kMaxUnconfirmedBytes = 64ull << 20;

// The batch answer's reason when accepted.
inline constexpr char kBatchAccepted[] = "accepted";

struct batch_entry {
  std::string name;  // relative path, '/' between its components
  uint64_t size = 0;
};

struct batch_announcement {
  std::string name;    // the batch's name
  std::string device;  // the sending device's name; may be empty
  uint64_t total = 0;  // the sum of the entries' sizes
  std::vector<batch_entry> files;
};

// True when the `len` bytes of `name` may name a file of a batch: 1 to
// kMaxNameLength bytes, no zero byte, no '\\', not starting with '/', and
// every component between '/' not empty, not "." or "..", at most
// kMaxPathComponent bytes. So the name never leaves the save directory
// however it is joined to it.
bool valid_batch_path(const char *name, std::size_t len);

// The announcement's bytes, appended to `out`; false with `why` set (a short
// reason) when it breaks a bound above (the total is computed here, whatever
// `a.total` holds).
bool encode_announcement(const batch_announcement &a, std::vector<uint8_t> *out, const char **why);

// Reads an announcement from bytes as they arrive. want() tells how many
// bytes the field under way still needs, so that a reader can take no byte
// past the announcement; feed() takes at most that many.
class announcement_decoder {
 public:
  enum class status { more, done, bad };

  announcement_decoder();
  // Takes bytes from `in` (at most `n`, never past the announcement's end),
  // returns how many were taken.
  std::size_t feed(const uint8_t *in, std::size_t n);
  status state() const { return state_; }
  // Bytes still needed by the field under way (0 once done or bad).
  std::size_t want() const;
  // Bytes the announcement still holds for certain: the field under way and
  // the least that the fields after it can take (each entry not yet begun
  // at least a one-byte name). A receive of this many never reads past the
  // announcement's end, and takes a large listing in a few receives
  // instead of three for every entry. 0 once done or bad.
  std::size_t at_least() const;
  // Why it is bad: "too many files", "bad batch name", "bad file name",
  // "listing too long", "sizes do not add up", ...
  const char *error() const { return error_; }
  // The decoded announcement, once done (moved out).
  batch_announcement take() { return std::move(result_); }

 private:
  enum class field { count, total, name_len, name, device_len, device, entry_len, entry_name, entry_size };
  void begin(field f, std::size_t bytes);
  void finish_field();
  void fail(const char *why);

  status state_ = status::more;
  const char *error_ = "";
  field field_ = field::count;
  std::size_t need_ = 0;
  std::vector<uint8_t> buf_;
  uint32_t count_ = 0;
  uint64_t announced_total_ = 0;
  uint64_t sum_ = 0;
  std::size_t listing_ = 0;
  batch_announcement result_;
};

}  // namespace zarn
