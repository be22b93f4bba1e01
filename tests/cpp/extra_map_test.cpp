/*
 * Tests ExtraMap, a map whose iteration order is plain byte order of the keys: uppercase comes
 * before lowercase, and multibyte UTF-8 keys come last. When a key repeats during construction,
 * whether through from_unsorted or an initializer list, the first value is kept. The second test
 * checks that insertion, lookup, erasure and equality follow std::map semantics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/node.h"

namespace nimbrook::node {
namespace {

using yaml::Value;

// Collects the keys in iteration order, so that a test can compare the order as a plain vector.
std::vector<std::string> keys(const ExtraMap& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

TEST(ExtraMap, KeepsKeysInByteOrderAndTheFirstOfEqualKeys) {
  // The key "b" appears twice here, first with "1" and later with "5", and the map must keep "1".
  const ExtraMap built = ExtraMap::from_unsorted(
      {{"b", Value("1")}, {"\xC3\xA9", Value("2")}, {"B", Value("3")}, {"a", Value("4")}, {"b", Value("5")}});
  EXPECT_EQ(keys(built), (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(built.at("b"), Value("1"));
  // An initializer list follows the same rule as from_unsorted: the first "z" wins.
  const ExtraMap listed{{"z", Value("first")}, {"y", Value()}, {"z", Value("second")}};
  EXPECT_EQ(keys(listed), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(listed.at("z"), Value("first"));

  // Many keys in reverse order: sorted the same way.
  std::vector<ExtraMap::value_type> many;
  // Adds k1099 down to k1000, a larger reversed input. All keys have the same length, so byte
  // order equals numeric order.
  for (int i = 99; i >= 0; --i) many.emplace_back("k" + std::to_string(1000 + i), Value());
  const ExtraMap sorted = ExtraMap::from_unsorted(std::move(many));
  ASSERT_EQ(sorted.size(), 100u);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
}

TEST(ExtraMap, ChangesLikeAStandardMap) {
  ExtraMap map;
  EXPECT_TRUE(map.emplace("m", Value("one")).second);
  // try_emplace on an existing key neither inserts nor overwrites the value.
  EXPECT_FALSE(map.try_emplace("m", Value("two")).second);
  EXPECT_EQ(map.at("m"), Value("one"));
  // insert_or_assign overwrites an existing value and returns false because nothing new was
  // inserted.
  EXPECT_FALSE(map.insert_or_assign("m", Value("three")).second);
  EXPECT_EQ(map.at("m"), Value("three"));
  EXPECT_TRUE(map.insert_or_assign("a", Value("x")).second);
  // operator[] inserts a null Value for a missing key.
  EXPECT_TRUE(map["z"].is_null());
  EXPECT_EQ(keys(map), (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_TRUE(map.contains("a"));
  EXPECT_EQ(map.find("q"), map.end());
  EXPECT_THROW(map.at("q"), std::out_of_range);
  EXPECT_EQ(map.erase("m"), 1u);
  EXPECT_EQ(map.erase("m"), 0u);
  EXPECT_EQ(keys(map), (std::vector<std::string>{"a", "z"}));
  // Equality compares contents, whatever order the list was written in.
  EXPECT_EQ(map, (ExtraMap{{"z", Value()}, {"a", Value("x")}}));
}

}  // namespace
}  // namespace nimbrook::node
