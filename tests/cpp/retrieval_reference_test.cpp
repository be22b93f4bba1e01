// The text search and the hybrid ranking held against deliberately plain
// versions of their rules on a few hundred small random graphs: every entry
// scanned, every field lowered into a fresh copy, every time read, every row
// sorted before the cut. The graphs are built to be awkward: ids and file
// stems that collide, case variants, self links, links to nothing, equal
// times, times before 1970, files deleted after the index was opened.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "graph.h"
#include "index.h"
#include "query.h"
#include "retrieval_fixture.h"
#include "text.h"

namespace nimbrook::query {
namespace {

using testing::RetrievalGraph;
using Strings = std::vector<std::string>;

// kTimes, the since bounds and the as_of choices are all placed relative to this instant, so ties
// with it and offsets of one second or whole days can be built exactly.
constexpr std::int64_t kNow = 1'700'000'000;  // the instant most rankings are judged at
// Seconds in a day, used for the 7-day and 30-day offsets below.
constexpr std::int64_t kDay = 86400;

// --- The plain reading -------------------------------------------------------

std::string lowered(std::string_view text) {
  // Only ASCII A to Z are folded; bytes of 0x80 and above pass through unchanged, so a query such
  // as the two-byte É only ever matches those exact bytes.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `query` must already be lowered; only `text` is lowered here. A hit returns the whole weight and
// records the label in a set, so several hits of one kind add up in the score but list the label
// once.
std::int32_t field(std::string_view text, const std::string& query, std::int32_t weight, const char* label,
                   std::set<std::string>& matched) {
  if (lowered(text).find(query) == std::string::npos) return 0;
  matched.insert(label);
  return weight;
}

// The summed field weights of one entry against a lowered, non-empty query.
std::int32_t plain_score(const std::string& id, const index::NodeIndexEntry& entry, const std::string& query,
                         std::set<std::string>& matched) {
  // Weights per field: id 30, type 12, body 6, each link 10, each frontmatter key 4 and each value
  // 4. Example: id "alpha-note", type "note", query "note" gives 30 + 12 = 42, matched {id, type}.
  std::int32_t score = 0;
  score += field(id, query, 30, "id", matched);
  score += field(entry.metadata.node_type, query, 12, "type", matched);
  // The body is dereferenced, so every entry reaching this point must carry one.
  score += field(*entry.body, query, 6, "body", matched);
  // Each link that matches adds 10, so three matching links add 30 while "links" is listed once.
  for (const auto& link : entry.metadata.links) score += field(link, query, 10, "links", matched);
  for (const auto& [key, value] : entry.metadata.extra) {
    score += field(key, query, 4, "frontmatter", matched);
    // Non-string values (numbers, nested maps, lists) take part through value_to_search_text,
    // which is how queries such as "1.5" or "ann alpha" can hit.
    score += field(value_to_search_text(value), query, 4, "frontmatter", matched);
  }
  return score;
}

// Null when the key is absent, so callers tell an absent key apart from a present value of another
// kind.
const yaml::Value* extra_value(const index::NodeIndexEntry& entry, std::string_view key) {
  const auto it = entry.metadata.extra.find(key);
  return it == entry.metadata.extra.end() ? nullptr : &it->second;
}

// Suppression holds only when the key exists, get<bool> yields a pointer and that bool is true. A
// value that get<bool> declines, such as a quoted string or a number, leaves the entry
// unsuppressed.
bool plain_suppressed(const index::NodeIndexEntry& entry) {
  const yaml::Value* value = extra_value(entry, "suppressed");
  const bool* flag = value == nullptr ? nullptr : value->get<bool>();
  return flag != nullptr && *flag;
}

// Every required tag, lowered, must be among the entry's lowered tags. With no "tags" key the list
// is empty, so any non-empty requirement fails. A required "" matches only an entry that has an
// empty tag.
bool plain_tags_match(const index::NodeIndexEntry& entry, const Strings& required) {
  if (required.empty()) return true;
  Strings tags;
  if (const yaml::Value* value = extra_value(entry, "tags")) tags = tags_from_value(*value);
  for (auto& tag : tags) tag = lowered(tag);
  for (const auto& want : required) {
    if (std::find(tags.begin(), tags.end(), lowered(want)) == tags.end()) return false;
  }
  return true;
}

// Later first, unknown last.
int compare_times(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  // Negative means `a` goes first. Example: a=5, b=3 gives -1; equal times give 0 so the caller
  // falls through to its next key.
  if (a && b) return *a == *b ? 0 : (*a > *b ? -1 : 1);
  // Exactly one time is known here: the known one goes first.
  if (a.has_value() != b.has_value()) return a ? -1 : 1;
  return 0;
}

// Every row sorted (by position, so the rows themselves stay put), then the
// first `limit` kept.
template <class Row, class Before>
std::vector<Row> sorted_and_cut(std::vector<Row> rows, std::size_t limit, Before before) {
  // Sorting indices rather than rows means no row is moved until the cut. stable_sort keeps index
  // iteration order for rows the comparator leaves equal.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(rows[a], rows[b]); });
  std::vector<Row> kept;
  // Only the first min(limit, rows) positions are moved out; the rest are dropped.
  for (std::size_t i = 0; i < std::min(limit, order.size()); ++i) kept.push_back(std::move(rows[order[i]]));
  return kept;
}

std::vector<SearchResult> plain_search(const index::GraphIndex& index, const QueryOptions& options) {
  // An absent query is read the same as an empty one.
  const std::string query = lowered(options.query.value_or(""));
  std::vector<SearchResult> rows;
  // Every entry is scanned; there is no shortcut through any index structure.
  for (const auto& [id, entry] : index.iter()) {
    // The type filter is an exact, case-sensitive comparison, so "Task" does not select "task".
    if (options.node_type && entry.metadata.node_type != *options.node_type) continue;
    if (!options.include_suppressed && plain_suppressed(entry)) continue;
    if (!plain_tags_match(entry, options.tags)) continue;
    // The time is read now, per entry, not when the index was opened, so files deleted afterwards
    // come back with no time.
    const auto modified = modified_unix(index.root_path(), entry.relative_path.path());
    // The bound is strict, and an entry without a time is dropped whenever a bound is set.
    // Example: since = kNow drops a file modified at kNow.
    if (options.modified_since_unix && !(modified && *modified > *options.modified_since_unix)) continue;
    SearchResult row;
    if (query.empty()) {
      // With no query, every surviving entry ties at score 1, so the time and then the id decide
      // the order.
      row.score = 1;
      row.matched = {"all"};
    } else {
      std::set<std::string> matched;
      row.score = plain_score(id, entry, query, matched);
      // All weights are positive, so a score of zero means no field matched and the entry is left
      // out.
      if (row.score <= 0) continue;
      // The set yields labels in byte order (body, frontmatter, id, links, type), which is the
      // order the real search must report.
      row.matched.assign(matched.begin(), matched.end());
    }
    row.id = id;
    row.type = entry.metadata.node_type;
    // Converted lossily so that stems that are not UTF-8 still give a text path.
    row.relative_path = text::lossy(entry.relative_path.native());
    row.summary = entry.summary;
    row.modified_unix = modified;
    rows.push_back(std::move(row));
  }
  // A limit of 0 means the default of 50.
  return sorted_and_cut(std::move(rows), options.limit == 0 ? 50 : options.limit,
                        [](const SearchResult& a, const SearchResult& b) {
                          // Higher score first, then later time with unknown times last, then
                          // ascending id by bytes.
                          if (a.score != b.score) return a.score > b.score;
                          if (const int t = compare_times(a.modified_unix, b.modified_unix)) return t < 0;
                          return a.id < b.id;
                        });
}

// The IEEE 754 total order, highest first.
bool total_order_above(double a, double b) {
  // The key maps the bit pattern to an integer whose order is the total order. Non-negative bits
  // are kept. Negative bits are mirrored by min - bits - 1, which cannot overflow because bits >=
  // min.
  const auto key = [](double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    // Example: -0.0 has bits equal to INT64_MIN, so its key is -1, just below +0.0's 0. A NaN with
    // its sign set lands below -inf and a positive NaN above +inf.
    return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits - 1 : bits;
  };
  return key(a) > key(b);
}

// Only values below 0.0 or above 1.0 move: NaN and -0.0 stay as they are.
double clamp_keeping_nan(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

std::vector<HybridSearchResult> plain_hybrid(const index::GraphIndex& index, const HybridQueryOptions& options,
                                             std::int64_t as_of) {
  const std::string query = lowered(options.query.value_or(""));
  // Only seeds spread a graph signal.
  const graph::GraphAdjacency adjacency = options.seed_ids.empty() ? graph::GraphAdjacency{} : index.adjacency();
  // Outgoing and incoming lists are concatenated, so an id can appear twice; raise keeps the
  // maximum, so repeats do no harm.
  const auto neighbours = [&](const std::string& id) {
    Strings out;
    for (const auto* links : {&adjacency.outgoing, &adjacency.incoming}) {
      if (const auto it = links->find(id); it != links->end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  };
  std::unordered_map<std::string, double> graph_scores;
  // Each id keeps the highest score any path gave it.
  const auto raise = [&](const std::string& id, double score) {
    const auto [it, added] = graph_scores.try_emplace(id, score);
    if (!added) it->second = std::max(it->second, score);
  };
  for (const auto& seed : options.seed_ids) {
    // Plain assignment, then later raises use max, so every seed ends at 1.0 whatever order the
    // seeds come in. Seeds that are not entry ids get a score but never a row.
    graph_scores[seed] = 1.0;
    for (const auto& n : neighbours(seed)) {
      raise(n, 0.75);
      // Two hops only. Example: seed a links to b, b links to c: a=1.0, b=0.75, c=0.4. The seed
      // itself, reached back through b, keeps its 1.0.
      for (const auto& m : neighbours(n)) raise(m, 0.4);
    }
  }
  // Gathered over every entry before any filtering, suppressed ones included. Only a string value
  // counts, so the list form of "supersedes" marks nothing.
  std::unordered_set<std::string> superseded;
  for (const auto& [id, entry] : index.iter()) {
    const yaml::Value* value = extra_value(entry, "supersedes");
    if (const std::string* target = value == nullptr ? nullptr : value->get<std::string>()) superseded.insert(*target);
  }
  // Only string values count, so a project of 42 or a canonical_id of 5 reads as absent.
  const auto string_at = [](const index::NodeIndexEntry& entry, std::string_view key) -> const std::string* {
    const yaml::Value* value = extra_value(entry, key);
    return value == nullptr ? nullptr : value->get<std::string>();
  };

  std::vector<HybridSearchResult> rows;
  for (const auto& [id, entry] : index.iter()) {
    const auto& types = options.node_types;
    // An empty list means any type. A list with "" or repeated names only admits exact matches.
    if (!types.empty() && std::find(types.begin(), types.end(), entry.metadata.node_type) == types.end()) continue;
    if (!options.include_suppressed && plain_suppressed(entry)) continue;
    if (!options.include_superseded && superseded.contains(id)) continue;
    if (!plain_tags_match(entry, options.tags)) continue;
    // "project" wins if it is a string; otherwise "project_id" is tried. An entry with neither is
    // kept, and only a differing string excludes it. The comparison is case-sensitive.
    if (options.project) {
      const std::string* project = string_at(entry, "project");
      if (project == nullptr) project = string_at(entry, "project_id");
      if (project != nullptr && *project != *options.project) continue;
    }
    if (const yaml::Value* from = extra_value(entry, "valid_from")) {
      // A value that parse_time_value cannot read sets no bound. valid_from must be at or before
      // as_of.
      if (const auto t = parse_time_value(*from); t && !(*t <= as_of)) continue;
    }
    if (const yaml::Value* until = extra_value(entry, "valid_until")) {
      // valid_until must be strictly after as_of. Example: with as_of = kNow, valid_until kNow
      // excludes the entry, while valid_from kNow keeps it.
      if (const auto t = parse_time_value(*until); t && !(*t > as_of)) continue;
    }
    const auto modified = modified_unix(index.root_path(), entry.relative_path.path());

    double lexical = 0.0;
    if (!query.empty()) {
      std::set<std::string> ignored;
      // The score is scaled so an id hit alone reaches 1.0. A lone body hit gives 6/30 = 0.2, and
      // type plus body gives 18/30 = 0.6.
      lexical = std::clamp(static_cast<double>(plain_score(id, entry, query, ignored)) / 30.0, 0.0, 1.0);
    }
    const auto semantic_it = options.semantic_scores.find(id);
    // Ids absent from the map score 0. NaN survives the clamp and is written into the signals
    // unchanged.
    const double semantic = clamp_keeping_nan(semantic_it == options.semantic_scores.end() ? 0.0 : semantic_it->second);
    const auto graph_it = graph_scores.find(id);
    const double graph = graph_it == graph_scores.end() ? 0.0 : graph_it->second;
    double recency = 0.0;
    if (modified) {
      // Times before 1970 have no modified_unix, so the difference cannot overflow.
      const std::int64_t age = as_of <= *modified ? 0 : as_of - *modified;
      if (age <= 0) {
        recency = 1.0;
      } else {
        double h = options.recency_half_life_days;
        // A NaN or tiny half-life is raised to 0.01 days. An infinite one makes the exponent -0,
        // giving recency 1.
        if (std::isnan(h) || h < 0.01) h = 0.01;
        // Example with a half-life of 30 days: an age of exactly 30 days gives 0.5, which earns
        // "recent memory"; one second older falls just below 0.5 and does not.
        recency = std::min(1.0, std::pow(2.0, -(static_cast<double>(age) / (h * 86400.0))));
      }
    }
    // Recency alone never admits a row. -0.0 equals 0.0 here, while NaN does not, so a NaN
    // semantic score admits a row.
    if (query.empty() && semantic == 0.0 && graph == 0.0) continue;

    HybridSearchResult row;
    row.id = id;
    row.type = entry.metadata.node_type;
    row.relative_path = text::lossy(entry.relative_path.native());
    row.signals = {{"graph", graph}, {"lexical", lexical}, {"recency", recency}, {"semantic", semantic}};
    // Reasons are always listed in this fixed order. NaN fails every `>` test, so it adds no
    // reason.
    if (lexical > 0.0) row.reasons.push_back("lexical match");
    if (semantic > 0.0) row.reasons.push_back("semantic match");
    if (graph > 0.0) row.reasons.push_back("graph relationship");
    if (recency >= 0.5) row.reasons.push_back("recent memory");
    // The sum is grouped exactly like this because floating-point addition is not associative, and
    // scores are later compared bit for bit.
    row.score = ((lexical * options.lexical_weight + semantic * options.semantic_weight) + graph * options.graph_weight) +
                recency * options.recency_weight;
    const std::string* canonical = string_at(entry, "canonical_id");
    // A string canonical_id is used even when empty; anything else falls back to the id.
    row.canonical_id = canonical != nullptr ? *canonical : id;
    row.summary = entry.summary;
    row.modified_unix = modified;
    rows.push_back(std::move(row));
  }
  // A limit of 0 means the default of 20.
  return sorted_and_cut(std::move(rows), options.limit == 0 ? 20 : options.limit,
                        [](const HybridSearchResult& a, const HybridSearchResult& b) {
                          // Both directions are tested, so scores that are equal in the total
                          // order fall through to the time and then the id. NaN and -0.0 get a
                          // fixed place.
                          if (total_order_above(a.score, b.score)) return true;
                          if (total_order_above(b.score, a.score)) return false;
                          if (const int t = compare_times(a.modified_unix, b.modified_unix)) return t < 0;
                          return a.id < b.id;
                        });
}

// --- Random graphs -----------------------------------------------------------

class Dice {
 public:
  // Seeded, so each seed rebuilds the same graph and requests with one standard library. The
  // standard does not fix the distributions' algorithms, so other libraries may draw differently.
  explicit Dice(std::uint64_t seed) : engine_(seed) {}
  // n must be at least 1; for 0, n - 1 wraps to the largest size_t. So pick needs a non-empty
  // list.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  template <class T>
  const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

 private:
  std::mt19937_64 engine_;
};

// Ids that differ only by case, look like paths or YAML words, hold spaces and dots, or contain
// one another.
const Strings kIds = {"alpha", "Alpha", "ALPHA", "beta", "b", "B", "a", "note", "d1", "alpha-note", "my-alpha-note",
                      "x", "X", "gamma", "task", "zeta9", "a.b", "open", "true", "d1/alpha", "status open"};
// The root directory is listed twice to make it more likely. "D1/" is a case variant of "d1/".
const Strings kDirs = {"", "", "d1/", "d2/", "D1/", "a/b/"};
const Strings kWords = {"alpha", "ALPHA", "Alpha", "beta", "open", "status open", "zeta", "true", "note",
                        "\xC3\x89t\xC3\xA9", "a", "x", "STATUS Open", "b"};

// The instants that times and bounds are drawn from: ties, a half-life
// apart and one second beyond, the future, before 1970.
const std::vector<std::int64_t> kTimes = {kNow,           kNow,          kNow - 1,      kNow - 30 * kDay,
                                          kNow - 30 * kDay - 1, kNow + 100, kNow - 7 * kDay, 0, 1, -5, -100000};

// The drawn time is used only by the two numeric spellings. The other three give a fixed text
// timestamp, a date or an unreadable word.
std::string time_text(Dice& dice) {
  const std::int64_t t = dice.pick(kTimes);
  switch (dice.below(5)) {
    case 0: return std::to_string(t);
    case 1: return "\"" + std::to_string(t) + "\"";
    // One spelling when t is kNow, another with a zone offset otherwise; the drawn value itself is
    // not written.
    case 2: return t == kNow ? "\"2023-11-14T22:13:20Z\"" : "\"2023-11-14T23:13:20+01:00\"";
    case 3: return "\"1970-01-01\"";
    default: return "junk";
  }
}

std::string link_text(Dice& dice, const Strings& ids, const Strings& stems) {
  // Roughly 0.5 an id, 0.35 a file stem and 0.15 "missing".
  std::string target = dice.chance(0.5) ? dice.pick(ids) : dice.chance(0.7) ? dice.pick(stems) : "missing";
  if (!text::is_valid_utf8(target)) target = "missing";  // node files are UTF-8
  // Six decorations, each with chance 1/9; the last three cases give the bare target. Case 5
  // ignores the target altogether.
  switch (dice.below(9)) {
    case 0: return target + "|alias";
    case 1: return target + "#h";
    case 2: return "d1/" + target;
    case 3: return " " + target + " ";
    case 4: return "\xC2\xA0" + target + "\t";  // white space beyond ASCII
    case 5: return "caf\xEF\xBF\xBD";  // what a file name that is not UTF-8 looks like as text
    default: return target;
  }
}

// A node's frontmatter beyond id and type, a random selection of the keys
// the filters read and a few that are only searched.
std::string extra_yaml(Dice& dice, const Strings& ids) {
  std::string y;
  if (dice.chance(0.3)) {
    // A scalar tag, a list mixing a number and a quoted string, an empty list, a bare number and a
    // lowercase list.
    static const Strings tags = {"tags: Research\n", "tags:\n- Research\n- 42\n- \"ML\"\n", "tags: []\n", "tags: 7\n",
                                 "tags:\n- ml\n"};
    y += dice.pick(tags);
  }
  if (dice.chance(0.25)) {
    // Only the first value is a YAML boolean true; the others test that quoted text and numbers do
    // not suppress.
    static const Strings values = {"true", "\"true\"", "false", "1"};
    y += "suppressed: " + dice.pick(values) + "\n";
  }
  if (dice.chance(0.15)) {
    const std::string& target = dice.pick(ids);
    // Seven times in ten a scalar that marks a target superseded, otherwise a list that the filter
    // ignores.
    y += dice.chance(0.7) ? "supersedes: \"" + target + "\"\n" : "supersedes:\n- \"" + target + "\"\n";
  }
  if (dice.chance(0.2)) {
    static const Strings values = {"\"\"", "canon-x", "5", "\"Alpha\""};
    y += "canonical_id: " + dice.pick(values) + "\n";
  }
  if (dice.chance(0.2)) y += "valid_from: " + time_text(dice) + "\n";
  if (dice.chance(0.2)) y += "valid_until: " + time_text(dice) + "\n";
  if (dice.chance(0.25)) {
    static const Strings values = {"alpha", "Alpha", "42", "beta"};
    y += "project: " + dice.pick(values) + "\n";
  }
  if (dice.chance(0.2)) {
    static const Strings values = {"alpha", "Alpha", "beta"};
    y += "project_id: " + dice.pick(values) + "\n";
  }
  if (dice.chance(0.2)) y += "status: open\n";
  // From here on the keys feed only the frontmatter search, through nested maps, lists, special
  // floats and null keys.
  if (dice.chance(0.15)) y += "meta:\n  status: open\n  owner:\n  - ann\n  - ALPHA\n";
  if (dice.chance(0.15)) y += dice.chance(0.5) ? "score: 1.5\n" : "score: .nan\n";
  if (dice.chance(0.1)) y += "pinned: true\n";
  if (dice.chance(0.15)) y += "nums:\n- -3\n- 1.0e+300\n- .inf\n- ~\n- false\n- 2.0\n";
  if (dice.chance(0.1)) y += "odd:\n  ~: 42\n  1.5: -.inf\n  list:\n  - [a, [b]]\n";
  if (dice.chance(0.1)) y += "Status: \"OPEN\"\n";
  return y;
}

// The index is optional because it can only be opened after every file is written. `ids` holds the
// distinct planned ids in sorted order.
struct RandomGraph {
  RetrievalGraph root;
  std::optional<index::GraphIndex> index;
  Strings ids;
};

// `nodes`: how many (0: a few); `spread`: each node in a directory of its own.
void build(RandomGraph& g, Dice& dice, std::size_t nodes = 0, bool spread = false) {
  // 5 to 60 nodes unless a count is given.
  const std::size_t count = nodes != 0 ? nodes : 5 + dice.below(56);
  // Between one and all six kDirs entries are in play for this graph.
  const std::size_t dirs = 1 + dice.below(kDirs.size());
  std::set<std::string> ids, paths;
  Strings stems;
  struct Planned {
    std::string id, path;
  };
  std::vector<Planned> planned;
  // At most count * 4 attempts, so path collisions can leave fewer nodes than asked for.
  for (std::size_t i = 0; planned.size() < count && i < count * 4; ++i) {
    std::string id = dice.chance(0.6) ? dice.pick(kIds) : "n" + std::to_string(i);
    // A repeated id gets the attempt number appended.
    if (ids.contains(id)) id += "-" + std::to_string(i);
    // A stem that is the node's id, another node's id, or a name of its own.
    static const Strings odd_stems = {"x.md", "caf\xE9", "caf\xEF\xBF\xBD", "alpha.note", "a b"};
    // About 0.5 the id, 0.25 an id from kIds, 0.2 one of seven shared "file" names, 0.05 an odd
    // stem.
    std::string stem = dice.chance(0.5)   ? id
                       : dice.chance(0.5) ? dice.pick(kIds)
                       : dice.chance(0.8) ? "file" + std::to_string(i % 7)
                                          : dice.pick(odd_stems);
    // Stems with a slash, such as "d1/alpha", are renamed so the path stays one directory deep.
    if (stem.find('/') != std::string::npos) stem = "s" + std::to_string(i);
    const std::string path = (spread ? "s" + std::to_string(i) + "/" : kDirs[dice.below(dirs)]) + stem + ".md";
    // A duplicate path is skipped and its id is not recorded.
    if (!paths.insert(path).second) continue;
    ids.insert(id);
    stems.push_back(stem);
    planned.push_back({id, path});
  }
  // Link targets and seeds are drawn from this list, so they can name nodes planned later.
  g.ids.assign(ids.begin(), ids.end());
  for (const auto& [id, path] : planned) {
    static const Strings types = {"note", "note", "task", "Task", "alpha"};
    std::string yaml;
    if (dice.chance(0.4)) {
      yaml += "links:\n";
      // One to three links, optionally followed by a self link.
      for (std::size_t n = 1 + dice.below(3); n > 0; --n) yaml += "- \"" + link_text(dice, g.ids, stems) + "\"\n";
      if (dice.chance(0.2)) yaml += "- \"" + id + "\"\n";
    }
    yaml += extra_yaml(dice, g.ids);
    std::string body;
    for (std::size_t n = dice.below(8); n > 0; --n) {
      body += dice.chance(0.3) ? "[[" + link_text(dice, g.ids, stems) + "]] " : dice.pick(kWords) + " ";
      if (dice.chance(0.2)) body += "\n";
    }
    if (dice.chance(0.1)) body += "[[" + id + "]]";
    // Long enough for the wide scans, with a word at any offset, the end included.
    if (dice.chance(0.3)) {
      static const std::string filler = "lorem ipsum aaaa alph alpa zet ZET statu opn tru ";
      std::string longer;
      // Built character by character from the cyclic filler until it reaches a length below 300.
      for (std::size_t n = dice.below(300); longer.size() < n;) longer += filler[longer.size() % filler.size()];
      const std::string word = dice.pick(kWords);
      // The word may go at any offset from 0 to the end inclusive.
      longer.insert(dice.below(longer.size() + 1), word);
      if (dice.chance(0.7)) {
        // The cut can split the inserted word. Trailing bytes of 0x80 and above are then removed
        // so no partial UTF-8 sequence is left.
        longer.resize(dice.below(longer.size() + 1));
        while (!longer.empty() && static_cast<unsigned char>(longer.back()) >= 0x80) longer.pop_back();  // whole characters
      }
      body += longer;
    }
    const std::string text = testing::node_file(id, dice.pick(types), body, yaml);
    if (dice.chance(0.05)) {
      // A symbolic link: its time is that of the file it points to.
      std::string target = "targets/" + path + ".txt";
      // Slashes after the 8-character "targets/" prefix become underscores, so every target sits
      // directly in targets/.
      std::replace(target.begin() + 8, target.end(), '/', '_');
      g.root.write(target, text);
      // The time goes on the target file, which the entry's time should follow through the link.
      g.root.set_mtime(target, dice.pick(kTimes));
      std::filesystem::create_directories(g.root.path(path).parent_path());
      std::filesystem::remove(g.root.path(path));
      std::filesystem::create_symlink(g.root.path(target), g.root.path(path));
      continue;
    }
    g.root.write(path, text);
    g.root.set_mtime(path, dice.pick(kTimes));
  }
  // Opened only after every file has its time, so the entries see the planned times.
  auto opened = index::GraphIndex::open(g.root.root());
  ASSERT_TRUE(opened) << opened.error().message();
  g.index.emplace(std::move(*opened));
  // Files deleted after the index was opened keep their entries but lose their times.
  for (const auto& [id, path] : planned) {
    // Each planned path has an 8 percent chance of removal; the entry stays in the open index.
    if (dice.chance(0.08)) std::filesystem::remove(g.root.path(path));
  }
  // kDirs[0] and kDirs[1] are the root, so requiring dirs > 2 keeps remove_all away from the graph
  // root.
  if (dirs > 2 && dice.chance(0.1)) std::filesystem::remove_all(g.root.path(kDirs[dirs - 1]));
}

// --- Comparison --------------------------------------------------------------

std::string describe(const std::optional<std::int64_t>& t) { return t ? std::to_string(*t) : "none"; }

std::string bits(double v) {
  std::ostringstream out;
  // The hex pattern makes the sign of zero and the sign and payload of NaN visible in failure
  // messages.
  out << v << " (0x" << std::hex << std::bit_cast<std::uint64_t>(v) << ")";
  return out.str();
}

std::string search_request(const QueryOptions& o) {
  std::ostringstream out;
  out << "query=\"" << o.query.value_or("<none>") << "\" type=" << o.node_type.value_or("<any>") << " tags=";
  for (const auto& t : o.tags) out << t << ",";
  out << " include_suppressed=" << o.include_suppressed << " limit=" << o.limit
      << " since=" << describe(o.modified_since_unix);
  return out.str();
}

std::string hybrid_request(const HybridQueryOptions& o) {
  std::ostringstream out;
  out << "query=\"" << o.query.value_or("<none>") << "\" types=";
  for (const auto& t : o.node_types) out << t << ",";
  out << " tags=";
  for (const auto& t : o.tags) out << t << ",";
  out << " project=" << o.project.value_or("<none>") << " seeds=";
  for (const auto& s : o.seed_ids) out << s << ",";
  out << " semantic=";
  for (const auto& [id, s] : o.semantic_scores) out << id << ":" << s << ",";
  out << " suppressed=" << o.include_suppressed << " superseded=" << o.include_superseded << " limit=" << o.limit
      << " as_of=" << describe(o.as_of_unix) << " half_life=" << o.recency_half_life_days << " weights=" << o.lexical_weight
      << "," << o.semantic_weight << "," << o.graph_weight << "," << o.recency_weight;
  return out.str();
}

// The first difference between two answers, or the empty text.
std::string first_difference(const std::vector<SearchResult>& got, const std::vector<SearchResult>& want) {
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const auto& a = got[i];
    const auto& b = want[i];
    std::ostringstream out;
    out << "row " << i << " (" << a.id << " vs " << b.id << "): ";
    if (a.id != b.id) return out.str() + "id";
    if (a.type != b.type) return out.str() + "type";
    if (a.relative_path != b.relative_path) return out.str() + "relative_path";
    if (a.score != b.score) return out.str() + "score " + std::to_string(a.score) + " vs " + std::to_string(b.score);
    if (a.matched != b.matched) return out.str() + "matched";
    if (a.summary != b.summary) return out.str() + "summary";
    if (a.modified_unix != b.modified_unix) return out.str() + "modified " + describe(a.modified_unix) + " vs " + describe(b.modified_unix);
  }
  if (got.size() != want.size()) return "row count " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  return "";
}

std::string first_difference(const std::vector<HybridSearchResult>& got, const std::vector<HybridSearchResult>& want) {
  // Bit equality, so 0.0 and -0.0 differ, and NaNs with different bits differ.
  const auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const auto& a = got[i];
    const auto& b = want[i];
    std::ostringstream out;
    out << "row " << i << " (" << a.id << " vs " << b.id << "): ";
    if (a.id != b.id) return out.str() + "id; scores " + bits(a.score) + " vs " + bits(b.score);
    if (a.type != b.type) return out.str() + "type";
    if (a.relative_path != b.relative_path) return out.str() + "relative_path";
    if (!same(a.score, b.score)) {
      out << "score " << bits(a.score) << " vs " << bits(b.score) << "; signals";
      for (const auto& [name, value] : a.signals) out << " " << name << "=" << bits(value);
      out << " vs";
      for (const auto& [name, value] : b.signals) out << " " << name << "=" << bits(value);
      return out.str();
    }
    // Both sides must report exactly four signals.
    if (a.signals.size() != 4 || b.signals.size() != 4) return out.str() + "signal count";
    for (const auto& [name, value] : b.signals) {
      const auto it = a.signals.find(name);
      if (it == a.signals.end() || !same(it->second, value)) {
        return out.str() + "signal " + name + " " + (it == a.signals.end() ? "missing" : bits(it->second)) + " vs " + bits(value);
      }
    }
    if (a.reasons != b.reasons) return out.str() + "reasons";
    if (a.summary != b.summary) return out.str() + "summary";
    if (a.modified_unix != b.modified_unix) return out.str() + "modified " + describe(a.modified_unix) + " vs " + describe(b.modified_unix);
    if (a.canonical_id != b.canonical_id) return out.str() + "canonical_id";
  }
  if (got.size() != want.size()) return "row count " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  return "";
}

// The empty query is listed twice. There are queries longer than most fields, lone punctuation, a
// space, and numbers that only frontmatter values can contain.
const Strings kQueries = {"", "", "alpha", "ALPHA", "zeta", "status open", "open", "a", "true", " ",
                          "\xC3\x89", "alpha-note-that-is-longer-than-most-fields", "d1/", "Note", "e", "-", ".",
                          "1.5", "inf", "nan", "42", "-3", "fals", "ann alpha", "42 1.5", "[", "open tru"};
// 0 asks for the default limit.
const std::vector<std::size_t> kLimits = {1, 2, 3, 7, 50, 0};

QueryOptions random_search(Dice& dice) {
  QueryOptions o;
  // Nine times in ten a query is set, possibly the empty one.
  if (!dice.chance(0.1)) o.query = dice.pick(kQueries);
  o.limit = dice.pick(kLimits);
  if (dice.chance(0.2)) o.node_type = dice.chance(0.7) ? "task" : "Task";
  if (dice.chance(0.2)) o.tags = dice.chance(0.5) ? Strings{"ml"} : Strings{"RESEARCH", "ml"};
  o.include_suppressed = dice.chance(0.3);
  if (dice.chance(0.25)) o.modified_since_unix = dice.pick(std::vector<std::int64_t>{kNow - 1, kNow, -10, 0, kNow - 30 * kDay});
  return o;
}

HybridQueryOptions random_hybrid(Dice& dice, const Strings& ids) {
  HybridQueryOptions o;
  if (dice.chance(0.6)) o.query = dice.pick(kQueries);
  o.limit = dice.pick(kLimits);
  static const std::vector<Strings> type_lists = {{"task"}, {"Task", "note"}, {"", "task", "task"}};
  // The empty tag tests a requirement no ordinary tag meets.
  static const std::vector<Strings> tag_lists = {{"ml"}, {"research"}, {""}};
  static const Strings projects = {"alpha", "alpha", "Alpha", ""};
  // Names that are no id: a file stem, an id with space around it, a file name.
  static const Strings odd_names = {"missing", "file1", "file2", " alpha", "alpha ", "alpha.md", "", "x.md"};
  if (dice.chance(0.15)) o.node_types = dice.pick(type_lists);
  if (dice.chance(0.15)) o.tags = dice.pick(tag_lists);
  if (dice.chance(0.25)) o.project = dice.pick(projects);
  if (dice.chance(0.6)) {
    for (std::size_t n = 1 + dice.below(3); n > 0; --n) {
      o.seed_ids.push_back(dice.chance(0.8) ? dice.pick(ids) : dice.pick(odd_names));
      // A seed repeated right after itself.
      if (dice.chance(0.2)) o.seed_ids.push_back(o.seed_ids.back());
    }
  }
  if (dice.chance(0.5)) {
    // Out-of-range values, NaNs of both signs, infinities and a negative zero.
    static const std::vector<double> values = {0.5, 0.9, 1.5, -2.0, 0.0, -0.0, 1e300, 0.25,
                                               std::numeric_limits<double>::quiet_NaN(),
                                               -std::numeric_limits<double>::quiet_NaN(),
                                               std::numeric_limits<double>::infinity(),
                                               -std::numeric_limits<double>::infinity()};
    for (std::size_t n = 1 + dice.below(6); n > 0; --n) {
      // A repeated id overwrites its earlier score.
      o.semantic_scores[dice.chance(0.9) ? dice.pick(ids) : dice.pick(odd_names)] = dice.pick(values);
    }
  }
  o.include_suppressed = dice.chance(0.3);
  o.include_superseded = dice.chance(0.3);
  // Without as_of, the search judges against the clock, and expect_agreement must find out which
  // second that was.
  if (dice.chance(0.9)) o.as_of_unix = dice.pick(std::vector<std::int64_t>{kNow, kNow, kNow - 1, kNow + 30 * kDay, 0, -7});
  if (dice.chance(0.3)) {
    static const std::vector<double> half_lives = {0.0, -1.0, 0.001, 1.0, 1e-9, std::numeric_limits<double>::quiet_NaN(),
                                                   std::numeric_limits<double>::infinity()};
    o.recency_half_life_days = dice.pick(half_lives);
  }
  if (dice.chance(0.35)) {
    static const std::vector<double> weights = {0.0, -0.0, 1.0, -0.5, 0.3, 2.0, std::numeric_limits<double>::quiet_NaN(),
                                                std::numeric_limits<double>::infinity(),
                                                -std::numeric_limits<double>::infinity()};
    for (double* w : {&o.lexical_weight, &o.semantic_weight, &o.graph_weight, &o.recency_weight}) {
      if (dice.chance(0.5)) *w = dice.pick(weights);
    }
    // IEEE 754 leaves open which NaN the sum of two NaNs gives, so its sign
    // (which orders the row) is the machine's: at most one term may be NaN.
    const std::array<double*, 4> all = {&o.lexical_weight, &o.semantic_weight, &o.graph_weight, &o.recency_weight};
    bool odd_weight = false;
    for (double* w : all) {
      if (std::isfinite(*w)) continue;
      // The first non-finite weight stays; each later one becomes 0.5.
      if (odd_weight) *w = 0.5;
      odd_weight = true;
    }
    // With a non-finite weight present, NaN semantic scores are removed so the sum has no second
    // NaN source.
    if (odd_weight) std::erase_if(o.semantic_scores, [](const auto& item) { return std::isnan(item.second); });
  }
  return o;
}

std::int64_t clock_now() {
  using namespace std::chrono;
  // Whole seconds, rounded down.
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

// Both rankings against their plain readings for `requests` random requests.
void expect_agreement(const RandomGraph& g, Dice& dice, std::uint64_t seed, int requests) {
  for (int r = 0; r < requests; ++r) {
    const QueryOptions search = random_search(dice);
    const auto got = search_index(*g.index, search);
    ASSERT_TRUE(got) << "seed " << seed;
    const std::string diff = first_difference(*got, plain_search(*g.index, search));
    ASSERT_EQ(diff, "") << "graph seed " << seed << ", request " << r << ": " << search_request(search);

    const HybridQueryOptions hybrid = random_hybrid(dice, g.ids);
    std::int64_t as_of = hybrid.as_of_unix.value_or(0);
    std::vector<HybridSearchResult> ranked;
    // "Now" is read by each side: retried until the clock stayed in one second.
    for (bool same_second = false; !same_second;) {
      const std::int64_t before = clock_now();
      ranked = hybrid_search_index(*g.index, hybrid);
      // With no as_of given, the plain reading uses the second read before the call.
      if (!hybrid.as_of_unix) as_of = before;
      same_second = hybrid.as_of_unix || clock_now() == before;
    }
    const std::string hybrid_diff = first_difference(ranked, plain_hybrid(*g.index, hybrid, as_of));
    ASSERT_EQ(hybrid_diff, "") << "graph seed " << seed << ", request " << r << ": " << hybrid_request(hybrid);
  }
}

TEST(RetrievalReferenceTest, RandomGraphsAgreeWithPlainReading) {
  // 200 consecutive seeds; a failure names its seed so the graph and requests can be rebuilt.
  constexpr std::uint64_t kSeed = 20261212;
  for (std::uint64_t seed = kSeed; seed < kSeed + 200; ++seed) {
    Dice dice(seed);
    RandomGraph g;
    build(g, dice);
    ASSERT_TRUE(g.index) << "seed " << seed;
    expect_agreement(g, dice, seed, 6);
    // ASSERT inside a helper only leaves that helper, so the fatal failure is checked here to stop
    // at the first bad seed.
    if (HasFatalFailure()) return;
  }
}

TEST(RetrievalReferenceTest, MoreDirectoriesThanTheTimeReaderHolds) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    Dice dice(seed);
    RandomGraph g;
    // 80 nodes, each in a directory of its own.
    build(g, dice, 80, /*spread=*/true);
    ASSERT_TRUE(g.index) << "seed " << seed;
    expect_agreement(g, dice, seed, 10);
    if (HasFatalFailure()) return;
  }
}

// Ties of more than twice the largest limits, which the rankings cut down
// while they read the times.
TEST(RetrievalReferenceTest, TiesLargerThanTwiceTheLimit) {
  for (std::uint64_t seed = 100; seed <= 102; ++seed) {
    Dice dice(seed);
    RandomGraph g;
    // 140 nodes drawn from few stems, types and times, so many rows tie on score and time.
    build(g, dice, 140);
    ASSERT_TRUE(g.index) << "seed " << seed;
    expect_agreement(g, dice, seed, 10);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace nimbrook::query
