// SPDX-License-Identifier: MIT
// The sender's console progress line and its two formatters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zarn {
inline constexpr std::size_t kFormatSize = 32;  // size and rate texts
inline constexpr int kBarCells = 20;
}  // namespace zarn

// Size text in decimal units: "%.1f GB", "%.1f MB", "%.1f KB" or "%.0f B".
void format_bytes(char out[zarn::kFormatSize], double value);
// Rate text: "%.1f GB/s", "%.0f MB/s", "%.0f KB/s" or "%.0f B/s".
void format_speed(char out[zarn::kFormatSize], double value);

// What the line says after the sizes: the rate and the time left while the
// data flows; while the receiver has not been seen taking it, that it waits
// for the receiver; once every byte is out and the receiver checks them, the
// rate and that it verifies.
enum class progress_phase { sending, waiting, verifying };

// Composes the progress line for `sent` of `total` bytes of `name`, started at
// `start` and seen at `now` (wall-clock seconds): carriage return, name
// column, 20-cell bar, percentage, sizes, then (sending) rate and time left,
// (waiting) "waiting for the receiver to accept", or (verifying) rate and
// "verifying"; no newline. The rate counts the bytes after the first `base`
// (those the receiver had taken before the clock started). Returns the
// line's length (cut to cap - 1 when longer; 0 when cap is 0).
std::size_t format_progress_line(char *out, std::size_t cap, const char *name, uint64_t sent,
                                 uint64_t total, double start, double now,
                                 progress_phase phase = progress_phase::sending, uint64_t base = 0);

// Draws the line on `out` at the current time and flushes it.
void show_progress_to(std::FILE *out, const char *name, uint64_t sent, uint64_t total,
                      double start);
// Draws the line on standard error.
void show_progress(const char *name, uint64_t sent, uint64_t total, double start);
