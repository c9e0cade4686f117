// SPDX-License-Identifier: MIT
#include "support/send_harness.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "send/progress.h"
#include "send/sender.h"
#include "zarn.h"

stderr_capture::stderr_capture() {
  // Text still buffered in stdio belongs to the old standard error; unflushed, it would turn up in
  // the capture.
  std::fflush(stderr);
  char path[] = "/tmp/zarn-stderr-XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  // The open descriptor keeps the file alive without its name, so nothing is left in /tmp even
  // when the test dies.
  unlink(path);
  saved_ = dup(2);
  dup2(file_, 2);
}

stderr_capture::~stderr_capture() { finish(); }

// saved_ doubles as the "still capturing" mark: once it is -1, a further call, such as the
// destructor's after an explicit finish(), just returns the kept text.
std::string stderr_capture::finish() {
  if (saved_ < 0) return text_;
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
  // dup2 made descriptor 2 share file_'s offset, which the captured writes moved to the end;
  // without the rewind the read would find nothing.
  lseek(file_, 0, SEEK_SET);
  char block[4096];
  ssize_t n;
  while ((n = read(file_, block, sizeof block)) > 0) text_.append(block, static_cast<std::size_t>(n));
  close(file_);
  // A sanitizer report written while captured must still reach the log.
  if (text_.find("Sanitizer") != std::string::npos) std::fputs(text_.c_str(), stderr);
  return text_;
}

namespace {

std::mutex g_plan_lock;
clock_plan g_plan;             // guarded by g_plan_lock
std::atomic<uint64_t> g_calls;

double system_seconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Copies what it needs from the plan under the lock and runs the hooks after releasing it. A hook
// may block for long, as gate's does, and must not hold up readings on other threads or the end of
// the scoped_clock.
double scripted_clock() {
  std::function<void()> hook;
  std::function<void()> every;
  bool real;
  double base, step;
  {
    std::lock_guard<std::mutex> guard(g_plan_lock);
    hook = std::move(g_plan.first_call);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly; this is
    // what makes the hook run once.
    g_plan.first_call = nullptr;
    every = g_plan.every_call;
    real = g_plan.real;
    base = g_plan.base;
    step = g_plan.step;
  }
  if (hook) hook();
  if (every) every();
  // fetch_add returns the count before this call, so base 1000 and step 0.5 give 1000, 1000.5,
  // 1001. The number is taken after the hooks: a reading held in one gets a later number than
  // those that pass it meanwhile.
  const uint64_t n = g_calls.fetch_add(1);
  return real ? system_seconds() : base + step * static_cast<double>(n);
}

}  // namespace

scoped_clock::scoped_clock(clock_plan plan) {
  {
    std::lock_guard<std::mutex> guard(g_plan_lock);
    g_plan = std::move(plan);
  }
  g_calls.store(0);
  // Installed last, so that the first scripted reading already finds the new plan and a count of
  // zero.
  set_clock_for_testing(scripted_clock);
}

scoped_clock::~scoped_clock() {
  set_clock_for_testing(nullptr);
  std::lock_guard<std::mutex> guard(g_plan_lock);
  // Drops the hooks along with whatever they captured. The plan is one global, so an outer
  // scoped_clock's plan does not come back after an inner one ends.
  g_plan = clock_plan{};
}

bool only_loopback() {
  struct if_nameindex *names = if_nameindex();
  if (!names) return false;
  bool only_lo = true;
  // The array ends with an entry whose index is 0.
  for (struct if_nameindex *i = names; i->if_index; ++i)
    if (std::string(i->if_name) != "lo") only_lo = false;
  if_freenameindex(names);
  return only_lo;
}

namespace {

// A status of 0 means "not ended", so 0 is also the result on timeout. The first reading comes
// before the deadline check, so even `seconds` of 0 reports the current status. The steady clock
// keeps the wait independent of a scoped_clock.
template <typename Status>
int poll_status(double seconds, Status status_now) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = status_now();
  while (status == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    status = status_now();
  }
  return status;
}

}  // namespace

int wait_send_end(double seconds) { return poll_status(seconds, [] { return zarn_send_status(); }); }

int wait_send_end(const zarn::Sender &sender, double seconds) {
  return poll_status(seconds, [&sender] { return sender.status(); });
}

int finish_send(double seconds) {
  const int status = wait_send_end(seconds);
  zarn::default_sender().join_ended_worker();
  return status;
}

int finish_send(zarn::Sender &sender, double seconds) {
  const int status = wait_send_end(sender, seconds);
  sender.join_ended_worker();
  return status;
}

std::string progress_line(const std::string &name, uint64_t sent, uint64_t total, double start,
                          double now, progress_phase phase, uint64_t base) {
  char line[256];
  const std::size_t n =
      format_progress_line(line, sizeof line, name.c_str(), sent, total, start, now, phase, base);
  // Built from the returned length, not up to a terminating zero.
  return std::string(line, n);
}

zarn::sender_options receiver_taking_assumed() {
  zarn::sender_options options;
  options.assume_receiver_taking = true;
  return options;
}

// Lowest byte first: 0x1234 with width 2 gives 34 12. A small width drops the high bytes; width
// must not pass 8, as shifting by 64 bits is undefined.
std::string le_bytes(uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

