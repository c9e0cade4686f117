// SPDX-License-Identifier: MIT
// The zarn program's look for offers refused before it could take them: a
// binary of its own, since it moves the library's ids to the end of their
// range, and records of another test's offers there would be records the
// library could not have kept so long.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "offers.h"
#include "recv/receiver.h"
#include "recv/recv_records.h"
#include "recv/recv_state.h"
#include "support/recv_harness.h"
#include "support/stream_sender.h"
#include "support/temp_dir.h"
#include "zarn.h"

namespace {

using namespace recv_test;
using stream_sender::header;

// Offers refused before they could be taken are found by the ids around
// the ones taken, also where the ids begin again at 1 after INT_MAX.
TEST(RefusedOffers, FoundInTheOrderGivenAcrossTheWrapOfIds) {
  temp_dir dir;
  ASSERT_EQ(zarn_recv_start(kPort, dir.path().c_str()), 0) << zarn_last_error();
  const int first = INT_MAX - (MAX_PENDING - 1);
  zarn::default_receiver().set_next_offer_id(first);
  zarn_cli::refused_offers refused(first);
  std::vector<unique_fd> held;
  std::set<int> taken;
  for (int i = 0; i < MAX_PENDING; ++i) {
    held.push_back(offer(header("held" + std::to_string(i), 10)));
    ASSERT_TRUE(wait_pending(i + 1)) << i;
    for (int id : zarn_cli::pending_ids())
      if (taken.insert(id).second) refused.taken(id);
    EXPECT_TRUE(refused.since_last().empty()) << i;
  }
  EXPECT_EQ(transfer_field(INT_MAX, "name"), "held" + std::to_string(MAX_PENDING - 1));
  const auto crowd = [&](const std::string &name) {
    unique_fd extra = offer(header(name, 10));
    const std::string reply = stream_sender::read_reply(extra.get(), 5000).bytes;
    EXPECT_EQ(reply.substr(0, 1), std::string(1, '\x15')) << name;
  };
  crowd("over1");
  crowd("over2");
  EXPECT_EQ(refused.since_last(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(refused.since_last().empty()) << "each refusal is found once";

  // A taken offer among the refused ones is passed over.
  ASSERT_EQ(zarn_recv_reject_id(INT_MAX), 0) << zarn_last_error();
  held.push_back(offer(header("late", 10)));
  ASSERT_TRUE(wait_pending(MAX_PENDING));
  const std::vector<int> pending = zarn_cli::pending_ids();
  ASSERT_EQ(std::count(pending.begin(), pending.end(), 3), 1);
  EXPECT_TRUE(refused.since_last().empty()) << "stops at the offer pending and not taken yet";
  refused.taken(3);
  crowd("over3");
  EXPECT_EQ(refused.since_last(), (std::vector<int>{4}));
  EXPECT_EQ(transfer_field(4, "name"), "over3");
  zarn_recv_stop();
}

}  // namespace
