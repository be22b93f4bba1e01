#include "query/graph_signal.h"

#include <cstdint>

#include "graph.h"
#include "index.h"
#include "text.h"

namespace nimbrook::query::detail {

namespace {

constexpr double kSeedScore = 1.0;
constexpr double kNeighbourScore = 0.75;
constexpr double kSecondNeighbourScore = 0.4;

// Calls `visit` with each trimmed, non-empty link text of the entry, the
// frontmatter links first.
template <class Visit>
void for_each_link_text(const index::NodeIndexEntry& entry, Visit&& visit) {
  for (const auto* texts : {&entry.metadata.links, &entry.wikilinks}) {
    for (const std::string& raw : *texts) {
      const std::string_view text = graph::trim_link(raw);
      if (!text.empty()) visit(text);
    }
  }
}

}  // namespace

LinkNeighbourhood::LinkNeighbourhood(const index::GraphIndex& index) : index_(index) {
  ids_.reserve(index.size());
  stems_.reserve(index.size());
  first_text_.reserve(index.size() + 1);
  first_text_.push_back(0);
}

void LinkNeighbourhood::add(const std::pair<const std::string, index::NodeIndexEntry>& pair) {
  const auto& entry = pair.second;
  ids_.push_back(pair.first);
  stems_.emplace_back(graph::file_stem(entry.relative_path));
  for_each_link_text(entry, [&](std::string_view text) { texts_.emplace_back(text); });
  first_text_.push_back(texts_.size());
}

ViewSet LinkNeighbourhood::neighbours(const ViewSet& members) const {
  ViewSet found;
  // Outgoing: a text that is an id resolves at once; the others may name a
  // file stem.
  std::vector<HashedView> pending;
  // Names that resolve to a member: its id and, when the member is the
  // first node with its stem and no id hides that stem, the stem.
  std::vector<std::pair<HashedView, std::string_view>> own_stems;
  ViewSet wanted_stems;
  members.for_each([&](std::string_view member, NoValue) {
    const index::NodeIndexEntry* entry = index_.find(member);
    for_each_link_text(*entry, [&](std::string_view text) {
      if (const index::NodeIndexEntry* target = index_.find(text)) {
        found.try_emplace(HashedView(target->metadata.id));
      } else {
        pending.emplace_back(text);
        wanted_stems.try_emplace(pending.back());
      }
    });
    const HashedView stem(graph::file_stem(entry->relative_path));
    if (text::is_valid_utf8(stem.text) && !index_.contains(stem.text)) {
      own_stems.emplace_back(stem, member);
      wanted_stems.try_emplace(stem);
    }
  });
  const ViewTable<std::string_view> first = first_with_stem(wanted_stems);
  for (const HashedView& text : pending) {
    if (const std::string_view* id = first.find(text)) found.try_emplace(HashedView(*id));
  }
  ViewSet names;
  members.for_each([&](std::string_view member, NoValue) { names.try_emplace(HashedView(member)); });
  for (const auto& [stem, member] : own_stems) {
    const std::string_view* id = first.find(stem);
    if (id != nullptr && *id == member) names.try_emplace(stem);
  }

  // Incoming: every node with a link text among those names.
  for (std::size_t i = 0; i + 1 < first_text_.size(); ++i) {
    for (std::size_t k = first_text_[i]; k < first_text_[i + 1]; ++k) {
      if (names.contains(texts_[k])) {
        found.try_emplace(HashedView(ids_[i]));
        break;
      }
    }
  }
  return found;
}

ViewTable<std::string_view> LinkNeighbourhood::first_with_stem(const ViewSet& wanted) const {
  ViewTable<std::string_view> first;
  if (wanted.empty()) return first;
  for (std::size_t i = 0; i < stems_.size(); ++i) {
    if (wanted.contains(stems_[i])) first.try_emplace(stems_[i], ids_[i]);
  }
  return first;
}

ViewTable<double> LinkNeighbourhood::scores(const std::vector<std::string>& seeds) const {
  ViewTable<double> scores;
  ViewSet indexed_seeds;
  for (const std::string& seed : seeds) {
    if (index_.contains(seed)) indexed_seeds.try_emplace(HashedView(seed));
  }
  if (!indexed_seeds.empty()) {
    const ViewSet first = neighbours(indexed_seeds);
    const ViewSet second = first.empty() ? ViewSet{} : neighbours(first);
    // Written from the weakest up, so each node keeps the highest it has.
    second.for_each([&](std::string_view id, NoValue) { scores[HashedView(id)] = kSecondNeighbourScore; });
    first.for_each([&](std::string_view id, NoValue) { scores[HashedView(id)] = kNeighbourScore; });
  }
  // A seed that names no node has no links and only its own key.
  for (const std::string& seed : seeds) scores[HashedView(seed)] = kSeedScore;
  return scores;
}

}  // namespace nimbrook::query::detail
