#include "query/graph_signal.h"

#include <unordered_set>

#include "index.h"
#include "text.h"

namespace nimbrook::query::detail {

namespace {

using IdSet = std::unordered_set<std::string_view>;

constexpr double kSeedScore = 1.0;
constexpr double kNeighbourScore = 0.75;
constexpr double kSecondNeighbourScore = 0.4;

// The file name without its last extension, as std::filesystem::path::stem
// has it, as a view into the path's own text.
std::string_view stem_of(const std::filesystem::path& path) {
  const std::string_view full = path.native();
  const auto slash = full.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
  if (name.size() <= 2 && name.starts_with('.')) return name;  // "", ".", "..", ".x"
  const auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return name;
  return name.substr(0, dot);
}

void prefetch_object(const void* object, std::size_t size) {
  const char* p = static_cast<const char*>(object);
  for (std::size_t off = 0; off < size; off += 64) __builtin_prefetch(p + off);
}

// Finds the neighbours of a set of nodes: the targets of their links, and
// the nodes whose links reach them.
class NeighbourFinder {
 public:
  NeighbourFinder(const index::GraphIndex& index, const std::vector<EntryRef>& entries)
      : index_(index), entries_(entries) {
    stems_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + 8 < entries.size()) prefetch_object(entries[i + 8], sizeof(*entries[i + 8]));
      if (i + 4 < entries.size()) __builtin_prefetch(entries[i + 4]->second.relative_path.native().data());
      stems_.push_back(stem_of(entries[i]->second.relative_path));
    }
  }

  // Every node one resolved link away from a member, in either direction.
  // Members must be indexed ids.
  IdSet neighbours(const IdSet& members) const {
    IdSet found;
    // Outgoing: a text that is an id resolves at once; the others may name
    // a file stem.
    std::vector<std::string_view> pending;
    // Names that resolve to a member: its id and, when the member is the
    // first node with its stem and no id hides that stem, the stem.
    std::vector<std::pair<std::string_view, std::string_view>> own_stems;
    IdSet wanted_stems;
    for (const std::string_view member : members) {
      const index::NodeIndexEntry* entry = index_.find(member);
      for_each_link_text(*entry, [&](std::string_view text) {
        if (const index::NodeIndexEntry* target = index_.find(text)) {
          found.insert(target->metadata.id);
        } else {
          pending.push_back(text);
          wanted_stems.insert(text);
        }
        return false;
      });
      const std::string_view stem = stem_of(entry->relative_path);
      if (text::is_valid_utf8(stem) && !index_.contains(stem)) {
        own_stems.emplace_back(stem, member);
        wanted_stems.insert(stem);
      }
    }
    const auto first = first_with_stem(wanted_stems);
    for (const std::string_view text : pending) {
      if (const auto it = first.find(text); it != first.end()) found.insert(it->second);
    }
    IdSet names = members;
    for (const auto& [stem, member] : own_stems) {
      if (const auto it = first.find(stem); it != first.end() && it->second == member) names.insert(stem);
    }

    // Incoming: every node with a link text among those names.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      prefetch_links(i);
      const auto& [id, entry] = *entries_[i];
      if (for_each_link_text(entry, [&](std::string_view text) { return names.contains(text); })) found.insert(id);
    }
    return found;
  }

 private:
  // Calls `visit` with each trimmed, non-empty link text of the entry, the
  // frontmatter links first; stops and returns true when `visit` does.
  template <class Visit>
  static bool for_each_link_text(const index::NodeIndexEntry& entry, Visit&& visit) {
    for (const auto* texts : {&entry.metadata.links, &entry.wikilinks}) {
      for (const std::string& raw : *texts) {
        const std::string_view text = text::trim(raw);
        if (!text.empty() && visit(text)) return true;
      }
    }
    return false;
  }

  // For each wanted text, the id of the first node, in the index's order,
  // whose file stem it is.
  std::unordered_map<std::string_view, std::string_view> first_with_stem(const IdSet& wanted) const {
    std::unordered_map<std::string_view, std::string_view> first;
    if (wanted.empty()) return first;
    for (std::size_t i = 0; i < stems_.size(); ++i) {
      if (wanted.contains(stems_[i])) first.try_emplace(stems_[i], entries_[i]->first);
    }
    return first;
  }

  // The link scan is bound by memory latency: read ahead the entry, then its
  // link lists, then the texts of links too long to be stored inline.
  void prefetch_links(std::size_t i) const {
    const std::size_t n = entries_.size();
    if (i + 12 < n) prefetch_object(entries_[i + 12], sizeof(*entries_[i + 12]));
    if (i + 8 < n) {
      const auto& entry = entries_[i + 8]->second;
      __builtin_prefetch(entry.metadata.links.data());
      __builtin_prefetch(entry.wikilinks.data());
    }
    if (i + 4 < n) {
      const auto& entry = entries_[i + 4]->second;
      for (const std::string& s : entry.metadata.links) __builtin_prefetch(s.data());
      for (const std::string& s : entry.wikilinks) __builtin_prefetch(s.data());
    }
  }

  const index::GraphIndex& index_;
  const std::vector<EntryRef>& entries_;
  std::vector<std::string_view> stems_;  // of entries_[i]
};

}  // namespace

std::unordered_map<std::string_view, double> graph_signal(const index::GraphIndex& index,
                                                         const std::vector<EntryRef>& entries,
                                                         const std::vector<std::string>& seeds) {
  std::unordered_map<std::string_view, double> scores;
  IdSet indexed_seeds;
  for (const std::string& seed : seeds) {
    if (index.contains(seed)) indexed_seeds.insert(seed);
  }
  if (!indexed_seeds.empty()) {
    const NeighbourFinder finder(index, entries);
    const IdSet first = finder.neighbours(indexed_seeds);
    const IdSet second = first.empty() ? IdSet{} : finder.neighbours(first);
    // Written from the weakest up, so each node keeps the highest it has.
    for (const std::string_view id : second) scores[id] = kSecondNeighbourScore;
    for (const std::string_view id : first) scores[id] = kNeighbourScore;
  }
  // A seed that names no node has no links and only its own key.
  for (const std::string& seed : seeds) scores[seed] = kSeedScore;
  return scores;
}

}  // namespace nimbrook::query::detail
