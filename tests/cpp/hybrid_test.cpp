/*
 * Tests how time values are read from node frontmatter, which ids count as superseded, and
 * hybrid_search_index, which ranks nodes by a weighted sum of lexical, semantic, graph and recency
 * signals after filters for validity times, project, type, tags, suppression and supersession.
 * Fixed cases trace single rules: clamping, half-life decay, tie order, the limit and NaN or
 * signed-zero scores. Randomised graphs built with RetrievalGraph check two things against
 * rings_by_adjacency and against the uncut answer. First, every row's graph signal must match the
 * link adjacency. Second, a limited answer must be the start of the unlimited one, bit for bit.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph.h"
#include "query.h"
#include "retrieval_fixture.h"

namespace nimbrook::query {
namespace {

using testing::node_file;
using testing::RetrievalGraph;
using Strings = std::vector<std::string>;
// Seconds in a day; file times and as_of instants are Unix seconds.
constexpr std::int64_t kDay = 86400;

// --- Times ------------------------------------------------------------------

TEST(ParseTimeValueTest, ScalarsAndDecimalText) {
  const auto str = [](const char* s) { return yaml::Value(std::string(s)); };
  // Integers count only when they fit in std::int64_t: 2^63 - 1 is accepted and 2^63 refused.
  // Doubles, null, booleans and sequences never count. Strings must be an optional sign followed
  // by digits over the whole text, with no spaces, underscores or second sign, or else an RFC 3339
  // time.
  struct Case {
    yaml::Value value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {yaml::Value(std::uint64_t{5}), 5},
      {yaml::Value(std::uint64_t{9223372036854775807u}), std::numeric_limits<std::int64_t>::max()},
      {yaml::Value(std::uint64_t{9223372036854775808u}), std::nullopt},
      {yaml::Value(std::int64_t{-5}), -5},
      {yaml::Value(5.0), std::nullopt},
      {yaml::Value(), std::nullopt},
      {yaml::Value(true), std::nullopt},
      {yaml::Value(yaml::Sequence{str("5")}), std::nullopt},
      {str("5"), 5},
      {str("+5"), 5},
      {str("-5"), -5},
      {str("0007"), 7},
      {str("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {str("9223372036854775808"), std::nullopt},
      {str("5 s"), std::nullopt},
      {str(" 5"), std::nullopt},
      {str("1_000"), std::nullopt},
      {str("+-5"), std::nullopt},
      {str("+"), std::nullopt},
      {str(""), std::nullopt},
      {str("1970-01-01T00:00:05Z"), 5},
  };
  // value_to_search_text only labels a failing case.
  for (const auto& c : cases) EXPECT_EQ(parse_time_value(c.value), c.expected) << value_to_search_text(c.value);
}

TEST(ParseTimeValueTest, Rfc3339AcceptedAndRefused) {
  // Traced cases: "+01:00" subtracts 3600 from the local 01:00:00, giving 0. "-00:30" adds 1800.
  // "+23:59" gives -(23*3600 + 59*60) = -86340. Offsets must have a colon and stay below 24:00.
  // The year must have exactly four digits, and seconds run to 60 at most.
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"1970-01-01T00:00:05Z", 5},
      {"1970-01-01t00:00:05z", 5},
      {"1970-01-01 00:00:05Z", 5},
      {"2024-03-01T12:34:56Z", 1709296496},
      {"2024-03-01T12:34:56.999999999999Z", 1709296496},
      {"1969-12-31T23:59:59.5Z", -1},  // the fraction is dropped towards minus infinity
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T00:00:00-00:30", 1800},
      {"1970-01-01T00:00:00\xE2\x88\x92" "01:00", 3600},  // U+2212 MINUS SIGN
      {"1970-01-01T00:00:00+23:59", -86340},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2000-02-29T00:00:00Z", 951782400},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2016-12-31T23:59:60Z", 1483228799},  // a leap second counts as :59
      {"1970-01-01", std::nullopt},
      {"1970-01-01T00:00Z", std::nullopt},
      {"1970-01-01T00:00:00", std::nullopt},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-01-01T00:00:00+24:00", std::nullopt},
      {"1970-01-01T00:00:00+01:60", std::nullopt},
      {"1970-01-01T00:00:00+01", std::nullopt},
      {"1970-01-01T00:00:00+0100", std::nullopt},
      {"1970-01-01T00:00:00Z ", std::nullopt},
      {" 1970-01-01T00:00:00Z", std::nullopt},
      {"1970-01-01X00:00:00Z", std::nullopt},
      {"1970-1-01T00:00:00Z", std::nullopt},
      {"19700-01-01T00:00:00Z", std::nullopt},
      {"+1970-01-01T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:00UTC", std::nullopt},
  };
  // Both entry points must agree on every text.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc3339_seconds(c.text), c.expected) << c.text;
    EXPECT_EQ(parse_time_value(yaml::Value(std::string(c.text))), c.expected) << c.text;
  }
}

// Only string values of `supersedes` count. b is kept even though its superseder a is suppressed,
// and e is kept though it names itself; the list [d] and the integer 12 are ignored.
TEST(SupersededIdsTest, OnlyStringValuesOfEveryNode) {
  RetrievalGraph g;
  g.add("a.md", node_file("a", "note", "", "supersedes: b\nsuppressed: true\n"), 1);
  g.add("c.md", node_file("c", "note", "", "supersedes: [d]\n"), 1);
  g.add("e.md", node_file("e", "note", "", "supersedes: e\n"), 1);
  g.add("f.md", node_file("f", "note", "", "supersedes: 12\n"), 1);
  const auto ids = superseded_ids(g.open());
  EXPECT_EQ(ids, (std::unordered_set<std::string>{"b", "e"}));
}

// --- The ranking ------------------------------------------------------------

Strings ids_of(const std::vector<HybridSearchResult>& rows) {
  Strings ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// Returns null when the id is not among the rows.
const HybridSearchResult* row_for(const std::vector<HybridSearchResult>& rows, std::string_view id) {
  for (const auto& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The instant used both for recency and for the valid_from and valid_until filters.
HybridQueryOptions at(std::int64_t as_of) {
  HybridQueryOptions options;
  options.as_of_unix = as_of;
  return options;
}

TEST(HybridSearchTest, DefaultsAndEmptyRequest) {
  const HybridQueryOptions d;
  EXPECT_EQ(d.limit, 20u);
  EXPECT_EQ(d.recency_half_life_days, 30.0);
  EXPECT_EQ(((d.lexical_weight + d.semantic_weight) + d.graph_weight) + d.recency_weight, 1.0);

  // With no query, seeds or semantic scores, nothing becomes a candidate, so the node here is not
  // returned.
  RetrievalGraph g;
  g.add("a.md", node_file("a", "note", "text"), 100);
  EXPECT_TRUE(hybrid_search_index(g.open(), HybridQueryOptions{}).empty());
}

TEST(HybridSearchTest, GraphSignalFromSeeds) {
  RetrievalGraph g;
  // s -> a -> b -> far; c -> s (incoming); lone has no links.
  g.add("s.md", node_file("s", "note", "[[a]]"), 100);
  g.add("a.md", node_file("a", "note", "", "links:\n- b\n"), 100);
  g.add("b.md", node_file("b", "note", "[[far]]"), 100);
  g.add("far.md", node_file("far", "note"), 100);
  g.add("c.md", node_file("c", "note", "[[s]]"), 100);
  g.add("lone.md", node_file("lone", "note"), 100);
  const auto index = g.open();

  // An age of 400 days at a 30-day half-life gives 2^(-400/30), about 1e-4.
  HybridQueryOptions options = at(100 + 400 * kDay);  // old files: recency near 0
  options.seed_ids = {"s"};
  auto rows = hybrid_search_index(index, options);
  // s is the seed (1.0); a, linked from s, and c, linking to s, are one link away (0.75); b is two
  // away (0.4). far, three away, and lone are never candidates. a and c tie and a comes first.
  EXPECT_EQ(ids_of(rows), (Strings{"s", "a", "c", "b"}));
  EXPECT_EQ(rows[0].signals.at("graph"), 1.0);
  EXPECT_EQ(rows[0].reasons, Strings{"graph relationship"});
  EXPECT_EQ(row_for(rows, "a")->signals.at("graph"), 0.75);
  EXPECT_EQ(row_for(rows, "c")->signals.at("graph"), 0.75);
  EXPECT_EQ(row_for(rows, "b")->signals.at("graph"), 0.4);

  // A seed that is also another seed's neighbour keeps 1.0, in any order.
  options.seed_ids = {"a", "s"};
  // With a also a seed, a keeps 1.0 rather than s's 0.75, since the highest ring wins. b moves up
  // to 0.75 and far becomes reachable at 0.4.
  rows = hybrid_search_index(index, options);
  EXPECT_EQ(row_for(rows, "a")->signals.at("graph"), 1.0);
  EXPECT_EQ(row_for(rows, "b")->signals.at("graph"), 0.75);
  EXPECT_EQ(row_for(rows, "far")->signals.at("graph"), 0.4);
  options.seed_ids = {"s", "a"};
  EXPECT_EQ(ids_of(hybrid_search_index(index, options)), ids_of(rows));

  // An unknown seed gives no ring and no candidate, so the answer is empty.
  options.seed_ids = {"nobody"};
  EXPECT_TRUE(hybrid_search_index(index, options).empty());
}

// The graph signal follows the link adjacency exactly: ids, file stems
// (shared ones too), trimmed frontmatter links, wiki links, self-links and
// dangling links, in both directions.
// The graph signal as the link adjacency defines it: 1 for a seed, 0.75 one
// link away either way, 0.4 two links away, the highest reached.
std::map<std::string, double> rings_by_adjacency(const graph::GraphAdjacency& adjacency, const Strings& seeds) {
  // Reference model: each seed gets 1.0, then both maps are followed one and two links out.
  // Because operator[] creates missing entries at 0.0, std::max starts from 0. The result can
  // include dangling targets and unknown seeds, which callers must filter.
  const auto links_of = [](const auto& map, const std::string& id) {
    const auto it = map.find(id);
    return it == map.end() ? Strings{} : it->second;
  };
  std::map<std::string, double> rings;
  for (const auto& s : seeds) {
    rings[s] = 1.0;
    for (const auto* m1 : {&adjacency.outgoing, &adjacency.incoming}) {
      for (const auto& n : links_of(*m1, s)) {
        rings[n] = std::max(rings[n], 0.75);
        for (const auto* m2 : {&adjacency.outgoing, &adjacency.incoming}) {
          for (const auto& m : links_of(*m2, n)) rings[m] = std::max(rings[m], 0.4);
        }
      }
    }
  }
  return rings;
}

TEST(HybridSearchTest, GraphSignalAgreesWithTheAdjacency) {
  RetrievalGraph g;
  // A fixed seed makes every run build the same graph and seeds.
  std::mt19937 rng(2024);
  const int kNodes = 60;
  const auto name = [](int n) { return "g" + std::to_string(n); };
  for (int i = 0; i < kNodes; ++i) {
    std::string yaml = "links:\n";
    std::string body;
    for (int k = rng() % 3; k > 0; --k) {
      // Targets kNodes..kNodes+4 name no node, so those links dangle.
      const int target = static_cast<int>(rng() % (kNodes + 5));  // a few dangle
      switch (rng() % 4) {
        case 0: yaml += "- \" " + name(target) + " \"\n"; break;       // padded id
        case 1: yaml += "- file" + std::to_string(target) + "\n"; break;  // a stem
        case 2: body += "[[" + name(target) + "|label]] "; break;
        default: body += "[[file" + std::to_string(target) + "#part]] "; break;
      }
    }
    // Files share stems across folders; some stems are also other ids.
    const std::string dir = i % 3 == 0 ? "a/" : (i % 3 == 1 ? "b/" : "");
    // Every seventh node's file stem is the next node's id, and stems file0..file39 repeat across
    // "a/", "b/" and the root, so stem links can hit several nodes or collide with ids.
    const std::string stem = i % 7 == 0 ? name(i + 1) : "file" + std::to_string(i % 40);
    g.add(dir + stem + ".md", node_file(name(i), "note", body, yaml == "links:\n" ? "" : yaml), 100);
  }
  const auto index = g.open();
  const auto adjacency = index.adjacency();
  for (int round = 0; round < 40; ++round) {
    Strings seeds;
    // Seeds range up to g61, so some name no node.
    for (int k = 1 + rng() % 3; k > 0; --k) seeds.push_back(name(static_cast<int>(rng() % (kNodes + 2))));
    std::map<std::string, double> expected = rings_by_adjacency(adjacency, seeds);
    // Drops entries for ids the index does not hold: dangling targets and unknown seeds.
    std::erase_if(expected, [&](const auto& kv) { return !index.contains(kv.first); });

    // Every file is dated 100, so recency is 1.0 for all. Because `actual` must equal the rings
    // exactly, recency alone must not make a node a candidate when there is no query.
    HybridQueryOptions options = at(100);
    options.seed_ids = seeds;
    // Higher than the 60 nodes, so no row is cut.
    options.limit = 1000;
    std::map<std::string, double> actual;
    for (const auto& row : hybrid_search_index(index, options)) actual[row.id] = row.signals.at("graph");
    ASSERT_EQ(actual, expected) << "round " << round;
  }
}

TEST(HybridSearchTest, LexicalSignalAndWhitespaceQuery) {
  RetrievalGraph g;
  g.add("1.md", node_file("alpha-id", "note", "plain"), 100);
  g.add("2.md", node_file("n2", "note", "alpha in body"), 100);
  g.add("3.md", node_file("n3", "note", "nospace"), 100);
  const auto index = g.open();

  // At 4000 days old, recency is negligible and the lexical signal decides the order.
  HybridQueryOptions options = at(100 + 4000 * kDay);
  options.query = "ALPHA";
  auto rows = hybrid_search_index(index, options);
  // A query ranks every candidate, even one with no signal at all.
  ASSERT_EQ(ids_of(rows), (Strings{"alpha-id", "n2", "n3"}));
  EXPECT_EQ(rows[0].signals.at("lexical"), 1.0);
  EXPECT_EQ(rows[1].signals.at("lexical"), 6.0 / 30.0);
  EXPECT_EQ(rows[2].signals.at("lexical"), 0.0);
  EXPECT_EQ(rows[0].reasons, Strings{"lexical match"});
  EXPECT_TRUE(rows[2].reasons.empty());

  // A whitespace-only query still counts as a query and makes every node a candidate; only the
  // empty string counts as no query.
  options.query = " ";
  EXPECT_EQ(hybrid_search_index(index, options).size(), 3u);
  options.query = "";
  EXPECT_TRUE(hybrid_search_index(index, options).empty());
}

// Every file is dated 1000 and the first query is made at 1000, so recency is exactly 1.0 for all.
TEST(HybridSearchTest, ScoreFormulaAndSemanticClamp) {
  RetrievalGraph g;
  g.add("top.md", node_file("top", "note"), 1000);
  g.add("hi.md", node_file("hi", "note"), 1000);
  g.add("neg.md", node_file("neg", "note"), 1000);
  g.add("nan.md", node_file("nan", "note"), 1000);
  g.add("mnan.md", node_file("mnan", "note"), 1000);
  g.add("part.md", node_file("part", "note"), 1000);
  const auto index = g.open();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  HybridQueryOptions options = at(1000);
  options.query = "top";
  options.seed_ids = {"top"};
  options.semantic_scores = {{"top", 1.0}};
  auto rows = hybrid_search_index(index, options);
  const auto* top = row_for(rows, "top");
  ASSERT_NE(top, nullptr);
  // With all four signals at 1.0 and weights summing to exactly 1.0, the score is exactly 1.0.
  // Reasons follow the fixed order lexical, semantic, graph, recency.
  EXPECT_EQ(top->score, 1.0);
  EXPECT_EQ(top->reasons, (Strings{"lexical match", "semantic match", "graph relationship", "recent memory"}));
  EXPECT_EQ(top->signals, (std::map<std::string, double>{
                              {"graph", 1.0}, {"lexical", 1.0}, {"recency", 1.0}, {"semantic", 1.0}}));

  options = at(1000 + 3650 * kDay);
  // 1.5 is clamped to 1.0 and -2.0 to 0. A NaN of either sign passes through the clamp unchanged.
  options.semantic_scores = {{"hi", 1.5}, {"neg", -2.0}, {"nan", nan}, {"mnan", -nan}, {"part", 0.9}};
  rows = hybrid_search_index(index, options);
  // Ranking uses a total order on doubles, so positive NaN ranks above every number and negative
  // NaN below every number.
  ASSERT_EQ(ids_of(rows), (Strings{"nan", "hi", "part", "mnan"}));  // neg dropped: no signal left
  EXPECT_EQ(rows[1].signals.at("semantic"), 1.0);
  EXPECT_TRUE(std::isnan(rows[0].score) && !std::signbit(rows[0].score));
  EXPECT_TRUE(std::isnan(rows[3].score) && std::signbit(rows[3].score));
  EXPECT_TRUE(std::isnan(rows[0].signals.at("semantic")));
  EXPECT_TRUE(rows[0].reasons.empty());  // NaN is no "semantic match"
  // At 3650 days with a 30-day half-life this is 2^(-121.67), tiny but not zero.
  const double recency = std::pow(2.0, -(3650.0 * kDay / (30.0 * kDay)));
  // The default weights are lexical 0.45, semantic 0.3, graph 0.15 and recency 0.1, added in this
  // order, which the exact comparison depends on.
  EXPECT_EQ(rows[2].score, ((0.0 * 0.45 + 0.9 * 0.3) + 0.0 * 0.15) + recency * 0.1);
}

TEST(HybridSearchTest, RecencyHalfLife) {
  RetrievalGraph g;
  g.add("a.md", node_file("a", "note"), 1000000);
  const auto index = g.open();
  // The query " " makes the single node a row whatever its signals.
  const auto recency_at = [&](std::int64_t as_of, double half_life, Strings* reasons = nullptr) {
    HybridQueryOptions options = at(as_of);
    options.query = " ";
    options.recency_half_life_days = half_life;
    const auto rows = hybrid_search_index(index, options);
    EXPECT_EQ(rows.size(), 1u);
    if (reasons) *reasons = rows[0].reasons;
    return rows[0].signals.at("recency");
  };
  Strings reasons;
  // An instant 30 days after the file is exactly one half-life, giving 0.5. The "recent memory"
  // reason appears at 0.5 and disappears one second later.
  EXPECT_EQ(recency_at(999000, 30.0, &reasons), 1.0);  // the instant is before the file
  EXPECT_EQ(reasons, Strings{"recent memory"});
  EXPECT_EQ(recency_at(1000000 + 30 * kDay, 30.0, &reasons), 0.5);
  EXPECT_EQ(reasons, Strings{"recent memory"});
  EXPECT_LT(recency_at(1000000 + 30 * kDay + 1, 30.0, &reasons), 0.5);
  EXPECT_TRUE(reasons.empty());
  // Two raised to the power by the math library's pow, to the last bit: at
  // this age exp2 (and the compiler's exactly rounded constant) give one unit
  // less. `volatile` keeps the expected value from being folded.
  volatile double age = 8556835.0;
  EXPECT_EQ(recency_at(1000000 + 8556835, 30.0), std::pow(2.0, -(age / (30.0 * kDay))));
  // Half-lives below 0.01 days, or not a number, work as 0.01 days.
  const double hundredth = recency_at(1000000 + 864, 0.01);
  EXPECT_EQ(hundredth, 0.5);
  EXPECT_EQ(recency_at(1000000 + 864, 0.0), hundredth);
  EXPECT_EQ(recency_at(1000000 + 864, -3.0), hundredth);
  EXPECT_EQ(recency_at(1000000 + 864, std::numeric_limits<double>::quiet_NaN()), hundredth);
  // An infinite half-life keeps recency at 1.0 even at the largest age. An instant of INT64_MIN
  // lies before the file, giving 1.0, and INT64_MAX at a 30-day half-life drops to 0.0.
  EXPECT_EQ(recency_at(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<double>::infinity()), 1.0);
  EXPECT_EQ(recency_at(std::numeric_limits<std::int64_t>::min(), 30.0), 1.0);
  EXPECT_EQ(recency_at(std::numeric_limits<std::int64_t>::max(), 30.0), 0.0);
}

// Validity trace at 5000: from-now (valid_from 5000) and until-later (5001) stay. from-later
// (5001), until-now (valid_until 5000) and until-minus (-5) drop. The bare date 2999-01-01 is not
// a time value, so date-only stays.
TEST(HybridSearchTest, MemoryFilters) {
  RetrievalGraph g;
  const std::int64_t now = 5000;
  g.add("1.md", node_file("from-now", "note", "", "valid_from: 5000\n"), 1);
  g.add("2.md", node_file("from-later", "note", "", "valid_from: \"5001\"\n"), 1);
  g.add("3.md", node_file("until-now", "note", "", "valid_until: 5000\n"), 1);
  g.add("4.md", node_file("until-later", "note", "", "valid_until: \"1970-01-01T01:23:21Z\"\n"), 1);  // 5001
  g.add("5.md", node_file("date-only", "note", "", "valid_from: 2999-01-01\n"), 1);
  g.add("6.md", node_file("until-minus", "note", "", "valid_until: \"-5\"\n"), 1);
  g.add("7.md", node_file("proj", "note", "", "project: 42\nproject_id: alpha\n"), 1);
  g.add("8.md", node_file("proj-b", "note", "", "project: beta\nproject_id: alpha\n"), 1);
  g.add("9.md", node_file("old", "note", "", "suppressed: \"true\"\n"), 1);
  g.add("10.md", node_file("new", "task", "", "supersedes: old2\nsuppressed: true\n"), 1);
  g.add("11.md", node_file("old2", "note"), 1);
  g.add("12.md", node_file("listed", "note", "", "supersedes: [from-now]\ntags: [Work]\n"), 1);
  const auto index = g.open();

  HybridQueryOptions options = at(now);
  options.query = " ";
  // Equal dates and scores leave the rows in id order. old stays because the string "true" does
  // not suppress it; new is suppressed, and old2 is superseded by it. from-now stays, since
  // [from-now] is a list.
  EXPECT_EQ(ids_of(hybrid_search_index(index, options)),
            (Strings{"date-only", "from-now", "listed", "old", "proj", "proj-b", "until-later"}));

  // proj's project is the integer 42, so its project_id "alpha" applies. proj-b's string project
  // "beta" is used in preference to its project_id.
  options.project = "alpha";
  EXPECT_EQ(ids_of(hybrid_search_index(index, options)),
            (Strings{"date-only", "from-now", "listed", "old", "proj", "until-later"}));
  // Project matching is case-sensitive, so "Alpha" matches neither proj nor proj-b.
  options.project = "Alpha";
  EXPECT_EQ(ids_of(hybrid_search_index(index, options)),
            (Strings{"date-only", "from-now", "listed", "old", "until-later"}));
  options.project.reset();

  options.include_suppressed = true;
  options.include_superseded = true;
  EXPECT_EQ(ids_of(hybrid_search_index(index, options)),
            (Strings{"date-only", "from-now", "listed", "new", "old", "old2", "proj", "proj-b", "until-later"}));
  // Validity filters still apply with suppression and supersession switched off; a type filter
  // keeps nodes whose type is any listed type.
  options.node_types = {"task", "nothing"};
  EXPECT_EQ(ids_of(hybrid_search_index(index, options)), Strings{"new"});
  options.node_types = {};
  // Tag matching ignores case: "work" matches the tag Work.
  options.tags = {"work"};
  EXPECT_EQ(ids_of(hybrid_search_index(index, options)), Strings{"listed"});
}

TEST(HybridSearchTest, OrderTiesLimitAndCanonicalId) {
  RetrievalGraph g;
  g.add("1.md", node_file("a", "note", "", "canonical_id: \"\"\n"), 2000);
  g.add("2.md", node_file("B", "note", "", "canonical_id: 7\n"), 2000);
  g.add("3.md", node_file("newer", "note", "", "canonical_id: main\n"), 3000);
  g.add("4.md", node_file("none", "note"), -20);
  const auto index = g.open();

  HybridQueryOptions options = at(1000);  // every file with a time is "recent"
  options.query = " ";
  options.recency_weight = 0.0;            // equal scores everywhere
  // With the recency weight at 0 every score is equal. Ties order by modification time, newest
  // first, then by id in byte order ("B" before "a"). none, which has no time, comes last.
  auto rows = hybrid_search_index(index, options);
  EXPECT_EQ(ids_of(rows), (Strings{"newer", "B", "a", "none"}));
  // A string canonical_id is kept even when empty; a non-string (7) or missing one falls back to
  // the node's id.
  EXPECT_EQ(rows[0].canonical_id, "main");
  EXPECT_EQ(rows[1].canonical_id, "B");
  EXPECT_EQ(rows[2].canonical_id, "");
  EXPECT_EQ(rows[3].canonical_id, "none");
  EXPECT_EQ(rows[3].modified_unix, std::nullopt);
  EXPECT_EQ(rows[3].signals.at("recency"), 0.0);
  EXPECT_EQ(rows[2].relative_path, "1.md");

  options.limit = 2;
  EXPECT_EQ(ids_of(hybrid_search_index(index, options)), (Strings{"newer", "B"}));
  options.limit = 100;
  EXPECT_EQ(hybrid_search_index(index, options).size(), 4u);

  // +0.0 ranks above -0.0 under the total order: with these weights only a
  // semantic score of -0.0 (kept as is by the clamp) makes a +0.0 score.
  options = at(1000);
  options.query = " ";
  options.lexical_weight = -0.0;
  options.semantic_weight = -1.0;
  options.graph_weight = -0.0;
  options.recency_weight = -0.0;
  options.semantic_scores = {{"none", -0.0}};
  // Trace for none: -0.0*(-1.0) = +0.0, and +0.0 plus any number of -0.0 terms stays +0.0. Every
  // other node adds only -0.0 products, so its score is -0.0.
  rows = hybrid_search_index(index, options);
  EXPECT_EQ(ids_of(rows), (Strings{"none", "newer", "B", "a"}));
  EXPECT_FALSE(std::signbit(rows[0].score));
  EXPECT_TRUE(std::signbit(rows[1].score));
}

TEST(HybridSearchTest, DefaultLimitIsTwenty) {
  RetrievalGraph g;
  for (int i = 0; i < 25; ++i) g.add("n" + std::to_string(i) + ".md", node_file("n" + std::to_string(i), "note"), 100 + i);
  HybridQueryOptions options = at(200);
  options.query = "n";
  // A limit of 0 means the default of 20; n24, the newest file, leads.
  options.limit = 0;
  const auto rows = hybrid_search_index(g.open(), options);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().id, "n24");
}

// Times are read only while a candidate can still make the cut; whatever the
// limit, the answer must be the first rows of the uncut answer.
TEST(HybridSearchTest, CutAnswerIsAPrefixOfTheWholeAnswer) {
  // The instant is 40 days after 1000, while files run up to 50 days after it. A sixth of the
  // nodes get mtime -1.
  RetrievalGraph g;
  std::mt19937 rng(99);
  HybridQueryOptions options = at(1000 + 40 * kDay);
  for (int i = 0; i < 90; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::string body = rng() % 2 ? "[[m" + std::to_string(rng() % 90) + "]] word" : "";
    // Files from after the instant score their upper bound exactly.
    const std::int64_t mtime = rng() % 6 == 0 ? -1 : static_cast<std::int64_t>(1000 + (rng() % 11) * 5 * kDay);
    g.add(id + ".md", node_file(id, rng() % 3 ? "note" : "word", body), mtime);
    // Semantic scores are 0, 0.5 or 1.0 for about a quarter of the nodes.
    if (rng() % 4 == 0) options.semantic_scores[id] = static_cast<double>(rng() % 3) / 2.0;
  }
  // NaN of both signs exercises the total order at the edge of the cut.
  options.semantic_scores["m5"] = std::numeric_limits<double>::quiet_NaN();
  options.semantic_scores["m6"] = -std::numeric_limits<double>::quiet_NaN();
  const auto index = g.open();
  // The empty query leaves only seeded or semantically scored candidates. "M1" tests
  // case-insensitive matching against m1 and m10..m19.
  for (const std::string text : {"", "word", "M1"}) {
    for (const Strings& seeds : {Strings{}, Strings{"m3", "m40"}}) {
      options.query = text;
      options.seed_ids = seeds;
      options.limit = 1000;
      const auto whole = hybrid_search_index(index, options);
      for (std::size_t limit : {1u, 3u, 7u, 20u}) {
        options.limit = limit;
        const auto cut = hybrid_search_index(index, options);
        Strings expected = ids_of(whole);
        expected.resize(std::min(limit, expected.size()));
        ASSERT_EQ(ids_of(cut), expected) << "query '" << text << "' limit " << limit;
        for (std::size_t i = 0; i < cut.size(); ++i) {
          // Comparing bits makes NaN scores and signed zeros match only when identical; EXPECT_EQ
          // on doubles would fail for any NaN.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(cut[i].score), std::bit_cast<std::uint64_t>(whole[i].score));
          EXPECT_EQ(cut[i].reasons, whole[i].reasons);
        }
      }
    }
  }
}

// The ranking learns whether a node is two links from a seed only for the
// nodes whose times it reads, one group at a time, until it has asked about
// a good part of the graph; then for all at once. Whatever the limit, every
// row's graph signal is the adjacency's, and a cut answer is the start of
// the whole. Links by id and by stem (shared, and equal to other ids),
// padded frontmatter links, and nodes that only the second ring keeps
// without a query.
TEST(HybridSearchTest, SecondRingSettledForTheRowsReadAgreesWithTheAdjacency) {
  // 400 nodes with up to 20 dangling targets, and links by padded frontmatter id, by shared stem
  // and by wiki link, so the two-link ring is settled across many stem collisions.
  RetrievalGraph g;
  std::mt19937 rng(7);
  HybridQueryOptions options = at(1000 + 40 * kDay);
  const int kNodes = 400;
  const auto name = [](int n) { return "g" + std::to_string(n); };
  for (int i = 0; i < kNodes; ++i) {
    std::string yaml;
    std::string body = rng() % 3 ? "word " : "";
    for (int k = rng() % 3; k > 0; --k) {
      // Targets at or above 400 name no node; stem links reduce the target to file0..file149.
      const int target = static_cast<int>(rng() % (kNodes + 20));
      switch (rng() % 4) {
        case 0: yaml += "- \" " + name(target) + " \"\n"; break;
        case 1: yaml += "- file" + std::to_string(target % 150) + "\n"; break;
        case 2: body += "[[" + name(target) + "|label]] "; break;
        default: body += "[[file" + std::to_string(target % 150) + "#part]] "; break;
      }
    }
    // Each stem in three folders, so that no two nodes share a path.
    const std::string dir = i < 150 ? "" : "d" + std::to_string(i / 150) + "/";
    // Every fourth node's stem is the next node's id, so a stem link and an id link can name the
    // same text.
    const std::string stem = i % 4 == 0 ? name(i + 1) : "file" + std::to_string(i % 150);
    const std::int64_t mtime = static_cast<std::int64_t>(1000 + (rng() % 30) * kDay);
    g.add(dir + stem + ".md", node_file(name(i), "note", body, yaml.empty() ? "" : "links:\n" + yaml), mtime);
    // About an eighth of the nodes get a semantic score of 0.25 to 1.0, which also makes them
    // candidates without a query.
    if (rng() % 8 == 0) options.semantic_scores[name(i)] = static_cast<double>(1 + rng() % 4) / 4.0;
  }
  const auto index = g.open();
  const auto adjacency = index.adjacency();
  for (int round = 0; round < 40; ++round) {
    Strings seeds;
    for (int k = 1 + rng() % 3; k > 0; --k) seeds.push_back(name(static_cast<int>(rng() % kNodes)));
    std::map<std::string, double> expected = rings_by_adjacency(adjacency, seeds);
    options.seed_ids = seeds;
    // Every third round has no query, so only graph or semantic signals make candidates.
    options.query = round % 3 == 0 ? "" : "word";
    // Alternating the graph weight moves the graph signal between a minor and a dominant share of
    // the score.
    options.graph_weight = round % 2 ? 0.15 : 0.9;
    options.limit = 1000;
    const auto whole = hybrid_search_index(index, options);
    std::size_t kept_without_query = 0;
    for (const auto& row : whole) {
      // Row ids are always indexed nodes, so the unfiltered reference map can be used directly.
      const double graph = expected.count(row.id) ? expected[row.id] : 0.0;
      ASSERT_EQ(row.signals.at("graph"), graph) << "round " << round << " " << row.id;
      // Adds 1 for each row that has a graph ring or a semantic score.
      kept_without_query += graph > 0.0 || options.semantic_scores.count(row.id);
    }
    // Without a query, the rows must be exactly the indexed nodes with a graph ring above 0 or a
    // semantic score, and each row must have one of them.
    if (options.query->empty()) {
      std::set<std::string> signalled;
      for (const auto& [id, graph] : expected) {
        if (graph > 0.0 && index.contains(id)) signalled.insert(id);
      }
      for (const auto& [id, score] : options.semantic_scores) {
        if (index.contains(id)) signalled.insert(id);
      }
      EXPECT_EQ(whole.size(), signalled.size()) << "round " << round;
      EXPECT_EQ(kept_without_query, whole.size());
    }
    for (std::size_t limit : {1u, 5u, 20u}) {
      options.limit = limit;
      const auto cut = hybrid_search_index(index, options);
      // A limited answer holds min(limit, whole.size()) rows, and each matches the unlimited
      // answer's row in id, score bits and signals.
      ASSERT_EQ(cut.size(), std::min(limit, whole.size()));
      for (std::size_t i = 0; i < cut.size(); ++i) {
        ASSERT_EQ(cut[i].id, whole[i].id) << "round " << round << " limit " << limit << " row " << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(cut[i].score), std::bit_cast<std::uint64_t>(whole[i].score));
        EXPECT_EQ(cut[i].signals, whole[i].signals);
      }
    }
  }
}

}  // namespace
}  // namespace nimbrook::query
