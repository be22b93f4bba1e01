// Batches stopped by a crash at every durable step in turn: whatever step the
// process dies before, the next open of the graph finds every node file as
// it was before the batch, or the whole batch applied.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch.h"
#include "confined.h"
#include "index_fixture.h"
#include "memory_batch.h"

namespace nimbrook::batch {
namespace {

namespace fs = std::filesystem;
using nimbrook::testing::DurableStepHook;
using nimbrook::testing::FileState;
using nimbrook::testing::TempGraph;
using Op = MemoryBatchOperation;
using Ops = std::vector<MemoryBatchOperation>;

// Every node file under the root. (A crash in the middle of an atomic write
// may leave its temporary file, which is no node.)
std::map<std::string, FileState> node_files(const TempGraph& g) { return disk_state(g, /*node_files_only=*/true); }

// Before the batch: every byte, mode and time. After it: every byte and
// mode (the batch's own writes carry the time they ran).
bool same_files(const std::map<std::string, FileState>& a, const std::map<std::string, FileState>& b, bool times) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.bytes != j->second.bytes || i->second.mode != j->second.mode) return false;
    if (times && i->second.modified_ns != j->second.modified_ns) return false;
  }
  return true;
}

std::string describe(const std::map<std::string, FileState>& files) {
  std::string out;
  for (const auto& [path, state] : files) out += path + ": " + ::testing::PrintToString(state.bytes) + "\n";
  return out;
}

bool journals_left(const TempGraph& g) {
  std::error_code ec;
  return fs::exists(transactions_dir(g.root()), ec) && !fs::is_empty(transactions_dir(g.root()), ec);
}

// Runs `work` in a child process that dies (SIGKILL) just before durable
// step number `crash_at`, counted from 0. True when it died there; false
// when it finished without reaching that step.
bool run_until_step(std::size_t crash_at, const std::function<bool()>& work) {
  std::cout.flush();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    std::size_t steps = 0;
    DurableStepHook hook([&](confined::DurableStep) {
      if (steps++ == crash_at) ::raise(SIGKILL);
    });
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the work failed without a crash: " << status;
  return false;
}

// Hand-written node files of several shapes, in memory so that each run
// starts from the same disk; tmpfs when there is one, since a crash here is
// the process's death, not the machine's, and flushes cost nothing there.
struct CrashGraph {
  CrashGraph() : g(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) {
    g.write("a.md", "---\nid: a\ntype: note\n# kept by hand\nzz: \"text\\n\"\n---\nalpha");
    g.write("b.md", "---\ntype: note\nid: b\n---\nbeta\n");
    g.write("sub/c.md", "---\nid: c\ntype: note\nlinks: [a]\n---\ngamma\n");
    ::chmod(g.path("a.md").c_str(), 0644);
    const struct timespec old[2] = {{0, UTIME_OMIT}, {1'500'000'000, 123'456'789}};
    for (const char* file : {"a.md", "b.md", "sub/c.md"}) ::utimensat(AT_FDCWD, g.path(file).c_str(), old, 0);
  }
  TempGraph g;
};

// Another program gives b a new id (keeping the file's old time).
void rename_b(const TempGraph& g) {
  g.write("b.md", "---\ntype: note\nid: other\n---\nbeta\n");
  const struct timespec old[2] = {{0, UTIME_OMIT}, {1'500'000'000, 123'456'789}};
  ::utimensat(AT_FDCWD, g.path("b.md").c_str(), old, 0);
}

struct Scenario {
  const char* name;
  Ops ops;
  bool fails;  // the last operation fails: the batch is rolled back at once
};

const Scenario kScenarios[] = {
    {"applied", {Op::Update{"a", "new\n"}, Op::Suppress{"b", "old"}, Op::Merge{"a", "c"}}, false},
    // b's file names another id by the time its operation runs.
    {"rolled back", {Op::Update{"a", "new\n"}, Op::Merge{"a", "c"}, Op::Update{"b", "never\n"}}, true},
};

// Opens the graph and applies the scenario's batch; for a failing one, b's
// id is changed on disk after the open, as another program would.
bool apply(const TempGraph& g, const Scenario& scenario) {
  auto index = index::GraphIndex::open(g.root());
  if (!index) return false;
  if (scenario.fails) rename_b(g);
  auto applied = apply_memory_batch(*index, scenario.ops);
  return static_cast<bool>(applied) != scenario.fails;
}

TEST(CrashConsistency, EveryDurableStepLeavesTheBatchWholeOrUndone) {
  for (const Scenario& scenario : kScenarios) {
    std::map<std::string, FileState> before, after;
    {
      CrashGraph fresh;
      if (scenario.fails) rename_b(fresh.g);  // the state the batch starts from
      before = node_files(fresh.g);
    }
    {
      CrashGraph fresh;
      ASSERT_TRUE(apply(fresh.g, scenario));
      after = node_files(fresh.g);
    }
    if (scenario.fails) {
      ASSERT_TRUE(same_files(before, after, true)) << describe(after);
    }
    std::size_t crash_at = 0;
    for (;; ++crash_at) {
      CrashGraph crash;
      const bool died = run_until_step(crash_at, [&] { return apply(crash.g, scenario); });
      auto reopened = index::GraphIndex::open(crash.g.root());
      ASSERT_TRUE(reopened) << scenario.name << ", crash before step " << crash_at << ": "
                            << reopened.error().message();
      const auto files = node_files(crash.g);
      EXPECT_TRUE(same_files(files, before, true) || same_files(files, after, false))
          << scenario.name << ", crash before step " << crash_at << ":\n" << describe(files);
      EXPECT_FALSE(journals_left(crash.g)) << scenario.name << ", crash before step " << crash_at;
      if (!died) break;
    }
    // Every batch has its backups, manifest and node writes to reach.
    EXPECT_GT(crash_at, 15u) << scenario.name;
  }
}

// A crash while the next open rolls a batch back: the open after it finishes
// the rollback.
TEST(CrashConsistency, RecoveryStoppedAtEveryStepIsFinishedByTheNextOpen) {
  const Scenario& scenario = kScenarios[0];
  std::map<std::string, FileState> before;
  {
    CrashGraph fresh;
    before = node_files(fresh.g);
  }
  // The batch dies with every operation applied, before its journal is removed.
  auto crash_before_removal = [&](const TempGraph& g) {
    std::size_t removals = 0;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      DurableStepHook hook([&](confined::DurableStep step) {
        // The merge deletes c first; the journal's removal comes after.
        if (step == confined::DurableStep::kRemove && ++removals == 2) ::raise(SIGKILL);
      });
      apply(g, scenario);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  };
  std::size_t crash_at = 0;
  for (;; ++crash_at) {
    CrashGraph crash;
    crash_before_removal(crash.g);
    ASSERT_TRUE(journals_left(crash.g));
    const bool died = run_until_step(crash_at, [&] { return static_cast<bool>(index::GraphIndex::open(crash.g.root())); });
    auto reopened = index::GraphIndex::open(crash.g.root());
    ASSERT_TRUE(reopened) << "recovery crashed before step " << crash_at << ": " << reopened.error().message();
    const auto files = node_files(crash.g);
    EXPECT_TRUE(same_files(files, before, true)) << "recovery crashed before step " << crash_at << ":\n" << describe(files);
    EXPECT_FALSE(journals_left(crash.g));
    if (!died) break;
  }
  EXPECT_GT(crash_at, 5u);
}

}  // namespace
}  // namespace nimbrook::batch
