// SPDX-License-Identifier: MIT
#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace zarn_cli {
namespace {

// Builds a one-line progress display as a plain string; printing it is left to the caller. Small
// formatters produce the rate, the time left and the phase text, and the line builder combines
// them into several forms, then picks the widest that still leaves room for the file name. No
// state is kept between calls, so each line depends only on its arguments.
constexpr std::size_t kBarCells = 20;
// A form of the line is used when it leaves the name this many columns (or
// the whole name when shorter): the name matters more than the bar.
constexpr std::size_t kNameColumns = 24;

std::string bar(double frac, std::size_t cells, bool ascii) {
  // Truncated, so the bar fills completely only at the very end: 0.99 of 20 cells is 19.8 and
  // draws 19.
  const std::size_t full = static_cast<std::size_t>(frac * static_cast<double>(cells));
  std::string out;
  for (std::size_t i = 0; i < cells; ++i) out += i < full ? (ascii ? "#" : "\xe2\x96\x88") : (ascii ? "-" : "\xe2\x96\x91");
  return out;
}

}  // namespace

std::string rate_text(double v) {
  char buf[32];
  if (v >= 1e9)
    std::snprintf(buf, sizeof buf, "%.1f GB/s", v / 1e9);
  else if (v >= 1e6)
    std::snprintf(buf, sizeof buf, "%.0f MB/s", v / 1e6);
  else if (v >= 1e3)
    std::snprintf(buf, sizeof buf, "%.0f KB/s", v / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f B/s", v);
  return buf;
}

std::string eta_text(double eta) {
  // Written as a negated comparison so that NaN is caught along with negative values. The check
  // also comes before the cast to int, which a huge value would overflow.
  if (!(eta >= 0) || eta > 86400) return "--:--";
  const int s = static_cast<int>(eta);
  char buf[32];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%ds", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%dm%02ds", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%dh%02dm", s / 3600, (s % 3600) / 60);
  return buf;
}

std::string waiting_text(const std::string &receiver, bool ascii) {
  return "waiting for " + visible(receiver) + " to accept" + (ascii ? "..." : "\xe2\x80\xa6");
}

std::string phase_text(const std::string &phase, const std::string &receiver, bool ascii) {
  const char *dots = ascii ? "..." : "\xe2\x80\xa6";
  if (phase == "waiting") return waiting_text(receiver, ascii);
  if (phase == "resolving" || phase == "connecting" || phase == "verifying") return phase + dots;
  return "";
}

std::string progress_line(const progress_view &v, std::size_t width, bool ascii) {
  const std::size_t room = width > 1 ? width - 1 : 0;
  // Capped at 1 in case more was sent than announced, which also keeps the percentage within its
  // small buffer. An empty total counts as 0.
  const double frac = v.total > 0 ? std::min(1.0, static_cast<double>(v.sent) / static_cast<double>(v.total)) : 0;
  // Below a millisecond the average would be meaningless or a division by zero, so the rate is 0.
  const double rate = v.rate >= 0 ? v.rate : v.seconds > 0.001 ? static_cast<double>(v.sent) / v.seconds : 0;
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(frac * 100));
  const std::string count = v.count > 1 ? "[" + std::to_string(v.done) + "/" + std::to_string(v.count) + "] " : "";
  const std::string sizes = human_size(v.sent) + "/" + human_size(v.total);
  std::string tail = phase_text(v.phase, v.receiver, ascii);
  // An empty phase text means data is flowing; from here on this flag decides what the forms
  // contain.
  const bool waiting = !tail.empty();
  if (!waiting) {
    tail = std::string(pct) + "  " + sizes + "  " + rate_text(rate) + "  ETA " +
           eta_text(rate > 0 ? static_cast<double>(v.total - std::min(v.sent, v.total)) / rate : 0);
  }
  // From the widest form down: the bar goes first, then the sizes and rate.
  const std::string short_wait = ascii ? "waiting..." : "waiting\xe2\x80\xa6";
  const std::string forms[] = {
      bar(frac, kBarCells, ascii) + "  " + tail,
      tail,
      waiting ? tail : std::string(pct) + "  " + sizes,
      !waiting ? std::string(pct) : v.phase == "waiting" ? short_wait : tail,
  };
  const std::size_t want = std::min(columns(visible(v.name)), kNameColumns);
  for (const std::string &form : forms) {
    // The 2 is the gap between name and form. With a long name, no count and "resolving..." (12
    // columns), the bar form needs 2 + 34 + 24 = 60 columns, so a width of 61 keeps the bar and 60
    // drops it.
    const std::size_t fixed = columns(count) + 2 + columns(form);
    // The last form is taken whether it fits or not, so the loop always returns a line.
    if (fixed + want <= room || &form == &forms[3]) {
      // Compared before subtracting, because both are unsigned and the difference would wrap.
      const std::size_t name_room = room > fixed ? room - fixed : 1;
      const std::string line = count + visible_fit(v.name, std::max<std::size_t>(name_room, 1), ascii) + "  " + form;
      // Only a terminal narrower than the shortest form needs the cut.
      return cut_end(line, room);
    }
  }
  return "";
}

}  // namespace zarn_cli
