// SPDX-License-Identifier: MIT
// A session's announcement from anyone who completed a handshake, through
// the decoder the receiver's header stage feeds as bytes arrive.
//
// The input:
//   byte 0     how the bytes arrive: 0 all at once, else pieces of that
//              many bytes (1..255), each offered as far as want() allows
//              and as far as the piece goes
//   the rest   the bytes on the wire
//
// The outcome is checked against a reading of the format written here, on
// the whole input at once: the decoder must be done exactly when that
// reading finds a whole announcement within its bounds, taking exactly its
// bytes and nothing after them; bad exactly when the bytes break a bound
// before the announcement ends; and still wanting more otherwise. A done
// announcement must encode back to the very bytes taken, and no bound the
// decoder gave on the bytes still to come (at_least) may reach past it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "proto/batch.h"

namespace {

enum class verdict { more, done, bad };

struct reading {
  verdict what = verdict::more;
  std::size_t taken = 0;  // bytes of a done announcement
};

uint64_t le(const uint8_t *p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool path_ok(const uint8_t *p, std::size_t n) {
  if (n < 1 || n > 4096 || p[0] == '/') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i < n && (p[i] == 0 || p[i] == '\\')) return false;
    if (i < n && p[i] != '/') continue;
    const std::size_t len = i - start;
    if (len == 0 || len > 255) return false;
    if (p[start] == '.' && (len == 1 || (len == 2 && p[start + 1] == '.'))) return false;
    start = i + 1;
  }
  return true;
}

bool has_zero(const uint8_t *p, std::size_t n) { return std::memchr(p, 0, n) != nullptr; }

// The format, read from all of `in`: a field is judged as soon as it is
// whole, as the receiver must.
reading read_all(const uint8_t *in, std::size_t n) {
  std::size_t at = 0;
  const auto have = [&](std::size_t k) { return n - at >= k; };
  if (!have(4)) return {};
  const uint64_t count = le(in, 4);
  if (count < 1 || count > 65536) return {verdict::bad};
  at = 4;
  if (!have(8)) return {};
  const uint64_t total = le(in + at, 8);
  at += 8;
  if (!have(2)) return {};
  const uint64_t name_len = le(in + at, 2);
  at += 2;
  if (name_len < 1 || name_len > 4095) return {verdict::bad};
  if (!have(name_len)) return {};
  if (has_zero(in + at, name_len)) return {verdict::bad};
  at += name_len;
  if (!have(1)) return {};
  const uint64_t device_len = in[at++];
  if (!have(device_len)) return {};
  if (has_zero(in + at, device_len)) return {verdict::bad};
  at += device_len;
  uint64_t sum = 0;
  std::size_t listing = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!have(4)) return {};
    const uint64_t len = le(in + at, 4);
    at += 4;
    if (len < 1 || len > 4096) return {verdict::bad};
    listing += 12 + len;
    if (listing > (1u << 20)) return {verdict::bad};
    if (!have(len)) return {};
    if (!path_ok(in + at, len)) return {verdict::bad};
    at += len;
    if (!have(8)) return {};
    const uint64_t size = le(in + at, 8);
    at += 8;
    if (size > UINT64_MAX - sum) return {verdict::bad};
    sum += size;
  }
  if (sum != total) return {verdict::bad};
  return {verdict::done, at};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0];
  const uint8_t *wire = data + 1;
  const std::size_t n = size - 1;

  zarn::announcement_decoder d;
  std::size_t taken = 0;
  std::size_t reach = 0;  // the furthest end any at_least() promised
  while (taken < n && d.state() == zarn::announcement_decoder::status::more) {
    const std::size_t want = d.want();
    FUZZ_CHECK(want > 0);
    FUZZ_CHECK(d.at_least() >= want);
    reach = std::max(reach, taken + d.at_least());
    std::size_t offer = n - taken;
    if (piece != 0) offer = std::min(offer, piece);
    const std::size_t got = d.feed(wire + taken, offer);
    FUZZ_CHECK(got <= offer);
    FUZZ_CHECK(got > 0);
    taken += got;
  }
  // Done or bad, it takes nothing more.
  if (d.state() != zarn::announcement_decoder::status::more) {
    FUZZ_CHECK(d.want() == 0);
    const uint8_t extra = 0;
    FUZZ_CHECK(d.feed(&extra, 1) == 0);
  }

  const reading r = read_all(wire, n);
  switch (r.what) {
    case verdict::more:
      FUZZ_CHECK(d.state() == zarn::announcement_decoder::status::more);
      FUZZ_CHECK(taken == n);
      break;
    case verdict::bad:
      FUZZ_CHECK(d.state() == zarn::announcement_decoder::status::bad);
      FUZZ_CHECK(d.error()[0] != '\0');
      break;
    case verdict::done: {
      FUZZ_CHECK(d.state() == zarn::announcement_decoder::status::done);
      FUZZ_CHECK(taken == r.taken);
      FUZZ_CHECK(reach <= r.taken);
      const zarn::batch_announcement a = d.take();
      std::vector<uint8_t> again;
      const char *why = nullptr;
      FUZZ_CHECK(zarn::encode_announcement(a, &again, &why));
      FUZZ_CHECK(again.size() == r.taken && std::memcmp(again.data(), wire, r.taken) == 0);
      uint64_t sum = 0;
      for (const zarn::batch_entry &e : a.files) {
        FUZZ_CHECK(zarn::valid_batch_path(e.name.data(), e.name.size()));
        sum += e.size;
      }
      FUZZ_CHECK(sum == a.total);
      break;
    }
  }
  return 0;
}
