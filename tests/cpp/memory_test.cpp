/*
 * Tests the memory layer, which builds a node from a MemoryKind, a body, links and a
 * MemoryContext. Kind names must match exactly. insert_string skips absent or blank values but
 * keeps padding. The built node carries only the context fields that were set, in a sorted extra
 * map. Confidence is clamped to 0..1 and written as a float, though NaN passes through unclamped.
 * Files written through GraphIndex::create_node read back after a reopen, and an id holding a NUL
 * byte is refused with nothing written.
 */
#include "memory.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "index.h"
#include "index_fixture.h"

namespace nimbrook::memory {
namespace {

namespace fs = std::filesystem;
using nimbrook::testing::open_ok;
using nimbrook::testing::TempGraph;

// Returns a pointer to the string stored under key, or nullptr when the key is absent; callers
// dereference it only after an ASSERT_NE or where the key is known to be set.
const std::string* string_at(const node::ExtraMap& extra, std::string_view key) {
  auto it = extra.find(key);
  return it == extra.end() ? nullptr : it->second.get<std::string>();
}

TEST(MemoryKinds, NamesCompareExactly) {
  for (std::string_view name : kMemoryKindNames) EXPECT_TRUE(validate_memory_type(name)) << name;
  // Each of these differs from a valid name only by case, padding, plural, emptiness or a hyphen,
  // so passing them all shows the match is byte-exact, with no trimming or case folding.
  for (std::string_view name : {"Task", " task", "task ", "tasks", "", "project-fact", "TOOL_FAILURE"})
    EXPECT_FALSE(validate_memory_type(name)) << name;
  EXPECT_EQ(parse_memory_kind("session_summary"), MemoryKind::SessionSummary);
  EXPECT_EQ(memory_kind_name(MemoryKind::ToolFailure), "tool_failure");
  EXPECT_EQ(memory_kind_name(MemoryKind::Preference), "preference");
}

TEST(MemoryInsertString, SkipsAbsentAndBlankKeepsPadding) {
  node::ExtraMap extra;
  insert_string(extra, "a", std::nullopt);
  insert_string(extra, "b", "");
  insert_string(extra, "c", " \n\t\u3000 ");  // U+3000 is Unicode white space too
  // None of the three calls adds a key: an absent value, an empty one and an all-whitespace one
  // are all skipped.
  EXPECT_TRUE(extra.empty());

  // Text that is not blank is stored exactly as given, outer spaces included.
  insert_string(extra, "project", "  alpha ");
  ASSERT_NE(string_at(extra, "project"), nullptr);
  EXPECT_EQ(*string_at(extra, "project"), "  alpha ");

  // A later value that is not blank overwrites the key.
  insert_string(extra, "project", "beta");
  EXPECT_EQ(*string_at(extra, "project"), "beta");
  insert_string(extra, "project", "   ");  // a blank value leaves the earlier one alone
  EXPECT_EQ(*string_at(extra, "project"), "beta");
}

TEST(MemoryNode, BuildsPlainNodeFromContext) {
  MemoryContext context;
  context.project = "  alpha ";
  context.source_task = "t-1";
  // Blank, so source_session is missing from the expected key list below.
  context.source_session = " \n ";
  context.source_tool = "grep";
  context.extraction_method = "manual";
  context.confidence = 0.75;
  // Stored as given: the builder takes valid_from without checking that it is a time.
  context.valid_from = "not a time";
  context.valid_until = "2030-01-01T00:00:00Z";
  context.supersedes = "s3://looks/like/a/uri";
  context.canonical_id = "pref-0";
  // Links are kept as passed, with order and duplicates, and the file path is the id plus ".md".
  node::Node node = new_memory_node_with_context("projects/alpha", MemoryKind::Decision, " body\r\n", {"b", "a", "b"},
                                                 context);

  EXPECT_EQ(node.metadata.id, "projects/alpha");
  EXPECT_EQ(node.metadata.node_type, "decision");
  // This builder never sets source.
  EXPECT_EQ(node.metadata.source, std::nullopt);
  EXPECT_EQ(node.metadata.links, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(node.body, " body\r\n");
  EXPECT_EQ(node.relative_path, "projects/alpha.md");

  std::vector<std::string> keys;
  for (const auto& [key, value] : node.metadata.extra) keys.push_back(key);
  // The keys come out sorted, which shows the extra map is ordered; source_session is absent
  // because its value was blank.
  EXPECT_EQ(keys, (std::vector<std::string>{"canonical_id", "confidence", "extraction_method", "project", "source_task",
                                            "source_tool", "supersedes", "valid_from", "valid_until"}));
  EXPECT_EQ(*string_at(node.metadata.extra, "project"), "  alpha ");
  EXPECT_EQ(*string_at(node.metadata.extra, "supersedes"), "s3://looks/like/a/uri");
  EXPECT_EQ(*node.metadata.extra.at("confidence").get<double>(), 0.75);

  // An empty context adds no extra keys at all.
  node::Node plain = new_memory_node_with_context("pref-1", MemoryKind::Preference, "", {}, MemoryContext{});
  EXPECT_TRUE(plain.metadata.extra.empty());
  EXPECT_EQ(plain.relative_path, "pref-1.md");
}

TEST(MemoryNode, ConfidenceIsClampedAndWrittenAsFloat) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::optional<double> given;
    std::optional<double> stored;  // nullopt: no key
    const char* written;           // the frontmatter line, or "" for none
  } cases[] = {
      {1.5, 1.0, "confidence: 1.0\n"},
      {-0.2, 0.0, "confidence: 0.0\n"},
      {0.75, 0.75, "confidence: 0.75\n"},
      {0.0, 0.0, "confidence: 0.0\n"},
      {kInf, 1.0, "confidence: 1.0\n"},
      {-kInf, 0.0, "confidence: 0.0\n"},
      {std::nullopt, std::nullopt, ""},
  };
  TempGraph graph;
  index::GraphIndex index = open_ok(graph.root());
  int n = 0;
  for (const auto& c : cases) {
    // Ids m0, m1, ... give each case its own file in the shared graph.
    const std::string id = "m" + std::to_string(n++);
    MemoryContext context;
    context.confidence = c.given;
    node::Node node = new_memory_node_with_context(id, MemoryKind::Task, "", {}, context);
    auto it = node.metadata.extra.find("confidence");
    if (!c.stored) {
      EXPECT_EQ(it, node.metadata.extra.end()) << id;
    } else {
      ASSERT_NE(it, node.metadata.extra.end()) << id;
      ASSERT_TRUE(it->second.is<double>()) << id;
      EXPECT_EQ(*it->second.get<double>(), *c.stored) << id;
    }
    ASSERT_TRUE(index.create_node(node)) << id;
    // The frontmatter holds id, then type, then a confidence line only when one was stored; for
    // example 1.5 clamps to 1.0 and is written "confidence: 1.0", keeping the decimal point so it
    // reads back as a float.
    EXPECT_EQ(graph.read(id + ".md"), "---\nid: " + id + "\ntype: task\n" + c.written + "---\n") << id;
  }

  MemoryContext nan;
  // NaN is not clamped: it is stored as NaN and written in YAML's ".nan" form.
  nan.confidence = std::numeric_limits<double>::quiet_NaN();
  node::Node node = new_memory_node_with_context("nan", MemoryKind::Bookmark, "", {}, nan);
  EXPECT_TRUE(std::isnan(*node.metadata.extra.at("confidence").get<double>()));
  ASSERT_TRUE(index.create_node(node));
  EXPECT_EQ(graph.read("nan.md"), "---\nid: nan\ntype: bookmark\nconfidence: .nan\n---\n");
}

TEST(MemoryNode, WrittenFileReadsBack) {
  TempGraph graph;
  index::GraphIndex index = open_ok(graph.root());
  MemoryContext context;
  context.project = "  alpha ";
  context.confidence = 0.5;
  context.canonical_id = "fact";
  ASSERT_TRUE(index.create_node(
      new_memory_node_with_context("projects/alpha", MemoryKind::ProjectFact, "Uses [[b]].", {"c"}, context)));
  // The order is id, type, links, then the extra keys sorted; the padded project is quoted so its
  // spaces survive, the body gains a trailing newline, and the wikilink [[b]] is not added to
  // links.
  EXPECT_EQ(graph.read("projects/alpha.md"),
            "---\nid: projects/alpha\ntype: project_fact\nlinks:\n- c\ncanonical_id: fact\nconfidence: 0.5\n"
            "project: '  alpha '\n---\nUses [[b]].\n");

  // A fresh open scans the disk, so this checks that the written file parses back with its padding
  // intact.
  index::GraphIndex reopened = open_ok(graph.root());
  auto read = reopened.read_node("projects/alpha");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->metadata.node_type, "project_fact");
  EXPECT_EQ(*string_at(read->metadata.extra, "project"), "  alpha ");
}

TEST(MemoryNode, IdWithNulByteIsNotWrittenUnderAnotherName) {
  TempGraph graph;
  index::GraphIndex index = open_ok(graph.root());
  // The length argument keeps the NUL byte, where a plain literal would end at it.
  auto created = index.create_node(
      new_memory_node_with_context(std::string("a\0b", 3), MemoryKind::Task, "", {}, MemoryContext{}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::NodeWrite);
  // The failed write leaves no file of any name and no index entry.
  EXPECT_TRUE(fs::is_empty(graph.root()));
  EXPECT_TRUE(index.empty());
}

}  // namespace
}  // namespace nimbrook::memory
