// SPDX-License-Identifier: MIT
// The thread owner: what it runs, when it waits, and that no joinable thread
// is ever left behind, moved or not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/thread.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Sleeps a little, so that a join that does not wait shows, then counts.
void *count_later(void *arg) {
  std::this_thread::sleep_for(50ms);
  static_cast<std::atomic<int> *>(arg)->fetch_add(1);
  return nullptr;
}

TEST(Thread, RunsItsEntryAndJoinWaitsForIt) {
  std::atomic<int> runs{0};
  zarn::thread t;
  EXPECT_FALSE(t.joinable());
  t.join();  // empty: nothing to wait for
  ASSERT_EQ(t.create(count_later, &runs), 0);
  EXPECT_TRUE(t.joinable());
  EXPECT_FALSE(t.is_current());
  t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(t.joinable());
  t.join();
  // A create over a thread still held waits for it first.
  ASSERT_EQ(t.create(count_later, &runs), 0);
  ASSERT_EQ(t.create(count_later, &runs), 0);
  EXPECT_EQ(runs.load(), 2);
  t.join();
  EXPECT_EQ(runs.load(), 3);
}

// A thread held until its gate opens, then counted.
struct gated {
  std::atomic<bool> open{false};
  std::atomic<int> *runs;
};

void *count_when_open(void *arg) {
  auto *g = static_cast<gated *>(arg);
  while (!g->open.load()) std::this_thread::sleep_for(1ms);
  g->runs->fetch_add(1);
  return nullptr;
}

TEST(Thread, MovedFromIsEmptyAndNoOwnerLeavesItsThreadBehind) {
  std::atomic<int> runs{0};
  gated first{false, &runs}, second{false, &runs};
  {
    zarn::thread a;
    ASSERT_EQ(a.create(count_when_open, &first), 0);
    zarn::thread b(std::move(a));
    EXPECT_FALSE(a.joinable());
    EXPECT_TRUE(b.joinable());
    zarn::thread c;
    ASSERT_EQ(c.create(count_when_open, &second), 0);
    // Assigning over a held thread waits for that one (and for it alone).
    second.open.store(true);
    c = std::move(b);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(b.joinable());
    EXPECT_TRUE(c.joinable());
    first.open.store(true);
  }  // destroying c waits for the thread it took over
  EXPECT_EQ(runs.load(), 2);
}

struct self_join {
  zarn::thread owner;
  std::atomic<bool> created{false};
  std::atomic<bool> current{false};
  std::atomic<bool> returned{false};
};

void *join_own_owner(void *arg) {
  auto *s = static_cast<self_join *>(arg);
  while (!s->created.load()) std::this_thread::sleep_for(1ms);
  s->current.store(s->owner.is_current());
  s->owner.join();
  s->returned.store(true);
  return nullptr;
}

// A thread cannot wait for itself: joining its own owner detaches it, and
// leaves the owner empty.
TEST(Thread, AThreadThatJoinsItsOwnOwnerIsDetached) {
  self_join s;
  ASSERT_EQ(s.owner.create(join_own_owner, &s), 0);
  s.created.store(true);
  ASSERT_TRUE(test_wait::wait_until([&] { return s.returned.load(); }, 5000ms));
  EXPECT_TRUE(s.current.load());
  EXPECT_FALSE(s.owner.joinable());
}

}  // namespace
