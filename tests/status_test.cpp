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
  ClearStatus();
  RaiseStatus(kStatusBadRun);
  RaiseStatus(kStatusTruncated);
  EXPECT_EQ(decodeStatus, kStatusBadRun);
  ClearStatus();
  EXPECT_EQ(decodeStatus, kStatusOk);
}
