/*
 * Tests GraphIndex mutations (create, update, delete, suppress, unsuppress and merge) against
 * files in a TempGraph. Each test checks both the file on disk and the index's two lookups: find
 * by id, and id_for_path from path to id. A failed write or delete must leave the file and both
 * lookups as they were, and a failed merge must be safe to repeat. Paths are compared by
 * components, so "sub//a.md", "a/./b.md" and "./lead.md" name files the index already holds. Some
 * tests run as an unprivileged user through expect_unprivileged, or inject errors at a chosen file
 * system call through fs_calls hooks.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fs_calls.h"
#include "index.h"
#include "index_fixture.h"

namespace nimbrook::index {
namespace {

namespace fs = std::filesystem;
using nimbrook::testing::expect_unprivileged;
using nimbrook::testing::node_text;
using nimbrook::testing::open_ok;
using nimbrook::testing::TempGraph;

// Sets the id and the path independently, so a test can give a path that does not follow from the
// id; the node type is always "note".
node::Node make_node(std::string id, fs::path relative_path, std::string body = "", std::vector<std::string> links = {}) {
  node::Node node;
  node.metadata.id = std::move(id);
  node.metadata.node_type = "note";
  node.metadata.links = std::move(links);
  node.body = std::move(body);
  node.relative_path = std::move(relative_path);
  return node;
}

// Folds a Status into "ok" or its error message, so one string comparison covers both outcomes.
std::string error_of(const Status& status) { return status ? "ok" : status.error().message(); }

class NodeMutations : public ::testing::Test {
 protected:
  // A fresh temporary graph for each test.
  TempGraph g;
};

TEST_F(NodeMutations, CreateWritesThenIndexes) {
  GraphIndex index = open_ok(g.root());
  auto created = index.create_node(make_node("notes/today", "notes/today.md", "Hello [[x]]", {"x"}));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->relative_path, "notes/today.md");
  EXPECT_EQ(created->body, "Hello [[x]]");
  EXPECT_EQ(g.read("notes/today.md"), "---\nid: notes/today\ntype: note\nlinks:\n- x\n---\nHello [[x]]\n");
  // The new file is readable and writable by its owner only, with every other permission bit
  // clear.
  EXPECT_EQ((fs::status(g.path("notes/today.md")).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  const NodeIndexEntry* entry = index.find("notes/today");
  ASSERT_NE(entry, nullptr);
  // Here the summary equals the whole body, and the wikilinks are taken from the body text.
  EXPECT_EQ(entry->summary, "Hello [[x]]");
  EXPECT_EQ(entry->wikilinks, std::vector<std::string>{"x"});
  EXPECT_EQ(*index.id_for_path("notes/today.md"), "notes/today");

  // A fresh open finds the same node.
  EXPECT_EQ(open_ok(g.root()).sorted_ids(), std::vector<std::string>{"notes/today"});
}

TEST_F(NodeMutations, CreateRefusals) {
  g.write("sub/a.md", node_text("a"));
  GraphIndex index = open_ok(g.root());
  // The files below appear only after the scan, so the index does not know them even though they
  // exist on disk.
  g.write("stray.md", "not a node file, written after the scan");
  g.write("later/y.md", node_text("y"));
  g.write("folder.md/notes.txt", "a directory whose name looks like a node file's");

  // Each case pairs a node with the exact message expected. "sub//a.md" matches the indexed
  // "sub/a.md" by components and gets the index's own path clash message. "stray.md", "later/y.md"
  // and "folder.md" are on disk but not indexed, yet they are still refused as already existing.
  const struct {
    node::Node node;
    std::string message;
  } cases[] = {
      {make_node("a", "elsewhere.md"), "node a already exists at elsewhere.md"},
      {make_node("b", "sub//a.md"), "graph index error: a node already exists at path sub//a.md"},
      {make_node("b", "stray.md"), "node b already exists at stray.md"},
      {make_node("y", "later/y.md"), "node y already exists at later/y.md"},
      {make_node("d", "folder.md"), "node d already exists at folder.md"},
      // What every creation checks comes before the refusal of a file no scan takes.
      {make_node("a", "notes.txt"), "node a already exists at notes.txt"},
      {make_node("d", "folder.md/notes.txt"), "node d already exists at folder.md/notes.txt"},
      {make_node("d", "later/"), "graph index error: node relative_path must name a file with the extension md"},
      {make_node("d", "x/.md"), "graph index error: node relative_path must name a file with the extension md"},
      {make_node("d", "notes.txt"), "graph index error: node relative_path must name a file with the extension md"},
      {make_node("c", "../c.md"), "graph index error: node relative_path must not contain '..' components"},
      {make_node("c", ".nimbrook/c.md"), "graph index error: node paths must not live under `.nimbrook/`"},
      {make_node("c", "/abs/c.md"), "graph index error: node relative_path must be relative to the graph root"},
      // Not the directory "sub" named before the NUL.
      {make_node("e", std::string("sub\0e.md", 8)),
       "failed to write node at " + g.root().string() + "/sub" + std::string(1, '\0') +
           "e.md: file name contained an unexpected NUL byte"},
  };
  // Every case must fail; the checks after the loop show that no case overwrote the stray file or
  // added an id.
  for (const auto& c : cases) {
    auto result = index.create_node(c.node);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_EQ(g.read("stray.md"), "not a node file, written after the scan");
  // Only "a" came from the scan: y was never indexed, even though later/y.md exists.
  EXPECT_EQ(index.sorted_ids(), std::vector<std::string>{"a"});
}

// A "." inside a path, like a doubled separator, names the same file, so
// "a/./b.md" is the indexed "a/b.md": were they two keys, a second node could
// be created in its place once the file was gone from disk, two entries
// sharing one file.
TEST_F(NodeMutations, InnerDotComponentsNameTheIndexedPath) {
  g.write("a/b.md", node_text("y"));
  g.write("d/e.md", node_text("e"));
  GraphIndex index = open_ok(g.root());
  const std::string* indexed = index.id_for_path("a/./b.md");
  // The lookup strips "." before matching, so this finds the id "y".
  EXPECT_EQ(indexed == nullptr ? "none" : *indexed, "y");

  // The creation is refused both while the file exists and after it is removed behind the index's
  // back, because the index still holds the path.
  for (const bool removed_outside : {false, true}) {
    if (removed_outside) fs::remove(g.path("a/b.md"));
    auto created = index.create_node(make_node("x", "a/./b.md"));
    ASSERT_FALSE(created) << "removed outside: " << removed_outside;
    EXPECT_EQ(created.error().message(), "graph index error: a node already exists at path a/./b.md");
  }
  EXPECT_EQ(index.sorted_ids(), (std::vector<std::string>{"e", "y"}));

  auto node = index.read_node("e");
  ASSERT_TRUE(node) << node.error().message();
  // This path differs from the stored one only by a "." component, so update_node accepts it as
  // the same file.
  node->relative_path = "d/./e.md";
  EXPECT_EQ(error_of(index.update_node(*node)), "ok");
}

// An id such as "./lead" is indexed at "./lead.md", while the node read back
// names its file "lead.md": the same file, so changing it is no move.
TEST_F(NodeMutations, NodeUnderALeadingDotCanBeChanged) {
  GraphIndex index = open_ok(g.root());
  ASSERT_TRUE(index.create_node(make_node("./lead", "./lead.md", "first")));
  ASSERT_TRUE(index.create_node(make_node("other", "other.md", "second")));
  EXPECT_EQ(error_of(index.suppress_node("./lead", "stale")), "ok");
  // Merging "other" into "./lead" rewrites the file of "./lead" and deletes other.md, so a fresh
  // scan finds only "./lead".
  EXPECT_EQ(error_of(index.merge_nodes("./lead", "other")), "ok");
  EXPECT_EQ(index.find("./lead")->relative_path.native(), "./lead.md");
  EXPECT_EQ(*index.id_for_path("./lead.md"), "./lead");
  EXPECT_EQ(open_ok(g.root()).sorted_ids(), std::vector<std::string>{"./lead"});
  // The suppression written earlier is still in lead.md, the same file as "./lead.md".
  EXPECT_NE(g.read("lead.md").find("suppressed: true"), std::string::npos);
}

TEST_F(NodeMutations, UpdateReplacesFileAndEntry) {
  g.write("sub/a.md", node_text("a", "old [[x]]"));
  GraphIndex index = open_ok(g.root());
  // Kept so that, after the update, this earlier body handle can be checked for the old text.
  const auto old_body = index.find("a")->body;

  auto node = index.read_node("a");
  ASSERT_TRUE(node);
  node->body = "new [[y]]\n";
  ASSERT_EQ(error_of(index.update_node(*node)), "ok");
  // The file is rewritten in the system's frontmatter form; the body's one trailing newline is
  // kept, not doubled.
  EXPECT_EQ(g.read("sub/a.md"), "---\nid: a\ntype: note\n---\nnew [[y]]\n");
  const NodeIndexEntry* entry = index.find("a");
  EXPECT_EQ(*entry->body, "new [[y]]\n");
  // The summary drops the trailing newline that the body keeps.
  EXPECT_EQ(entry->summary, "new [[y]]");
  EXPECT_EQ(entry->wikilinks, std::vector<std::string>{"y"});
  EXPECT_EQ(*old_body, "old [[x]]");  // a copy taken earlier keeps its text

  // Same path by components is no move; the entry takes the node's spelling.
  node->relative_path = "sub//a.md";
  EXPECT_EQ(error_of(index.update_node(*node)), "ok");
  EXPECT_EQ(index.find("a")->relative_path.native(), "sub//a.md");
  EXPECT_EQ(*index.id_for_path("sub/a.md"), "a");

  // A path with different components would be a move, which update_node refuses; the message uses
  // the entry's stored spelling "sub//a.md".
  node->relative_path = "b.md";
  EXPECT_EQ(error_of(index.update_node(*node)),
            "graph index error: cannot change node path for id a from sub//a.md to b.md");
  // Updating an unknown id fails and creates no file.
  EXPECT_EQ(error_of(index.update_node(make_node("nope", "nope.md"))), "node nope not found");
  EXPECT_FALSE(g.exists("b.md"));
  EXPECT_FALSE(g.exists("nope.md"));
}

TEST_F(NodeMutations, FailedWriteLeavesFileAndIndex) {
  g.write("a.md", node_text("a", "kept"));
  GraphIndex index = open_ok(g.root());
  fs::remove(g.path("a.md"));
  // With a directory in its place, the node file cannot be replaced, so the write must fail.
  fs::create_directories(g.path("a.md/inside"));  // a directory took the file's place

  auto node = make_node("a", "a.md", "lost");
  const std::string message = error_of(index.update_node(node));
  // The message starts with the full path; the operating system's reason follows the colon.
  EXPECT_TRUE(message.starts_with("failed to write node at " + g.path("a.md").string() + ": ")) << message;
  EXPECT_EQ(*index.find("a")->body, "kept");
  EXPECT_TRUE(fs::is_directory(g.path("a.md/inside")));
  // Only the a.md directory remains in the root, so the failed write left no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(g.root()), fs::directory_iterator()), 1) << "temporary file left";
}

TEST_F(NodeMutations, Delete) {
  g.write("a.md", node_text("a"));
  g.write("b.md", node_text("b"));
  g.write("c.md", node_text("c"));
  GraphIndex index = open_ok(g.root());

  ASSERT_EQ(error_of(index.delete_node("a")), "ok");
  // A successful delete clears the file and both lookups.
  EXPECT_FALSE(g.exists("a.md"));
  EXPECT_FALSE(index.contains("a"));
  EXPECT_EQ(index.id_for_path("a.md"), nullptr);

  // Removed from outside: the node is simply forgotten.
  fs::remove(g.path("b.md"));
  // A file already gone counts as deleted, so the entry is simply dropped.
  ASSERT_EQ(error_of(index.delete_node("b")), "ok");
  EXPECT_FALSE(index.contains("b"));

  // A directory in the file's place is refused, not deleted.
  fs::remove(g.path("c.md"));
  fs::create_directory(g.path("c.md"));
  // The directory is refused, and the node stays in both lookups.
  const std::string message = error_of(index.delete_node("c"));
  EXPECT_TRUE(message.starts_with("failed to delete node at " + g.path("c.md").string() + ": ")) << message;
  EXPECT_TRUE(fs::is_directory(g.path("c.md")));
  EXPECT_TRUE(index.contains("c"));
  EXPECT_EQ(*index.id_for_path("c.md"), "c");

  EXPECT_EQ(error_of(index.delete_node("zzz")), "node zzz not found");
}

// A node file that cannot be looked at may still be there: its deletion
// fails and the node stays known, in both maps.
TEST_F(NodeMutations, DeleteThatCannotLookAtTheFileIsReported) {
  // Returns "" when the node is still in both lookups and its file still exists, and otherwise
  // says which was lost.
  const auto kept = [](GraphIndex& index, const TempGraph& graph, const fs::path& relative) -> std::string {
    if (!index.contains("s") || index.id_for_path(relative.native()) == nullptr) return "the node was forgotten";
    if (!graph.exists(relative)) return "the file went";
    return "";
  };
  // As an unprivileged user: a directory on the way that may not be searched.
  const struct {
    const char* closed;
    const char* relative;
  } cases[] = {{"shut", "shut/s.md"}, {"outer", "outer/inner/s.md"}};
  expect_unprivileged([&]() -> std::string {
    for (const auto& c : cases) {
      TempGraph graph;
      graph.write(c.relative, node_text("s"));
      auto opened = GraphIndex::open(graph.root());
      if (!opened) return opened.error().message();
      // Read and write without execute means the directory cannot be searched, so looking up the
      // node file fails with EACCES.
      fs::permissions(graph.path(c.closed), fs::perms::owner_read | fs::perms::owner_write);
      const std::string deleted = error_of(opened->delete_node("s"));
      // Search permission is restored before the checks, so the file can be inspected and the
      // later delete can succeed.
      fs::permissions(graph.path(c.closed), fs::perms::owner_all);
      const std::string expected =
          "failed to delete node at " + graph.path(c.relative).string() + ": Permission denied (os error 13)";
      if (deleted != expected) return std::string(c.closed) + ": " + deleted;
      if (auto failure = kept(*opened, graph, c.relative); !failure.empty()) return failure;
      // Once the directory is open again, the same delete succeeds and removes the file, so the
      // failed attempt left nothing that blocks a retry.
      if (error_of(opened->delete_node("s")) != "ok" || graph.exists(c.relative)) return "the later delete failed";
    }
    return "";
  });

  // The disk fails the look.
  g.write("s.md", node_text("s"));
  GraphIndex index = open_ok(g.root());
  {
    // The hook fails only the fstatat of "s.md", with EIO, before that call runs; returning 0 lets
    // every other call through.
    testing::fs_calls::ScopedHooks hooks({.before = [](const testing::fs_calls::Event& call) {
      return call.call == testing::fs_calls::Call::fstatat && std::string_view(call.name) == "s.md" ? EIO : 0;
    }});
    EXPECT_EQ(error_of(index.delete_node("s")),
              "failed to delete node at " + g.path("s.md").string() + ": Input/output error (os error 5)");
  }
  // The hooks are gone by here, and the node and its file are both still kept.
  EXPECT_EQ(kept(index, g, "s.md"), "");
}

TEST_F(NodeMutations, SuppressAndUnsuppress) {
  // The extra frontmatter "tags" checks that suppression keeps the other extra keys.
  g.write("a.md", node_text("a", "body\n", {}, "tags:\n- x\n"));
  GraphIndex index = open_ok(g.root());

  ASSERT_EQ(error_of(index.suppress_node("a", "dup of b")), "ok");
  // Without a reason, a second suppress keeps "dup of b".
  ASSERT_EQ(error_of(index.suppress_node("a")), "ok");  // keeps the first reason
  // suppressed and suppressed_reason sit with tags among the extra keys, in sorted order after id
  // and type.
  const std::string suppressed =
      "---\nid: a\ntype: note\nsuppressed: true\nsuppressed_reason: dup of b\ntags:\n- x\n---\nbody\n";
  EXPECT_EQ(g.read("a.md"), suppressed);
  const auto& extra = index.find("a")->metadata.extra;
  ASSERT_TRUE(extra.contains("suppressed"));
  // Stored as a YAML boolean true, not as a string.
  EXPECT_EQ(extra.at("suppressed"), yaml::Value(yaml::Value::Data(std::in_place_type<bool>, true)));

  ASSERT_EQ(error_of(index.suppress_node("a", "")), "ok");  // an empty reason is a reason
  // An empty reason replaces the earlier one and is written quoted as '' so that it reads back as
  // a string.
  EXPECT_NE(g.read("a.md").find("suppressed_reason: ''\n"), std::string::npos) << g.read("a.md");

  ASSERT_EQ(error_of(index.unsuppress_node("a")), "ok");
  // Unsuppress removes both suppression keys and leaves tags in place.
  EXPECT_EQ(g.read("a.md"), "---\nid: a\ntype: note\ntags:\n- x\n---\nbody\n");
  EXPECT_FALSE(index.find("a")->metadata.extra.contains("suppressed"));

  // Never suppressed: the file is still rewritten in the system's own form,
  // carrying along an edit made on disk since the scan.
  g.write("a.md", "---\ntype: note\nid: a\n---\nedited outside");
  ASSERT_EQ(error_of(index.unsuppress_node("a")), "ok");
  EXPECT_EQ(g.read("a.md"), "---\nid: a\ntype: note\n---\nedited outside\n");
  EXPECT_EQ(*index.find("a")->body, "edited outside");

  // An unknown id is refused, and no file is created for it.
  EXPECT_EQ(error_of(index.suppress_node("zzz", "r")), "node zzz not found");
  EXPECT_FALSE(g.exists("zzz.md"));
}

TEST_F(NodeMutations, MergeFoldsSourceIntoTarget) {
  const struct {
    std::string target_body;
    std::string merged_body;
  } cases[] = {
      {"", "\n\n---\n\n## Merged from `s`\n\nsource text\n"},
      {"target\n", "target\n\n---\n\n## Merged from `s`\n\nsource text\n"},
      {"target", "target\n\n---\n\n## Merged from `s`\n\nsource text\n"},
  };
  for (const auto& c : cases) {
    TempGraph graph;
    graph.write("t.md", node_text("t", c.target_body, {"y"}));
    graph.write("sub/s.md", node_text("s", "source text\n", {"t", "x", "x", "y"}, "only_in_source: 1\n"));
    GraphIndex index = open_ok(graph.root());
    ASSERT_EQ(error_of(index.merge_nodes("t", "s")), "ok");

    auto target = index.read_node("t");
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->body, c.merged_body);
    // The target keeps its own links first, then the source's links in order without duplicates or
    // the target's own id: {"t","x","x","y"} adds only "x", giving {"y","x"}.
    EXPECT_EQ(target->metadata.links, (std::vector<std::string>{"y", "x"}));
    // The source's extra keys are not carried over.
    EXPECT_FALSE(target->metadata.extra.contains("only_in_source"));
    // The source id is recorded in merged_from as a sequence.
    EXPECT_EQ(target->metadata.extra.at("merged_from"), yaml::Value(yaml::Sequence{yaml::Value("s")}));
    EXPECT_EQ(*index.find("t")->body, c.merged_body);
    // The source file and its entry are both gone.
    EXPECT_FALSE(graph.exists("sub/s.md"));
    EXPECT_EQ(index.sorted_ids(), std::vector<std::string>{"t"});
  }
}

TEST_F(NodeMutations, MergeOfAnAlreadyMergedIdOnlyDeletes) {
  g.write("t.md", node_text("t", "target\n", {}, "merged_from: s\n"));  // not a sequence: replaced
  g.write("s.md", node_text("s", "first\n", {"x"}));
  GraphIndex index = open_ok(g.root());
  ASSERT_EQ(error_of(index.merge_nodes("t", "s")), "ok");
  const std::string merged = g.read("t.md");
  // The scalar merged_from was replaced by a sequence holding "s".
  EXPECT_NE(merged.find("merged_from:\n- s\n"), std::string::npos) << merged;

  // A new node under the merged id changes neither body nor links.
  ASSERT_TRUE(index.create_node(make_node("s", "s.md", "second\n", {"z"})));
  ASSERT_EQ(error_of(index.merge_nodes("t", "s")), "ok");
  // The target is byte for byte unchanged, with no second body section and no "z" link.
  EXPECT_EQ(g.read("t.md"), merged);
  EXPECT_FALSE(g.exists("s.md"));
  EXPECT_FALSE(index.contains("s"));
}

TEST_F(NodeMutations, MergeRefusals) {
  g.write("t.md", node_text("t", "target\n"));
  g.write("bad.md", node_text("bad"));
  GraphIndex index = open_ok(g.root());
  // The file is replaced after the scan, so the merge, which reads the source from disk, meets a
  // parse error.
  g.write("bad.md", "garbage");
  const std::string before = g.read("t.md");

  EXPECT_EQ(error_of(index.merge_nodes("t", "t")), "graph index error: cannot merge a node into itself");
  EXPECT_EQ(error_of(index.merge_nodes("t", "zzz")), "node zzz not found");
  EXPECT_EQ(error_of(index.merge_nodes("zzz", "t")), "node zzz not found");
  // The parse error is raised before the target is written, so the target file is unchanged and
  // both ids are kept.
  EXPECT_TRUE(error_of(index.merge_nodes("t", "bad")).starts_with("node parse error at ")) << error_of(index.merge_nodes("t", "bad"));
  EXPECT_EQ(g.read("t.md"), before);
  EXPECT_EQ(index.sorted_ids(), (std::vector<std::string>{"bad", "t"}));
}

TEST_F(NodeMutations, MergeWhoseDeleteFailsCanBeRepeated) {
  g.write("t.md", node_text("t", "target\n"));
  g.write("locked/s.md", node_text("s", "source\n"));
  // Opens every path fully, so the unprivileged user can reach the graph.
  for (const char* p : {"", "locked", "t.md", "locked/s.md"}) fs::permissions(g.path(p), fs::perms::all);
  // Nobody may delete in `locked`; the unprivileged user owns it, so that it
  // can open it up again.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(g.path("locked").c_str(), 65534, 65534), 0);
  }
  // Without write permission on `locked`, s.md cannot be unlinked from it, while the files stay
  // readable.
  ASSERT_EQ(::chmod(g.path("locked").c_str(), 0555), 0);
  expect_unprivileged([&]() -> std::string {
    auto opened = GraphIndex::open(g.root());
    if (!opened) return opened.error().message();
    GraphIndex& index = *opened;
    const std::string first = error_of(index.merge_nodes("t", "s"));
    // The first merge fails at the delete step, after the target was already written.
    if (!first.starts_with("failed to delete node at ")) return "first merge: " + first;
    // The target is merged on disk and in the index; the source is still there.
    const std::string merged = g.read("t.md");
    if (merged.find("## Merged from `s`") == std::string::npos) return "target not merged: " + merged;
    if (index.find("t")->body->find("## Merged from `s`") == std::string::npos) return "entry not merged";
    if (!index.contains("s") || !g.exists("locked/s.md")) return "source gone";
    // Restores write permission, which this user can do because it owns `locked`.
    if (::chmod(g.path("locked").c_str(), 0777) != 0) return "chmod failed";
    const std::string second = error_of(index.merge_nodes("t", "s"));
    if (second != "ok") return "second merge: " + second;
    // The second merge finds "s" in merged_from, so it only deletes and does not fold the body in
    // again.
    if (g.read("t.md") != merged) return "body folded in twice: " + g.read("t.md");
    if (index.contains("s") || g.exists("locked/s.md")) return "source not deleted";
    return "";
  });
}

TEST_F(NodeMutations, MergeWhoseFinalDeleteCannotLookIsReportedAndCanBeRepeated) {
  g.write("t.md", node_text("t", "target\n"));
  g.write("s.md", node_text("s", "source\n"));
  GraphIndex index = open_ok(g.root());
  {
    // Once the target is written, the source file cannot be looked at.
    bool target_written = false;
    // The before hook fails the fstatat of "s.md" with EIO only once target_written is set, and
    // the after hook sets that flag when a renameat onto "t.md" succeeds, which is where the
    // target's write completes.
    testing::fs_calls::ScopedHooks hooks({
        .before = [&](const testing::fs_calls::Event& call) {
          return target_written && call.call == testing::fs_calls::Call::fstatat && std::string_view(call.name) == "s.md"
                     ? EIO
                     : 0;
        },
        .after = [&](const testing::fs_calls::Event& call, long result) {
          if (call.call == testing::fs_calls::Call::renameat && result == 0 && std::string_view(call.name2) == "t.md")
            target_written = true;
        },
    });
    // The failure is reported from the delete step, after the target was already written.
    EXPECT_EQ(error_of(index.merge_nodes("t", "s")),
              "failed to delete node at " + g.path("s.md").string() + ": Input/output error (os error 5)");
  }
  const std::string merged = g.read("t.md");
  EXPECT_NE(merged.find("## Merged from `s`"), std::string::npos) << merged;
  EXPECT_NE(index.find("t")->body->find("## Merged from `s`"), std::string::npos);
  // The source is still in both lookups, and its file still exists.
  EXPECT_TRUE(index.contains("s"));
  ASSERT_NE(index.id_for_path("s.md"), nullptr);
  EXPECT_TRUE(g.exists("s.md"));

  // With the hooks gone, the repeat leaves the target unchanged and deletes only the source.
  ASSERT_EQ(error_of(index.merge_nodes("t", "s")), "ok");
  EXPECT_EQ(g.read("t.md"), merged);
  EXPECT_FALSE(index.contains("s"));
  EXPECT_FALSE(g.exists("s.md"));
}

}  // namespace
}  // namespace nimbrook::index
