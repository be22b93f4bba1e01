// Node reads through the index: what they refuse to open, and which files
// they reach, with and without the kernel's openat2.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <iostream>
#include <optional>
#include <set>
#include <vector>

#include "confined.h"
#include "index.h"
#include "index_fixture.h"
#include "name_swapper.h"
#include "special_files.h"

namespace nimbrook::index {
namespace {

namespace fs = std::filesystem;
using nimbrook::testing::BoundSocket;
using nimbrook::testing::NameSwapper;
using nimbrook::testing::node_text;
using nimbrook::testing::open_ok;
using nimbrook::testing::TempGraph;
using nimbrook::testing::WatchedDevice;
using nimbrook::testing::WatchedSpecialFile;

template <class T>
std::string outcome(const Result<T>& result, const std::string& done) {
  return result ? done : result.error().message();
}

TEST(NodeReads, FilesThatAreNoRegularFilesAreRefusedBeforeTheyAreOpened) {
  TempGraph g;
  const std::vector<std::string> ids = {"socket", "socket-link", "null-link", "device-link"};
  for (const std::string& id : ids) g.write(id + ".md", node_text(id));
  GraphIndex index = open_ok(g.root());

  fs::remove(g.path("socket.md"));
  const BoundSocket socket(g.path("socket.md"));
  const BoundSocket elsewhere(g.path("sock"));
  fs::remove(g.path("socket-link.md"));
  fs::create_symlink(g.path("sock"), g.path("socket-link.md"));
  fs::remove(g.path("null-link.md"));
  fs::create_symlink("/dev/null", g.path("null-link.md"));
  WatchedDevice device(g.path("device"));
  fs::remove(g.path("device-link.md"));
  fs::create_symlink(g.path("device"), g.path("device-link.md"));

  for (const std::string& id : ids) {
    if (id == "device-link" && !g.exists("device")) continue;  // no device nodes can be made here
    const std::string refused = "failed to read node at " + g.path(id + ".md").native() + ": not a regular file";
    EXPECT_EQ(outcome(index.read_node(id), "read"), refused);
    EXPECT_EQ(outcome(index.update_file(id + ".md"), "refreshed"), refused);
    EXPECT_TRUE(index.contains(id));
  }
  // The walk counts none of them as a node, and opens none.
  EXPECT_TRUE(open_ok(g.root()).empty());
  if (device.usable()) {
    EXPECT_FALSE(device.opened());
  }
}

TEST(NodeReads, AFileThatBecomesASocketMeanwhileIsRefused) {
  // Listed, or looked at, as a regular file; a socket by the time it is
  // opened.
  TempGraph g;
  g.write("a.md", node_text("a"));
  const BoundSocket socket(g.path("sock"));
  const std::set<std::string> allowed = {
      "opened", "read", "refreshed", "node a not found",
      "failed to read node at " + g.path("a.md").native() + ": not a regular file"};
  std::set<std::string> seen;
  {
    NameSwapper swapper(g.path("a.md"), g.path("sock"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < until; ++round) {
      auto index = GraphIndex::open(g.root());
      seen.insert(outcome(index, "opened"));
      if (!index) continue;
      seen.insert(outcome(index->read_node("a"), "read"));
      auto refreshed = index->update_file("a.md");
      if (!refreshed || *refreshed) seen.insert(outcome(refreshed, "refreshed"));
    }
  }
  for (const std::string& s : seen) EXPECT_TRUE(allowed.contains(s)) << s;
}

// The special files a node file may be swapped for, or a link pointed at, in
// a race: every kind that this system can make.
std::vector<WatchedSpecialFile::Kind> special_kinds() {
  return {WatchedSpecialFile::Kind::fifo, WatchedSpecialFile::Kind::character_device};
}

std::string kind_name(WatchedSpecialFile::Kind kind) {
  return kind == WatchedSpecialFile::Kind::fifo ? "FIFO" : "device";
}

TEST(NodeReads, ALinkPointedAtASpecialFileMeanwhileOpensNothing) {
  // A node file that is a link, pointed again and again at a FIFO or a
  // device and back: what the link led to when it was looked at must be what
  // is opened.
  for (const auto kind : special_kinds()) {
    TempGraph g;
    g.write("target", node_text("a", "body"));
    WatchedSpecialFile special(g.path("special"), kind);
    if (!special.usable()) continue;  // no device nodes can be made here
    fs::create_symlink("target", g.path("a.md"));
    fs::create_symlink("special", g.path("other"));
    GraphIndex index = open_ok(g.root());
    const std::set<std::string> allowed = {
        "read", "refreshed", "failed to read node at " + g.path("a.md").native() + ": not a regular file"};
    std::set<std::string> seen;
    int rounds = 0;
    {
      NameSwapper swapper(g.path("a.md"), g.path("other"));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      for (; std::chrono::steady_clock::now() < until; ++rounds) {
        seen.insert(outcome(index.read_node("a"), "read"));
        seen.insert(outcome(index.update_file("a.md"), "refreshed"));
      }
    }
    EXPECT_FALSE(special.opened()) << kind_name(kind) << ", " << rounds << " rounds";
    for (const std::string& s : seen) EXPECT_TRUE(allowed.contains(s)) << kind_name(kind) << ": " << s;
  }
}

TEST(NodeReads, AListedFileSwappedForALinkToASpecialFileIsNotOpened) {
  // The walk lists a directory whole before it reads its files: a file
  // listed as regular may be a link to a FIFO or a device by the time its
  // turn comes.
  for (const auto kind : special_kinds()) {
    TempGraph g;
    for (int i = 0; i < 1500; ++i) g.write("f" + std::to_string(i) + ".md", node_text("f" + std::to_string(i)));
    g.write("a.md", node_text("a"));
    WatchedSpecialFile special(g.path("special"), kind);
    if (!special.usable()) continue;
    fs::create_symlink("special", g.path("other"));
    std::set<std::string> seen;
    int opens = 0;
    {
      NameSwapper swapper(g.path("a.md"), g.path("other"));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
      for (; opens < 300 && std::chrono::steady_clock::now() < until; ++opens)
        seen.insert(outcome(GraphIndex::open(g.root()), "opened"));
    }
    EXPECT_FALSE(special.opened()) << kind_name(kind) << ", " << opens << " opens";
    for (const std::string& s : seen) EXPECT_EQ(s, "opened") << kind_name(kind);
  }
}

// The descriptors open in this process.
std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) out.insert(entry.path().filename());
  return out;
}

TEST(NodeReads, NoDescriptorOutlivesACall) {
  // An index holds no descriptor between calls: a program may keep more
  // graphs open than it may hold descriptors, and a root's file system can
  // be unmounted while an index of it lives.
  TempGraph g;
  g.write("a.md", node_text("a", "body"));
  g.write("d/b.md", node_text("b"));
  g.write("target", node_text("l"));
  fs::create_symlink("target", g.path("l.md"));
  {
    const std::set<std::string> before = open_descriptors();
    std::optional<GraphIndex> index(open_ok(g.root()));
    for (const char* id : {"a", "b", "l"}) ASSERT_TRUE(index->read_node(id)) << id;
    ASSERT_TRUE(index->update_file("l.md"));
    GraphIndex copy(*index);
    EXPECT_EQ(open_descriptors(), before);
  }
  std::cout.flush();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    std::vector<GraphIndex> indexes;
    std::string failure;
    for (int i = 0; i < 100 && failure.empty(); ++i) {
      auto index = GraphIndex::open(g.root());
      if (!index) failure = "open " + std::to_string(i) + ": " + index.error().message();
      else if (index->size() != 3) failure = "open " + std::to_string(i) + ": " + std::to_string(index->size()) + " nodes";
      else indexes.push_back(*std::move(index));
    }
    for (std::size_t i = 0; i < indexes.size() && failure.empty(); ++i) {
      auto node = indexes[i].read_node(i % 2 == 0 ? "b" : "l");
      if (!node) failure = "read " + std::to_string(i) + ": " + node.error().message();
    }
    if (!failure.empty()) std::cerr << failure << std::endl;
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100 live indexes under a limit of 64 descriptors failed (see stderr)";
}

TEST(NodeReads, ReadsGoWhereTheRootPathLeadsNow) {
  // The root is named by its path everywhere (writes, file times): a read
  // must not go on reading a root moved away, and so mix its files with
  // those of the root that took its place.
  TempGraph g;
  g.write("r/a.md", node_text("a", "first"));
  GraphIndex index = open_ok(g.path("r"));
  fs::rename(g.path("r"), g.path("moved"));
  auto gone = index.read_node("a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "failed to read node at " + g.path("r/a.md").native() + ": No such file or directory (os error 2)");
  g.write("r/a.md", node_text("a", "second"));
  auto replaced = index.read_node("a");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->body, "second");

  // A root that is a link, pointed elsewhere meanwhile.
  fs::create_directory_symlink(g.path("moved"), g.path("link"));
  GraphIndex linked = open_ok(g.path("link"));
  fs::remove(g.path("link"));
  fs::create_directory_symlink(g.path("r"), g.path("link"));
  auto repointed = linked.read_node("a");
  ASSERT_TRUE(repointed) << repointed.error().message();
  EXPECT_EQ(repointed->body, "second");
}

TEST(NodeReads, CopiesReadAfterTheOriginalIsGone) {
  // Background work reads on a copy, which may outlive the index it came from.
  TempGraph g;
  g.write("d/a.md", node_text("a", "body"));
  std::optional<GraphIndex> original(open_ok(g.root()));
  GraphIndex copy(*original);
  GraphIndex assigned = open_ok(g.root());
  assigned = *original;
  original.reset();
  for (const GraphIndex* index : {&copy, &assigned}) {
    auto node = index->read_node("a");
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(node->body, "body");
  }
}

// Runs `body` in a child process in which openat2 fails with `error` (ENOSYS:
// a kernel without it; EPERM: a sandbox that refuses it); the test fails with
// what `body` returns when that is not empty.
constexpr int kNoFilter = 3;

void expect_without_openat2(int error, const std::function<std::string()>& body) {
  std::cout.flush();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(kNoFilter);
    if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != error) ::_exit(2);
    const std::string failure = body();
    if (!failure.empty()) std::cerr << failure << std::endl;
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "this sandbox takes no system call filter";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "without openat2 (errno " << error << "), the check failed (its reason is on stderr)";
}

TEST(NodeReads, WithoutOpenat2DirectoriesAreTakenOneByOne) {
  TempGraph g, outside;
  g.write("top.md", node_text("top", "top"));
  g.write("d1/d2/deep.md", node_text("deep", "deep"));
  g.write("sub/x.md", node_text("x"));
  outside.write("e.md", node_text("e", "linked"));
  outside.write("sub/x.md", node_text("x", "outside"));
  fs::create_symlink(outside.path("e.md"), g.path("linked.md"));

  const auto check = [&](const std::string& label) -> std::string {
    std::string failures;
    const auto expect = [&](bool ok, const std::string& what) {
      if (!ok) failures += label + ": " + what + "\n";
    };
    auto index = GraphIndex::open(g.root());
    if (!index) return label + ": " + index.error().message();
    for (const auto& [id, body] : {std::pair{"top", "top"}, {"deep", "deep"}, {"e", "linked"}}) {
      auto node = index->read_node(id);
      expect(node && node->body == body, std::string("read ") + id + ": " + outcome(node, node ? node->body : ""));
    }
    auto refreshed = index->update_file("d1/d2/deep.md");
    expect(refreshed && *refreshed == "deep", "update_file: " + outcome(refreshed, "not the node"));
    node::Node made{{"made-" + label, "note", std::nullopt, {}, {}}, "made\n", "new/" + label + "/n.md"};
    auto created = index->create_node(made);
    expect(created.has_value(), "create: " + outcome(created, ""));
    // A directory that became a link is no way out of the root.
    fs::rename(g.path("sub"), g.path("sub.real"));
    fs::create_directory_symlink(outside.path("sub"), g.path("sub"));
    auto through = index->read_node("x");
    expect(outcome(through, "read") == "failed to read node at " + g.path("sub/x.md").native() + ": path " +
                                           g.path("sub").native() + " leaves the graph root through a symbolic link",
           "through a link: " + outcome(through, "read"));
    fs::remove(g.path("sub"));
    fs::rename(g.path("sub.real"), g.path("sub"));
    return failures;
  };
  EXPECT_EQ(check("openat2"), "");
  expect_without_openat2(ENOSYS, [&] { return check("ENOSYS"); });
  expect_without_openat2(EPERM, [&] { return check("EPERM"); });
}

TEST(NodeReads, NodesDeeperThanAPathCanBeAreRead) {
  // Too long for one openat2 (or any call taking the whole path): the
  // directories are taken one by one.
  TempGraph g;
  GraphIndex index = open_ok(g.root());
  const std::string name(200, 'x');
  int fd = ::open(g.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::path relative;
  while (relative.native().size() < PATH_MAX + 300) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0);
    fd = child;
    relative /= name;
  }
  const std::string text = node_text("deep", "deep body");
  const int file = ::openat(fd, "deep.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(file);
  ::close(fd);
  relative /= "deep.md";

  ASSERT_TRUE(index.insert_entry({"deep", "note", std::nullopt, {}, {}}, relative, "old body"));
  auto node = index.read_node("deep");
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->body, "deep body");
  EXPECT_EQ(node->relative_path, relative);
  auto refreshed = index.update_file(relative);
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(*refreshed, std::optional<std::string>("deep"));

  auto root = confined::open_root(g.root());
  ASSERT_TRUE(root);
  ASSERT_TRUE(confined::remove_tree(*root, name));
}

}  // namespace
}  // namespace nimbrook::index
