#include <gtest/gtest.h>

#include "callers/CallerSlots.h"

using vpnd::CallerSlots;
using Verdict = CallerSlots::Verdict;

namespace {

CallerSlots::Limits Small() {
  CallerSlots::Limits limits;
  limits.pending = 3;
  limits.pendingPerUser = 2;
  limits.authorized = 4;
  limits.authorizedPerUser = 2;
  return limits;
}

} // namespace

// Callers waiting for their authorization cannot take the places of
// authorized ones, and one user cannot take all of either.
TEST(CallerSlots, PendingAndAuthorizedPlacesAreCountedApart) {
  CallerSlots slots(Small());
  const uid_t mallory = 1001, alice = 1002, bob = 1003;
  EXPECT_EQ(slots.EnterPending(mallory), Verdict::Taken);
  EXPECT_EQ(slots.EnterPending(mallory), Verdict::Taken);
  EXPECT_EQ(slots.EnterPending(mallory), Verdict::UserHasAll);
  EXPECT_EQ(slots.EnterPending(alice), Verdict::Taken);
  EXPECT_EQ(slots.EnterPending(bob), Verdict::AllTaken);

  // Alice is authorized: her pending place frees, Bob gets one.
  EXPECT_EQ(slots.Promote(alice), Verdict::Taken);
  EXPECT_EQ(slots.EnterPending(bob), Verdict::Taken);
  EXPECT_EQ(slots.Promote(bob), Verdict::Taken);

  // Alice's third authorized connection is one too many for her alone.
  EXPECT_EQ(slots.EnterPending(alice), Verdict::Taken);
  EXPECT_EQ(slots.Promote(alice), Verdict::Taken);
  EXPECT_EQ(slots.EnterPending(alice), Verdict::Taken);
  EXPECT_EQ(slots.Promote(alice), Verdict::UserHasAll);
  // ... and a refused promotion holds no place at all: Mallory's two and
  // one more fill the pending places.
  EXPECT_EQ(slots.EnterPending(bob), Verdict::Taken);
  EXPECT_EQ(slots.EnterPending(alice), Verdict::AllTaken);
  slots.LeavePending(bob);

  // Mallory's refusals free his places.
  slots.LeavePending(mallory);
  slots.LeavePending(mallory);
  EXPECT_EQ(slots.EnterPending(mallory), Verdict::Taken);

  // Leaving more than was taken changes nothing.
  slots.LeaveAuthorized(4242);
  slots.LeaveAuthorized(bob);
  slots.LeaveAuthorized(bob);
  EXPECT_EQ(slots.EnterPending(bob), Verdict::Taken);
  EXPECT_EQ(slots.Promote(bob), Verdict::Taken);
}

// Others filling every place lock the administrator out of nothing.
TEST(CallerSlots, RootAlwaysHasAPlace) {
  CallerSlots slots(Small());
  for (uid_t uid = 1000; uid < 1010; ++uid)
    if (slots.EnterPending(uid) == Verdict::Taken)
      slots.Promote(uid);
  for (uid_t uid = 1010; uid < 1020; ++uid)
    slots.EnterPending(uid);
  EXPECT_EQ(slots.EnterPending(2000), Verdict::AllTaken);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(slots.EnterPending(0), Verdict::Taken);
    EXPECT_EQ(slots.Promote(0), Verdict::Taken);
  }
}

// Members who fill every place never lock out an administrator: the places
// kept for administrators take them, and only them.
TEST(CallerSlots, AdministratorsHavePlacesBeyondTheOthers) {
  CallerSlots::Limits limits = Small();
  limits.administrators = 1;
  CallerSlots slots(limits);
  const uid_t members[] = {1001, 1002};
  for (uid_t member : members)
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(slots.EnterPending(member), Verdict::Taken);
      ASSERT_EQ(slots.Promote(member), Verdict::Taken);
    }
  const uid_t carol = 1003, admin = 1004, otherAdmin = 1005;
  EXPECT_EQ(slots.EnterPending(carol), Verdict::Taken);
  EXPECT_EQ(slots.Promote(carol), Verdict::AllTaken);
  EXPECT_EQ(slots.EnterPending(admin), Verdict::Taken);
  EXPECT_EQ(slots.Promote(admin, true), Verdict::Taken);
  // The kept places are bounded too; root is never refused.
  EXPECT_EQ(slots.EnterPending(otherAdmin), Verdict::Taken);
  EXPECT_EQ(slots.Promote(otherAdmin, true), Verdict::AllTaken);
  EXPECT_EQ(slots.EnterPending(0), Verdict::Taken);
  EXPECT_EQ(slots.Promote(0, true), Verdict::Taken);
}
