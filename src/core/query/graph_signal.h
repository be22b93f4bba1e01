// The graph signal of the hybrid ranking: closeness in the link graph to the
// seed nodes. Internal to `query`.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "query/fields.h"
#include "query/view_table.h"

namespace nimbrook::query::detail {

// Collects the ids, file stems and link texts of every entry during a scan
// that the caller makes anyway, numbering the entries in the order they come,
// then finds the nodes near the seeds. Links resolve as in the link
// adjacency: a trimmed text names an id, or else the first node met with
// that file stem.
//
// Only the neighbourhood of the seeds matters, so instead of building the
// whole adjacency (every link resolved, every list materialised) it resolves
// only the frontier's own link texts, in one pass over the ids and stems,
// and looks each link text up in the set of names that lead into the
// frontier. Holds views into the index, which must not change meanwhile.
class LinkNeighbourhood {
 public:
  explicit LinkNeighbourhood(const index::GraphIndex& index);

  // What add reads, for scan_entries.
  static constexpr unsigned kPrefetch = kPrefetchLinks | kPrefetchWikilinks | kPrefetchPath;
  // Records one entry under the next number (size() before the call);
  // called once for every entry of the index, in the index's own order.
  // `id` is the entry's id with its hash.
  void add(const std::pair<const std::string, index::NodeIndexEntry>& entry, const HashedView& id);
  std::size_t size() const { return ids_.size(); }

  // After every add, by entry number: 1.0 for a seed, 0.75 for a node one
  // link away from a seed (either direction), 0.4 for one two links away,
  // 0.0 for the rest. Seeds that name no node have no number and no links.
  std::vector<double> scores(const std::vector<std::string>& seeds) const;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // What a text names: the entry whose id it is, and the first entry whose
  // file stem it is.
  struct Resolution {
    std::size_t by_id = kNone;
    std::size_t by_stem = kNone;
  };

  // Fills in the resolution of every wanted text, in one pass over the
  // entries.
  void resolve(ViewTable<Resolution>& wanted) const;
  // The entries one resolved link away from a member, in either direction,
  // each once.
  std::vector<std::size_t> neighbours(const std::vector<std::size_t>& members) const;

  // Per entry number: its id, its file stem, and its link texts
  // texts_[first_text_[n] .. first_text_[n + 1]).
  std::vector<HashedView> ids_;
  std::vector<HashedView> stems_;
  std::vector<HashedView> texts_;
  std::vector<std::size_t> first_text_;
};

}  // namespace nimbrook::query::detail
