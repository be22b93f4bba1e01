// The pieces that the text search, the hybrid ranking and the change list
// share: ASCII case folding and the case-insensitive containment scan, the
// weighted field scoring of one entry, the frontmatter keys the filters
// read, the scan over the index's entries, and the reading of modification
// times. Internal to `query`.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index.h"
#include "query/view_table.h"
#include "yaml/value.h"

namespace nimbrook::query::detail {

inline char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
std::string fold_ascii_copy(std::string_view text);

// Whether `text` with A-Z lowered contains `folded_query` as is. Scans the
// text in place instead of lowering a copy of it: this runs over every body
// on every query.
bool contains_folded(std::string_view text, std::string_view folded_query);

// Two positions of a folded query whose bytes the vector scans test before
// comparing the whole query; any two positions are correct, rare bytes are
// fast.
struct ScanAnchors {
  std::size_t first = 0;
  std::size_t second = 0;
};
ScanAnchors choose_anchors(std::string_view folded_query);
// contains_folded with the anchors given (each below folded_query.size()).
bool contains_folded(std::string_view text, std::string_view folded_query, const ScanAnchors& anchors);

// A non-empty or empty search text with A-Z lowered, and what it can match.
class FoldedQuery {
 public:
  explicit FoldedQuery(std::string_view query);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  bool found_in(std::string_view text) const {
    // Most fields are shorter than most queries, and most of the others are
    // short and lack the query's rarest byte: those need no scan.
    if (text.size() < text_.size()) return false;
    if (text.size() <= short_text_ && !may_hold_rarest_byte(text)) return false;
    return contains_folded(text, text_, anchors_);
  }
  // Whether value_to_search_text(value) contains the query. Without a space
  // in the query a match cannot span the spaces that join the parts, so the
  // parts are tested one by one and no text is built; numbers and booleans
  // are written out only when the query could occur in such a text.
  bool found_in_value(const yaml::Value& value, std::string& scratch) const;

 private:
  bool found_in_parts(const yaml::Value& value) const;

  // False only when no byte of `text` (of 4 to 16 bytes; shorter ones say
  // true) is the query's rarest byte up to bit 0x20. Reads the text as two
  // overlapping words and tests every byte of each at once.
  bool may_hold_rarest_byte(std::string_view text) const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t head, tail;
    if (n >= 8) {
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t low, high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + n - 4, 4);
      // The four missing bytes read as zero, which bit 0x20 makes spaces: a
      // query whose rarest byte is a space gets a true it may not need.
      head = low;
      tail = high;
    } else {
      return true;
    }
    const auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    const std::uint64_t wanted = rarest_byte_ * kOnes;
    const std::uint64_t case_bits = 0x20 * kOnes;
    return has_zero_byte((head | case_bits) ^ wanted) || has_zero_byte((tail | case_bits) ^ wanted);
  }

  std::string text_;
  ScanAnchors anchors_;
  std::uint64_t rarest_byte_ = 0;  // the query's byte at anchors_.first, with bit 0x20 set
  std::size_t short_text_ = 0;     // the longest text may_hold_rarest_byte reads; 0 for the empty query
  bool has_space_ = false;
  bool may_be_in_number_ = false;
  bool may_be_in_boolean_ = false;
};

// Whether `a` and `b` are equal once A-Z are lowered on both sides.
bool equal_folded(std::string_view a, std::string_view b);

// The field labels, one bit each, numbered in ascending byte order of the
// label texts so that the set reads out sorted.
enum LabelBit : std::uint8_t {
  kLabelBody = 1 << 0,         // "body"
  kLabelFrontmatter = 1 << 1,  // "frontmatter"
  kLabelId = 1 << 2,           // "id"
  kLabelLinks = 1 << 3,        // "links"
  kLabelType = 1 << 4,         // "type"
};
std::vector<std::string> label_texts(std::uint8_t labels);

struct FieldScore {
  std::int32_t score = 0;
  std::uint8_t labels = 0;

  void add(const FieldScore& other) {
    score = saturating_add(score, other.score);
    labels |= other.labels;
  }
  // Only an absurd number of fields could pass the 32-bit range; such a sum
  // stays at the top rather than turn negative.
  static std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    std::int32_t sum;
    return __builtin_add_overflow(a, b, &sum) ? INT32_MAX : sum;
  }
};

// The frontmatter values that the filters read, found in one walk of the
// `extra` map rather than by a lookup per key.
struct ExtraKeys {
  const yaml::Value* canonical_id = nullptr;
  const yaml::Value* project = nullptr;
  const yaml::Value* project_id = nullptr;
  const yaml::Value* suppressed = nullptr;
  const yaml::Value* supersedes = nullptr;
  const yaml::Value* tags = nullptr;
  const yaml::Value* valid_from = nullptr;
  const yaml::Value* valid_until = nullptr;

  // "suppressed" holds the boolean true.
  bool is_suppressed() const;
};

// The values of the keys that the filters read, in one walk of `extra`.
ExtraKeys find_keys(const node::ExtraMap& extra);

// Each key of `extra` and each value's search text against a non-empty
// query, 4 each ("frontmatter"). `scratch` is reused for flattening.
FieldScore score_extra(const node::ExtraMap& extra, const FoldedQuery& query, std::string& scratch);

// The other fields against a non-empty query: id 30, type 12, body 6,
// each `links` item 10.
FieldScore score_main_fields(std::string_view id, const index::NodeIndexEntry& entry, const FoldedQuery& query);

// tags_match over the value of "tags" (null when absent).
bool tags_match_value(const yaml::Value* tags, const std::vector<std::string>& required);

// One (id, entry) pair of the index.
using EntryRef = const std::pair<const std::string, index::NodeIndexEntry>*;

// What a scan of the entries is going to read, for scan_entries.
enum PrefetchPart : unsigned {
  kPrefetchExtra = 1 << 0,      // the first node of the `extra` map
  kPrefetchBody = 1 << 1,       // the start of the body's text
  kPrefetchLinks = 1 << 2,      // the frontmatter `links` texts
  kPrefetchWikilinks = 1 << 3,  // the wiki-link targets
  kPrefetchPath = 1 << 4,       // the relative path's text
};

namespace scan {
void prefetch_pointees(EntryRef entry, unsigned parts);
void prefetch_texts(EntryRef entry, unsigned parts);
}  // namespace scan

// Calls visit(entry) for every (id, entry) pair of the index, in the map's
// storage order, asking the memory system for the `parts` of the entries a
// few places ahead. The entries lie one after another, but each points to
// several separate allocations, so the scans are bound by memory latency,
// not by their comparisons: the objects an entry points to are asked for
// first, then the texts, each stage reading only what the one before brought
// in. The entries themselves are asked for further ahead still.
template <class Visit>
void scan_entries(const index::GraphIndex& index, unsigned parts, Visit&& visit) {
  constexpr std::size_t kEntry = 12, kPointees = 8, kTexts = 4;
  const auto& nodes = index.iter();
  const std::size_t count = nodes.positions();
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kEntry < count) __builtin_prefetch(nodes.storage_at(i + kEntry));
    if (i + kPointees < count) {
      if (EntryRef ahead = nodes.element_at(i + kPointees)) scan::prefetch_pointees(ahead, parts);
    }
    if (i + kTexts < count) {
      if (EntryRef ahead = nodes.element_at(i + kTexts)) scan::prefetch_texts(ahead, parts);
    }
    if (EntryRef entry = nodes.element_at(i)) visit(*entry);
  }
}

// Reads modification times below one root; the answers are those of
// query::modified_unix. It opens the root once, and each directory of the
// files it is asked about once (up to kHeldDirectories of them), and asks
// for a file by its name in its directory: the kernel then walks one
// component instead of the whole relative path, about a fifth of a read.
class MtimeReader {
 public:
  explicit MtimeReader(const std::filesystem::path& root);
  ~MtimeReader();
  MtimeReader(const MtimeReader&) = delete;
  MtimeReader& operator=(const MtimeReader&) = delete;

  std::optional<std::int64_t> read(const index::RelativePath& relative_path) const { return read(relative_path.c_str()); }
  // The same for a relative path's NUL-terminated text (RelativePath::c_str).
  std::optional<std::int64_t> read(const char* relative_path) const;

  // Calls use(item, time) for each item of [first, last) in order, reading
  // the time of path_of(item), a relative path's NUL-terminated text. The
  // texts of the next few items are asked for ahead: each lies in an
  // allocation of its own, and the kernel would otherwise wait for it when
  // it copies the name in.
  template <class It, class PathOf, class Use>
  void read_each(It first, It last, PathOf path_of, Use use) const {
    constexpr std::ptrdiff_t kAhead = 4;
    for (It ahead = first; ahead != last && ahead - first < kAhead; ++ahead) __builtin_prefetch(path_of(*ahead));
    for (It it = first; it != last; ++it) {
      if (last - it > kAhead) __builtin_prefetch(path_of(*(it + kAhead)));
      use(*it, read(path_of(*it)));
    }
  }

 private:
  static constexpr std::size_t kHeldDirectories = 64;

  // The descriptor of the directory `dir` below the root, opened on first
  // use; -1 when it cannot be opened or too many are held.
  int directory_fd(std::string_view dir) const;

  const std::filesystem::path& root_;
  int dir_fd_ = -1;
  // Directory text -> descriptor (-1: read through the root instead). The
  // table's keys view the texts, which a deque never moves.
  mutable std::deque<std::string> directory_texts_;
  mutable ViewTable<int> directories_;
};

}  // namespace nimbrook::query::detail
