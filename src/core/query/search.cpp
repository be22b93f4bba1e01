#include <algorithm>
#include <cstdint>
#include <vector>

#include "index.h"
#include "query.h"
#include "query/fields.h"
#include "text.h"

namespace nimbrook::query {

namespace {

constexpr std::size_t kDefaultLimit = 50;

struct Candidate {
  const std::string* id;
  const index::NodeIndexEntry* entry;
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
      candidates.push_back(Candidate{&id, &entry, 1, 0});
      return;
    }
    detail::FieldScore scored = detail::score_extra(meta.extra, folded, scratch);
    scored.add(detail::score_main_fields(id, entry, folded));
    if (scored.score <= 0) return;
    candidates.push_back(Candidate{&id, &entry, scored.score, scored.labels});
  });

  // Modification times only order rows of equal score, so they are read in
  // descending score order and reading stops once `limit` rows are known to
  // score strictly higher than everything left: the rest cannot make the cut.
  // A heap hands them out highest score first without sorting them all.
  const auto lower_score = [](const Candidate& a, const Candidate& b) { return a.score < b.score; };
  std::make_heap(candidates.begin(), candidates.end(), lower_score);
  const detail::MtimeReader mtimes(index.root_path());
  std::vector<Row> rows;
  for (auto heap_end = candidates.end(); heap_end != candidates.begin(); --heap_end) {
    if (rows.size() >= limit && candidates.front().score < rows[limit - 1].candidate.score) break;
    std::pop_heap(candidates.begin(), heap_end, lower_score);
    const Candidate& candidate = *(heap_end - 1);
    std::optional<std::int64_t> modified = mtimes.read(candidate.entry->relative_path);
    if (options.modified_since_unix && !(modified && *modified > *options.modified_since_unix)) continue;
    rows.push_back(Row{candidate, modified});
  }

  std::sort(rows.begin(), rows.end(), row_before);
  if (rows.size() > limit) rows.resize(limit);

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
