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

// Link texts per entry, for the first reservation: growing the vector
// over tens of thousands of texts costs copies and fresh pages.
constexpr std::size_t kTextsPerEntry = 6;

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

LinkNeighbourhood::LinkNeighbourhood(const index::GraphIndex& index) {
  ids_.reserve(index.size());
  stems_.reserve(index.size());
  texts_.reserve(index.size() * kTextsPerEntry);
  first_text_.reserve(index.size() + 1);
  first_text_.push_back(0);
}

void LinkNeighbourhood::add(const std::pair<const std::string, index::NodeIndexEntry>& pair, const HashedView& id) {
  const auto& entry = pair.second;
  ids_.push_back(id);
  stems_.emplace_back(graph::file_stem(entry.relative_path));
  for_each_link_text(entry, [&](std::string_view text) { texts_.emplace_back(text); });
  first_text_.push_back(texts_.size());
}

void LinkNeighbourhood::resolve(ViewTable<Resolution>& wanted) const {
  if (wanted.empty()) return;
  HashFilter filter(wanted.size());
  wanted.for_each([&](const HashedView& text, const Resolution&) { filter.add(text.hash); });
  for (std::size_t n = 0; n < ids_.size(); ++n) {
    if (filter.may_contain(ids_[n].hash)) {
      if (Resolution* by_id = wanted.find(ids_[n])) by_id->by_id = n;  // ids are unique
    }
    if (filter.may_contain(stems_[n].hash)) {
      if (Resolution* by_stem = wanted.find(stems_[n]); by_stem != nullptr && by_stem->by_stem == kNone) {
        by_stem->by_stem = n;
      }
    }
  }
}

std::vector<std::size_t> LinkNeighbourhood::neighbours(const std::vector<std::size_t>& members) const {
  std::vector<std::size_t> found;
  std::vector<char> is_found(ids_.size(), 0);
  const auto take = [&](std::size_t n) {
    if (!is_found[n]) {
      is_found[n] = 1;
      found.push_back(n);
    }
  };

  // Outgoing: the members' link texts, and their own stems (which name a
  // member only when it is the first node with that stem and no id is that
  // stem), resolved together.
  ViewTable<Resolution> wanted;
  std::size_t wanted_most = 0;
  for (const std::size_t m : members) wanted_most += first_text_[m + 1] - first_text_[m] + 1;
  wanted.reserve(wanted_most);
  for (const std::size_t m : members) {
    for (std::size_t k = first_text_[m]; k < first_text_[m + 1]; ++k) wanted.try_emplace(texts_[k]);
    if (text::is_valid_utf8(stems_[m].text)) wanted.try_emplace(stems_[m]);
  }
  resolve(wanted);
  for (const std::size_t m : members) {
    for (std::size_t k = first_text_[m]; k < first_text_[m + 1]; ++k) {
      const Resolution& target = *wanted.find(texts_[k]);
      if (target.by_id != kNone) {
        take(target.by_id);
      } else if (target.by_stem != kNone) {
        take(target.by_stem);
      }
    }
  }

  // Incoming: every node with a link text among the names that resolve to a
  // member.
  ViewSet names;
  names.reserve(members.size() * 2);
  for (const std::size_t m : members) {
    names.try_emplace(ids_[m]);
    if (text::is_valid_utf8(stems_[m].text)) {
      const Resolution& stem = *wanted.find(stems_[m]);
      if (stem.by_id == kNone && stem.by_stem == m) names.try_emplace(stems_[m]);
    }
  }
  HashFilter filter(names.size());
  names.for_each([&](const HashedView& name, NoValue) { filter.add(name.hash); });
  for (std::size_t n = 0; n < ids_.size(); ++n) {
    for (std::size_t k = first_text_[n]; k < first_text_[n + 1]; ++k) {
      if (filter.may_contain(texts_[k].hash) && names.contains(texts_[k])) {
        take(n);
        break;
      }
    }
  }
  return found;
}

std::vector<double> LinkNeighbourhood::scores(const std::vector<std::string>& seeds) const {
  std::vector<double> scores(ids_.size(), 0.0);
  ViewTable<Resolution> seed_names;
  for (const std::string& seed : seeds) seed_names.try_emplace(HashedView(seed));
  resolve(seed_names);
  std::vector<std::size_t> indexed_seeds;
  std::vector<char> is_seed(ids_.size(), 0);
  for (const std::string& seed : seeds) {
    const std::size_t n = seed_names.find(HashedView(seed))->by_id;
    if (n != kNone && !is_seed[n]) {
      is_seed[n] = 1;
      indexed_seeds.push_back(n);
    }
  }
  if (!indexed_seeds.empty()) {
    const std::vector<std::size_t> first = neighbours(indexed_seeds);
    const std::vector<std::size_t> second = first.empty() ? std::vector<std::size_t>{} : neighbours(first);
    // Written from the weakest up, so each node keeps the highest it has.
    for (const std::size_t n : second) scores[n] = kSecondNeighbourScore;
    for (const std::size_t n : first) scores[n] = kNeighbourScore;
  }
  for (const std::size_t n : indexed_seeds) scores[n] = kSeedScore;
  return scores;
}

}  // namespace nimbrook::query::detail
