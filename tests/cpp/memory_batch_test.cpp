#include "memory_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch.h"
#include "index.h"
#include "fs_calls.h"
#include "index_fixture.h"

namespace nimbrook::batch {
namespace {

namespace fs = std::filesystem;
using nimbrook::testing::disk_state;
using nimbrook::testing::DurableStepHook;
using nimbrook::testing::expect_unprivileged;
using nimbrook::testing::open_ok;
using nimbrook::testing::TempGraph;
using Op = MemoryBatchOperation;
using Ops = std::vector<MemoryBatchOperation>;
using Texts = std::vector<std::string>;

// For its lifetime, removing a file named manifest.toml fails as if this
// process lacked the permission.
struct ManifestRemovalRefused : testing::fs_calls::ScopedHooks {
  ManifestRemovalRefused()
      : ScopedHooks({.before = [](const testing::fs_calls::Event& call) {
          return call.call == testing::fs_calls::Call::unlinkat && std::string_view(call.name) == "manifest.toml"
                     ? EACCES
                     : 0;
        }}) {}
};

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

// Gives a file (a link's target) a mode and a modification time of the past,
// with nanoseconds that a second-resolution copy would lose.
void age(const fs::path& path, mode_t mode, long seconds_ago) {
  ::chmod(path.c_str(), mode);
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - seconds_ago, 123456789}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Opens the graph in a child process, as another program would: "ok", or
// the error's message.
std::string open_elsewhere(const fs::path& root) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto opened = index::GraphIndex::open(root);
    const std::string outcome = opened ? "ok" : opened.error().message();
    const bool sent = ::write(pipe_fds[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string outcome;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the other process failed";
  return outcome;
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

// Node files as people write them, which a copy re-rendered by the system
// would differ from: comments, key order, quoting, a last string ending in a
// line feed, bodies without a final line feed, modes other than 0600, old
// modification times, a node that is a link.
class HandWrittenBatch : public ::testing::Test {
 protected:
  HandWrittenBatch() {
    g.write("a.md", "---\n# written by hand\nid: a\ntype: note\nsuppressed: true\nzz: \"text\\n\"\n---\nno final line feed");
    g.write("b.md", "---\ntype: note\nid: 'b'\nlinks: [a]\n---\nbeta\n");
    g.write("sub/c.md", "\xEF\xBB\xBF---\nid: c\ntype: note\ntags:   [x,   y]\n---\r\ngamma\r\n");
    g.write("store/d.txt", "---\nid: d\ntype: note\n---\ndelta");
    fs::create_symlink("store/d.txt", g.path("d.md"));
    g.write("e.md", "---\nid: e\ntype: note\n...\n---\nepsilon\n");
    g.write("f.md", "---\nid: f\ntype: note\nlinks:\n  - e\n---\n");
    // In the system's own form: unsuppressing it rewrites the same bytes and
    // mode, and moves only its time.
    g.write("g.md", "---\nid: g\ntype: note\n---\ngee\n");
    const mode_t modes[] = {0644, 0640, 0664, 0600, 0444, 0604, 0600};
    int i = 0;
    for (const char* file : {"a.md", "b.md", "sub/c.md", "store/d.txt", "e.md", "f.md", "g.md"}) {
      age(g.path(file), modes[i], 86400 * (i + 2));
      ++i;
    }
  }

  // One operation per node, so that any one of them can be made to fail.
  static Ops operations() {
    return {Op::Unsuppress{"g"}, Op::Unsuppress{"a"}, Op::Suppress{"b", "dup"}, Op::Update{"c", "new\n"},
            Op::Update{"d", "new"}, Op::Merge{"f", "e"}};
  }
  // The file each operation of `operations` reads first.
  static constexpr const char* kFileOf[] = {"g.md", "a.md", "b.md", "sub/c.md", "store/d.txt", "f.md"};

  TempGraph g;
};

TEST_F(HandWrittenBatch, FailedBatchLeavesEveryFileExactlyAsItWas) {
  for (std::size_t failing = 0; failing < std::size(kFileOf); ++failing) {
    index::GraphIndex index = open_ok(g.root());
    // Another program gives the node a new id: its operation fails, after
    // the operations before it changed their files.
    const fs::path file = g.path(kFileOf[failing]);
    std::string text = g.read(kFileOf[failing]);
    const std::size_t id_at = text.find("id: ");
    text.insert(id_at + 4, "renamed-");
    const auto stat_before = fs::status(file).permissions();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(file, stat_before);
    age(file, static_cast<mode_t>(stat_before), 3600);
    const auto before = disk_state(g);

    auto applied = apply_memory_batch(index, operations());
    EXPECT_FALSE(applied) << "operation " << failing;
    // The link that the update of d replaced by a file comes back as a file
    // holding what the link led to; the file it led to was never written.
    auto expected = before;
    if (failing > 4) expected["d.md"].link.clear();
    EXPECT_EQ(disk_state(g), expected) << "operation " << failing << " failed: " << error_of(applied);
    EXPECT_EQ(journals(g), Texts{});
    text.erase(id_at + 4, 8);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
}

TEST_F(HandWrittenBatch, RecoveryAtOpenLeavesEveryFileExactlyAsItWas) {
  const auto before = disk_state(g);
  {
    index::GraphIndex index = open_ok(g.root());
    std::vector<NodeBackup> files;
    for (const std::string& id : touched_ids(operations())) {
      NodeBackup backup;
      auto node = index.read_node(id, &backup.image);
      ASSERT_TRUE(node) << node.error().message();
      backup.relative_path = node->relative_path;
      files.push_back(std::move(backup));
    }
    auto journal = prepare_journal(g.root(), files);
    ASSERT_TRUE(journal) << journal.error().message();
    // The operations run, then the process dies before the journal is gone.
    ASSERT_TRUE(index.unsuppress_node("a"));
    ASSERT_TRUE(index.update_node({index.read_node("c")->metadata, "new\n", "sub/c.md"}));
    ASSERT_TRUE(index.merge_nodes("f", "e"));
  }
  ASSERT_NE(disk_state(g), before);
  index::GraphIndex reopened = open_ok(g.root());
  EXPECT_EQ(disk_state(g), before);
  EXPECT_EQ(*reopened.find("a")->body, "no final line feed");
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

// Puts a directory where `file` was, as if it could no longer be written.
void block(const fs::path& file) {
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
}

TEST_F(MemoryBatch, FailedRollbackIsFinishedBeforeTheGraphChangesAgain) {
  index::GraphIndex index = open_ok(g.root());
  g.write("sub/c.md", node_file("renamed", "gamma\n"));  // makes the update of c fail
  {
    // b's file can no longer be written once a is back: the rollback fails there.
    DurableStepHook hook([&](confined::DurableStep) {
      if (g.read("a.md") == node_file("a", "alpha\n") && g.read("b.md") == node_file("b", "changed\n")) block(g.path("b.md"));
    });
    auto applied =
        apply_memory_batch(index, {Op::Update{"a", "changed\n"}, Op::Update{"b", "changed\n"}, Op::Update{"c", "x"}});
    EXPECT_EQ(error_of(applied), "failed to write node at " + g.path("b.md").string() + ": Is a directory (os error 21)");
  }
  EXPECT_EQ(g.read("a.md"), node_file("a", "alpha\n"));
  EXPECT_EQ(*index.find("a")->body, "changed\n");  // the index keeps what the operations did
  ASSERT_EQ(journals(g).size(), 1u);
  EXPECT_TRUE(fs::exists(transactions_dir(g.root()) / journals(g)[0] / "manifest.toml"));

  // Any later change would be undone by the journal at the next open: each
  // is refused, writing nothing, while the rollback still fails.
  const std::string refused = "graph index error: the graph cannot change until an earlier batch's journal is cleared: "
                              "failed to write node at " + g.path("b.md").string() + ": Is a directory (os error 21)";
  node::Node important{index.find("a")->metadata, "IMPORTANT\n", "a.md"};
  EXPECT_EQ(error_of(index.update_node(important)), refused);
  EXPECT_EQ(error_of(index.suppress_node("a")), refused);
  EXPECT_EQ(error_of(index.merge_nodes("a", "c")), refused);
  EXPECT_EQ(error_of(index.delete_node("a")), refused);
  EXPECT_EQ(error_of(index.create_node({{"n", "note", {}, {}, {}}, "", "n.md"})), refused);
  EXPECT_EQ(error_of(apply_memory_batch(index, {})), refused);
  EXPECT_EQ(g.read("a.md"), node_file("a", "alpha\n"));
  EXPECT_FALSE(g.exists("n.md"));
  // Another program that opens the graph leaves the journal to this index.
  EXPECT_EQ(open_elsewhere(g.root()), "ok");
  EXPECT_EQ(journals(g).size(), 1u);

  // Once b can be written, the next change first rolls the batch back.
  fs::remove_all(g.path("b.md"));
  ASSERT_TRUE(index.update_node(important));
  EXPECT_EQ(g.read("b.md"), node_file("b", "beta\n"));
  EXPECT_EQ(*index.find("b")->body, "beta\n");
  EXPECT_EQ(journals(g), Texts{});
  EXPECT_EQ(*open_ok(g.root()).find("a")->body, "IMPORTANT\n");
}

TEST_F(MemoryBatch, JournalOfABatchThatTookEffectIsDeletedBeforeTheGraphChangesAgain) {
  index::GraphIndex index = open_ok(g.root());
  fs::path manifest;
  {
    // The manifest cannot be removed once the operations are done.
    DurableStepHook hook([&](confined::DurableStep step) {
      if (step != confined::DurableStep::kRemove || !manifest.empty() || journals(g).empty()) return;
      manifest = transactions_dir(g.root()) / journals(g)[0] / "manifest.toml";
      fs::rename(manifest, g.path("manifest.saved"));
      block(manifest);
    });
    auto applied = apply_memory_batch(index, {Op::Update{"a", "batch\n"}});
    EXPECT_EQ(error_of(applied).rfind("graph index error: failed to remove completed batch journal: ", 0), 0u)
        << error_of(applied);
  }
  ASSERT_FALSE(manifest.empty());
  EXPECT_FALSE(index.update_node({index.find("a")->metadata, "later\n", "a.md"}));
  EXPECT_EQ(g.read("a.md"), node_file("a", "batch\n"));

  fs::remove_all(manifest);
  fs::rename(g.path("manifest.saved"), manifest);
  ASSERT_TRUE(index.update_node({index.find("a")->metadata, "later\n", "a.md"}));
  EXPECT_EQ(journals(g), Texts{});
  EXPECT_EQ(*open_ok(g.root()).find("a")->body, "later\n");
}

// A batch updating a to "batch\n" that takes effect but whose journal
// cannot be removed.
void apply_with_stuck_journal(index::GraphIndex& index) {
  auto applied = [&] {
    ManifestRemovalRefused refused;
    return apply_memory_batch(index, {Op::Update{"a", "batch\n"}});
  }();
  EXPECT_EQ(error_of(applied),
            "graph index error: failed to remove completed batch journal: Permission denied (os error 13)");
}

TEST_F(MemoryBatch, AJournalThatOutlivesItsBatchStaysLockedWhileTheIndexHoldsIt) {
  index::GraphIndex index = open_ok(g.root());
  apply_with_stuck_journal(index);
  ASSERT_EQ(journals(g).size(), 1u);

  // Another program that opens the graph meanwhile leaves the journal, and
  // the files that show the batch, alone.
  EXPECT_EQ(open_elsewhere(g.root()), "ok");
  EXPECT_EQ(journals(g).size(), 1u);
  EXPECT_EQ(g.read("a.md"), node_file("a", "batch\n"));

  // Refused, with the cause's sentence once, while the journal stays.
  {
    ManifestRemovalRefused refused;
    EXPECT_EQ(error_of(index.suppress_node("b")),
              "graph index error: the graph cannot change until an earlier batch's journal is cleared: "
              "failed to remove completed batch journal: Permission denied (os error 13)");
  }

  // The next change finishes the journal through the lock this index holds.
  ASSERT_TRUE(index.update_node({index.find("b")->metadata, "later\n", "b.md"}));
  EXPECT_EQ(journals(g), Texts{});
  index::GraphIndex reopened = open_ok(g.root());
  EXPECT_EQ(*reopened.find("a")->body, "batch\n");
  EXPECT_EQ(*reopened.find("b")->body, "later\n");
}

TEST_F(MemoryBatch, AJournalThatOutlivesItsBatchIsRolledBackOnceItsIndexIsGone) {
  {
    index::GraphIndex index = open_ok(g.root());
    apply_with_stuck_journal(index);
    // A copy taken for background work takes no journal with it.
    index::GraphIndex copy = index;
    ASSERT_TRUE(copy.suppress_node("c"));
  }
  ASSERT_EQ(journals(g).size(), 1u);
  EXPECT_EQ(open_elsewhere(g.root()), "ok");
  EXPECT_EQ(g.read("a.md"), node_file("a", "alpha\n"));
  EXPECT_EQ(journals(g), Texts{});
}

TEST_F(MemoryBatch, OpeningTheGraphLeavesABatchThatAnotherProcessApplies) {
  Ops ops;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "n" + std::to_string(i);
    g.write(id + ".md", node_file(id, "old\n"));
    ops.push_back(Op::Update{id, "new\n"});
  }
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Half way through the batch, the other process opens the graph.
    int renames = 0;
    DurableStepHook hook([&](confined::DurableStep step) {
      if (step != confined::DurableStep::kRename || ++renames != 20) return;
      char byte = 0;
      if (::write(to_parent[1], &byte, 1) != 1 || ::read(to_child[0], &byte, 1) != 1) ::_exit(3);
    });
    auto index = index::GraphIndex::open(g.root());
    const bool applied = index && apply_memory_batch(*index, ops);
    ::_exit(applied ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  auto opened = index::GraphIndex::open(g.root());
  EXPECT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(journals(g).size(), 1u);  // left to the process that applies it
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& op : ops) {
    const std::string& id = std::get<Op::Update>(op.value).id;
    EXPECT_EQ(g.read(id + ".md"), node_file(id, "new\n")) << id;
  }
  EXPECT_EQ(journals(g), Texts{});
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(MemoryBatch, CompletedJournalLosesItsManifestFirst) {
  expect_unprivileged([&]() -> std::string {
    NodeBackup a;
    auto read = open_ok(g.root()).read_node("a", &a.image);
    if (!read) return read.error().message();
    a.relative_path = read->relative_path;
    auto prepared = prepare_journal(g.root(), {a});
    if (!prepared) return prepared.error().message();
    const fs::path dir = prepared->dir;
    fs::permissions(dir / "backups", fs::perms::owner_read | fs::perms::owner_exec);
    Status removed = remove_completed_journal(g.root(), dir);
    const std::string expected =
        "graph index error: failed to remove completed batch journal: Permission denied (os error 13)";
    if (error_of(removed) != expected) return "error: " + error_of(removed);
    if (fs::exists(dir / "manifest.toml")) return "the manifest stayed";
    if (!fs::exists(dir / "backups" / "0000.md")) return "the backup is gone";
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

TEST_F(MemoryBatch, AJournalThatCanNeitherBeRemovedNorLookedAtIsAnErrorValue) {
  expect_unprivileged([&]() -> std::string {
    index::GraphIndex index = open_ok(g.root());
    fs::path batch_dir;
    std::string outcome;
    try {
      // Once the operations are done the journal's directory lets nobody
      // in: its manifest can be neither removed nor looked at.
      DurableStepHook hook([&](confined::DurableStep step) {
        if (step != confined::DurableStep::kRemove || !batch_dir.empty() || journals(g).empty()) return;
        batch_dir = transactions_dir(g.root()) / journals(g)[0];
        fs::permissions(batch_dir, fs::perms::none);
      });
      outcome = error_of(apply_memory_batch(index, {Op::Update{"a", "batch\n"}}));
    } catch (const std::exception& e) {
      outcome = std::string("threw: ") + e.what();
    }
    if (!batch_dir.empty()) fs::permissions(batch_dir, fs::perms::owner_all);
    if (!outcome.starts_with("graph index error: failed to remove completed batch journal: Permission denied"))
      return "outcome: " + outcome;
    // Whether the manifest is there could not be told: the journal is
    // finished before the graph changes again.
    if (!index.update_node({index.find("a")->metadata, "later\n", "a.md"})) return "the later change was refused";
    if (!journals(g).empty()) return "the journal stayed";
    return "";
  });
}

}  // namespace
}  // namespace nimbrook::batch
