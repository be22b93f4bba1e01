// The graph signal of the hybrid ranking: closeness in the link graph to the
// seed nodes. Internal to `query`.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/fields.h"

namespace nimbrook::query::detail {

// 1.0 for a seed, 0.75 for a node one link away from a seed (either
// direction), 0.4 for one two links away; no key for the rest. Links resolve
// as in the link adjacency (trimmed text names an id, else the first node
// met with that file stem). The views point into the index and `seeds`.
//
// Only the neighbourhood of the seeds matters, so instead of building the
// whole adjacency it looks up each link text in the small set of names that
// lead into the current frontier.
std::unordered_map<std::string_view, double> graph_signal(const index::GraphIndex& index,
                                                         const std::vector<EntryRef>& entries,
                                                         const std::vector<std::string>& seeds);

}  // namespace nimbrook::query::detail
