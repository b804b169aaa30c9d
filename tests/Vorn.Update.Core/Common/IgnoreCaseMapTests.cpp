/*
 * Checks that IgnoreCaseMap matches keys without regard to letter case, iterates in insertion
 * order, and compares equal only when order and exact spelling match.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Vorn.Update.Core/Common/InsertionOrderedMap.h"

using namespace Vorn::Update::Core;

TEST(IgnoreCaseMap, FindsKeysWithoutRegardToCaseAndKeepsInsertionOrder) {
  IgnoreCaseMap<std::string> map;
  EXPECT_TRUE(map.TryAdd("runtime/electron", "30.0.0"));
  EXPECT_TRUE(map.TryAdd("Knowledge", "2.0.0"));
  EXPECT_TRUE(map.TryAdd("app/main", "1.0.0"));
  // A key that differs only in case counts as present, so TryAdd refuses it and the first value
  // stays.
  EXPECT_FALSE(map.TryAdd("KNOWLEDGE", "9.9.9"));
  ASSERT_NE(map.Find("knowledge"), nullptr);
  EXPECT_EQ(*map.Find("knowledge"), "2.0.0");
  EXPECT_EQ(map.Find("knowledg"), nullptr);
  EXPECT_FALSE(map.Contains("\xC3\x84pp/main"));

  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime/electron", "Knowledge", "app/main"}));

  map.Set("APP/MAIN", "1.1.0");
  // Set on a present key replaces the value but keeps the stored spelling and position, which is
  // still last.
  EXPECT_EQ(map.Entries().back(), (std::pair<std::string, std::string>{"app/main", "1.1.0"}));
  map.Set("launcher", "1.0.0");
  EXPECT_EQ(map.size(), 4u);

  // A copy finds through its own index.
  const auto copy = map;
  EXPECT_EQ(copy, map);
  EXPECT_EQ(*copy.Find("LAUNCHER"), "1.0.0");
}

TEST(IgnoreCaseMap, EqualityCountsOrderAndSpelling) {
  IgnoreCaseMap<int> a, b, c;
  a.TryAdd("x", 1);
  a.TryAdd("y", 2);
  b.TryAdd("y", 2);
  b.TryAdd("x", 1);
  c.TryAdd("X", 1);
  c.TryAdd("y", 2);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
}
