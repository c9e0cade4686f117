// SPDX-License-Identifier: MIT
#include "send/progress.h"

#include <cstring>

#include "core/clock.h"

namespace {

// Renders a transfer's progress as one line of text: the fraction sent becomes a bar and a
// percentage, the rate since the start becomes a speed and a time left, and the phase picks which
// of these appear. The formatters write into buffers the caller supplies, while the show functions
// read the clock, build the line and flush it to a stream. Nothing is kept between calls.
constexpr const char kFullCell[] = "\xE2\x96\x88";   // U+2588 FULL BLOCK
constexpr const char kHalfCell[] = "\xE2\x96\x8C";   // U+258C LEFT HALF BLOCK
constexpr const char kEmptyCell[] = "\xE2\x96\x91";  // U+2591 LIGHT SHADE
constexpr std::size_t kCellBytes = 3;
constexpr double kMaxEta = 86400.0;
constexpr std::size_t kNameColumn = 20;
constexpr std::size_t kNameTail = 17;

struct unit {
  double threshold;
  const char *format;
};

// Takes the first unit whose threshold the value reaches, so `units` must run from largest to
// smallest. Rounding comes after that choice: 999999 bytes print as "1000.0 KB", not "1.0 MB".
void format_scaled(char out[zarn::kFormatSize], double value, const unit (&units)[3],
                   const char *plain) {
  for (const unit &u : units) {
    if (value >= u.threshold) {
      std::snprintf(out, zarn::kFormatSize, u.format, value / u.threshold);
      return;
    }
  }
  std::snprintf(out, zarn::kFormatSize, plain, value);
}

void format_eta(char out[zarn::kFormatSize], double eta) {
  // A negative eta is the caller's mark for unknown. The upper bound also keeps the cast to int
  // below in range.
  if (eta < 0 || eta > kMaxEta) {
    std::snprintf(out, zarn::kFormatSize, "--:--");
    return;
  }
  int s = static_cast<int>(eta);
  if (s < 60)
    std::snprintf(out, zarn::kFormatSize, "%ds", s);
  else if (s < 3600)
    std::snprintf(out, zarn::kFormatSize, "%dm%02ds", s / 60, s % 60);
  else
    std::snprintf(out, zarn::kFormatSize, "%dh%02dm", s / 3600, (s % 3600) / 60);
}

}  // namespace

void format_bytes(char out[zarn::kFormatSize], double value) {
  static constexpr unit units[] = {{1e9, "%.1f GB"}, {1e6, "%.1f MB"}, {1e3, "%.1f KB"}};
  format_scaled(out, value, units, "%.0f B");
}

void format_speed(char out[zarn::kFormatSize], double value) {
  static constexpr unit units[] = {{1e9, "%.1f GB/s"}, {1e6, "%.0f MB/s"}, {1e3, "%.0f KB/s"}};
  format_scaled(out, value, units, "%.0f B/s");
}

std::size_t format_progress_line(char *out, std::size_t cap, const char *name, uint64_t sent,
                                 uint64_t total, double start, double now, progress_phase phase,
                                 uint64_t base) {
  double elapsed = now - start;
  // The floor prevents a division by zero at the start and a negative rate if `now` lies before
  // `start`.
  if (elapsed < 0.001) elapsed = 0.001;
  // Bytes up to `base` don't count towards the rate: base 400, sent 1000 after 2 s gives 300 B/s.
  // The comparison keeps the unsigned subtraction from wrapping.
  const double speed = static_cast<double>(sent > base ? sent - base : 0) / elapsed;

  int percent = 0;
  int full = 0;
  double remainder = 0;
  double eta = 0;
  if (total == 0) {
    eta = sent == 0 ? 0 : -1;  // something sent of nothing announced: unknown
  } else {
    const double frac = static_cast<double>(sent) / static_cast<double>(total);
    // More sent than announced: the bar stays full and the time unknown, and `total - sent` below,
    // which would wrap, is not reached.
    if (frac > 1) {
      percent = 100;
      full = zarn::kBarCells;
      eta = -1;
    } else {
      percent = static_cast<int>(100 * frac);
      // Truncation leaves the part of a cell in `remainder`: a bar of 10 cells at 37% has 3 full
      // cells and 0.7 over, drawn as a half cell.
      full = static_cast<int>(zarn::kBarCells * frac);
      remainder = zarn::kBarCells * frac - full;
      eta = speed > 0 ? static_cast<double>(total - sent) / speed : 0;
    }
  }

  char bar[zarn::kBarCells * kCellBytes + 1];
  char *cell = bar;
  int drawn = 0;
  for (; drawn < full; ++drawn, cell += kCellBytes) std::memcpy(cell, kFullCell, kCellBytes);
  if (drawn < zarn::kBarCells && remainder > 0.5) {
    std::memcpy(cell, kHalfCell, kCellBytes);
    cell += kCellBytes;
    ++drawn;
  }
  for (; drawn < zarn::kBarCells; ++drawn, cell += kCellBytes)
    std::memcpy(cell, kEmptyCell, kCellBytes);
  *cell = '\0';

  char rate[zarn::kFormatSize], left[zarn::kFormatSize];
  char sent_text[zarn::kFormatSize], total_text[zarn::kFormatSize];
  format_speed(rate, speed);
  format_eta(left, eta);
  format_bytes(sent_text, static_cast<double>(sent));
  format_bytes(total_text, static_cast<double>(total));

  char column[24];
  const std::size_t name_len = std::strlen(name);
  // A longer name keeps its end: three dots and the last 17 bytes fill the same 20 columns.
  if (name_len <= kNameColumn)
    std::snprintf(column, sizeof column, "%s", name);
  else
    std::snprintf(column, sizeof column, "...%s", name + name_len - kNameTail);

  int n = 0;
  if (phase == progress_phase::waiting)
    n = std::snprintf(out, cap, "\r%-20s  %s  %3d%%  %s/%s  waiting for the receiver to accept   ", column,
                      bar, percent, sent_text, total_text);
  else if (phase == progress_phase::verifying)
    n = std::snprintf(out, cap, "\r%-20s  %s  %3d%%  %s/%s  %s  verifying   ", column, bar, percent,
                      sent_text, total_text, rate);
  else
    n = std::snprintf(out, cap, "\r%-20s  %s  %3d%%  %s/%s  %s  ETA %s   ", column, bar, percent,
                      sent_text, total_text, rate, left);
  // snprintf returns the length it wanted, so a cut line is reported as cap - 1, the bytes really
  // in `out`. A zero cap leaves first, before that subtraction could wrap.
  if (n < 0 || cap == 0) return 0;
  return static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : cap - 1;
}

void show_progress_to(std::FILE *out, const char *name, uint64_t sent, uint64_t total,
                      double start) {
  char line[256];
  std::size_t len = format_progress_line(line, sizeof line, name, sent, total, start, now_seconds());
  std::fwrite(line, 1, len, out);
  std::fflush(out);
}

void show_progress(const char *name, uint64_t sent, uint64_t total, double start) {
  show_progress_to(stderr, name, sent, total, start);
}
