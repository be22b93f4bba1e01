/*
 * Checks how a GraphIndex turns link texts into an adjacency of outgoing and incoming ids, how
 * backlinks agree with that adjacency, how depth-limited traversal records each node's depth and
 * path, and how a traversal renders as Markdown. Most tests build the index with index_of straight
 * from Entry records, inserted in order with no node files on disk. One test instead writes real
 * files so that wiki links are parsed from the bodies. Results are compared as plain id vectors,
 * and traversals are flattened by walk into (id, depth, path) tuples.
 */
#include "graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "index.h"
#include "index_fixture.h"

namespace nimbrook::graph {
namespace {

namespace fs = std::filesystem;
using index::GraphIndex;
using nimbrook::testing::node_text;
using nimbrook::testing::TempGraph;
using Ids = std::vector<std::string>;

// One node to insert: `links` become its frontmatter links and `body` is the text that wiki links
// like [[b]] are read from.
struct Entry {
  std::string id;
  std::string path;  // relative; "<id>.md" when empty
  Ids links;
  std::string body;
  std::string type = "note";
};

// Fills only id, type and links; every other metadata field keeps its default value.
node::NodeMetadata metadata(const std::string& id, const std::string& type, const Ids& links) {
  node::NodeMetadata out{};
  out.id = id;
  out.node_type = type;
  out.links = links;
  return out;
}

// An index of entries inserted in the given order. Nothing here reads node
// files, so the entries need none.
GraphIndex index_of(const std::vector<Entry>& entries) {
  // GraphIndex::open needs a directory; the tests go on using the returned index after this
  // function returns.
  TempGraph root;
  auto index = GraphIndex::open(root.root());
  // ADD_FAILURE instead of ASSERT_* because gtest's ASSERT macros can only be used in functions
  // returning void; the test records the failure and carries on.
  if (!index) ADD_FAILURE() << index.error().message();
  for (const Entry& e : entries) {
    auto inserted = index->insert_entry(metadata(e.id, e.type, e.links), e.path.empty() ? e.id + ".md" : e.path, e.body);
    if (!inserted) ADD_FAILURE() << inserted.error().message();
  }
  return std::move(index).value();
}

// Nodes with no resolved links have no key in `outgoing` (the first test checks this), so a
// missing key reads as an empty list.
Ids outgoing(const GraphAdjacency& adjacency, std::string_view id) {
  const auto it = adjacency.outgoing.find(id);
  return it == adjacency.outgoing.end() ? Ids{} : it->second;
}

Ids backlinks_ok(const GraphIndex& index, std::string_view id) {
  auto found = index.backlinks(id);
  if (!found) ADD_FAILURE() << found.error().message();
  return found.value_or(Ids{});
}

// The backlinks of every node must be the adjacency's incoming list.
void expect_backlinks_match_adjacency(const GraphIndex& index) {
  // Loops over every indexed node, not just the keys of `incoming`, so a node missing from
  // `incoming` must also have no backlinks.
  const GraphAdjacency adjacency = index.adjacency();
  for (const auto& [id, entry] : index.iter()) {
    const auto it = adjacency.incoming.find(id);
    EXPECT_EQ(backlinks_ok(index, id), it == adjacency.incoming.end() ? Ids{} : it->second) << id;
  }
}

// (id, depth, path) of every reached node, in visit order.
struct Reached {
  std::string id;
  std::uint32_t depth;
  Ids path;
  bool operator==(const Reached&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Reached& r) {
  out << r.id << "@" << r.depth << "[";
  for (const auto& id : r.path) out << id << " ";
  return out << "]";
}

// Also checks the invariant that a node's path holds depth + 1 ids, from the start through the
// node itself.
std::vector<Reached> walk(const GraphIndex& index, std::string_view start, std::uint32_t depth, TraversalOrder order) {
  auto result = traverse(index.adjacency(), index, start, depth, order);
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return {};
  }
  std::vector<Reached> out;
  for (const TraversalNode& node : result->nodes) {
    EXPECT_EQ(node.path.size(), node.depth + std::size_t{1});
    out.push_back({node.id, node.depth, node.path.ids()});
  }
  return out;
}

TEST(GraphAdjacency, ResolvesLinkTexts) {
  const GraphIndex index = index_of({
      {"a", "", {" b ", "", "   ", "\u00a0b\u3000", "no-such-node", "file-of-c", "d"}, ""},
      {"b", "", {}, ""},
      {"c", "notes/file-of-c.md", {}, ""},
      // Frontmatter first, wiki links after; a repeat keeps its first place.
      {"d", "", {"c"}, "[[b]] [[c]] [[e]] [[Nowhere]]"},
      {"e", "", {}, ""},
      // "x" is both an id and another node's stem: the id wins.
      {"x", "", {}, ""},
      {"y", "deep/x.md", {}, ""},
      {"linker", "", {"x", "v1.2", ".hidden"}, ""},
      {"dotted", "v1.2.md", {}, ""},
      {"hidden", "h/.hidden", {}, ""},
      {"self", "", {"self"}, "[[self]]"},
      {"bad-stem", "bad/\xff.md", {}, ""},
      {"to-bad-stem", "", {"\xff"}, ""},
  });
  const GraphAdjacency adjacency = index.adjacency();
  EXPECT_EQ(outgoing(adjacency, "a"), (Ids{"b", "c", "d"}));
  // d's frontmatter "c" comes first, then the body's b, e and a repeated c, which is dropped;
  // [[Nowhere]] names no node. The result is {c, b, e}.
  EXPECT_EQ(outgoing(adjacency, "d"), (Ids{"c", "b", "e"}));
  // "x" goes to the node whose id is x, not to y at deep/x.md. "v1.2" matches v1.2.md, so only the
  // final ".md" is removed. ".hidden" matches the file h/.hidden, whose stem is its whole name.
  EXPECT_EQ(outgoing(adjacency, "linker"), (Ids{"x", "dotted", "hidden"}));
  // A self-link listed in both the frontmatter and the body appears once.
  EXPECT_EQ(outgoing(adjacency, "self"), (Ids{"self"}));
  // Nodes without resolved links have no key, and nothing reaches "y".
  for (const char* id : {"b", "e", "x", "y", "to-bad-stem"}) EXPECT_FALSE(adjacency.outgoing.contains(id)) << id;
  // "bad-stem" gains no incoming list even though "to-bad-stem" links the very bytes of its stem,
  // so the invalid UTF-8 stem "\xff" is never matched.
  for (const char* id : {"a", "y", "linker", "bad-stem", "to-bad-stem"}) EXPECT_FALSE(adjacency.incoming.contains(id)) << id;
  EXPECT_EQ(adjacency.incoming.at("b"), (Ids{"a", "d"}));
  EXPECT_EQ(adjacency.incoming.at("c"), (Ids{"a", "d"}));
  EXPECT_EQ(adjacency.incoming.at("self"), (Ids{"self"}));
  expect_backlinks_match_adjacency(index);
}

// 31 targets t0..t30. The frontmatter lists t0..t29 and then repeats t5, " t20 " and t0. The body
// repeats t3 and t29 and adds t30 twice, the second time with a label. Only t30 is new, so the
// expected list is t0..t30 in order.
TEST(GraphAdjacency, ManyLinksKeepEachTargetOnceInFirstPlace) {
  std::vector<Entry> entries;
  Ids links, expected;
  for (int i = 0; i < 31; ++i) {
    const std::string id = "t" + std::to_string(i);
    entries.push_back({id, "", {}, ""});
    expected.push_back(id);
    if (i < 30) links.push_back(id);
  }
  links.insert(links.end(), {"t5", " t20 ", "t0"});
  entries.push_back({"hub", "", links, "[[t3]] [[t30]] [[t29]] [[t30|again]]"});
  const GraphIndex index = index_of(entries);
  EXPECT_EQ(outgoing(index.adjacency(), "hub"), expected);
  EXPECT_EQ(backlinks_ok(index, "t20"), Ids{"hub"});
  expect_backlinks_match_adjacency(index);
}

// The test does not fix which of the three nodes wins; it only requires exactly one edge and
// backlinks that agree with it.
TEST(GraphAdjacency, SharedStemResolvesToOneOfItsNodes) {
  const GraphIndex index = index_of({
      {"one", "a/same.md", {}, ""},
      {"two", "b/same.md", {}, ""},
      {"three", "c/same.md", {}, ""},
      {"linker", "", {"same"}, "[[same]]"},
  });
  const GraphAdjacency adjacency = index.adjacency();
  const Ids targets = outgoing(adjacency, "linker");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(targets[0] == "one" || targets[0] == "two" || targets[0] == "three") << targets[0];
  expect_backlinks_match_adjacency(index);
}

// In a's body, [[b|the b note]] resolves to b without its label and [[c#Part]] to c without its
// heading, while [[hidden]] inside a fenced code block is ignored. c comes first because the {"c"}
// given to node_text is read before the body.
TEST(GraphAdjacency, UsesTheIndexedWikiLinksOfRealFiles) {
  TempGraph g;
  g.write("a.md", node_text("a", "See [[b|the b note]] and [[c#Part]].\n```\n[[hidden]]\n```\n", {"c"}));
  g.write("notes/b.md", node_text("b", "Back to [[a]].\n"));
  g.write("c.md", node_text("c"));
  g.write("hidden.md", node_text("hidden"));
  auto index = GraphIndex::open(g.root());
  ASSERT_TRUE(index) << index.error().message();
  const GraphAdjacency adjacency = index->adjacency();
  EXPECT_EQ(outgoing(adjacency, "a"), (Ids{"c", "b"}));
  EXPECT_EQ(backlinks_ok(*index, "hidden"), Ids{});
  EXPECT_EQ(backlinks_ok(*index, "a"), Ids{"b"});
}

// Backlinks are deduplicated and sorted by bytes. a9 links target three times, a lists it twice
// and B reaches it through " target"; each still appears once, in the order B, a, a10, a9.
TEST(Backlinks, SortedUniqueAndFailForUnknownIds) {
  // Inserted against byte order; "B" sorts before "a", "a10" before "a9".
  const GraphIndex index = index_of({
      {"target", "", {}, ""},
      {"a9", "", {"target"}, "[[target]] [[ target ]]"},
      {"a10", "", {}, "[[target]]"},
      {"a", "", {"target", "target"}, ""},
      {"B", "", {" target"}, ""},
      {"lonely", "", {}, ""},
  });
  EXPECT_EQ(backlinks_ok(index, "target"), (Ids{"B", "a", "a10", "a9"}));
  EXPECT_EQ(backlinks_ok(index, "lonely"), Ids{});
  auto missing = index.backlinks("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "node nobody not found");
}

// Inserting into an open index updates backlinks at once, without reopening it.
TEST(Backlinks, FollowIndexChanges) {
  GraphIndex index = index_of({{"a", "", {}, ""}});
  EXPECT_EQ(backlinks_ok(index, "a"), Ids{});
  ASSERT_TRUE(index.insert_entry(metadata("b", "note", {}), "b.md", "[[a]]"));
  EXPECT_EQ(backlinks_ok(index, "a"), Ids{"b"});
}

TEST(Traverse, OrdersDifferInDepthAndPath) {
  // S links to A then B, and A links to B.
  const GraphIndex index = index_of({{"S", "", {"A", "B"}, ""}, {"A", "", {"B"}, ""}, {"B", "", {}, ""}});
  // BFS reaches B at depth 1 straight from S. DFS follows A first and reaches B at depth 2 through
  // A, and S's own link to B is then skipped because B is already visited.
  EXPECT_EQ(walk(index, "S", 2, TraversalOrder::Bfs),
            (std::vector<Reached>{{"S", 0, {"S"}}, {"A", 1, {"S", "A"}}, {"B", 1, {"S", "B"}}}));
  EXPECT_EQ(walk(index, "S", 2, TraversalOrder::Dfs),
            (std::vector<Reached>{{"S", 0, {"S"}}, {"A", 1, {"S", "A"}}, {"B", 2, {"S", "A", "B"}}}));
  for (auto order : {TraversalOrder::Bfs, TraversalOrder::Dfs}) {
    // Depth 0 returns only the start node.
    EXPECT_EQ(walk(index, "S", 0, order), (std::vector<Reached>{{"S", 0, {"S"}}}));
    // Links are followed forwards only.
    EXPECT_EQ(walk(index, "B", 5, order), (std::vector<Reached>{{"B", 0, {"B"}}}));
  }
}

// DFS trace with limit 10: S, then A, B, C (C's link back to S is skipped since S is visited),
// then A's second link D. S's own link to C finds C already visited. With limit 2, B sits at the
// limit and is not expanded, so C is first reached from S at depth 1 after A's subtree.
TEST(Traverse, DepthFirstIsPreOrderWithinTheLimit) {
  // S -> A -> B -> C, S -> C, A -> D.
  const GraphIndex index = index_of({
      {"S", "", {"A", "C"}, ""},
      {"A", "", {"B", "D"}, ""},
      {"B", "", {"C"}, ""},
      {"C", "", {"S"}, ""},
      {"D", "", {}, ""},
  });
  // C keeps the longer path of the branch that reached it first.
  EXPECT_EQ(walk(index, "S", 10, TraversalOrder::Dfs), (std::vector<Reached>{
                                                           {"S", 0, {"S"}},
                                                           {"A", 1, {"S", "A"}},
                                                           {"B", 2, {"S", "A", "B"}},
                                                           {"C", 3, {"S", "A", "B", "C"}},
                                                           {"D", 2, {"S", "A", "D"}},
                                                       }));
  // At depth 2, B is not expanded, so C is reached from S.
  EXPECT_EQ(walk(index, "S", 2, TraversalOrder::Dfs), (std::vector<Reached>{
                                                          {"S", 0, {"S"}},
                                                          {"A", 1, {"S", "A"}},
                                                          {"B", 2, {"S", "A", "B"}},
                                                          {"D", 2, {"S", "A", "D"}},
                                                          {"C", 1, {"S", "C"}},
                                                      }));
  // BFS puts C at depth 1 from S, so B's link to C is never used as a path.
  EXPECT_EQ(walk(index, "S", 10, TraversalOrder::Bfs), (std::vector<Reached>{
                                                           {"S", 0, {"S"}},
                                                           {"A", 1, {"S", "A"}},
                                                           {"C", 1, {"S", "C"}},
                                                           {"B", 2, {"S", "A", "B"}},
                                                           {"D", 2, {"S", "A", "D"}},
                                                       }));
}

// me's link to itself is not listed again, yet me still counts among its own backlinks.
TEST(Traverse, SelfLinkListsTheNodeOnce) {
  const GraphIndex index = index_of({{"me", "", {"me", "you"}, ""}, {"you", "", {"me"}, ""}});
  for (auto order : {TraversalOrder::Bfs, TraversalOrder::Dfs}) {
    EXPECT_EQ(walk(index, "me", 3, order), (std::vector<Reached>{{"me", 0, {"me"}}, {"you", 1, {"me", "you"}}}));
  }
  EXPECT_EQ(backlinks_ok(index, "me"), (Ids{"me", "you"}));
}

// Both orders reject a start id that is not in the index, with the same message as backlinks uses.
TEST(Traverse, UnknownStartFails) {
  const GraphIndex index = index_of({{"a", "", {}, ""}});
  for (auto order : {TraversalOrder::Bfs, TraversalOrder::Dfs}) {
    auto result = traverse(index.adjacency(), index, "zz", 2, order);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "node zz not found");
  }
}

// A chain of 100000 nodes. A walk that used one stack frame per node would need 100000 of them, so
// both orders must reach the end at depth 99999.
TEST(Traverse, LongChainNeedsNoDeepStack) {
  constexpr std::size_t kLength = 100'000;
  std::vector<Entry> chain;
  chain.reserve(kLength);
  for (std::size_t i = 0; i < kLength; ++i) {
    Entry e{"n" + std::to_string(i), "", {}, ""};
    if (i + 1 < kLength) e.links.push_back("n" + std::to_string(i + 1));
    chain.push_back(std::move(e));
  }
  const GraphIndex index = index_of(chain);
  const GraphAdjacency adjacency = index.adjacency();
  for (auto order : {TraversalOrder::Dfs, TraversalOrder::Bfs}) {
    // 4'000'000'000 still fits in std::uint32_t, whose maximum is about 4.29e9, and is far beyond
    // the chain's length, so the limit never cuts the walk.
    auto result = traverse(adjacency, index, "n0", 4'000'000'000u, order);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->nodes.size(), kLength);
    const TraversalNode& last = result->nodes.back();
    EXPECT_EQ(last.id, "n99999");
    EXPECT_EQ(last.depth, kLength - 1);
    const Ids path = last.path.ids();
    ASSERT_EQ(path.size(), kLength);
    EXPECT_EQ(path.front(), "n0");
    EXPECT_EQ(path[50'000], "n50000");
  }
  // The limit stops the walk part of the way.
  auto cut = traverse(adjacency, index, "n10", 7, TraversalOrder::Dfs);
  // From n10 with limit 7, depths 0 through 7 give 8 nodes, ending at n17.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->nodes.size(), 8u);
  EXPECT_EQ(cut->nodes.back().path, (Ids{"n10", "n11", "n12", "n13", "n14", "n15", "n16", "n17"}));
}

TEST(TraversalReport, RendersByteForByte) {
  const GraphIndex index = index_of({
      {"S", "", {"A", "B"}, "", "note"},
      {"A", "dir/a file.md", {"B"}, "", "decision"},
      {"B", "", {}, "", "task"},
  });
  auto result = traverse(index.adjacency(), index, "S", 2, TraversalOrder::Dfs);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->to_markdown(index),
            "# NimBrook Traversal Report\n\n"
            "- **Start:** `S`\n"
            "- **Max depth:** 2\n"
            "- **Order:** DFS\n"
            "- **Nodes reached:** 3\n\n"
            "## Nodes\n\n"
            "### S (depth 0)\n\n"
            "- **Type:** note\n"
            "- **Path:** S\n"
            "- **File:** `S.md`\n"
            "\n"
            "### A (depth 1)\n\n"
            "- **Type:** decision\n"
            "- **Path:** S \u2192 A\n"
            "- **File:** `dir/a file.md`\n"
            "\n"
            "### B (depth 2)\n\n"
            "- **Type:** task\n"
            "- **Path:** S \u2192 A \u2192 B\n"
            "- **File:** `B.md`\n"
            "\n");

  // Types and files come from the index passed to the report, not from the
  // one traversed.
  const GraphIndex smaller = index_of({{"S", "", {}, "", "note"}, {"B", "", {}, "", "task"}});
  // Traversed over the full index with depth 0, so only S is reached; the rendering below uses
  // `smaller`.
  auto bfs = traverse(index.adjacency(), index, "S", 0, TraversalOrder::Bfs);
  ASSERT_TRUE(bfs);
  const std::string dfs_report = result->to_markdown(smaller);
  // A is missing from `smaller`, so its type renders as "unknown" and it gets no File line; the
  // text runs straight from its Path line to B's heading.
  EXPECT_NE(dfs_report.find("### A (depth 1)\n\n- **Type:** unknown\n- **Path:** S \u2192 A\n\n### B"),
            std::string::npos)
      << dfs_report;
  EXPECT_EQ(bfs->to_markdown(smaller),
            "# NimBrook Traversal Report\n\n- **Start:** `S`\n- **Max depth:** 0\n- **Order:** BFS\n"
            "- **Nodes reached:** 1\n\n## Nodes\n\n### S (depth 0)\n\n- **Type:** note\n- **Path:** S\n"
            "- **File:** `S.md`\n\n");
}

}  // namespace
}  // namespace nimbrook::graph
