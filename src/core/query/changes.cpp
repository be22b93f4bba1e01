/*
 * Lists nodes whose files changed after a given time: a storage-order scan reads each entry's
 * modification time through one MtimeReader, keeps pointers for those strictly later, sorts them,
 * then copies them into owned rows.
 */
#include <algorithm>

#include "index.h"
#include "query.h"
#include "query/fields.h"
#include "text.h"

namespace nimbrook::query {

std::vector<GraphChange> changed_since(const index::GraphIndex& index, std::int64_t since) {
  // Points into the index, so only the kept rows are copied.
  struct Hit {
    const std::string* id;
    const index::NodeIndexEntry* entry;
    std::int64_t modified;
  };
  const detail::MtimeReader mtimes(index.root_path());
  std::vector<Hit> hits;
  detail::scan_entries(index, detail::kPrefetchPath, [&](const auto& pair) {
    const std::optional<std::int64_t> modified = mtimes.read(pair.second.relative_path);
    if (modified && *modified > since) hits.push_back(Hit{&pair.first, &pair.second, *modified});
  });
  // Ids are unique keys, so the order is total and the scan's storage order never shows.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return *a.id < *b.id;
  });

  std::vector<GraphChange> changes;
  changes.reserve(hits.size());
  for (const Hit& hit : hits) {
    // The stored path may hold invalid UTF-8; the row gets display text.
    changes.push_back(GraphChange{*hit.id, text::lossy(hit.entry->relative_path.native()), hit.modified});
  }
  return changes;
}

}  // namespace nimbrook::query
