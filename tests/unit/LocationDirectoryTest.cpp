#include <gtest/gtest.h>

#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "platform/RoundTrip.h"
#include "vpn/LocationDirectory.h"

namespace {

// 6001 a, 6002 b (not available), 6003 c, 6004 d (no host).
const char* kList = R"(<?xml version="1.0" encoding="UTF-8"?>
<kestrum key="0" name="Sorvane">
  <region key="100" name="R">
    <proxy key="a" flag="DE" location="A" host="198.18.1.1" port="1194" available="1"/>
    <proxy key="b" flag="DE" location="B" host="198.18.1.2" port="1194" available="0"/>
    <proxy key="c" flag="DE" location="C" host="198.18.1.3" port="1194" available="1"/>
    <proxy key="d" flag="DE" location="D" host="" port="1194" available="1"/>
  </region>
</kestrum>)";

class LocationDirectoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    int counter = TAL_CountryBase;
    tree.Replace(ParseLocationDocument(kList, counter));
  }
  static std::vector<std::string> Keys(const std::vector<const TalCountry*>& list) {
    std::vector<std::string> keys;
    for (const TalCountry* country : list)
      keys.push_back(country->key.Utf8());
    return keys;
  }
  TalLocationTree tree;
  RoundTripTable table;
};

} // namespace

TEST_F(LocationDirectoryTest, FastestIsTheShortestAnsweredAvailableOne) {
  long ms = 0;
  EXPECT_EQ(table.Fastest(tree.Root(), &ms), nullptr) << "nothing measured";
  EXPECT_EQ(ms, -1);
  table.Record("a", 80, 1);
  table.Record("b", 5, 1); // quicker, but not available
  table.Record("c", 30, 1);
  table.Record("d", -1, 1); // no answer
  EXPECT_EQ(table.Fastest(tree.Root(), &ms)->key, "c");
  EXPECT_EQ(ms, 30);
  table.Record("c", -1, 2); // stopped answering
  EXPECT_EQ(table.Fastest(tree.Root(), &ms)->key, "a");
  table.Record("a", 30, 2);
  table.Record("c", 30, 2);
  EXPECT_EQ(table.Fastest(tree.Root(), nullptr)->key, "a") << "the first in the menu's order among equals";
}

TEST_F(LocationDirectoryTest, ProbesAreBoundedSpreadAndHeldWhileConnected) {
  ProbePlan plan(2, 100);
  // Two a second, never the one without a host, never twice in one second.
  EXPECT_EQ(Keys(plan.Next(tree.Root(), table, 10, false)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(plan.Next(tree.Root(), table, 10, false).empty()) << "a second call in the same second";
  // a and b are still out: c comes next.
  EXPECT_EQ(Keys(plan.Next(tree.Root(), table, 11, false)), (std::vector<std::string>{"c"}));
  for (const char* key : {"a", "b", "c"}) {
    table.Record(key, 20, 11);
    plan.Done(key);
  }
  EXPECT_TRUE(plan.Next(tree.Root(), table, 12, false).empty()) << "all fresh";
  // Stale again after the refresh time, the longest ago first.
  table.Record("b", 20, 50);
  EXPECT_EQ(Keys(plan.Next(tree.Root(), table, 111, false)), (std::vector<std::string>{"a", "c"}));
  plan.Done("a");
  plan.Done("c");

  // Connected: nothing, until the user asks; then each once more.
  ProbePlan held(5, 1000);
  EXPECT_TRUE(held.Next(tree.Root(), table, 200, true).empty());
  held.MeasureAllNow(200);
  EXPECT_EQ(Keys(held.Next(tree.Root(), table, 201, true)), (std::vector<std::string>{"a", "c", "b"}));
  for (const char* key : {"a", "b", "c"}) {
    table.Record(key, 20, 201);
    held.Done(key);
  }
  EXPECT_TRUE(held.Next(tree.Root(), table, 202, true).empty());
  EXPECT_FALSE(held.Asked()) << "the request is spent";
}

TEST(RoundTripProbe, LoopbackAnswersAndNonsenseDoesNot) {
  // Port 9 on loopback is closed: the ping answers, or else the refusal does
  // (where ping_group_range leaves the user out). Nothing but loopback: no
  // name is looked up here.
  const platform::RoundTripResult loopback = platform::MeasureRoundTrip("127.0.0.1", 9, 1000);
  EXPECT_GE(loopback.ms, 0);
  EXPECT_NE(std::string(loopback.how), "none");
  EXPECT_EQ(platform::MeasureRoundTrip("", 1194, 1000).ms, -1);
}
