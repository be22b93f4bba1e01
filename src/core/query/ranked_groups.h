// Handing out ranking candidates in groups of equal key, highest key first,
// for the rankings that read a file's time only while a row can still make
// the cut. Internal to `query`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>

namespace nimbrook::query::detail {

// Calls visit(group_first, group_last) for each group of equal key(item) in
// [first, last), highest key first, until visit returns false. Items are
// reordered in place; within a group their order is unspecified.
//
// Usually only the first few groups are taken, and the last of them is
// often most of the candidates (a tie that only the times can order), so
// sorting all of them would cost more than everything else. Each round
// instead selects about `wanted` items (doubling from round to round), sorts
// only those above the round's lowest key, and hands out that lowest key's
// whole group unsorted.
template <class It, class Key, class Visit>
void for_each_group_descending(It first, It last, std::size_t wanted, Key key, Visit visit) {
  const auto higher = [&](const auto& a, const auto& b) { return key(a) > key(b); };
  wanted = std::max<std::size_t>(wanted, 1);
  while (first != last) {
    It sorted_end = last;  // [first, sorted_end) is sorted, highest first
    It round_end = last;   // [sorted_end, round_end) is one group
    if (static_cast<std::size_t>(last - first) > wanted) {
      const It nth = first + static_cast<std::ptrdiff_t>(wanted - 1);
      std::nth_element(first, nth, last, higher);
      const auto lowest = key(*nth);
      // Before nth every key is at least `lowest`, after it at most.
      round_end = std::partition(nth + 1, last, [&](const auto& item) { return key(item) == lowest; });
      sorted_end = std::partition(first, nth, [&](const auto& item) { return key(item) != lowest; });
    }
    std::sort(first, sorted_end, higher);
    for (It group = first; group != sorted_end;) {
      const auto group_key = key(*group);
      const It group_end = std::find_if(group + 1, sorted_end, [&](const auto& item) { return key(item) != group_key; });
      if (!visit(group, group_end)) return;
      group = group_end;
    }
    if (sorted_end != round_end && !visit(sorted_end, round_end)) return;
    first = round_end;
    wanted = wanted > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : wanted * 2;
  }
}

}  // namespace nimbrook::query::detail
