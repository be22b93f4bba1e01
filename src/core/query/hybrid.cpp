// The score formula fixes the order of its additions and roundings; a fused
// multiply-add would round differently, so contraction is switched off where
// the target would otherwise use one.
#if defined(__FP_FAST_FMA)
#pragma GCC optimize("fp-contract=off")
#endif

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index.h"
#include "query.h"
#include "query/fields.h"
#include "query/graph_signal.h"
#include "query/ranked_groups.h"
#include "query/view_table.h"
#include "text.h"

namespace nimbrook::query {

namespace {

constexpr std::size_t kDefaultLimit = 20;
constexpr double kMinHalfLifeDays = 0.01;
constexpr double kSecondsPerDay = 86400.0;

// Maps a double to an integer whose order is the IEEE 754 total order:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

// f64::clamp: a value that is not a number passes through, sign and all.
double clamp_unit(double value) {
  if (value < 0.0) value = 0.0;
  if (value > 1.0) value = 1.0;
  return value;
}

std::int64_t now_unix() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

// The node's project: "project" when a string, else "project_id" when a
// string, else none.
const std::string* node_project(const detail::ExtraKeys& keys) {
  for (const yaml::Value* value : {keys.project, keys.project_id}) {
    if (value != nullptr) {
      if (const auto* s = value->get<std::string>()) return s;
    }
  }
  return nullptr;
}

// Valid from "valid_from" inclusive up to "valid_until" exclusive; a bound
// that is missing or reads as no time does not limit.
bool valid_at(const detail::ExtraKeys& keys, std::int64_t as_of) {
  if (keys.valid_from != nullptr) {
    if (const auto from = parse_time_value(*keys.valid_from); from && *from > as_of) return false;
  }
  if (keys.valid_until != nullptr) {
    if (const auto until = parse_time_value(*keys.valid_until); until && *until <= as_of) return false;
  }
  return true;
}

struct Candidate {
  detail::EntryRef pair;
  const char* relative_path;  // taken while the entry is at hand, for the time read
  // The id's hash, taken while the entry is at hand, for the lookups after
  // the scan.
  std::uint64_t id_hash;
  std::uint32_t number;  // the entry's number in the seed neighbourhood
  double lexical;
  double semantic;
  double graph;
  double base;  // the score without its recency term
  // The node may be two links from a seed, which is not known yet: `graph`
  // and `base` count it as not.
  bool maybe_second;
};

// The order in which times are read: the total-order key of the highest
// score recency could give, apart from the candidates so that selecting
// moves 16 bytes instead of a whole candidate.
struct Bound {
  std::int64_t best;
  std::size_t candidate;
};

struct Row {
  const Candidate* candidate;
  std::optional<std::int64_t> modified;
  double recency;
  double score;
};

std::string_view id_of(const Candidate& c) { return c.pair->first; }

bool row_before(const Row& a, const Row& b) {
  const std::int64_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  if (a.modified != b.modified) {
    if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
    return *a.modified > *b.modified;
  }
  return id_of(*a.candidate) < id_of(*b.candidate);
}

}  // namespace

std::unordered_set<std::string> superseded_ids(const index::GraphIndex& index) {
  std::unordered_set<std::string> ids;
  for (const auto& [id, entry] : index.iter()) {
    const auto& extra = entry.metadata.extra;
    const auto it = extra.find("supersedes");
    if (it == extra.end()) continue;
    if (const auto* target = it->second.get<std::string>()) ids.insert(*target);
  }
  return ids;
}

std::vector<HybridSearchResult> hybrid_search_index(const index::GraphIndex& index, const HybridQueryOptions& options) {
  const std::int64_t as_of = options.as_of_unix ? *options.as_of_unix : now_unix();
  const detail::FoldedQuery folded(options.query.value_or(std::string()));
  const bool has_query = !folded.empty();

  // Without a query, only a semantic or graph signal keeps a node.
  if (!has_query && options.seed_ids.empty() && options.semantic_scores.empty()) return {};

  detail::ViewTable<double> semantic_scores;
  for (const auto& [id, score] : options.semantic_scores) semantic_scores[detail::HashedView(id)] = score;
  // Most nodes have no semantic score: a bit in a small filter rules them
  // out, where a probe of the table would miss the cache on every entry.
  detail::HashFilter semantic_filter(semantic_scores.size());
  semantic_scores.for_each([&](const detail::HashedView& id, double) { semantic_filter.add(id.hash); });

  // One pass over the entries gathers everything that needs them: the
  // superseded ids (over every node), the links around the seeds, and the
  // candidates with their lexical and semantic signals. The graph signal and
  // the superseded filter are applied once the pass has seen every node.
  std::optional<detail::LinkNeighbourhood> neighbourhood;
  if (!options.seed_ids.empty()) neighbourhood.emplace(index);
  detail::ViewSet superseded;
  unsigned prefetch = detail::kPrefetchExtra;
  if (has_query) prefetch |= detail::kPrefetchBody | detail::kPrefetchLinks;
  if (neighbourhood) prefetch |= detail::LinkNeighbourhood::kPrefetch;

  std::vector<Candidate> candidates;
  candidates.reserve(index.size());
  std::string scratch;
  detail::scan_entries(index, prefetch, [&](const auto& pair) {
    const auto& [id, entry] = pair;
    const detail::HashedView hashed_id(id);
    const auto number = static_cast<std::uint32_t>(neighbourhood ? neighbourhood->size() : 0);
    if (neighbourhood) neighbourhood->add(&pair, hashed_id.hash);
    const auto& meta = entry.metadata;
    const detail::ExtraKeys keys = detail::find_keys(meta.extra);
    if (!options.include_superseded && keys.supersedes != nullptr) {
      if (const auto* target = keys.supersedes->get<std::string>()) superseded.try_emplace(detail::HashedView(*target));
    }

    if (!options.node_types.empty() &&
        std::find(options.node_types.begin(), options.node_types.end(), meta.node_type) == options.node_types.end()) {
      return;
    }
    double semantic = 0.0;
    if (semantic_filter.may_contain(hashed_id.hash)) {
      if (const double* given = semantic_scores.find(hashed_id)) semantic = clamp_unit(*given);
    }
    // Without a query only a semantic or graph signal keeps a node; without
    // seeds there is no graph signal.
    if (!has_query && semantic == 0.0 && !neighbourhood) return;
    if (!options.include_suppressed && keys.is_suppressed()) return;
    if (!detail::tags_match_value(keys.tags, options.tags)) return;
    if (options.project) {
      const std::string* project = node_project(keys);
      if (project != nullptr && *project != *options.project) return;
    }
    if (!valid_at(keys, as_of)) return;

    double lexical = 0.0;
    if (has_query) {
      detail::FieldScore scored = detail::score_extra(meta.extra, folded, scratch);
      scored.add(detail::score_main_fields(id, entry, folded));
      lexical = std::min(1.0, std::max(0.0, static_cast<double>(scored.score) / 30.0));
    }
    candidates.push_back(Candidate{&pair, entry.relative_path.c_str(), hashed_id.hash, number, lexical, semantic, 0.0, 0.0, false});
  });

  const double lw = options.lexical_weight, sw = options.semantic_weight, gw = options.graph_weight,
               rw = options.recency_weight;
  // base + recency * rw grows with recency when rw is a finite non-negative
  // weight, so base + rw bounds the score from above before the file's time
  // is known. Otherwise every candidate's time is read.
  const bool bounded = std::isfinite(rw) && rw >= 0.0;
  if (neighbourhood) {
    neighbourhood->rank(options.seed_ids);
    // Whether a node is two links from a seed is settled only for the nodes
    // whose times are read, the others being bounded by the score that ring
    // would give; that bound holds only for a finite non-negative weight.
    // With neither a query nor semantic scores, the rings are the only
    // candidates: every other node would stay a candidate until settled.
    if (!bounded || !(std::isfinite(gw) && gw >= 0.0) || (!has_query && semantic_scores.empty())) {
      neighbourhood->settle_all();
    }
  }
  std::vector<Bound> bounds;
  bounds.reserve(candidates.size());
  detail::HashFilter superseded_filter(superseded.size());
  superseded.for_each([&](const detail::HashedView& id, detail::NoValue) { superseded_filter.add(id.hash); });
  // Candidates that drop out only get no bound: erasing them would move
  // every later candidate.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    if (superseded_filter.may_contain(c.id_hash) && superseded.contains(detail::HashedView(id_of(c), c.id_hash))) continue;
    if (neighbourhood) {
      c.graph = neighbourhood->score(c.number);
      c.maybe_second = neighbourhood->unsettled(c.number);
    }
    // A NaN semantic score is not 0.0, so it keeps a node too.
    if (!has_query && c.semantic == 0.0 && c.graph == 0.0 && !c.maybe_second) continue;
    c.base = (c.lexical * lw + c.semantic * sw) + c.graph * gw;
    const double base =
        c.maybe_second ? (c.lexical * lw + c.semantic * sw) + detail::LinkNeighbourhood::kSecondScore * gw : c.base;
    const double best = base + 1.0 * rw;
    bounds.push_back(Bound{bounded && !std::isnan(c.base) ? total_order_key(best) : std::numeric_limits<std::int64_t>::max(),
                           i});
  }

  // Times are read best bound first, a group of equal bounds at a time;
  // once `limit` rows score strictly above the bound of the next group, no
  // later candidate can make the cut (a tie could, through its time, so
  // ties are still read). No score exceeds its own bound, so a group's own
  // rows never end the reading inside it.
  const std::size_t limit = options.limit == 0 ? kDefaultLimit : options.limit;
  double half_life = options.recency_half_life_days;
  if (!(half_life >= kMinHalfLifeDays)) half_life = kMinHalfLifeDays;
  const double half_life_seconds = half_life * kSecondsPerDay;

  const detail::MtimeReader mtimes(index.root_path());
  std::vector<Row> rows;
  rows.reserve(std::min(bounds.size(), limit));
  // The `limit` best score keys so far; the top is the lowest of them.
  std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> kept;
  const auto path_of = [&](const Bound& b) { return candidates[b.candidate].relative_path; };
  const auto rank = [&](const Bound& b, std::optional<std::int64_t> modified) {
    const Candidate& c = candidates[b.candidate];
    double recency = 0.0;
    if (modified) {
      if (as_of <= *modified) {
        recency = 1.0;
      } else {
        // as_of > modified >= 0, so the difference cannot overflow.
        const double age = static_cast<double>(as_of - *modified);
        // pow, not exp2: the two differ now and then in the last bit, and
        // pow is what a caller checking with Python's own ** gets.
        recency = std::min(1.0, std::pow(2.0, -(age / half_life_seconds)));
      }
    }
    const double score = c.base + recency * rw;
    rows.push_back(Row{&c, modified, recency, score});
    kept.push(total_order_key(score));
    if (kept.size() > limit) kept.pop();
  };
  // A candidate's bound once its score is known but for its recency.
  const auto exact_bound = [&](const Candidate& c) {
    return bounded && !std::isnan(c.base) ? total_order_key(c.base + 1.0 * rw) : std::numeric_limits<std::int64_t>::max();
  };
  // Nodes whose bound fell when they were settled, to be read when the
  // reading comes down to their new bound; the highest on top.
  const auto lower_bound_first = [](const Bound& a, const Bound& b) { return a.best < b.best; };
  std::priority_queue<Bound, std::vector<Bound>, decltype(lower_bound_first)> deferred(lower_bound_first);
  // Settles the group's nodes that may be two links from a seed. Those that
  // are not go to the group's end, which is returned, and are not read
  // with it: without a query, a node without a signal is dropped; any
  // other waits in `deferred`.
  std::vector<std::uint32_t> unsettled;
  const auto settle = [&](auto first, auto last) {
    unsettled.clear();
    for (auto it = first; it != last; ++it) {
      const Candidate& c = candidates[it->candidate];
      if (c.maybe_second) unsettled.push_back(c.number);
    }
    if (unsettled.empty()) return last;
    neighbourhood->settle(unsettled);
    const std::int64_t group = first->best;
    // No bound is the lowest key, which only a negative NaN would have.
    constexpr std::int64_t kDropped = std::numeric_limits<std::int64_t>::min();
    for (auto it = first; it != last; ++it) {
      Candidate& c = candidates[it->candidate];
      if (!c.maybe_second) continue;
      c.maybe_second = false;
      c.graph = neighbourhood->score(c.number);
      c.base = (c.lexical * lw + c.semantic * sw) + c.graph * gw;
      if (!has_query && c.semantic == 0.0 && c.graph == 0.0) {
        it->best = kDropped;
        continue;
      }
      it->best = exact_bound(c);
      if (it->best < group) deferred.push(*it);
    }
    return std::partition(first, last, [&](const Bound& b) { return b.best == group; });
  };
  // Reads the deferred nodes whose bounds are at least `floor`, a group of
  // equal bounds at a time; false once no later candidate can make the cut.
  std::vector<Bound> deferred_group;
  const auto read_deferred = [&](std::int64_t floor) {
    while (!deferred.empty() && deferred.top().best >= floor) {
      const std::int64_t group = deferred.top().best;
      if (kept.size() >= limit && group < kept.top()) return false;
      deferred_group.clear();
      while (!deferred.empty() && deferred.top().best == group) {
        deferred_group.push_back(deferred.top());
        deferred.pop();
      }
      mtimes.read_each(deferred_group.begin(), deferred_group.end(), path_of, rank);
    }
    return true;
  };
  bool stopped = false;
  detail::for_each_group_descending(
      bounds.begin(), bounds.end(), limit, [](const Bound& b) { return b.best; },
      [&](auto first, auto last) {
        if (!read_deferred(first->best) || (kept.size() >= limit && first->best < kept.top())) {
          stopped = true;
          return false;
        }
        if (neighbourhood) last = settle(first, last);
        mtimes.read_each(first, last, path_of, rank);
        return true;
      });
  if (!stopped) read_deferred(std::numeric_limits<std::int64_t>::min());

  if (rows.size() > limit) {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(limit), rows.end(), row_before);
    rows.resize(limit);
  } else {
    std::sort(rows.begin(), rows.end(), row_before);
  }

  std::vector<HybridSearchResult> results;
  results.reserve(rows.size());
  for (const Row& row : rows) {
    const Candidate& c = *row.candidate;
    const index::NodeIndexEntry& entry = c.pair->second;
    const auto& meta = entry.metadata;
    HybridSearchResult result;
    result.id = id_of(c);
    result.type = meta.node_type;
    result.relative_path = text::lossy(entry.relative_path.native());
    result.score = row.score;
    result.signals = {{"graph", c.graph}, {"lexical", c.lexical}, {"recency", row.recency}, {"semantic", c.semantic}};
    if (c.lexical > 0.0) result.reasons.emplace_back("lexical match");
    if (c.semantic > 0.0) result.reasons.emplace_back("semantic match");
    if (c.graph > 0.0) result.reasons.emplace_back("graph relationship");
    if (row.recency >= 0.5) result.reasons.emplace_back("recent memory");
    result.summary = entry.summary;
    result.modified_unix = row.modified;
    const yaml::Value* canonical_id = detail::find_keys(meta.extra).canonical_id;
    const std::string* canonical_text = canonical_id == nullptr ? nullptr : canonical_id->get<std::string>();
    result.canonical_id = canonical_text != nullptr ? *canonical_text : std::string(id_of(c));
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace nimbrook::query
