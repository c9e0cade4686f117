// SPDX-License-Identifier: MIT
// The progress lines the zarn program draws itself: one line that fits the
// terminal, or plain lines for a log.
#pragma once

#include <cstdint>
#include <string>

namespace zarn_cli {

struct progress_view {
  std::string name;        // the file in front, as received from the user (raw)
  std::size_t done = 0;    // files ended
  std::size_t count = 1;   // files in the batch
  uint64_t sent = 0, total = 0;
  double seconds = 0;      // since the start
  // Bytes a second for the rate and the time left; below 0: sent / seconds.
  double rate = -1;
  // What the sender waits for instead of the bar: "resolving", "connecting",
  // "waiting" (for the receiver to accept) or "verifying"; "" while data
  // flows.
  std::string phase;
  std::string receiver;    // as shown to the user
};

// The line for a terminal `width` columns wide: at most width - 1 columns
// (the last column would wrap on some terminals), parts left out from the
// least useful when it is narrow. `ascii` draws the bar and the ellipsis
// with ASCII characters only.
std::string progress_line(const progress_view &v, std::size_t width, bool ascii);

// "waiting for RECEIVER to accept…".
std::string waiting_text(const std::string &receiver, bool ascii);
// The text of a phase: "resolving…", "connecting…", waiting_text(),
// "verifying…"; "" for any other (data flows).
std::string phase_text(const std::string &phase, const std::string &receiver, bool ascii);

// "12 MB/s" and "3m05s" as the progress line shows them.
std::string rate_text(double bytes_per_second);
std::string eta_text(double seconds);

}  // namespace zarn_cli
