#include <algorithm>
#include <cstdint>
#include <vector>

#include "index.h"
#include "query.h"
#include "query/fields.h"
#include "query/ranked_groups.h"
#include "text.h"

namespace nimbrook::query {

namespace {

constexpr std::size_t kDefaultLimit = 50;

struct Candidate {
  const std::string* id;
  const index::NodeIndexEntry* entry;
  const char* relative_path;  // taken while the entry is at hand, for the time read
  std::int32_t score;
  std::uint8_t labels;  // unused for a search without query text
};

struct Row {
  Candidate candidate;
  std::optional<std::int64_t> modified;
};

// Later first; a row without a time after every row with one.
bool newer(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  if (a.has_value() != b.has_value()) return a.has_value();
  return a.has_value() && *a > *b;
}

bool row_before(const Row& a, const Row& b) {
  if (a.candidate.score != b.candidate.score) return a.candidate.score > b.candidate.score;
  if (a.modified != b.modified) return newer(a.modified, b.modified);
  return *a.candidate.id < *b.candidate.id;
}

}  // namespace

Result<std::vector<SearchResult>> search_index(const index::GraphIndex& index, const QueryOptions& options) {
  const detail::FoldedQuery folded(options.query.value_or(std::string()));
  const bool has_query = !folded.empty();
  const std::size_t limit = options.limit == 0 ? kDefaultLimit : options.limit;

  // Filters and scores first: they need nothing from the file system.
  std::vector<Candidate> candidates;
  std::string scratch;
  const unsigned prefetch =
      detail::kPrefetchExtra | (has_query ? detail::kPrefetchBody | detail::kPrefetchLinks : 0u);
  detail::scan_entries(index, prefetch, [&](const auto& pair) {
    const auto& [id, entry] = pair;
    const auto& meta = entry.metadata;
    if (options.node_type && meta.node_type != *options.node_type) return;
    const detail::ExtraKeys keys = detail::find_keys(meta.extra);
    if (!options.include_suppressed && keys.is_suppressed()) return;
    if (!detail::tags_match_value(keys.tags, options.tags)) return;
    if (!has_query) {
      candidates.push_back(Candidate{&id, &entry, entry.relative_path.c_str(), 1, 0});
      return;
    }
    detail::FieldScore scored = detail::score_extra(meta.extra, folded, scratch);
    scored.add(detail::score_main_fields(id, entry, folded));
    if (scored.score <= 0) return;
    candidates.push_back(Candidate{&id, &entry, entry.relative_path.c_str(), scored.score, scored.labels});
  });

  // Modification times only order rows of equal score, so they are read a
  // whole score group at a time, highest first, and reading stops once
  // `limit` rows score strictly higher than every group left: the rest
  // cannot make the cut.
  const detail::MtimeReader mtimes(index.root_path());
  std::vector<Row> rows;
  // After the first cut, the last row kept: a row that does not come before
  // it has `limit` rows ahead of it and is never returned.
  std::optional<Row> last_kept;
  const auto path_of = [](const Candidate& c) { return c.relative_path; };
  const auto keep = [&](const Candidate& candidate, std::optional<std::int64_t> modified) {
    if (options.modified_since_unix && !(modified && *modified > *options.modified_since_unix)) return;
    Row row{candidate, modified};
    if (last_kept && !row_before(row, *last_kept)) return;
    rows.push_back(row);
    // A tie group can hold most of the graph: only the best `limit` rows
    // seen so far can still be returned, so the rest go now and then.
    if (rows.size() >= limit && rows.size() - limit >= limit) {
      const auto cut = rows.begin() + static_cast<std::ptrdiff_t>(limit - 1);
      std::nth_element(rows.begin(), cut, rows.end(), row_before);
      last_kept = *cut;
      rows.resize(limit);
    }
  };
  detail::for_each_group_descending(
      candidates.begin(), candidates.end(), limit, [](const Candidate& c) { return c.score; },
      [&](auto first, auto last) {
        if (rows.size() >= limit) return false;
        mtimes.read_each(first, last, path_of, keep);
        return true;
      });

  // Only the last group read can reach past the limit; only the rows kept
  // need their order.
  if (rows.size() > limit) {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(limit), rows.end(), row_before);
    rows.resize(limit);
  } else {
    std::sort(rows.begin(), rows.end(), row_before);
  }

  std::vector<SearchResult> results;
  results.reserve(rows.size());
  for (const Row& row : rows) {
    const Candidate& c = row.candidate;
    SearchResult result;
    result.id = *c.id;
    result.type = c.entry->metadata.node_type;
    result.relative_path = text::lossy(c.entry->relative_path.native());
    result.score = c.score;
    result.matched = has_query ? detail::label_texts(c.labels) : std::vector<std::string>{"all"};
    result.summary = c.entry->summary;
    result.modified_unix = row.modified;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace nimbrook::query
