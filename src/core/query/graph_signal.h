// The graph signal of the hybrid ranking: closeness in the link graph to the
// seed nodes. Internal to `query`.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "query/fields.h"
#include "query/view_table.h"

namespace nimbrook::query::detail {

// Collects the file stems and link texts of every entry during a scan that
// the caller makes anyway, then finds the nodes near the seeds. Links
// resolve as in the link adjacency: a trimmed text names an id, or else the
// first node met with that file stem.
//
// Only the neighbourhood of the seeds matters, so instead of building the
// whole adjacency (every link resolved, every list materialised) it looks
// each link text up in the set of names that lead into the current frontier.
// Holds views into the index, which must not change meanwhile.
class LinkNeighbourhood {
 public:
  explicit LinkNeighbourhood(const index::GraphIndex& index);

  // What add reads, for scan_entries.
  static constexpr unsigned kPrefetch = kPrefetchLinks | kPrefetchWikilinks | kPrefetchPath;
  // Records one entry; called once for every entry of the index, in the
  // index's own order.
  void add(const std::pair<const std::string, index::NodeIndexEntry>& entry);

  // After every add: 1.0 for a seed, 0.75 for a node one link away from a
  // seed (either direction), 0.4 for one two links away; no key for the
  // rest. The views point into the index and `seeds`.
  ViewTable<double> scores(const std::vector<std::string>& seeds) const;

 private:
  // Every node one resolved link away from a member (an indexed id), in
  // either direction.
  ViewSet neighbours(const ViewSet& members) const;
  // For each wanted text, the id of the first node, in the index's order,
  // whose file stem it is.
  ViewTable<std::string_view> first_with_stem(const ViewSet& wanted) const;

  const index::GraphIndex& index_;
  // Per entry added, in order: its id, its file stem, and its link texts
  // texts_[first_text_[i] .. first_text_[i + 1]).
  std::vector<std::string_view> ids_;
  std::vector<HashedView> stems_;
  std::vector<HashedView> texts_;
  std::vector<std::size_t> first_text_;
};

}  // namespace nimbrook::query::detail
