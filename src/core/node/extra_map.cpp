#include <algorithm>
#include <stdexcept>

#include "node/node.h"

namespace nimbrook::node {

namespace {

// Byte-wise, as std::string compares: char_traits<char> compares as unsigned.
bool key_less(const ExtraMap::value_type& item, std::string_view key) { return std::string_view(item.first) < key; }

}  // namespace

ExtraMap::ExtraMap(std::initializer_list<value_type> items) {
  *this = from_unsorted(std::vector<value_type>(items));
}

ExtraMap ExtraMap::from_unsorted(std::vector<value_type> items) {
  const auto less = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  // Readers mostly hand the keys over sorted already: one look at each pair
  // then, and nothing to remove.
  const auto out_of_order = [&](const value_type& a, const value_type& b) { return !less(a, b); };
  if (std::adjacent_find(items.begin(), items.end(), out_of_order) == items.end()) {
    items.shrink_to_fit();
    ExtraMap out;
    out.items_ = std::move(items);
    return out;
  }
  // Stable, so that of equal keys the first stays in front and is kept. A
  // node's few keys are sorted by insertion, which needs no buffer.
  constexpr std::size_t kInsertionSortLimit = 16;
  if (items.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < items.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    }
  } else {
    std::stable_sort(items.begin(), items.end(), less);
  }
  items.erase(std::unique(items.begin(), items.end(), [](const value_type& a, const value_type& b) { return a.first == b.first; }),
              items.end());
  items.shrink_to_fit();
  ExtraMap out;
  out.items_ = std::move(items);
  return out;
}

ExtraMap::iterator ExtraMap::lower_bound(std::string_view key) {
  return std::lower_bound(items_.begin(), items_.end(), key, key_less);
}

ExtraMap::iterator ExtraMap::find(std::string_view key) {
  auto at = lower_bound(key);
  return at != items_.end() && at->first == key ? at : items_.end();
}

ExtraMap::const_iterator ExtraMap::find(std::string_view key) const {
  auto at = std::lower_bound(items_.begin(), items_.end(), key, key_less);
  return at != items_.end() && at->first == key ? at : items_.end();
}

yaml::Value& ExtraMap::at(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) throw std::out_of_range("ExtraMap::at");
  return it->second;
}

const yaml::Value& ExtraMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == items_.end()) throw std::out_of_range("ExtraMap::at");
  return it->second;
}

ExtraMap::size_type ExtraMap::erase(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) return 0;
  items_.erase(it);
  return 1;
}

}  // namespace nimbrook::node
