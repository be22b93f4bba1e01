/*
 * Tests the change list and recall bundles over a RetrievalGraph fixture whose files are added
 * with set modification times before the index is opened. Files are then edited or removed behind
 * the index to show which answers come from the index and which from the file as it is now.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query.h"
#include "recall.h"
#include "retrieval_fixture.h"

namespace nimbrook {
namespace {

using testing::node_file;
using testing::RetrievalGraph;
using Strings = std::vector<std::string>;

// --- Change list ----------------------------------------------------------------

Strings ids_of(const std::vector<query::GraphChange>& rows) {
  // Only the ids, in row order, so the tests can check ordering.
  Strings ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

TEST(ChangedSinceTest, StrictlyLaterNewestFirstThenById) {
  RetrievalGraph g;
  g.add("a.md", node_file("a", "note"), 1000);
  g.add("sub/B.md", node_file("B", "note", "", "suppressed: true\n"), 1000);
  g.add("c.md", node_file("c", "task"), 2000);
  g.add("old.md", node_file("old", "note"), -30);
  g.add("gone.md", node_file("gone", "note"), 3000);
  const auto index = g.open();
  // Removed after the index is opened: its row is missing from every result below, even though its
  // time of 3000 is later than every cutoff.
  std::filesystem::remove(g.path("gone.md"));

  auto rows = query::changed_since(index, 999);
  // Only times strictly after the cutoff count. Ties are ordered by id in byte order, so "B" comes
  // before "a". The suppressed node is still listed.
  EXPECT_EQ(ids_of(rows), (Strings{"c", "B", "a"}));
  EXPECT_EQ(rows[1].relative_path, "sub/B.md");
  EXPECT_EQ(rows[1].modified_unix, 1000);
  EXPECT_EQ(ids_of(query::changed_since(index, 1000)), Strings{"c"});
  EXPECT_EQ(ids_of(query::changed_since(index, 1999)), Strings{"c"});
  EXPECT_TRUE(query::changed_since(index, 2000).empty());
  // The smallest cutoff takes in every remaining node, including the negative time -30 of old.
  EXPECT_EQ(ids_of(query::changed_since(index, std::numeric_limits<std::int64_t>::min())), (Strings{"c", "B", "a"}));
}

// --- Recall bundles -------------------------------------------------------------

TEST(RecallBundleTest, GathersNodeAsReadNow) {
  RetrievalGraph g;
  // a's body opens with an empty line and a whitespace-only line. Its links include one quoted
  // with spaces that names no node. Its extra keys are z and m.
  g.add("a.md", node_file("a", "note", "\n  \nfirst\nsecond\n", "links:\n- b\n- \" missing \"\nz: 1\nm: [x]\n"), 100);
  g.add("b.md", node_file("b", "note", "see [[a]]"), 100);
  g.add("c.md", node_file("c", "note", "", "links: [a]\n"), 100);
  const auto index = g.open();

  auto bundle = recall::recall_bundle(index, "a", "because", 1200);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_EQ(bundle->id, "a");
  EXPECT_EQ(bundle->type, "note");
  // The summary skips the leading blank lines and drops the final newline. The excerpt keeps the
  // body exactly.
  EXPECT_EQ(bundle->summary, "first\nsecond");
  EXPECT_EQ(bundle->body_excerpt, "\n  \nfirst\nsecond\n");
  // Link targets are kept verbatim, spaces included, whether or not a node exists.
  EXPECT_EQ(bundle->links, (Strings{"b", " missing "}));
  // b links to a through a [[a]] in its body and c through its links field.
  EXPECT_EQ(bundle->backlinks, (Strings{"b", "c"}));
  EXPECT_EQ(bundle->relevance_reason, "because");
  ASSERT_EQ(bundle->metadata.size(), 2u);
  // The metadata holds only the extra keys, ordered so that m comes first. z reads as an unsigned
  // integer.
  EXPECT_EQ(bundle->metadata.begin()->first, "m");
  EXPECT_EQ(bundle->metadata.at("z"), yaml::Value(std::uint64_t{1}));

  // Edited behind the index's back: the file is read anew, the backlinks
  // still come from the index.
  g.write("a.md", node_file("a", "memo", "new body", "links: [c]\nk: v\n"));
  // The rewritten file gives the new type, links and extra key. The backlinks stay as the index
  // recorded them.
  bundle = recall::recall_bundle(index, "a", "", 1200);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->type, "memo");
  EXPECT_EQ(bundle->summary, "new body");
  EXPECT_EQ(bundle->links, Strings{"c"});
  EXPECT_EQ(bundle->backlinks, (Strings{"b", "c"}));
  EXPECT_EQ(bundle->metadata.count("k"), 1u);
}

TEST(RecallBundleTest, ExcerptCountsCharacters) {
  RetrievalGraph g;
  g.add("a.md", node_file("a", "note", "0123456789"), 100);
  g.add("u.md", node_file("u", "note", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80xyz"), 100);  // é日😀xyz
  g.add("r.md", node_file("r", "note", "a\r\nb"), 100);
  const auto index = g.open();
  struct Case {
    const char* id;
    std::size_t chars;
    std::string excerpt;
  } cases[] = {
      {"a", 0, "0"},
      {"a", 1, "0"},
      {"a", 3, "012"},
      {"a", 1200, "0123456789"},
      {"a", std::numeric_limits<std::size_t>::max(), "0123456789"},
      {"u", 3, "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"u", 4, "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80x"},
      {"r", 2, "a\r"},
  };
  for (const auto& c : cases) {
    // The limit counts characters, not bytes: 3 keeps three multi-byte characters. A limit of 0
    // still yields one character, the largest size_t passes without overflow, and \r\n counts as
    // two characters.
    const auto bundle = recall::recall_bundle(index, c.id, "", c.chars);
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->body_excerpt, c.excerpt) << c.id << " " << c.chars;
  }
}

TEST(RecallBundleTest, Failures) {
  RetrievalGraph g;
  g.add("a.md", node_file("a", "note"), 100);
  const auto index = g.open();
  auto missing = recall::recall_bundle(index, "nope", "", 10);
  ASSERT_FALSE(missing.has_value());
  // An unknown id fails before any file is read.
  EXPECT_EQ(missing.error().message(), "node nope not found");

  g.write("a.md", "no frontmatter at all");
  const auto broken = recall::recall_bundle(index, "a", "", 10);
  ASSERT_FALSE(broken.has_value());
  // The index still knows a, but its file no longer parses.
  EXPECT_EQ(broken.error().kind(), ErrorKind::NodeParse);

  std::filesystem::remove(g.path("a.md"));
  const auto gone = recall::recall_bundle(index, "a", "", 10);
  ASSERT_FALSE(gone.has_value());
  // The entry remains in the index while the file is gone, so the read itself fails.
  EXPECT_EQ(gone.error().kind(), ErrorKind::NodeRead);
}

TEST(RecallBundleTest, Markdown) {
  recall::RecallBundle bundle;
  bundle.id = "a";
  bundle.type = "note";
  bundle.relevance_reason = "asked about it";
  bundle.links = {"b", "c"};
  bundle.summary = "One line.";
  bundle.body_excerpt = "One line.";
  // The heading shows the id in backticks and the type in parentheses. Reason, Links and Backlinks
  // appear as list items only when non-empty, then the summary, then the excerpt in a fenced
  // markdown block.
  EXPECT_EQ(bundle.to_markdown(),
            "## `a` (note)\n"
            "\n"
            "- **Reason:** asked about it\n"
            "- **Links:** b, c\n"
            "\n"
            "**Summary:** One line.\n"
            "\n"
            "```markdown\n"
            "One line.\n"
            "```\n");

  recall::RecallBundle bare;
  bare.id = "x`y";
  bare.type = "t";
  // With every optional part empty, only the heading and blank lines remain. The backtick in the
  // id is not escaped.
  EXPECT_EQ(bare.to_markdown(), "## `x`y` (t)\n\n\n");

  bare.backlinks = {"p", "q"};
  bare.body_excerpt = "ends\n```\n";  // nothing is escaped
  EXPECT_EQ(bare.to_markdown(),
            "## `x`y` (t)\n\n"
            "- **Backlinks:** p, q\n"
            "\n"
            "```markdown\nends\n```\n```\n");

  bare.relevance_reason = "two\nlines {}";
  bare.backlinks.clear();
  bare.body_excerpt.clear();
  bare.summary = "s";
  // A multi-line reason and braces are copied verbatim. An empty excerpt drops the fenced block.
  EXPECT_EQ(bare.to_markdown(), "## `x`y` (t)\n\n- **Reason:** two\nlines {}\n\n**Summary:** s\n\n");
}

}  // namespace
}  // namespace nimbrook
