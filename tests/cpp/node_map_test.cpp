/*
 * Checks FlatNodeMap against std::map as a model over a long seeded run of random inserts, erases,
 * lookups, clears and shrinks. It then checks three more things: element addresses stay stable, an
 * erased slot is reused by the next insert without adding positions, and copies are compact and
 * independent while moves carry the same elements. Two helpers compare contents in key order and
 * confirm that walking positions with element_at meets the same elements as iteration.
 */
#include "node_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nimbrook::index::detail {
namespace {

// Values with heap storage, so that a missed or doubled destruction shows.
using Map = FlatNodeMap<std::string>;
using Contents = std::vector<std::pair<std::string, std::string>>;

// Sorting removes the table's own order, so the result can be compared with std::map's key order;
// keys are unique, so pairs sort by key.
Contents sorted_contents(const Map& map) {
  Contents out(map.begin(), map.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The walk by position sees exactly what the iterators see, in the same order.
void expect_positions_match_iteration(const Map& map) {
  std::vector<const Map::value_type*> by_position, by_iterator;
  // Positions include the holes left by erases; element_at gives null for those, so only live
  // elements are gathered.
  for (std::size_t i = 0; i < map.positions(); ++i) {
    if (const auto* element = map.element_at(i)) by_position.push_back(element);
  }
  for (const auto& element : map) by_iterator.push_back(&element);
  EXPECT_EQ(by_position, by_iterator);
  EXPECT_EQ(by_iterator.size(), map.size());
}

TEST(FlatNodeMap, AgreesWithOrderedMapOverRandomOperations) {
  // The fixed seed makes every run take the same sequence of operations.
  std::mt19937 random(7);
  Map map;
  std::map<std::string, std::string> expected;
  // Few enough keys that erases and re-inserts collide, enough that the
  // table grows and wraps around several times.
  const auto key = [&] { return "node-" + std::to_string(random() % 3000); };
  for (int step = 0; step < 60000; ++step) {
    // Of each 100 draws: 50 insert, 20 erase by key, 15 erase by iterator, 14 const lookup, and
    // the last 1 clears when the step is divisible by 7 and shrinks otherwise.
    const unsigned op = random() % 100;
    const std::string id = key();
    if (op < 50) {
      auto [it, inserted] = map.try_emplace(id);
      EXPECT_EQ(inserted, !expected.contains(id)) << id;
      if (inserted) it->second = "value of " + id + std::string(40, 'x');
      // For a key already present this leaves the model unchanged, so both sides keep the first
      // value.
      expected.try_emplace(id, it->second);
      EXPECT_EQ(it->first, id);
    } else if (op < 70) {
      EXPECT_EQ(map.erase(id), expected.erase(id)) << id;
    } else if (op < 85) {
      auto it = map.find(id);
      ASSERT_EQ(it != map.end(), expected.contains(id)) << id;
      if (it != map.end()) {
        // The returned iterator is the one after the removed element; if not end, its key must
        // still be live.
        auto after = map.erase(it);
        expected.erase(id);
        if (after != map.end()) {
          EXPECT_TRUE(expected.contains(after->first));
        }
      }
    } else if (op < 99) {
      const auto it = std::as_const(map).find(id);
      ASSERT_EQ(it != map.end(), expected.contains(id)) << id;
      EXPECT_EQ(map.contains(id), expected.contains(id));
      if (it != map.end()) {
        EXPECT_EQ(it->second, expected.at(id));
      }
    } else if (step % 7 == 0) {
      map.clear();
      expected.clear();
    } else {
      map.shrink_to_fit();
    }
    ASSERT_EQ(map.size(), expected.size()) << "step " << step;
    // Size is checked at every step, full contents and the position walk only every 5000 steps.
    if (step % 5000 == 0) {
      EXPECT_EQ(sorted_contents(map), Contents(expected.begin(), expected.end()));
      expect_positions_match_iteration(map);
    }
  }
  EXPECT_EQ(sorted_contents(map), Contents(expected.begin(), expected.end()));
  expect_positions_match_iteration(map);
}

TEST(FlatNodeMap, ElementsStayPutAndAnEraseLeavesAHoleForTheNextInsert) {
  Map map;
  std::vector<const Map::value_type*> addresses;
  for (int i = 0; i < 1000; ++i) addresses.push_back(&*map.try_emplace("n" + std::to_string(i)).first);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(&*map.find("n" + std::to_string(i)), addresses[i]);

  ASSERT_EQ(map.erase("n500"), 1u);
  // A second erase of the same key removes nothing and returns 0.
  EXPECT_EQ(map.erase("n500"), 0u);
  EXPECT_FALSE(map.contains("n500"));
  // Keys went in as n0..n999 with no erases, so n500 sat at position 500, which is now a hole.
  EXPECT_EQ(map.element_at(500), nullptr);
  expect_positions_match_iteration(map);

  const std::size_t positions = map.positions();
  auto [filled, inserted] = map.try_emplace("new");
  ASSERT_TRUE(inserted);
  // The new key fills that hole: same address, and the position count does not grow.
  EXPECT_EQ(&*filled, addresses[500]);
  EXPECT_EQ(map.positions(), positions);
  for (int i = 0; i < 1000; ++i) {
    if (i != 500) {
      EXPECT_EQ(&*map.find("n" + std::to_string(i)), addresses[i]) << i;
    }
  }
}

TEST(FlatNodeMap, CopiesAreCompactAndIndependentMovesKeepTheElements) {
  Map map;
  for (int i = 0; i < 300; ++i) map.try_emplace("n" + std::to_string(i)).first->second = std::to_string(i);
  // Erases i = 0, 3, ..., 297, removing 100 keys and leaving 200 with holes between them.
  for (int i = 0; i < 300; i += 3) map.erase("n" + std::to_string(i));

  Map copy(map);
  EXPECT_EQ(sorted_contents(copy), sorted_contents(map));
  EXPECT_EQ(copy.positions(), copy.size());  // the holes stay behind
  copy.find("n1")->second = "changed";
  copy.erase("n2");
  EXPECT_EQ(map.find("n1")->second, "1");
  EXPECT_TRUE(map.contains("n2"));

  Map assigned;
  assigned.try_emplace("gone");
  // Assignment replaces the target's contents rather than merging them.
  assigned = map;
  EXPECT_EQ(sorted_contents(assigned), sorted_contents(map));
  EXPECT_FALSE(assigned.contains("gone"));

  const auto* element = &*map.find("n4");
  // The move hands over the storage itself, so the element keeps its address.
  Map moved(std::move(map));
  EXPECT_EQ(&*moved.find("n4"), element);
  EXPECT_TRUE(map.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty and usable
  map.try_emplace("again");
  EXPECT_EQ(map.size(), 1u);

  Map target;
  target.try_emplace("old");
  target = std::move(moved);
  EXPECT_EQ(&*target.find("n4"), element);
  EXPECT_FALSE(target.contains("old"));
  expect_positions_match_iteration(target);
}

}  // namespace
}  // namespace nimbrook::index::detail
