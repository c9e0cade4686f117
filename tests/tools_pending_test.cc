// SPDX-License-Identifier: MIT
// The zarn program's look at the pending queue: every offer pending at that
// moment, oldest first, so that deciding them one by one passes none over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offers.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;

TEST(PendingIds, AllOldestFirstAndEachCanBeDecidedInOnePass) {
  temp_dir dir;
  ASSERT_EQ(zarn_recv_start(kPort, dir.path().c_str()), 0) << zarn_last_error();
  std::vector<unique_fd> held;
  for (const char *name : {"a", "b", "c"}) {
    held.push_back(offer(header(name, 10)));
    ASSERT_TRUE(wait_pending(static_cast<int>(held.size()))) << name;
  }
  // "a" leaves the first slot; "d" takes it, so slot order (d, b, c) is no
  // longer the order the offers came in.
  std::vector<int> ids = zarn_cli::pending_ids();
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(zarn_recv_reject_id(ids[0]), 0) << zarn_last_error();
  held.push_back(offer(header("d", 10)));
  ASSERT_TRUE(wait_pending(3));
  ASSERT_EQ(zarn_recv_pending_field(0, "name"), std::string("d"));

  ids = zarn_cli::pending_ids();
  std::vector<std::string> names;
  for (int id : ids) names.push_back(transfer_field(id, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "d"}));
  // Deciding each shifts the indices of the others; the ids stay.
  for (int id : ids) EXPECT_EQ(zarn_recv_reject_id(id), 0) << id << ": " << zarn_last_error();
  EXPECT_EQ(zarn_recv_pending_count(), 0);
  EXPECT_TRUE(zarn_cli::pending_ids().empty());
  zarn_recv_stop();
}

}  // namespace
