// SPDX-License-Identifier: MIT
// Shared helpers of the send tests: standard-error capture, a scripted
// clock for the worker, and bounded waits on the send status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "send/progress.h"
#include "send/sender.h"
#include "support/test_data.h"

// Sends everything written to file descriptor 2 into a temporary file until
// finish(), which restores the previous standard error and returns the text.
class stderr_capture {
 public:
  stderr_capture();
  ~stderr_capture();
  stderr_capture(const stderr_capture &) = delete;
  stderr_capture &operator=(const stderr_capture &) = delete;
  std::string finish();

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

// What the library's clock returns while a scoped_clock lives.
struct clock_plan {
  bool real = false;  // the system clock, otherwise base + step * (calls so far)
  double base = 1000.0;
  double step = 0.0;
  // Run once, on the thread of the first clock reading (for the send worker:
  // step 10, after the header and before the first data piece).
  std::function<void()> first_call;
  // Run on every reading, after first_call and before the value is taken.
  std::function<void()> every_call;
};

class scoped_clock {
 public:
  explicit scoped_clock(clock_plan plan);
  ~scoped_clock();
  scoped_clock(const scoped_clock &) = delete;
  scoped_clock &operator=(const scoped_clock &) = delete;
};

// Holds the send worker at its first clock reading (connected, header
// written, no data yet) until open(); a test installs plan() with a
// scoped_clock.
class gate {
 public:
  clock_plan plan() {
    clock_plan p;
    p.real = true;
    p.first_call = [this] {
      std::unique_lock<std::mutex> guard(lock_);
      reached_ = true;
      changed_.notify_all();
      changed_.wait_for(guard, std::chrono::seconds(30), [this] { return open_; });
    };
    return p;
  }
  bool wait_reached() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(30), [this] { return reached_; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  ~gate() { open(); }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// True when this process sees no network interface but loopback (as under
// run_in_netns.sh), so that no name query or packet can leave the machine.
bool only_loopback();

// Polls zarn_send_status until it is not 0 or `seconds` have passed; returns
// the last status seen.
int wait_send_end(double seconds = 30.0);
// The same for the status of `sender`.
int wait_send_end(const zarn::Sender &sender, double seconds = 30.0);

// Waits for the current send of the default sender to end (as
// wait_send_end) and joins its worker. For the end of every test that sends
// through the C interface. Returns the last status.
int finish_send(double seconds = 30.0);
// The same for `sender`.
int finish_send(zarn::Sender &sender, double seconds = 30.0);

// The progress line the worker draws for these values (formatted by the
// progress-line code itself).
std::string progress_line(const std::string &name, uint64_t sent, uint64_t total, double start,
                          double now, progress_phase phase = progress_phase::sending, uint64_t base = 0);

// The options of a sender whose sends count their receiver as taking the
// data from the connection on (as if its acceptance were seen at once), so
// that its console is the same on every run whatever the receiver's window
// does.
zarn::sender_options receiver_taking_assumed();

// Little-endian encoding written here, apart from the library's codec.
std::string le_bytes(uint64_t value, int width);

