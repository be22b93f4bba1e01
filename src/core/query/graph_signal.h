// The graph signal of the hybrid ranking: closeness in the link graph to the
// seed nodes. Internal to `query`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/fields.h"
#include "query/view_table.h"

namespace nimbrook::query::detail {

// Collects the hashes of the ids, file stems and link texts of every entry
// during a scan that the caller makes anyway, numbering the entries in the
// order they come, then finds the nodes near the seeds. Links resolve as in
// the link adjacency: a trimmed text names an id, or else the first node met
// with that file stem.
//
// Only the neighbourhood of the seeds matters, so instead of building the
// whole adjacency (every link resolved, every list materialised) it resolves
// only the frontier's own link texts, and looks each link text up in the set
// of names that lead into the frontier. The scan keeps only hashes, 8 bytes a
// text: the passes after it stream through those, and only a text whose hash
// matches is read again, with the reads of the next few asked for ahead,
// since by then the texts have left the cache. Holds pointers into the index,
// which must not change meanwhile.
class LinkNeighbourhood {
 public:
  explicit LinkNeighbourhood(const index::GraphIndex& index);

  // What add reads, for scan_entries.
  static constexpr unsigned kPrefetch = kPrefetchLinks | kPrefetchWikilinks | kPrefetchPath;
  // Records one entry under the next number (size() before the call);
  // called once for every entry of the index, in the index's own order.
  // `id_hash` is hash_view of the entry's id.
  void add(EntryRef entry, std::uint64_t id_hash);
  std::size_t size() const { return entries_.size(); }

  // After every add: finds the seeds and the nodes one link away from them.
  // Seeds that name no node have no number and no links. Whether a node is
  // two links away is found for all nodes by settle_all, or for some by
  // settle: the ranking asks only about the nodes that can make its cut.
  void rank(const std::vector<std::string>& seeds);
  // Whether the node may be two links away and is not settled yet.
  bool unsettled(std::size_t n) const { return second_pending_ && rings_[n] == kFar; }
  // Settles the given nodes; with many asked for, settles all instead.
  void settle(const std::vector<std::uint32_t>& nodes);
  void settle_all();
  // By entry number, for a settled node: 1.0 for a seed, 0.75 for a node one
  // link away from a seed (either direction), 0.4 for one two links away,
  // 0.0 for the rest.
  double score(std::size_t n) const;
  // The score of a node two links away, the most an unsettled node can have.
  static constexpr double kSecondScore = 0.4;

 private:
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  // How far a node is from the seeds; kFar for the rest.
  // kFar: not settled, or none of the others.
  enum Ring : std::uint8_t { kFar = 0, kSeed, kFirst, kSecond, kBeyond };
  // What a text names: the entry whose id it is, and the first entry whose
  // file stem it is.
  struct Resolution {
    std::uint32_t by_id = kNone;
    std::uint32_t by_stem = kNone;
  };

  std::string_view id_of(std::uint32_t n) const;
  std::string_view stem_of(std::uint32_t n) const;
  // The k-th link text of entry n (frontmatter links first, then the wiki
  // links), trimmed; may be empty.
  std::string_view text_of(std::uint32_t n, std::uint32_t k) const;

  // Fills in the resolution of every wanted text.
  void resolve(ViewTable<Resolution>& wanted) const;
  // Puts every node of ring kFar that is one resolved link away from a
  // member, in either direction, in `ring`, and returns them.
  std::vector<std::uint32_t> neighbours(const std::vector<std::uint32_t>& members, Ring ring);

  // Per entry number: the entry, its id's and file stem's hashes, and the
  // hashes of its link texts text_hashes_[first_text_[n] .. first_text_[n + 1])
  // (one for every frontmatter link, empty ones too, then one for every
  // wiki link).
  std::vector<EntryRef> entries_;
  std::vector<std::uint64_t> id_hashes_;
  std::vector<std::uint64_t> stem_hashes_;
  std::vector<std::uint64_t> text_hashes_;
  std::vector<std::uint32_t> first_text_;
  std::vector<Ring> rings_;

  // For settling nodes one at a time, made on the first call from hashes
  // alone: the first ring's ids and stems (the names that may lead into
  // it), and where its link texts lie, several per hash. A text is read
  // only when its hash matches.
  // Places by hash: one slot per distinct hash, its places chained, so
  // that the many texts naming one hub do not lengthen every probe.
  struct Place {
    std::uint32_t entry;
    std::uint32_t text;  // a link text's number; for a name, 0 id, 1 stem
    std::uint32_t next;  // the next place with the same hash, or kNone
  };
  class PlaceTable {
   public:
    void reserve(std::size_t places);
    void add(std::uint64_t hash, std::uint32_t entry, std::uint32_t text);
    // Calls visit(place) for each place with this hash until one returns
    // true; returns whether one did.
    template <class Visit>
    bool any(std::uint64_t hash, Visit&& visit) const;

   private:
    struct Slot {
      std::uint64_t hash;
      std::uint32_t first;  // kNone: an empty slot
    };
    std::vector<Slot> slots_;
    std::vector<Place> places_;
  };
  void prepare_settling();
  // Whether a text equal to the stem of node n names n: no id is that stem
  // and no earlier node has it.
  bool stem_names(std::uint32_t n, std::string_view stem) const;
  bool in_second_ring(std::uint32_t n) const;
  std::vector<std::uint32_t> first_ring_;
  bool second_pending_ = false;
  bool settling_ready_ = false;
  std::size_t settled_count_ = 0;
  PlaceTable first_names_;
  HashFilter first_names_filter_{0};
  PlaceTable first_texts_;
  // Per entry, once asked: 1 when a text equal to its stem names it, else 0.
  mutable std::vector<std::int8_t> stem_names_;
};

}  // namespace nimbrook::query::detail
