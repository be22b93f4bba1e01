// Queries over the graph index: the body summary kept in every index entry
// and shown in recall bundles, and the retrieval below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "node/node.h"
#include "yaml/value.h"

namespace nimbrook::query {

// The first three non-blank lines of `text`, joined by line feeds and cut to
// 280 characters (Unicode scalar values). Line ends are "\n" or "\r\n".
std::string summarize_text(std::string_view text);

// What summarize_text joins: up to three slices of `text`, already cut so
// that joined by line feeds they hold at most 280 characters. Nullopt when a
// line it looked at is not valid UTF-8 (the summary is then of the lossy
// text and lies in no slice of `text`).
struct SummarySlices {
  std::array<std::string_view, 3> lines;
  std::size_t count = 0;
};
std::optional<SummarySlices> summary_slices(std::string_view text);

}  // namespace nimbrook::query

// --- Retrieval: text search, hybrid ranking, the change list. --------------
// Everything below only reads the index; the one outside input is the node
// files' modification times, read from the file system on every call.

namespace nimbrook::index {
class GraphIndex;
}

namespace nimbrook::query {

// A text search request.
struct QueryOptions {
  std::optional<std::string> query;        // absent or empty: no text matching
  std::optional<std::string> node_type;    // compared byte for byte
  std::vector<std::string> tags;           // all required, ASCII case-insensitive
  bool include_suppressed = false;
  std::size_t limit = 50;                  // 0 means 50
  std::optional<std::int64_t> modified_since_unix;  // strictly later only
};

// One row of a text search; owned copies, nothing points into the index.
struct SearchResult {
  std::string id;
  std::string type;
  std::string relative_path;  // display text: invalid UTF-8 shown as U+FFFD
  std::int32_t score = 0;
  std::vector<std::string> matched;  // field labels, ascending, each once
  std::string summary;
  std::optional<std::int64_t> modified_unix;
};

// Weighted, case-folded substring search over every entry: rows ordered by
// score (highest first), modification time (newest first, unknown last) and
// id, cut to the limit. Never fails.
Result<std::vector<SearchResult>> search_index(const index::GraphIndex& index, const QueryOptions& options);

// The field test: `weight` when `text`, with A-Z lowered, contains `query`
// (already lowered by the caller), appending `label` to `matched`; else 0.
std::int32_t score_text(std::string_view text, std::string_view query, std::int32_t weight, std::string_view label,
                        std::vector<std::string>& matched);

// True when every required tag equals (ASCII case-insensitively, whole tag)
// one of the tags under the key "tags" of `extra`.
bool tags_match(const node::ExtraMap& extra, const std::vector<std::string>& required);

// The string items of a sequence, or the string itself; nothing otherwise.
std::vector<std::string> tags_from_value(const yaml::Value& value);

// A frontmatter value flattened into searchable text: scalars as YAML writes
// them, sequences and mappings as their parts joined by single spaces.
std::string value_to_search_text(const yaml::Value& value);

// The modification time of root/relative_path (symbolic links followed) in
// whole seconds since the epoch; nullopt when unreadable or before 1970. A
// path too long for the system's calls is reached through its directories
// below the root, none of them a link.
std::optional<std::int64_t> modified_unix(const std::filesystem::path& root, const std::filesystem::path& relative_path);

// One row of the change list.
struct GraphChange {
  std::string id;
  std::string relative_path;  // display text
  std::int64_t modified_unix = 0;
};

// The nodes whose files were modified strictly after `since`, newest first,
// then by id. Files whose time cannot be read are left out.
std::vector<GraphChange> changed_since(const index::GraphIndex& index, std::int64_t since);

// A hybrid ranking request. A default-constructed one holds the defaults.
struct HybridQueryOptions {
  std::optional<std::string> query;          // absent or empty: no query
  std::vector<std::string> node_types;       // empty keeps every type
  std::vector<std::string> tags;
  std::optional<std::string> project;
  std::vector<std::string> seed_ids;
  std::unordered_map<std::string, double> semantic_scores;
  bool include_suppressed = false;
  bool include_superseded = false;
  std::size_t limit = 20;                    // 0 means 20
  std::optional<std::int64_t> as_of_unix;    // nullopt: now
  double recency_half_life_days = 30.0;
  double lexical_weight = 0.45;
  double semantic_weight = 0.3;
  double graph_weight = 0.15;
  double recency_weight = 0.1;
};

// One row of the hybrid ranking.
struct HybridSearchResult {
  std::string id;
  std::string type;
  std::string relative_path;  // display text
  double score = 0.0;
  // Exactly "graph", "lexical", "recency", "semantic".
  std::map<std::string, double> signals;
  // Some of "lexical match", "semantic match", "graph relationship",
  // "recent memory", in that order.
  std::vector<std::string> reasons;
  std::string summary;
  std::optional<std::int64_t> modified_unix;
  std::string canonical_id;  // frontmatter "canonical_id" when a string, else the id
};

// Mixes lexical, semantic, graph and recency signals after the memory
// filters (types, suppression, superseded, tags, project, validity window).
// Rows ordered by score under the IEEE 754 total order (highest first),
// modification time (newest first, unknown last) and id. Never fails.
std::vector<HybridSearchResult> hybrid_search_index(const index::GraphIndex& index,
                                                    const HybridQueryOptions& options);

// A frontmatter time: a YAML integer, decimal integer text, or an RFC 3339
// date-time with offset (fraction dropped towards minus infinity).
std::optional<std::int64_t> parse_time_value(const yaml::Value& value);

// The RFC 3339 reading of parse_time_value on its own: "YYYY-MM-DD", "T",
// "t" or " ", "HH:MM:SS", an optional fraction, then "Z", "z" or a
// "+HH:MM"/"-HH:MM" offset; seconds since the epoch, UTC.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// Every string value of a "supersedes" key, over all nodes.
std::unordered_set<std::string> superseded_ids(const index::GraphIndex& index);

}  // namespace nimbrook::query
