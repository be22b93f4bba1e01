// What a power loss can keep of the names a call changes. A name created,
// renamed or removed in a directory lasts only once that directory has been
// flushed after the change; nothing orders it against changes elsewhere. The
// file calls of each call are recorded in order, and the model checks that
// no node file's name changes before the journal's names are durable, that
// the journal outlives every node change it protects, and that every name a
// call changed is durable when it returns.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch.h"
#include "fs_calls.h"
#include "index.h"
#include "index_fixture.h"
#include "memory_batch.h"

namespace nimbrook::batch {
namespace {

namespace fs = std::filesystem;
namespace calls = nimbrook::testing::fs_calls;
using nimbrook::testing::open_ok;
using nimbrook::testing::TempGraph;
using Op = MemoryBatchOperation;

// One name changed (`dir`/`name`) or one directory flushed (`dir`).
struct Record {
  enum Kind { made, removed, removed_dir, flushed } kind;
  std::string dir;
  std::string name;
  // Where a name made here was renamed away or removed (a temporary name).
  std::size_t replaced_at = SIZE_MAX;
  std::string path() const { return dir + "/" + name; }
};

// Records, for its lifetime, the names changed and the directories flushed
// below `root`.
class NameRecorder {
 public:
  explicit NameRecorder(const fs::path& root)
      : root_(fs::canonical(root).native()),
        hooks_({.after = [this](const calls::Event& call, long result) { record(call, result); }}) {}

  const std::vector<Record>& records() const { return records_; }
  const std::string& root() const { return root_; }

 private:
  bool below_root(const std::string& path) const { return path == root_ || path.starts_with(root_ + "/"); }

  // `kind` of the name `name` in `fd`; a rename's source (`kept` false) is
  // made durable with its target, in the same directory.
  void change(Record::Kind kind, int fd, const char* name, bool kept = true) {
    const std::string dir = calls::path_of(fd);
    if (!below_root(dir)) return;
    // A name made and then renamed away or removed was a temporary one.
    if (kind != Record::made) {
      for (Record& earlier : records_) {
        if (earlier.kind == Record::made && earlier.dir == dir && earlier.name == name &&
            earlier.replaced_at == SIZE_MAX)
          earlier.replaced_at = records_.size();
      }
    }
    if (kept) records_.push_back(Record{kind, dir, name});
  }

  void record(const calls::Event& call, long result) {
    if (result < 0) return;
    switch (call.call) {
      case calls::Call::openat:
        if ((call.flags & O_CREAT) != 0) change(Record::made, call.fd, call.name);
        break;
      case calls::Call::mkdirat:
        change(Record::made, call.fd, call.name);
        break;
      case calls::Call::renameat:
        change(Record::removed, call.fd, call.name, /*kept=*/false);
        change(Record::made, call.fd2, call.name2);
        break;
      case calls::Call::unlinkat:
        change((call.flags & AT_REMOVEDIR) != 0 ? Record::removed_dir : Record::removed, call.fd, call.name);
        break;
      case calls::Call::fsync: {
        struct stat st;
        const std::string dir = calls::path_of(call.fd);
        if (below_root(dir) && ::fstat(call.fd, &st) == 0 && S_ISDIR(st.st_mode))
          records_.push_back(Record{Record::flushed, dir, ""});
        break;
      }
      default:
        break;
    }
  }

  std::string root_;
  std::vector<Record> records_;
  calls::ScopedHooks hooks_;
};

// The rules of the model over one call's records; an empty text when all hold.
class DurabilityModel {
 public:
  DurabilityModel(const std::vector<Record>& records, const std::string& root)
      : records_(records), journal_(root + "/.nimbrook") {}

  std::string check() const {
    std::string broken;
    std::size_t first_node_change = records_.size();
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const Record& r = records_[i];
      if (r.kind == Record::flushed) continue;
      const bool journal = in_journal(r.path());
      // The journal's names (its directories, backups and manifest) are
      // durable before the first node file changes.
      if (!journal && first_node_change == records_.size()) {
        first_node_change = i;
        broken += all_durable_before(i, [&](const Record& earlier) { return in_journal(earlier.path()); },
                                     "before the first node change");
      }
      // The backups are durable before the manifest takes its name.
      if (r.kind == Record::made && r.name == "manifest.toml")
        broken += all_durable_before(i, [&](const Record& earlier) { return in_journal(earlier.path()); },
                                     "before the manifest is renamed");
      if (r.kind == Record::removed && r.name == "manifest.toml") {
        // Every node change is durable before the manifest goes; the
        // manifest's removal is, before anything else of its journal goes.
        broken += all_durable_before(i, [&](const Record& earlier) { return !in_journal(earlier.path()); },
                                     "before the manifest is removed");
        for (std::size_t j = i + 1; j < records_.size(); ++j) {
          if (records_[j].kind != Record::flushed && records_[j].dir.starts_with(r.dir) && !flushed_between(i, j))
            broken += "manifest removal not durable before " + records_[j].path() + " goes\n";
        }
      }
    }
    broken += all_durable_before(records_.size(), [](const Record&) { return true; }, "when the call returns");
    return broken;
  }

 private:
  bool in_journal(const std::string& path) const { return path == journal_ || path.starts_with(journal_ + "/"); }

  // Whether the change at `i` has had its directory flushed before `at`, or
  // needs none: a name renamed away or removed, or one in a directory
  // removed, before `at`.
  bool durable_at(std::size_t i, std::size_t at) const {
    const Record& change = records_[i];
    if (change.replaced_at <= at) return true;
    for (std::size_t j = i + 1; j < at; ++j) {
      const Record& later = records_[j];
      if (later.kind == Record::removed_dir &&
          (change.dir == later.path() || change.dir.starts_with(later.path() + "/")))
        return true;
    }
    return flushed_between(i, at);
  }

  // Whether the directory of the change at `i` is flushed before `at`.
  bool flushed_between(std::size_t i, std::size_t at) const {
    for (std::size_t j = i + 1; j < at; ++j) {
      if (records_[j].kind == Record::flushed && records_[j].dir == records_[i].dir) return true;
    }
    return false;
  }

  template <class Which>
  std::string all_durable_before(std::size_t at, Which which, const char* when) const {
    std::string broken;
    for (std::size_t i = 0; i < at; ++i) {
      const Record& r = records_[i];
      if (r.kind != Record::flushed && which(r) && !durable_at(i, at))
        broken += r.path() + " not durable " + when + "\n";
    }
    return broken;
  }

  const std::vector<Record>& records_;
  std::string journal_;
};

// a and b at the root, c in a directory of its own, b linking to nothing.
struct Graph {
  Graph() {
    g.write("a.md", "---\nid: a\ntype: note\n---\nalpha\n");
    g.write("b.md", "---\nid: b\ntype: note\n---\nbeta\n");
    g.write("sub/c.md", "---\nid: c\ntype: note\nlinks: [a]\n---\ngamma\n");
  }
  TempGraph g;
};

// A journal as a batch that died before removing it leaves it: a's backup,
// and a changed since.
fs::path leave_journal(const TempGraph& g) {
  auto index = open_ok(g.root());
  NodeBackup backup;
  auto a = index.read_node("a", &backup.image);
  backup.relative_path = a->relative_path;
  auto prepared = prepare_journal(g.root(), {backup});
  g.write("a.md", "---\nid: a\ntype: note\n---\nchanged\n");
  return prepared->dir;
}

struct Scenario {
  const char* name;
  // Runs before the recording starts; what it gives is passed to `call`.
  std::function<fs::path(const TempGraph&)> setup;
  // The recorded call; "ok" or its error's message.
  std::function<std::string(const TempGraph&, const fs::path&)> call;
};

std::string outcome(const Status& status) { return status ? "ok" : status.error().message(); }
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().message();
}

// Opens the graph, lets `change` act on it, and reports its outcome.
std::function<std::string(const TempGraph&, const fs::path&)> on_index(
    std::function<std::string(index::GraphIndex&)> change) {
  return [change](const TempGraph& g, const fs::path&) {
    auto index = open_ok(g.root());
    return change(index);
  };
}

const fs::path kNothing;
const auto no_setup = [](const TempGraph&) { return kNothing; };

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"create in new directories", no_setup, on_index([](index::GraphIndex& index) {
         node::Node node;
         node.metadata.id = "new/deep/x";
         node.metadata.node_type = "note";
         node.relative_path = "new/deep/x.md";
         return outcome(index.create_node(node));
       })},
      {"update", no_setup, on_index([](index::GraphIndex& index) {
         auto node = index.read_node("a");
         node->body = "new\n";
         return outcome(index.update_node(*node));
       })},
      {"delete", no_setup, on_index([](index::GraphIndex& index) { return outcome(index.delete_node("c")); })},
      {"merge across directories", no_setup,
       on_index([](index::GraphIndex& index) { return outcome(index.merge_nodes("a", "c")); })},
      {"suppress", no_setup, on_index([](index::GraphIndex& index) { return outcome(index.suppress_node("a", "old")); })},
      {"batch applied, first journal of the graph", no_setup, on_index([](index::GraphIndex& index) {
         return outcome(apply_memory_batch(
             index, {Op::Update{"a", "new\n"}, Op::Suppress{"b", "old"}, Op::Merge{"a", "c"}}));
       })},
      // More directories than a call keeps open at once: those kept are
      // flushed early to make room.
      {"batch over 40 directories",
       [](const TempGraph& g) {
         for (int i = 0; i < 40; ++i) {
           const std::string n = std::to_string(i);
           g.write("many/" + n + "/n.md", "---\nid: n" + n + "\ntype: note\n---\nx\n");
         }
         return kNothing;
       },
       on_index([](index::GraphIndex& index) {
         std::vector<MemoryBatchOperation> operations;
         for (int i = 0; i < 40; ++i) operations.push_back(Op::Suppress{"n" + std::to_string(i), std::nullopt});
         return outcome(apply_memory_batch(index, operations));
       })},
      {"batch rolled back", no_setup, [](const TempGraph& g, const fs::path&) {
         auto index = open_ok(g.root());
         // b's file names another id by the time its operation runs.
         g.write("b.md", "---\nid: other\ntype: note\n---\nbeta\n");
         return outcome(apply_memory_batch(index, {Op::Update{"a", "new\n"}, Op::Merge{"a", "c"}, Op::Update{"b", "x\n"}}));
       }},
      {"recovery at open", leave_journal,
       [](const TempGraph& g, const fs::path&) { return outcome(index::GraphIndex::open(g.root())); }},
      {"journal removal", leave_journal,
       [](const TempGraph& g, const fs::path& dir) { return outcome(remove_completed_journal(g.root(), dir)); }},
  };
  return all;
}

TEST(DurableNames, NoCrashLosesAJournalOrACallThatReturned) {
  for (const Scenario& scenario : scenarios()) {
    Graph graph;
    const fs::path given = scenario.setup(graph.g);
    std::vector<Record> records;
    std::string root;
    {
      NameRecorder recorder(graph.g.root());
      const std::string result = scenario.call(graph.g, given);
      records = recorder.records();
      root = recorder.root();
      // The rolled-back batch fails as its third operation does.
      if (std::string_view(scenario.name) != "batch rolled back") {
        EXPECT_EQ(result, "ok") << scenario.name;
      }
    }
    ASSERT_FALSE(records.empty()) << scenario.name;
    std::string trace;
    for (const Record& r : records) trace += std::to_string(r.kind) + " " + r.path() + "\n";
    EXPECT_EQ(DurabilityModel(records, root).check(), "") << scenario.name << ", calls:\n" << trace;
  }
}

// For its lifetime, `count` flushes of the directory `relative` below `root`
// fail with EIO, from its `nth` on; a last component "*" stands for any
// directory there.
class DirectoryFlushFails {
 public:
  DirectoryFlushFails(const fs::path& root, const fs::path& relative, int nth, int count = 1)
      : dir_(relative.empty() ? fs::canonical(root) : fs::canonical(root) / relative),
        nth_(nth),
        count_(count),
        hooks_({.before = [this](const calls::Event& call) {
          if (call.call != calls::Call::fsync || !matches(fs::path(calls::path_of(call.fd)))) return 0;
          ++seen_;
          return seen_ >= nth_ && seen_ < nth_ + count_ ? EIO : 0;
        }}) {}

 private:
  bool matches(const fs::path& flushed) const {
    if (dir_.filename() == "*") return flushed.parent_path() == dir_.parent_path();
    return flushed == dir_;
  }

  fs::path dir_;
  int nth_;
  int count_;
  int seen_ = 0;
  calls::ScopedHooks hooks_;
};

// Whether a journal under the root holds a manifest.
bool manifest_left(const TempGraph& g) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(transactions_dir(g.root()), ec)) {
    if (fs::exists(entry.path() / "manifest.toml")) return true;
  }
  return false;
}

const Scenario& scenario_named(std::string_view name) {
  for (const Scenario& scenario : scenarios()) {
    if (scenario.name == name) return scenario;
  }
  throw std::logic_error("no such scenario");
}

TEST(DurableNames, AFailedDirectoryFlushFailsTheCallWithItsStepsSentence) {
  const std::string eio = ": Input/output error (os error 5)";
  struct Case {
    const char* scenario;
    const char* failing_dir;  // below the root
    int nth;                  // which of its flushes fails
    std::string error;        // "{root}" stands for the root
    const char* a_reads;      // a.md's body after the call
    bool journal_kept;        // a manifest is left, to be rolled back at the next open
  };
  const std::vector<Case> cases = {
      {"update", "", 1, "failed to write node at {root}/a.md" + eio, "new\n", false},
      {"delete", "sub", 1, "failed to delete node at {root}/sub/c.md" + eio, "alpha\n", false},
      {"create in new directories", "new", 1, "failed to write node at {root}/new/deep/x.md" + eio, "alpha\n", false},
      {"merge across directories", "sub", 1, "failed to delete node at {root}/sub/c.md" + eio, nullptr, false},
      // The journal's preparation (the root takes .nimbrook): the batch ends
      // before any node changes.
      {"batch applied, first journal of the graph", "", 1, "graph index error: failed to create batch journal" + eio,
       "alpha\n", false},
      // The batch directory once the manifest has its name: a manifest that
      // may not last is taken away, and the journal is one never prepared.
      {"batch applied, first journal of the graph", ".nimbrook/transactions/*", 2,
       "graph index error: failed to create batch journal" + eio, "alpha\n", false},
      // A node's directory, before the journal goes: the batch is rolled back.
      {"batch applied, first journal of the graph", "sub", 1, "failed to delete node at {root}/sub/c.md" + eio,
       "alpha\n", false},
      {"journal removal", ".nimbrook/transactions", 1,
       "graph index error: failed to remove completed batch journal" + eio, "changed\n", false},
      // Recovery keeps the journal, and the next open finishes it.
      {"recovery at open", "", 1, "failed to write node at {root}/a.md" + eio, "alpha\n", true},
  };
  for (const Case& c : cases) {
    const Scenario& scenario = scenario_named(c.scenario);
    Graph graph;
    const fs::path given = scenario.setup(graph.g);
    std::string result;
    {
      DirectoryFlushFails failing(graph.g.root(), c.failing_dir, c.nth);
      result = scenario.call(graph.g, given);
    }
    EXPECT_EQ(manifest_left(graph.g), c.journal_kept) << c.scenario << ", flush of \"" << c.failing_dir << "\"";
    std::string expected = c.error;
    if (const auto at = expected.find("{root}"); at != std::string::npos)
      expected.replace(at, 6, graph.g.root().native());
    EXPECT_EQ(result, expected) << c.scenario << ", flush of \"" << c.failing_dir << "\" failing";
    open_ok(graph.g.root());
    const std::string a = graph.g.read("a.md");
    if (c.a_reads != nullptr) {
      EXPECT_TRUE(a.ends_with(c.a_reads)) << c.scenario << ": a.md reads " << a;
    }
  }
}

// A batch whose manifest's removal could not be made to last: the manifest
// may come back after a power loss and undo the batch and every later change,
// so the removal is made durable before the graph changes again.
TEST(DurableNames, AManifestRemovalThatMayNotLastIsMadeToBeforeTheNextChange) {
  Graph graph;
  index::GraphIndex index = open_ok(graph.g.root());
  {
    // The batch directory's third and fourth flushes: after the manifest's
    // removal, and once more when the batch ends.
    DirectoryFlushFails failing(graph.g.root(), ".nimbrook/transactions/*", 3, 2);
    EXPECT_EQ(outcome(apply_memory_batch(index, {Op::Update{"a", "new\n"}})),
              "graph index error: failed to remove completed batch journal: Input/output error (os error 5)");
  }
  std::vector<Record> records;
  {
    NameRecorder recorder(graph.g.root());
    auto b = index.read_node("b");
    b->body = "later\n";
    EXPECT_EQ(outcome(index.update_node(*b)), "ok");
    records = recorder.records();
  }
  const std::string transactions = fs::canonical(transactions_dir(graph.g.root())).native();
  const auto journal_flushed = std::find_if(records.begin(), records.end(), [&](const Record& r) {
    return r.kind == Record::flushed && fs::path(r.dir).parent_path() == transactions;
  });
  const auto node_changed = std::find_if(records.begin(), records.end(), [&](const Record& r) {
    return r.kind != Record::flushed && !r.dir.starts_with(transactions);
  });
  EXPECT_LT(journal_flushed, node_changed) << "the batch directory is not flushed before b changes";
}

}  // namespace
}  // namespace nimbrook::batch
