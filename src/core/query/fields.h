// The pieces that the text search and the hybrid ranking share: ASCII case
// folding, the case-insensitive containment scan, the weighted field scoring
// of one entry, and the reading of modification times. Internal to `query`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/value.h"

namespace nimbrook::index {
struct NodeIndexEntry;
}

namespace nimbrook::query::detail {

inline char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
std::string fold_ascii_copy(std::string_view text);

// Whether `text` with A-Z lowered contains `folded_query` as is. Scans the
// text in place instead of lowering a copy of it: this runs over every body
// on every query.
bool contains_folded(std::string_view text, std::string_view folded_query);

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
};

// The weighted field scoring of one entry against a non-empty folded query:
// id 30, type 12, body 6, each `links` item 10, each `extra` key and each
// value's search text 4. `scratch` is reused for flattening structured values.
FieldScore score_fields(std::string_view id, const index::NodeIndexEntry& entry, std::string_view folded_query,
                        std::string& scratch);

// Appends value_to_search_text(value) to `out`.
void append_search_text(const yaml::Value& value, std::string& out);

// Whether the entry's `extra` says "suppressed" with the boolean true.
bool is_suppressed(const std::map<std::string, yaml::Value>& extra);

// Reads modification times below one root. It opens the root once and asks
// for each file relative to it, so the root's own path is not walked again
// for every file; the answers are those of query::modified_unix.
class MtimeReader {
 public:
  explicit MtimeReader(const std::filesystem::path& root);
  ~MtimeReader();
  MtimeReader(const MtimeReader&) = delete;
  MtimeReader& operator=(const MtimeReader&) = delete;

  std::optional<std::int64_t> read(const std::filesystem::path& relative_path) const;

 private:
  const std::filesystem::path& root_;
  int dir_fd_ = -1;
};

}  // namespace nimbrook::query::detail
