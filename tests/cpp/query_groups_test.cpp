#include <algorithm>
#include <cstddef>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "query/ranked_groups.h"

namespace nimbrook::query::detail {
namespace {

struct Item {
  int key;
  int serial;  // tells items of one key apart
};

// The groups as a full sort gives them: each key's items, highest key first.
std::vector<std::vector<int>> sorted_groups(const std::vector<Item>& items) {
  std::map<int, std::vector<int>, std::greater<>> by_key;
  for (const Item& item : items) by_key[item.key].push_back(item.serial);
  std::vector<std::vector<int>> groups;
  for (auto& [key, serials] : by_key) groups.push_back(std::move(serials));
  return groups;
}

// Every group must come whole and in order, however the rounds fall, and
// visiting must stop at the first refusal.
TEST(RankedGroupsTest, GroupsComeWholeHighestFirstAndStopOnRequest) {
  std::mt19937 rng(31);
  for (int round = 0; round < 400; ++round) {
    std::vector<Item> items(rng() % 70);
    const int distinct_keys = 1 + static_cast<int>(rng() % 12);
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i] = Item{static_cast<int>(rng() % distinct_keys) - 3, static_cast<int>(i)};
    }
    const auto expected = sorted_groups(items);
    const std::size_t wanted = rng() % 9;  // 0 is taken as 1
    const std::size_t stop_after = rng() % (expected.size() + 2);

    std::vector<std::vector<int>> seen;
    for_each_group_descending(
        items.begin(), items.end(), wanted, [](const Item& item) { return item.key; },
        [&](auto first, auto last) {
          if (seen.size() == stop_after) return false;
          std::vector<int> serials;
          for (auto it = first; it != last; ++it) {
            EXPECT_EQ(it->key, first->key);
            serials.push_back(it->serial);
          }
          std::sort(serials.begin(), serials.end());
          seen.push_back(std::move(serials));
          return true;
        });

    const std::size_t visited = std::min(stop_after, expected.size());
    ASSERT_EQ(seen.size(), visited) << "round " << round;
    for (std::size_t g = 0; g < visited; ++g) EXPECT_EQ(seen[g], expected[g]) << "round " << round << " group " << g;
  }
}

}  // namespace
}  // namespace nimbrook::query::detail
