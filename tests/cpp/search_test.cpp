#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query.h"
#include "query/fields.h"
#include "retrieval_fixture.h"

namespace nimbrook::query {
namespace {

using testing::node_file;
using testing::RetrievalGraph;
using Strings = std::vector<std::string>;

yaml::Value seq(std::vector<yaml::Value> items) { return yaml::Value(yaml::Sequence(std::move(items))); }
yaml::Value map(std::vector<std::pair<yaml::Value, yaml::Value>> items) {
  return yaml::Value(yaml::Mapping(std::move(items)));
}
yaml::Value str(const char* s) { return yaml::Value(std::string(s)); }

// --- Field helpers ------------------------------------------------------------

TEST(SearchFieldsTest, ScoreTextFoldsOnlyAsciiLetters) {
  struct Case {
    std::string text;
    std::string query;
    bool hit;
  } cases[] = {
      {"my-ALPHA-note", "alpha", true},
      {"my-alpha-note", "alpha", true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},  // "été" as is
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", false},  // "ÉTÉ": É is not folded
      {"anything", "", true},
      {"", "a", false},
      {"short", "longer than text", false},
      // Bytes that differ from the query only in bit 0x20 but are not A-Z.
      {"a\rb", "a-b", false},
      {"x@y", "x`y", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> matched;
    EXPECT_EQ(score_text(c.text, c.query, 7, "lbl", matched), c.hit ? 7 : 0) << c.text << " / " << c.query;
    EXPECT_EQ(matched, c.hit ? Strings{"lbl"} : Strings{});
  }
}

// The in-place scan must give exactly what lowering a copy and searching it
// gives, at every position and across the scan's 16-byte blocks.
TEST(SearchFieldsTest, ScoreTextAgreesWithLoweredCopyOnRandomTexts) {
  const std::string alphabet[] = {"a", "A", "b", "B", "z", "Z", "-", "\r", "@", "`", "[", "{", "\xC3\xA9", " "};
  std::mt19937 rng(12345);
  const auto random_text = [&](std::size_t parts) {
    std::string out;
    for (std::size_t i = 0; i < parts; ++i) out += alphabet[rng() % std::size(alphabet)];
    return out;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(rng() % 70);
    std::string query = random_text(1 + rng() % 4);
    for (char& c : query) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    std::string lowered = text;
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    std::vector<std::string> matched;
    const bool expected = lowered.find(query) != std::string::npos;
    ASSERT_EQ(score_text(text, query, 1, "x", matched) == 1, expected) << "text=" << text << " query=" << query;
    // An exactly sized copy, so that a read past the end is one past the allocation.
    const std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    ASSERT_EQ(detail::FoldedQuery(query).found_in(std::string_view(exact.get(), text.size())), expected)
        << "text=" << text << " query=" << query;
  }
  EXPECT_TRUE(detail::FoldedQuery("").found_in("short"));
  EXPECT_TRUE(detail::FoldedQuery("").found_in(""));
}

// Needles of every length up to 40 planted at every start of texts of every
// length up to 100 (so across and at the ends of the 16- and 32-byte steps),
// in random case, among bytes that differ from them only in bit 0x20 or are
// not ASCII; each planted needle is found, and with its first or last byte
// (or a byte the scan tests first) broken it is found only where a plain byte
// loop also finds it. The scan's anchors are the query's own, its ends, and a
// random pair.
TEST(SearchFieldsTest, ContainsFoldedAgreesWithByteLoopAtEveryAlignment) {
  const auto plain = [](std::string_view text, std::string_view folded) {
    for (std::size_t i = 0; i + folded.size() <= text.size(); ++i) {
      std::size_t k = 0;
      while (k < folded.size() && detail::fold_ascii(text[i + k]) == folded[k]) ++k;
      if (k == folded.size()) return true;
    }
    return folded.empty();
  };
  const char filler[] = {'a', 'B', '@', '`', '[', '{', '\xC3', '\xA9', '\xE9', '\xC9', ' ', '\0'};
  const char needle_bytes[] = {'a', 'b', 'z', '-', '\xC3', '\xA9', '\xC9', '{', '`'};
  std::mt19937 rng(777);
  for (std::size_t m = 1; m <= 40; ++m) {
    for (std::size_t n = m; n <= 100; n += 1 + (m > 8) * 2) {
      std::string folded(m, ' ');
      for (char& c : folded) c = needle_bytes[rng() % std::size(needle_bytes)];
      for (std::size_t at = 0; at + m <= n; ++at) {
        std::string text(n, ' ');
        for (char& c : text) c = filler[rng() % std::size(filler)];
        for (std::size_t k = 0; k < m; ++k) {
          const char c = folded[k];
          text[at + k] = (c >= 'a' && c <= 'z' && rng() % 2) ? static_cast<char>(c - 32) : c;
        }
        // An exactly sized copy, so that a read past the end is one past the allocation.
        const std::unique_ptr<char[]> exact(new char[n]);
        std::memcpy(exact.get(), text.data(), n);
        const detail::ScanAnchors chosen = detail::choose_anchors(folded);
        ASSERT_LT(chosen.first, m);
        ASSERT_LT(chosen.second, m);
        const detail::ScanAnchors anchorings[] = {chosen, {rng() % m, rng() % m}};
        const std::string_view planted(exact.get(), n);
        ASSERT_TRUE(detail::contains_folded(planted, folded)) << "m=" << m << " n=" << n << " at=" << at;
        for (const auto& anchors : anchorings) ASSERT_TRUE(detail::contains_folded(planted, folded, anchors));
        for (const std::size_t broken : {std::size_t{0}, m - 1, chosen.first, chosen.second, anchorings[1].first}) {
          exact[at + broken] = static_cast<char>(exact[at + broken] ^ 0x20);
          const std::string_view view(exact.get(), n);
          const bool expected = plain(view, folded);
          ASSERT_EQ(detail::contains_folded(view, folded), expected) << "m=" << m << " n=" << n << " at=" << at;
          for (const auto& anchors : anchorings) {
            ASSERT_EQ(detail::contains_folded(view, folded, anchors), expected)
                << "m=" << m << " n=" << n << " at=" << at << " anchors=" << anchors.first << "," << anchors.second;
          }
          exact[at + broken] = static_cast<char>(exact[at + broken] ^ 0x20);
        }
      }
    }
  }
}

// A periodic query over a periodic body matches a long prefix of the query
// at every other start: checking each start in full took the body's length
// times the query's (tens of seconds here for one field). The answers must
// stay those of a plain search, found or not, at the start, the end or
// where the scan may already have given up.
TEST(SearchFieldsTest, ContainsFoldedStaysLinearOnPeriodicTexts) {
  const std::string body = [] {
    std::string out;
    for (int i = 0; i < 1'000'000; ++i) out += "aB";
    return out;
  }();
  std::string query;
  for (int i = 0; i < 100'000; ++i) query += "ab";
  // Its first and last bytes and its rarest ones all fall on the body's
  // period, so every other start is a candidate whichever bytes the scan
  // tests first.
  const std::string absent = query + "cb";
  const std::string present = "ab" + query;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(detail::contains_folded(body, absent));
  EXPECT_FALSE(detail::FoldedQuery(absent).found_in(body));
  EXPECT_TRUE(detail::contains_folded(body, present));
  EXPECT_TRUE(detail::FoldedQuery(present).found_in(body));
  for (const std::size_t at : {std::size_t{0}, body.size() / 2 + 1, body.size() - absent.size()}) {
    std::string planted = body;
    planted.replace(at, absent.size(), "AB" + absent.substr(2));
    EXPECT_TRUE(detail::contains_folded(planted, absent)) << at;
    EXPECT_TRUE(detail::FoldedQuery(absent).found_in(planted)) << at;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SearchFieldsTest, ValueToSearchText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    yaml::Value value;
    std::string text;
  } cases[] = {
      {yaml::Value(), ""},
      {yaml::Value(true), "true"},
      {yaml::Value(false), "false"},
      {yaml::Value(std::uint64_t{42}), "42"},
      {yaml::Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {yaml::Value(std::int64_t{-7}), "-7"},
      {yaml::Value(1.5), "1.5"},
      {yaml::Value(2.0), "2.0"},
      {yaml::Value(-0.25), "-0.25"},
      {yaml::Value(nan), ".nan"},
      {yaml::Value(inf), ".inf"},
      {yaml::Value(-inf), "-.inf"},
      {str("Open Question"), "Open Question"},
      {seq({}), ""},
      {map({}), ""},
      {seq({str("a"), yaml::Value(std::uint64_t{1}), seq({str("b"), str("c")})}), "a 1 b c"},
      {map({{str("owner"), seq({str("ann"), str("bob")})}, {str("level"), yaml::Value(std::uint64_t{3})}}),
       "owner ann bob level 3"},
      {map({{yaml::Value(), str("x")}, {yaml::Value(true), map({{str("k"), str("v")}})}}), " x true k v"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_search_text(c.value), c.text);

  // Large and small doubles read back as themselves.
  for (double d : {1e20, 1.2345678901234567e-300, 0.1, -1e100}) {
    const std::string text = value_to_search_text(yaml::Value(d));
    EXPECT_EQ(std::stod(text), d) << text;
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

// Frontmatter values are matched part by part when the query holds no
// space, and numbers and booleans are written out only when the query could
// occur in them; the answer must be that of the flattened text.
TEST(SearchFieldsTest, ValueMatchAgreesWithFlattenedText) {
  std::mt19937 rng(4242);
  const char* words[] = {"a", "B", "true", "x y", "", "1.5", "e", "-"};
  std::function<yaml::Value(int)> random_value = [&](int depth) -> yaml::Value {
    switch (rng() % (depth > 2 ? 6 : 8)) {
      case 0: return yaml::Value();
      case 1: return yaml::Value(rng() % 2 == 0);
      case 2: return yaml::Value(static_cast<std::uint64_t>(rng() % 200));
      case 3: return yaml::Value(-static_cast<std::int64_t>(rng() % 200) - 1);
      case 4: {
        const double small[] = {0.25, 1.5, 2.0, 1e20, 2.5e-7, -0.0};
        return yaml::Value(small[rng() % std::size(small)]);
      }
      case 5: return yaml::Value(std::string(words[rng() % std::size(words)]));
      case 6: {
        yaml::Sequence items;
        for (int k = rng() % 3; k > 0; --k) items.push_back(random_value(depth + 1));
        return yaml::Value(std::move(items));
      }
      default: {
        yaml::Mapping items;
        for (int k = rng() % 3; k > 0; --k) items.emplace_back(random_value(depth + 1), random_value(depth + 1));
        return yaml::Value(std::move(items));
      }
    }
  };
  const std::string alphabet = "aBtrue 1.5e-0f";
  std::string scratch;
  for (int round = 0; round < 20000; ++round) {
    const yaml::Value value = random_value(0);
    std::string query;
    for (int k = 1 + rng() % 3; k > 0; --k) query += alphabet[rng() % alphabet.size()];
    const detail::FoldedQuery folded(query);
    std::vector<std::string> matched;
    const bool expected = score_text(value_to_search_text(value), folded.text(), 1, "x", matched) == 1;
    ASSERT_EQ(folded.found_in_value(value, scratch), expected)
        << "value '" << value_to_search_text(value) << "' query '" << query << "'";
  }
}

TEST(SearchFieldsTest, TagsFromValueAndTagsMatch) {
  const yaml::Value tags = seq({str("Research"), yaml::Value(std::uint64_t{42}), str("ML")});
  EXPECT_EQ(tags_from_value(tags), (Strings{"Research", "ML"}));
  EXPECT_EQ(tags_from_value(str("Research")), Strings{"Research"});
  EXPECT_EQ(tags_from_value(yaml::Value(std::uint64_t{42})), Strings{});
  EXPECT_EQ(tags_from_value(map({{str("a"), str("b")}})), Strings{});

  const node::ExtraMap extra{{"tags", tags}};
  EXPECT_TRUE(tags_match(extra, {"ml", "RESEARCH"}));
  EXPECT_FALSE(tags_match(extra, {"42"}));   // numbers are not tags
  EXPECT_FALSE(tags_match(extra, {"res"}));  // whole tags only
  EXPECT_FALSE(tags_match(extra, {"ml", "other"}));
  EXPECT_TRUE(tags_match({{"tags", str("Research")}}, {"research"}));
  EXPECT_TRUE(tags_match({}, {}));
  EXPECT_FALSE(tags_match({}, {"x"}));
  EXPECT_FALSE(tags_match({{"tags", str("a")}}, {""}));
}

TEST(SearchFieldsTest, ModifiedUnixOfMissingAndPreEpochFiles) {
  RetrievalGraph g;
  g.add("a.md", "x", 1700000000);
  g.add("old.md", "x", -100);
  EXPECT_EQ(modified_unix(g.root(), "a.md"), 1700000000);
  EXPECT_EQ(modified_unix(g.root(), "old.md"), std::nullopt);
  EXPECT_EQ(modified_unix(g.root(), "gone.md"), std::nullopt);
  // Half a second before the epoch is before the epoch.
  const struct timespec times[2] = {{-1, 500000000}, {-1, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, g.path("old.md").c_str(), times, 0), 0);
  EXPECT_EQ(modified_unix(g.root(), "old.md"), std::nullopt);
}

// The reader asks for a file through its directory's descriptor while it
// holds few directories, and through the root once it holds many; either way
// its answers are modified_unix's.
TEST(SearchFieldsTest, MtimeReaderAnswersAsModifiedUnix) {
  RetrievalGraph g;
  std::vector<std::string> paths = {"top.md", "a/b/deep.md", "a/b/gone/x.md", "a/b/deep.md/", "a//b/deep.md",
                                    "./top.md", "missing/x.md", "linked/deep.md"};
  g.add("top.md", "x", 1000);
  g.add("a/b/deep.md", "x", 2000);
  ASSERT_EQ(::symlink("a/b", g.path("linked").c_str()), 0);
  for (int i = 0; i < 80; ++i) {
    const std::string path = "d" + std::to_string(i) + "/n.md";
    g.add(path, "x", 3000 + i);
    paths.push_back(path);
    paths.push_back("d" + std::to_string(i % 7) + "/n.md");  // directories met again
  }
  const detail::MtimeReader reader(g.root());
  for (const std::string& path : paths) {
    EXPECT_EQ(reader.read(path.c_str()), modified_unix(g.root(), path)) << path;
  }
  EXPECT_EQ(reader.read("linked/deep.md"), 2000);
  EXPECT_EQ(reader.read("d79/n.md"), 3079);
}

// --- The search -------------------------------------------------------------

Strings ids_of(const std::vector<SearchResult>& rows) {
  Strings ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

std::vector<SearchResult> run(const index::GraphIndex& index, QueryOptions options) {
  auto rows = search_index(index, options);
  EXPECT_TRUE(rows.has_value());
  return rows ? *rows : std::vector<SearchResult>{};
}

QueryOptions query(std::string text) {
  QueryOptions options;
  options.query = std::move(text);
  return options;
}

TEST(SearchIndexTest, EmptyIndexGivesNoRows) {
  RetrievalGraph g;
  EXPECT_TRUE(run(g.open(), QueryOptions{}).empty());
  EXPECT_TRUE(run(g.open(), query("x")).empty());
}

TEST(SearchIndexTest, EmptyQueryListsFilteredEntriesNewestFirstThenById) {
  RetrievalGraph g;
  g.add("t1.md", node_file("a-task", "task", "first line\nsecond"), 2000);
  g.add("t2.md", node_file("B-task", "task"), 2000);
  g.add("t3.md", node_file("newest", "task"), 3000);
  g.add("t4.md", node_file("hidden", "task", "", "suppressed: true\n"), 4000);
  g.add("n1.md", node_file("note", "note"), 5000);
  g.add("sub/t5.md", node_file("old", "task"), -50);
  const auto index = g.open();

  QueryOptions options;
  options.node_type = "task";
  const auto rows = run(index, options);
  EXPECT_EQ(ids_of(rows), (Strings{"newest", "B-task", "a-task", "old"}));
  for (const auto& row : rows) {
    EXPECT_EQ(row.score, 1);
    EXPECT_EQ(row.matched, Strings{"all"});
    EXPECT_EQ(row.type, "task");
  }
  EXPECT_EQ(rows[2].relative_path, "t1.md");
  EXPECT_EQ(rows[2].summary, "first line\nsecond");
  EXPECT_EQ(rows[2].modified_unix, 2000);
  EXPECT_EQ(rows[3].relative_path, "sub/t5.md");
  EXPECT_EQ(rows[3].modified_unix, std::nullopt);

  options.node_type = "Task";  // exact comparison
  EXPECT_TRUE(run(index, options).empty());
  options.node_type = "task";
  options.include_suppressed = true;
  EXPECT_EQ(ids_of(run(index, options)), (Strings{"hidden", "newest", "B-task", "a-task", "old"}));
}

TEST(SearchIndexTest, ScoresAndLabelsOfFields) {
  RetrievalGraph g;
  g.add("1.md", node_file("my-alpha-note", "note", "nothing here"), 100);
  g.add("2.md", node_file("beta-1", "note", "beta in body", "links:\n- beta-2\n- a beta link\n- other\n"), 100);
  g.add("3.md", node_file("n3", "note", "", "status: open\n"), 100);
  g.add("4.md", node_file("n4", "note", "", "meta:\n  status: open\n"), 100);
  g.add("5.md", node_file("n5", "note", "", "pinned: true\n"), 100);
  g.add("6.md", node_file("n6", "note", "", "suppressed: true\n"), 100);
  g.add("7.md", node_file("n7", "note", "", "source: https://alpha.example/x\n"), 100);
  g.add("8.md", node_file("n8", "Decision", "", "decision: decision\n"), 100);
  const auto index = g.open();

  auto rows = run(index, query("Alpha"));
  ASSERT_EQ(rows.size(), 1u);  // the source is not searched
  EXPECT_EQ(rows[0].id, "my-alpha-note");
  EXPECT_EQ(rows[0].score, 30);
  EXPECT_EQ(rows[0].matched, Strings{"id"});

  rows = run(index, query("BETA"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].score, 30 + 6 + 10 + 10);
  EXPECT_EQ(rows[0].matched, (Strings{"body", "id", "links"}));

  // Key and value are tested apart; a mapping value flattens to "status open".
  rows = run(index, query("open"));
  EXPECT_EQ(ids_of(rows), (Strings{"n3", "n4"}));
  EXPECT_EQ(rows[0].score, 4);
  EXPECT_EQ(rows[0].matched, Strings{"frontmatter"});
  EXPECT_EQ(ids_of(run(index, query("status open"))), Strings{"n4"});

  // A key and its value both matching add 4 each under one label.
  rows = run(index, query("decision"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].score, 12 + 4 + 4);
  EXPECT_EQ(rows[0].matched, (Strings{"frontmatter", "type"}));

  EXPECT_EQ(ids_of(run(index, query("true"))), Strings{"n5"});
  QueryOptions with_suppressed = query("true");
  with_suppressed.include_suppressed = true;
  EXPECT_EQ(ids_of(run(index, with_suppressed)), (Strings{"n5", "n6"}));

  EXPECT_TRUE(run(index, query("no-such-text")).empty());
}

TEST(SearchIndexTest, SuppressionTagsAndModifiedSince) {
  RetrievalGraph g;
  g.add("a.md", node_file("a", "note", "", "suppressed: \"true\"\ntags: [Research, 42, \"ML\"]\n"), 1000);
  g.add("b.md", node_file("b", "note", "", "tags: Research\n"), 1001);
  g.add("c.md", node_file("c", "note", "", "suppressed: 1\n"), -5);
  const auto index = g.open();

  EXPECT_EQ(ids_of(run(index, QueryOptions{})), (Strings{"b", "a", "c"}));

  QueryOptions tagged;
  tagged.tags = {"ml", "RESEARCH"};
  EXPECT_EQ(ids_of(run(index, tagged)), Strings{"a"});
  tagged.tags = {"research"};
  EXPECT_EQ(ids_of(run(index, tagged)), (Strings{"b", "a"}));
  tagged.tags = {"42"};
  EXPECT_TRUE(run(index, tagged).empty());

  QueryOptions since;
  since.modified_since_unix = 1000;
  EXPECT_EQ(ids_of(run(index, since)), Strings{"b"});
  since.modified_since_unix = 999;
  EXPECT_EQ(ids_of(run(index, since)), (Strings{"b", "a"}));
  since.modified_since_unix = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(ids_of(run(index, since)), (Strings{"b", "a"}));  // c has no time
}

TEST(SearchIndexTest, VanishedFileIsFoundWithoutATime) {
  RetrievalGraph g;
  g.add("a.md", node_file("a", "note", "needle"), 1000);
  g.add("b.md", node_file("b", "note", "needle"), 900);
  const auto index = g.open();
  std::filesystem::remove(g.path("a.md"));

  const auto rows = run(index, query("needle"));
  EXPECT_EQ(ids_of(rows), (Strings{"b", "a"}));
  EXPECT_EQ(rows[1].modified_unix, std::nullopt);
  QueryOptions since = query("needle");
  since.modified_since_unix = 0;
  EXPECT_EQ(ids_of(run(index, since)), Strings{"b"});
}

TEST(SearchIndexTest, LimitKeepsTheBestRows) {
  RetrievalGraph g;
  for (int i = 0; i < 60; ++i) {
    const std::string id = "n" + std::to_string(100 + i);
    g.add(id + ".md", node_file(id, "note"), 1000 + i);
  }
  const auto index = g.open();
  QueryOptions options;
  options.limit = 0;
  const auto all = run(index, options);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().id, "n159");
  EXPECT_EQ(all.back().id, "n110");
  options.limit = 1;
  EXPECT_EQ(ids_of(run(index, options)), Strings{"n159"});
  options.limit = 1000;
  EXPECT_EQ(run(index, options).size(), 60u);
}

// Times are read only for rows that can still make the cut; whatever the
// limit, the answer must be the first rows of the uncut answer.
TEST(SearchIndexTest, CutAnswerIsAPrefixOfTheWholeAnswer) {
  RetrievalGraph g;
  std::mt19937 rng(7);
  for (int i = 0; i < 80; ++i) {
    const std::string id = "k" + std::to_string(i);
    std::string body;
    if (rng() % 2) body += "word ";
    std::string yaml;
    if (rng() % 3 == 0) yaml += "tag: word\n";
    const std::string file_id = rng() % 4 == 0 ? "word-" + id : id;
    const std::int64_t mtime = rng() % 5 == 0 ? -10 : static_cast<std::int64_t>(1000 + rng() % 6);
    g.add(id + ".md", node_file(file_id, rng() % 2 ? "word" : "note", body, yaml), mtime);
  }
  const auto index = g.open();
  for (const std::optional<std::int64_t> since : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1003}}) {
    for (const std::string text : {"", "word", "K1"}) {
      QueryOptions options = query(text);
      options.modified_since_unix = since;
      options.limit = 1000;
      const auto whole = run(index, options);
      for (std::size_t limit : {1u, 2u, 5u, 13u, 40u}) {
        options.limit = limit;
        const auto cut = run(index, options);
        const std::vector<SearchResult> expected(whole.begin(), whole.begin() + std::min(limit, whole.size()));
        ASSERT_EQ(ids_of(cut), ids_of(expected)) << "query '" << text << "' limit " << limit;
        for (std::size_t i = 0; i < cut.size(); ++i) {
          EXPECT_EQ(cut[i].score, expected[i].score);
          EXPECT_EQ(cut[i].matched, expected[i].matched);
          EXPECT_EQ(cut[i].modified_unix, expected[i].modified_unix);
        }
      }
    }
  }
}

TEST(SearchIndexTest, RelativePathIsShownLossily) {
  RetrievalGraph g;
  g.add("bad\xFF" "name.md", node_file("odd", "note"), 100);
  const auto rows = run(g.open(), QueryOptions{});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].relative_path, "bad\xEF\xBF\xBDname.md");
}

}  // namespace
}  // namespace nimbrook::query
