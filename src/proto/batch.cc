// SPDX-License-Identifier: MIT
#include "proto/batch.h"

#include <algorithm>
#include <cstring>

namespace zarn {

namespace {

constexpr std::size_t kEntryFixedBytes = kNameLengthBytes + kSizeBytes;

uint16_t get_le16(const uint8_t in[2]) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

void append(std::vector<uint8_t> *out, const void *bytes, std::size_t n) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  out->insert(out->end(), p, p + n);
}

void append_le(std::vector<uint8_t> *out, uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool has_zero(const std::string &s) { return s.find('\0') != std::string::npos; }

}  // namespace

bool valid_batch_path(const char *name, std::size_t len) {
  if (len < 1 || len > kMaxNameLength || name[0] == '/') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= len; ++i) {
    if (i < len) {
      const char c = name[i];
      if (c == '\0' || c == '\\') return false;
      if (c != '/') continue;
    }
    const std::size_t part = i - start;
    if (part == 0 || part > kMaxPathComponent) return false;
    if (name[start] == '.' && (part == 1 || (part == 2 && name[start + 1] == '.'))) return false;
    start = i + 1;
  }
  return true;
}

bool encode_announcement(const batch_announcement &a, std::vector<uint8_t> *out, const char **why) {
  const char *reason = nullptr;
  uint64_t total = 0;
  std::size_t listing = 0;
  if (a.files.empty() || a.files.size() > kMaxBatchFiles) reason = "a batch holds 1 to 65536 files";
  else if (a.name.empty() || a.name.size() > kMaxBatchNameLength || has_zero(a.name)) reason = "bad batch name";
  else if (a.device.size() > kMaxDeviceLength || has_zero(a.device)) reason = "bad device name";
  for (std::size_t i = 0; reason == nullptr && i < a.files.size(); ++i) {
    const batch_entry &e = a.files[i];
    if (!valid_batch_path(e.name.data(), e.name.size())) reason = "bad file name";
    else if (e.size > UINT64_MAX - total) reason = "sizes too large";
    else if ((listing += kEntryFixedBytes + e.name.size()) > kMaxBatchListing) reason = "listing too long";
    else total += e.size;
  }
  if (reason != nullptr) {
    if (why != nullptr) *why = reason;
    return false;
  }
  append_le(out, a.files.size(), 4);
  append_le(out, total, 8);
  append_le(out, a.name.size(), 2);
  append(out, a.name.data(), a.name.size());
  append_le(out, a.device.size(), 1);
  append(out, a.device.data(), a.device.size());
  for (const batch_entry &e : a.files) {
    append_le(out, e.name.size(), 4);
    append(out, e.name.data(), e.name.size());
    append_le(out, e.size, 8);
  }
  return true;
}

announcement_decoder::announcement_decoder() { begin(field::count, 4); }

void announcement_decoder::begin(field f, std::size_t bytes) {
  field_ = f;
  need_ = bytes;
  buf_.clear();
}

void announcement_decoder::fail(const char *why) {
  state_ = status::bad;
  error_ = why;
  need_ = 0;
}

std::size_t announcement_decoder::want() const {
  return state_ == status::more ? need_ - buf_.size() : 0;
}

std::size_t announcement_decoder::at_least() const {
  if (state_ != status::more) return 0;
  constexpr std::size_t kLeastEntry = kEntryFixedBytes + 1;
  const std::size_t here = need_ - buf_.size();
  // The entries after the one under way (all of them before the first).
  const std::size_t begun =
      field_ >= field::entry_len
          ? result_.files.size() + (field_ == field::entry_len || field_ == field::entry_name ? 1 : 0)
          : 0;
  const std::size_t later = static_cast<std::size_t>(count_) - begun;
  switch (field_) {
    case field::count: return here;
    case field::total: return here + 2 + 1 + 1 + later * kLeastEntry;
    case field::name_len: return here + 1 + 1 + later * kLeastEntry;
    case field::name: return here + 1 + later * kLeastEntry;
    case field::device_len:
    case field::device: return here + later * kLeastEntry;
    case field::entry_len: return here + 1 + kSizeBytes + later * kLeastEntry;
    case field::entry_name: return here + kSizeBytes + later * kLeastEntry;
    case field::entry_size: return here + later * kLeastEntry;
  }
  return here;
}

std::size_t announcement_decoder::feed(const uint8_t *in, std::size_t n) {
  std::size_t taken = 0;
  while (state_ == status::more && taken < n) {
    const std::size_t part = std::min(n - taken, need_ - buf_.size());
    buf_.insert(buf_.end(), in + taken, in + taken + part);
    taken += part;
    if (buf_.size() == need_) finish_field();
  }
  return taken;
}

void announcement_decoder::finish_field() {
  const uint8_t *b = buf_.data();
  switch (field_) {
    case field::count:
      count_ = get_le32(b);
      if (count_ < 1 || count_ > kMaxBatchFiles) return fail("too many files");
      // Room grows with the entries that come, so that four bytes claiming
      // many files cost no more than a few.
      result_.files.reserve(std::min<uint32_t>(count_, 1024));
      return begin(field::total, 8);
    case field::total:
      announced_total_ = get_le64(b);
      return begin(field::name_len, 2);
    case field::name_len: {
      const uint16_t len = get_le16(b);
      if (len < 1 || len > kMaxBatchNameLength) return fail("bad batch name");
      return begin(field::name, len);
    }
    case field::name:
      result_.name.assign(buf_.begin(), buf_.end());
      if (has_zero(result_.name)) return fail("bad batch name");
      return begin(field::device_len, 1);
    case field::device_len:
      if (b[0] == 0) return begin(field::entry_len, 4);
      return begin(field::device, b[0]);
    case field::device:
      result_.device.assign(buf_.begin(), buf_.end());
      if (has_zero(result_.device)) return fail("bad device name");
      return begin(field::entry_len, 4);
    case field::entry_len: {
      const uint32_t len = get_le32(b);
      if (!valid_name_length(len)) return fail("bad file name");
      listing_ += kEntryFixedBytes + len;
      if (listing_ > kMaxBatchListing) return fail("listing too long");
      return begin(field::entry_name, len);
    }
    case field::entry_name:
      if (!valid_batch_path(reinterpret_cast<const char *>(b), buf_.size())) return fail("bad file name");
      result_.files.push_back(batch_entry{std::string(buf_.begin(), buf_.end()), 0});
      return begin(field::entry_size, 8);
    case field::entry_size: {
      const uint64_t size = get_le64(b);
      if (size > UINT64_MAX - sum_) return fail("sizes do not add up");
      sum_ += size;
      result_.files.back().size = size;
      if (result_.files.size() < count_) return begin(field::entry_len, 4);
      if (sum_ != announced_total_) return fail("sizes do not add up");
      result_.total = sum_;
      state_ = status::done;
      need_ = 0;
      buf_.clear();
      return;
    }
  }
}

}  // namespace zarn
