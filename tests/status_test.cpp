// SPDX-License-Identifier: MIT
// The statuses of damaged input each have their own message.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/status.h"

TEST(Status, EveryDamageHasItsOwnMessageAndTheFirstRaisedWins) {
  std::set<std::string> seen;
  for (int s = kStatusOk; s <= kStatusBadChain; ++s) {
    EXPECT_TRUE(seen.insert(StatusMessage(static_cast<Status>(s))).second) << s;
  }
  Status status = kStatusOk;
  RaiseStatus(status, kStatusBadRun);
  RaiseStatus(status, kStatusTruncated);
  EXPECT_EQ(status, kStatusBadRun);
}
