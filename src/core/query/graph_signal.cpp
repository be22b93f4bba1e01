#include "query/graph_signal.h"

#include <algorithm>
#include <cstdint>

#include "graph.h"
#include "index.h"
#include "text.h"

namespace nimbrook::query::detail {

namespace {

constexpr double kSeedScore = 1.0;
constexpr double kNeighbourScore = 0.75;
constexpr double kSecondNeighbourScore = LinkNeighbourhood::kSecondScore;

// Link texts per entry, for the first reservation: growing the vector
// over tens of thousands of texts costs copies and fresh pages.
constexpr std::size_t kTextsPerEntry = 6;

// Calls use(item) for each item in order, after asking for what it reads in
// two steps ahead of it: near(item) for the objects the entry holds, a few
// items further ahead, then nearer(item) for what those point to, once they
// have come in. The items lie scattered over the index and are long out of
// the cache, so reading them one after another would wait on every one.
template <class Item, class Near, class Nearer, class Use>
void visit_ahead(const std::vector<Item>& items, Near near, Nearer nearer, Use use) {
  constexpr std::size_t kNearAhead = 12, kNearerAhead = 6;
  const std::size_t count = items.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kNearAhead < count) near(items[i + kNearAhead]);
    if (i + kNearerAhead < count) nearer(items[i + kNearerAhead]);
    use(items[i]);
  }
}

void prefetch_link_lists(EntryRef pair) {
  __builtin_prefetch(&pair->second.metadata.links);
  __builtin_prefetch(&pair->second.wikilinks);
}

// Where a link text of a text hit lies: entry number and text number.
struct TextHit {
  std::uint32_t entry;
  std::uint32_t text;
};

}  // namespace

LinkNeighbourhood::LinkNeighbourhood(const index::GraphIndex& index) {
  entries_.reserve(index.size());
  id_hashes_.reserve(index.size());
  stem_hashes_.reserve(index.size());
  text_hashes_.reserve(index.size() * kTextsPerEntry);
  first_text_.reserve(index.size() + 1);
  first_text_.push_back(0);
}

void LinkNeighbourhood::add(EntryRef pair, std::uint64_t id_hash) {
  const auto& entry = pair->second;
  entries_.push_back(pair);
  id_hashes_.push_back(id_hash);
  stem_hashes_.push_back(hash_view(graph::file_stem(entry.relative_path)));
  for (const std::string& raw : entry.metadata.links) text_hashes_.push_back(hash_view(graph::trim_link(raw)));
  // Wiki-link targets are stored trimmed and non-empty.
  for (const std::string_view target : entry.wikilinks) text_hashes_.push_back(hash_view(target));
  first_text_.push_back(static_cast<std::uint32_t>(text_hashes_.size()));
}

std::string_view LinkNeighbourhood::id_of(std::uint32_t n) const { return entries_[n]->first; }

std::string_view LinkNeighbourhood::stem_of(std::uint32_t n) const {
  return graph::file_stem(entries_[n]->second.relative_path);
}

std::string_view LinkNeighbourhood::text_of(std::uint32_t n, std::uint32_t k) const {
  const auto& entry = entries_[n]->second;
  const auto& links = entry.metadata.links;
  if (k < links.size()) return graph::trim_link(links[k]);
  return entry.wikilinks[k - links.size()];
}

void LinkNeighbourhood::resolve(ViewTable<Resolution>& wanted) const {
  if (wanted.empty()) return;
  const std::uint32_t count = static_cast<std::uint32_t>(entries_.size());
  std::vector<std::uint32_t> hits;
  {
    HashFilter filter(wanted.size());
    wanted.for_each([&](const HashedView& text, const Resolution&) { filter.add(text.hash); });
    for (std::uint32_t n = 0; n < count; ++n) {
      if (filter.may_contain(id_hashes_[n]) && wanted.contains_hash(id_hashes_[n])) hits.push_back(n);
    }
    visit_ahead(
        hits, [&](std::uint32_t n) { __builtin_prefetch(entries_[n]); },
        [&](std::uint32_t n) { __builtin_prefetch(entries_[n]->first.data()); },
        [&](std::uint32_t n) {
          if (Resolution* by_id = wanted.find(HashedView(id_of(n), id_hashes_[n]))) by_id->by_id = n;  // ids are unique
        });
  }

  // A stem counts only for a text that names no id.
  std::size_t unnamed = 0;
  wanted.for_each([&](const HashedView&, const Resolution& r) { unnamed += r.by_id == kNone; });
  if (unnamed == 0) return;
  HashFilter filter(unnamed);
  wanted.for_each([&](const HashedView& text, const Resolution& r) {
    if (r.by_id == kNone) filter.add(text.hash);
  });
  hits.clear();
  for (std::uint32_t n = 0; n < count; ++n) {
    if (filter.may_contain(stem_hashes_[n]) && wanted.contains_hash(stem_hashes_[n])) hits.push_back(n);
  }
  // In entry order, so that the first entry with the stem keeps it.
  visit_ahead(
      hits, [&](std::uint32_t n) { __builtin_prefetch(&entries_[n]->second.relative_path); },
      [&](std::uint32_t n) { __builtin_prefetch(entries_[n]->second.relative_path.native().data()); },
      [&](std::uint32_t n) {
        Resolution* by_stem = wanted.find(HashedView(stem_of(n), stem_hashes_[n]));
        if (by_stem != nullptr && by_stem->by_id == kNone && by_stem->by_stem == kNone) by_stem->by_stem = n;
      });
}

std::vector<std::uint32_t> LinkNeighbourhood::neighbours(const std::vector<std::uint32_t>& members, Ring ring) {
  std::vector<std::uint32_t> found;
  const auto take = [&](std::uint32_t n) {
    if (rings_[n] == kFar) {
      rings_[n] = ring;
      found.push_back(n);
    }
  };

  // Outgoing: the members' link texts, and their own stems (which name a
  // member only when it is the first node with that stem and no id is that
  // stem), resolved together. The table is sized for every text at once,
  // so the resolutions stay where they are and are kept by pointer.
  ViewTable<Resolution> wanted;
  std::size_t wanted_most = 0;
  for (const std::uint32_t m : members) wanted_most += first_text_[m + 1] - first_text_[m] + 1;
  wanted.reserve(wanted_most);
  std::vector<Resolution*> link_targets;  // per member, its texts' in order
  link_targets.reserve(wanted_most);
  std::vector<Resolution*> own_stems(members.size(), nullptr);  // null: not valid UTF-8
  std::size_t member = 0;
  visit_ahead(
      members,
      [&](std::uint32_t m) {
        prefetch_link_lists(entries_[m]);
        __builtin_prefetch(&entries_[m]->second.relative_path);
      },
      [&](std::uint32_t m) {
        const auto& entry = entries_[m]->second;
        __builtin_prefetch(entry.metadata.links.data());
        __builtin_prefetch(entry.wikilinks.data());
        __builtin_prefetch(entry.relative_path.native().data());
      },
      [&](std::uint32_t m) {
        for (std::uint32_t k = 0, end = first_text_[m + 1] - first_text_[m]; k < end; ++k) {
          const std::string_view text = text_of(m, k);
          if (!text.empty()) link_targets.push_back(&wanted.try_emplace(HashedView(text, text_hashes_[first_text_[m] + k])));
        }
        const std::string_view stem = stem_of(m);
        if (text::is_valid_utf8(stem)) own_stems[member] = &wanted.try_emplace(HashedView(stem, stem_hashes_[m]));
        ++member;
      });
  resolve(wanted);
  for (const Resolution* target : link_targets) {
    if (target->by_id != kNone) {
      take(target->by_id);
    } else if (target->by_stem != kNone) {
      take(target->by_stem);
    }
  }

  // Incoming: every node with a link text among the names that resolve to a
  // member. A node already placed in a ring keeps its place, so its texts
  // are not looked at; the others are tested by hash first, and only a
  // node's first text whose hash matches is read and compared.
  ViewSet names;
  names.reserve(members.size() * 2);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::uint32_t m = members[i];
    names.try_emplace(HashedView(id_of(m), id_hashes_[m]));
    const Resolution* stem = own_stems[i];
    if (stem != nullptr && stem->by_id == kNone && stem->by_stem == m) names.try_emplace(HashedView(stem_of(m), stem_hashes_[m]));
  }
  HashFilter filter(names.size());
  names.for_each([&](const HashedView& name, NoValue) { filter.add(name.hash); });
  const auto hash_names = [&](std::uint64_t hash) { return filter.may_contain(hash) && names.contains_hash(hash); };
  // One flat loop over the hashes, which mostly miss; the entry of a text
  // is looked for only on a hit.
  std::vector<TextHit> hits;
  std::uint32_t n = 0;
  for (std::uint32_t j = 0, end = static_cast<std::uint32_t>(text_hashes_.size()); j < end; ++j) {
    if (!hash_names(text_hashes_[j])) continue;
    while (first_text_[n + 1] <= j) ++n;
    if (rings_[n] != kFar || (!hits.empty() && hits.back().entry == n)) continue;
    hits.push_back(TextHit{n, j - first_text_[n]});
  }
  visit_ahead(
      hits, [&](const TextHit& hit) { prefetch_link_lists(entries_[hit.entry]); },
      [&](const TextHit& hit) {
        const auto& entry = entries_[hit.entry]->second;
        const auto& links = entry.metadata.links;
        __builtin_prefetch(hit.text < links.size() ? static_cast<const void*>(&links[hit.text]) : entry.wikilinks.data());
      },
      [&](const TextHit& hit) {
        const std::uint32_t n = hit.entry, first = first_text_[n], end = first_text_[n + 1] - first;
        // Past the first text, only those whose hash matches too (another
        // text with the same hash as a name is rare).
        for (std::uint32_t k = hit.text; k < end; ++k) {
          if (k != hit.text && !hash_names(text_hashes_[first + k])) continue;
          const std::string_view text = text_of(n, k);
          if (!text.empty() && names.contains(HashedView(text, text_hashes_[first + k]))) {
            take(n);
            break;
          }
        }
      });
  return found;
}

void LinkNeighbourhood::rank(const std::vector<std::string>& seeds) {
  rings_.assign(entries_.size(), kFar);
  ViewTable<Resolution> seed_names;
  for (const std::string& seed : seeds) seed_names.try_emplace(HashedView(seed));
  resolve(seed_names);
  std::vector<std::uint32_t> indexed_seeds;
  for (const std::string& seed : seeds) {
    const std::uint32_t n = seed_names.find(HashedView(seed))->by_id;
    if (n != kNone && rings_[n] == kFar) {
      rings_[n] = kSeed;
      indexed_seeds.push_back(n);
    }
  }
  if (indexed_seeds.empty()) return;
  // Each ring takes only nodes that are in no nearer one, so the seeds
  // themselves are no member of the first ring; the second ring is the same
  // all the same, since whatever lies next to a seed is in the first.
  first_ring_ = neighbours(indexed_seeds, kFirst);
  second_pending_ = !first_ring_.empty();
}

void LinkNeighbourhood::settle_all() {
  if (!second_pending_) return;
  neighbours(first_ring_, kSecond);
  second_pending_ = false;
}

void LinkNeighbourhood::settle(const std::vector<std::uint32_t>& nodes) {
  if (!second_pending_) return;
  // One at a time costs a few lookups and reads of texts long out of the
  // cache a node; past about a thirty-second of the graph the passes over
  // every text cost less.
  settled_count_ += nodes.size();
  if (settled_count_ > std::max<std::size_t>(entries_.size() / 32, 64)) {
    settle_all();
    return;
  }
  if (!settling_ready_) prepare_settling();
  for (const std::uint32_t n : nodes) {
    if (rings_[n] == kFar) rings_[n] = in_second_ring(n) ? kSecond : kBeyond;
  }
}

void LinkNeighbourhood::PlaceTable::reserve(std::size_t places) {
  std::size_t slots = 16;
  while (slots < places * 2) slots *= 2;
  slots_.assign(slots, Slot{0, kNone});
  places_.reserve(places);
}

void LinkNeighbourhood::PlaceTable::add(std::uint64_t hash, std::uint32_t entry, std::uint32_t text) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].first != kNone && slots_[i].hash != hash) i = (i + 1) & mask;
  Slot& slot = slots_[i];
  places_.push_back(Place{entry, text, slot.first});
  slot = Slot{hash, static_cast<std::uint32_t>(places_.size() - 1)};
}

template <class Visit>
bool LinkNeighbourhood::PlaceTable::any(std::uint64_t hash, Visit&& visit) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask; slots_[i].first != kNone; i = (i + 1) & mask) {
    if (slots_[i].hash != hash) continue;
    for (std::uint32_t p = slots_[i].first; p != kNone; p = places_[p].next) {
      if (visit(places_[p])) return true;
    }
    return false;
  }
  return false;
}

void LinkNeighbourhood::prepare_settling() {
  settling_ready_ = true;
  first_names_.reserve(first_ring_.size() * 2);
  first_names_filter_ = HashFilter(first_ring_.size() * 2);
  std::size_t texts = 0;
  for (const std::uint32_t m : first_ring_) {
    first_names_.add(id_hashes_[m], m, 0);
    first_names_.add(stem_hashes_[m], m, 1);
    first_names_filter_.add(id_hashes_[m]);
    first_names_filter_.add(stem_hashes_[m]);
    texts += first_text_[m + 1] - first_text_[m];
  }
  first_texts_.reserve(texts);
  for (const std::uint32_t m : first_ring_) {
    for (std::uint32_t j = first_text_[m]; j < first_text_[m + 1]; ++j) first_texts_.add(text_hashes_[j], m, j - first_text_[m]);
  }
}

bool LinkNeighbourhood::stem_names(std::uint32_t n, std::string_view stem) const {
  // Two passes over the graph's hashes; the answer is kept, since the texts
  // of many nodes may name the same stem.
  if (stem_names_.empty()) stem_names_.assign(entries_.size(), -1);
  if (stem_names_[n] >= 0) return stem_names_[n] == 1;
  const std::uint64_t hash = stem_hashes_[n];
  bool names = true;
  for (std::uint32_t k = 0; k < entries_.size() && names; ++k) {
    if (id_hashes_[k] == hash && id_of(k) == stem) names = false;
  }
  for (std::uint32_t k = 0; k < n && names; ++k) {
    if (stem_hashes_[k] == hash && stem_of(k) == stem) names = false;
  }
  stem_names_[n] = names ? 1 : 0;
  return names;
}

// The tests of neighbours, for one node: it links to a name of the first
// ring, or a link text of the first ring names it.
bool LinkNeighbourhood::in_second_ring(std::uint32_t n) const {
  for (std::uint32_t j = first_text_[n]; j < first_text_[n + 1]; ++j) {
    const std::uint64_t hash = text_hashes_[j];
    if (!first_names_filter_.may_contain(hash)) continue;
    std::string_view text;  // read once, on the first name with its hash
    bool read = false;
    const bool names_member = first_names_.any(hash, [&](const Place& name) {
      if (!read) {
        text = text_of(n, j - first_text_[n]);
        read = true;
      }
      if (text.empty()) return false;
      if (name.text == 0) return text == id_of(name.entry);
      // A stem that is not valid UTF-8 names no node.
      return text == stem_of(name.entry) && text::is_valid_utf8(text) && stem_names(name.entry, text);
    });
    if (names_member) return true;
  }
  const std::string_view id = id_of(n);
  const auto is_text = [&](std::string_view name) {
    return [&, name](const Place& place) {
      const std::string_view text = text_of(place.entry, place.text);
      return !text.empty() && text == name;
    };
  };
  if (first_texts_.any(id_hashes_[n], is_text(id))) return true;
  const std::string_view stem = stem_of(n);
  return first_texts_.any(stem_hashes_[n], is_text(stem)) && stem_names(n, stem);
}

double LinkNeighbourhood::score(std::size_t n) const {
  switch (rings_[n]) {
    case kSeed: return kSeedScore;
    case kFirst: return kNeighbourScore;
    case kSecond: return kSecondNeighbourScore;
    case kFar:
    case kBeyond: break;
  }
  return 0.0;
}

}  // namespace nimbrook::query::detail
