#include "memory_batch.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch.h"
#include "index.h"
#include "index_fixture.h"

namespace nimbrook::batch {
namespace {

namespace fs = std::filesystem;
using nimbrook::testing::expect_unprivileged;
using nimbrook::testing::open_ok;
using nimbrook::testing::TempGraph;
using Op = MemoryBatchOperation;
using Ops = std::vector<MemoryBatchOperation>;
using Texts = std::vector<std::string>;

// A node file in the form the system writes, so that a file rewritten from
// its backup reads byte for byte as before.
std::string node_file(std::string_view id, std::string_view body) {
  return "---\nid: " + std::string(id) + "\ntype: note\n---\n" + std::string(body);
}

std::string error_of(const Status& status) { return status ? "ok" : status.error().message(); }
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "ok" : result.error().message();
}

// Every entry under .nimbrook/transactions, by name.
Texts journals(const TempGraph& g) {
  Texts names;
  for (const auto& entry : fs::directory_iterator(transactions_dir(g.root()))) names.push_back(entry.path().filename());
  return names;
}

class MemoryBatch : public ::testing::Test {
 protected:
  MemoryBatch() {
    g.write("a.md", node_file("a", "alpha\n"));
    g.write("b.md", node_file("b", "beta\n"));
    g.write("sub/c.md", node_file("c", "gamma\n"));
  }
  TempGraph g;
};

TEST_F(MemoryBatch, ValidationReportsTheFirstProblem) {
  index::GraphIndex index = open_ok(g.root());
  const struct {
    Ops ops;
    const char* error;
  } cases[] = {
      {{}, "ok"},
      {{Op::Update{"a", "x"}, Op::Suppress{"b", {}}, Op::Unsuppress{"c"}}, "ok"},
      {{Op::Update{"a", "x"}, Op::Suppress{"zz", {}}, Op::Update{"yy", ""}}, "node zz not found"},
      {{Op::Unsuppress{"A"}}, "node A not found"},
      // Only merges take ids away; a suppressed node stays usable.
      {{Op::Suppress{"b", "r"}, Op::Update{"b", "x"}}, "ok"},
      {{Op::Merge{"a", "b"}, Op::Update{"b", "x"}}, "node b not found"},
      {{Op::Merge{"a", "b"}, Op::Merge{"b", "c"}}, "node b not found"},
      {{Op::Merge{"a", "b"}, Op::Merge{"c", "b"}}, "node b not found"},
      {{Op::Merge{"a", "b"}, Op::Merge{"a", "c"}, Op::Update{"a", "x"}}, "ok"},
      {{Op::Merge{"a", "a"}}, "graph index error: cannot merge a node into itself"},
      {{Op::Merge{"nope", "nope"}}, "graph index error: cannot merge a node into itself"},
      {{Op::Merge{"x", "y"}}, "node x not found"},
      {{Op::Merge{"a", "y"}}, "node y not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_memory_batch(index, c.ops)), c.error);
    // A batch that fails the check is refused before anything is read or written.
    if (std::string(c.error) != "ok") {
      EXPECT_EQ(error_of(apply_memory_batch(index, c.ops)), c.error);
    }
  }
  EXPECT_FALSE(g.exists(".nimbrook"));
}

TEST(MemoryBatchIds, TouchedIdsAreUniqueAndAscending) {
  EXPECT_EQ(touched_ids({Op::Update{"b", "1"}, Op::Update{"b", "2"}, Op::Merge{"c", "a"},
                         Op::Suppress{"B", {}}, Op::Unsuppress{"b"}}),
            (Texts{"B", "a", "b", "c"}));
  EXPECT_EQ(describe(Op::Merge{"a", "b"}), "merge:b->a");
  EXPECT_EQ(describe(Op::Suppress{"x", ""}), "suppress:x");
}

TEST_F(MemoryBatch, EmptyBatchLeavesAnEmptyTransactionsDirectory) {
  index::GraphIndex index = open_ok(g.root());
  auto applied = apply_memory_batch(index, {});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->empty());
  EXPECT_TRUE(fs::is_directory(transactions_dir(g.root())));
  EXPECT_EQ(journals(g), Texts{});
}

TEST_F(MemoryBatch, AppliesEveryOperationInOrder) {
  index::GraphIndex index = open_ok(g.root());
  Ops ops = {
      Op::Update{"a", "first\n"},
      Op::Suppress{"b", ""},
      Op::Update{"b", "beta two\n"},  // keeps what the suppress wrote
      Op::Update{"a", "second\n"},
      Op::Merge{"a", "c"},
  };
  auto applied = apply_memory_batch(index, ops);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, (Texts{"update:a", "suppress:b", "update:b", "update:a", "merge:c->a"}));

  EXPECT_EQ(g.read("b.md"), "---\nid: b\ntype: note\nsuppressed: true\nsuppressed_reason: ''\n---\nbeta two\n");
  EXPECT_EQ(g.read("a.md"),
            "---\nid: a\ntype: note\nmerged_from:\n- c\n---\nsecond\n\n---\n\n## Merged from `c`\n\ngamma\n");
  EXPECT_FALSE(g.exists("sub/c.md"));
  EXPECT_EQ(index.sorted_ids(), (Texts{"a", "b"}));
  EXPECT_EQ(*index.find("b")->body, "beta two\n");
  EXPECT_EQ(journals(g), Texts{});
}

TEST_F(MemoryBatch, SnapshotFailureWritesNothing) {
  index::GraphIndex index = open_ok(g.root());
  fs::remove(g.path("b.md"));
  fs::create_directory(g.path("b.md"));  // a directory took the node file's place
  fs::remove(g.path("sub/c.md"));

  EXPECT_TRUE(validate_memory_batch(index, {Op::Update{"a", "x"}, Op::Update{"c", "x"}}));
  EXPECT_EQ(error_of(apply_memory_batch(index, {Op::Update{"a", "x"}, Op::Update{"c", "x"}})),
            "failed to read node at " + g.path("sub/c.md").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(error_of(apply_memory_batch(index, {Op::Update{"a", "x"}, Op::Suppress{"b", {}}})),
            "failed to read node at " + g.path("b.md").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(g.read("a.md"), node_file("a", "alpha\n"));
  EXPECT_EQ(*index.find("a")->body, "alpha\n");
  EXPECT_FALSE(g.exists(".nimbrook"));
}

TEST_F(MemoryBatch, JournalPreparationFailureChangesNothing) {
  index::GraphIndex index = open_ok(g.root());
  g.write(".nimbrook/transactions", "a file where the journals belong");
  auto applied = apply_memory_batch(index, {Op::Update{"a", "x"}, Op::Merge{"a", "b"}});
  EXPECT_EQ(error_of(applied).rfind("graph index error: failed to create batch journal: ", 0), 0u) << error_of(applied);
  EXPECT_EQ(g.read("a.md"), node_file("a", "alpha\n"));
  EXPECT_EQ(g.read("b.md"), node_file("b", "beta\n"));
  EXPECT_EQ(index.sorted_ids(), (Texts{"a", "b", "c"}));
  EXPECT_EQ(*index.find("a")->body, "alpha\n");
}

TEST_F(MemoryBatch, FailingOperationRollsEveryTouchedFileBack) {
  index::GraphIndex index = open_ok(g.root());
  // Another program gave c's file a new id after the scan: the update of c
  // reads a node the index does not know, and fails after the journal exists.
  g.write("sub/c.md", node_file("renamed", "gamma\n"));
  auto applied = apply_memory_batch(
      index, {Op::Update{"a", "changed\n"}, Op::Merge{"a", "b"}, Op::Update{"c", "never\n"}});
  EXPECT_EQ(error_of(applied), "node renamed not found");

  EXPECT_EQ(g.read("a.md"), node_file("a", "alpha\n"));
  EXPECT_EQ(g.read("b.md"), node_file("b", "beta\n"));  // deleted by the merge, written back
  EXPECT_EQ(g.read("sub/c.md"), node_file("renamed", "gamma\n"));
  // The index was rebuilt from the files.
  EXPECT_EQ(index.sorted_ids(), (Texts{"a", "b", "renamed"}));
  EXPECT_EQ(*index.find("a")->body, "alpha\n");
  EXPECT_EQ(journals(g), Texts{});
}

TEST_F(MemoryBatch, FailedRescanAfterRollbackIsReported) {
  index::GraphIndex index = open_ok(g.root());
  g.write("sub/c.md", node_file("a", "gamma\n"));  // now claims a's id
  auto applied = apply_memory_batch(index, {Op::Suppress{"b", "old"}, Op::Update{"c", "x"}});
  // The update's own error ("cannot change node path ...") gives way to the rescan's.
  EXPECT_EQ(error_of(applied).rfind("duplicate node id a: ", 0), 0u) << error_of(applied);
  EXPECT_EQ(g.read("b.md"), node_file("b", "beta\n"));
  EXPECT_EQ(journals(g), Texts{});
}

TEST_F(MemoryBatch, FailedRollbackKeepsTheJournalForTheNextOpen) {
  g.write("c2.md", node_file("c2", "gamma two\n"));
  g.write("locked/d.md", node_file("d", "delta\n"));
  fs::permissions(g.path("locked"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  index::GraphIndex index = open_ok(g.root());
  g.write("c2.md", node_file("renamed", "gamma two\n"));  // makes the update of c2 fail
  expect_unprivileged([&]() -> std::string {
    // d's file cannot be replaced, so putting it back fails after a and c2 are restored.
    auto applied = apply_memory_batch(
        index, {Op::Update{"a", "changed\n"}, Op::Update{"c2", "x"}, Op::Update{"d", "x"}});
    const std::string expected_prefix = "failed to write node at " + g.path("locked/d.md").string();
    if (error_of(applied).rfind(expected_prefix, 0) != 0) return "error: " + error_of(applied);
    if (g.read("a.md") != node_file("a", "alpha\n")) return "a was not restored";
    if (*index.find("a")->body != "changed\n") return "the index lost the applied update";
    if (!index.contains("c2")) return "the index was rescanned";
    if (journals(g).size() != 1) return "the journal is gone";
    if (!fs::exists(transactions_dir(g.root()) / journals(g)[0] / "manifest.toml")) return "the manifest is gone";
    return "";
  });
  // Once d can be written, the next open rolls the batch back.
  fs::permissions(g.path("locked"), fs::perms::owner_all, fs::perm_options::add);
  index::GraphIndex reopened = open_ok(g.root());
  EXPECT_EQ(*reopened.find("a")->body, "alpha\n");
  EXPECT_EQ(g.read("locked/d.md"), node_file("d", "delta\n"));
  EXPECT_EQ(reopened.sorted_ids(), (Texts{"a", "b", "c", "d", "renamed"}));
  EXPECT_EQ(journals(g), Texts{});
}

TEST_F(MemoryBatch, CompletedJournalLosesItsManifestFirst) {
  expect_unprivileged([&]() -> std::string {
    std::map<std::string, node::Node> nodes;
    auto a = open_ok(g.root()).read_node("a");
    if (!a) return a.error().message();
    nodes.emplace("a", *a);
    auto prepared = prepare_journal(g.root(), nodes);
    if (!prepared) return prepared.error().message();
    fs::permissions(*prepared / "backups", fs::perms::owner_read | fs::perms::owner_exec);
    Status removed = remove_completed_journal(*prepared);
    const std::string expected =
        "graph index error: failed to remove completed batch journal: Permission denied (os error 13)";
    if (error_of(removed) != expected) return "error: " + error_of(removed);
    if (fs::exists(*prepared / "manifest.toml")) return "the manifest stayed";
    if (!fs::exists(*prepared / "backups" / "0000.md")) return "the backup is gone";
    return "";
  });
  // Once the journal can be deleted, the next open clears it; without its
  // manifest it is never rolled back.
  for (const std::string& name : journals(g))
    fs::permissions(transactions_dir(g.root()) / name / "backups", fs::perms::owner_all, fs::perm_options::add);
  g.write("a.md", node_file("a", "after the batch\n"));
  index::GraphIndex reopened = open_ok(g.root());
  EXPECT_EQ(*reopened.find("a")->body, "after the batch\n");
  EXPECT_EQ(journals(g), Texts{});
}

}  // namespace
}  // namespace nimbrook::batch
