/*
 * Tests for reading nodes with Node::from_file and writing them with write_to. Reads resolve the
 * path against a graph root component by component, and failures report their kind together with
 * the path as the caller spelled it. Writes create parent directories and produce owner-only
 * files. They go through a temporary file beside the target and leave nothing behind on failure.
 * They refuse paths that leave the root or pass through a symbolic link inside it. TempDir gives
 * each test its own scratch tree. Some tests change process-wide state (the current directory,
 * resource limits, a signal handler) and put it back before asserting.
 */
#include "node/node.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace nimbrook::node {
namespace {

namespace fs = std::filesystem;

// Scratch directory made unique by mkdtemp. The destructor first adds owner permissions to every
// directory so that remove_all can descend into all of them. Every step takes an error_code, so
// cleanup failures are ignored.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nimbrook-node-XXXXXX").native();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer it is given, so the template must be
    // a mutable string and data() is passed.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    for (const auto& p : fs::recursive_directory_iterator(path_, ec)) {
      if (p.is_directory(ec)) fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const fs::path& rel, const std::string& text) const {
    // Missing parents are created, so a test can name a nested file directly. Binary mode keeps
    // the text byte for byte.
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }
  std::string read(const fs::path& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    // A missing file makes the stream fail, and this then returns an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every name in `dir`, to catch leftover temporary files.
  std::vector<std::string> names(const fs::path& rel = {}) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_ / rel)) out.push_back(e.path().filename().native());
    // Sorted, so the comparisons with expected vectors do not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

// Sets the current directory for one scope.
class InDirectory {
 public:
  // The old directory is saved before changing, and the destructor restores it. The current
  // directory is process-wide, so this affects the whole test process for the scope.
  explicit InDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// Smallest valid node: frontmatter with id and type, then the body "body\n".
constexpr const char* kText = "---\nid: a\ntype: note\n---\nbody\n";

// Node with id a, type note and one link to b. It serializes with a `links:` block list, as the
// write tests expect.
Node sample(const fs::path& relative) { return Node{{"a", "note", std::nullopt, {"b"}, {}}, "body", relative}; }

// Roots "g", "g/" and "g/." all match "g/docs/a.md" because comparison is by components. The
// remainder keeps its own spelling, so "g//docs/./a.md" under "g/." gives "docs/./a.md". An empty
// root returns the path unchanged.
TEST(NodeFromFile, PathIsMadeRelativeByComponents) {
  TempDir t;
  t.write("g/docs/a.md", kText);
  const struct {
    const char* path;
    const char* root;
    const char* relative;
  } cases[] = {
      {"g/docs/a.md", "g", "docs/a.md"},
      {"g/docs/a.md", "g/", "docs/a.md"},
      {"g//docs/./a.md", "g/.", "docs/./a.md"},
      {"./g/docs/a.md", "./g", "docs/a.md"},
      {"g/docs/a.md", "g/docs", "a.md"},
      {"g/docs/a.md", "", "g/docs/a.md"},
  };
  // The cases are relative paths, so the working directory moves into the scratch tree only after
  // the file is written.
  InDirectory cwd(t.path());
  for (const auto& c : cases) {
    auto node = Node::from_file(c.path, c.root);
    ASSERT_TRUE(node) << c.path << ": " << node.error().message();
    EXPECT_EQ(node->relative_path.native(), c.relative) << c.path << " under " << c.root;
    EXPECT_EQ(node->metadata.id, "a");
    EXPECT_EQ(node->body, "body\n");
  }
  // The working directory's root ("") keeps an absolute path as it is.
  auto absolute = Node::from_file(t.path() / "g/docs/a.md", "");
  ASSERT_TRUE(absolute) << absolute.error().message();
  EXPECT_EQ(absolute->relative_path, t.path() / "g/docs/a.md");
}

// Read failures start "failed to read node at" and parse failures "node parse error at". Both
// repeat the path exactly as passed.
TEST(NodeFromFile, FailsWithKindAndPathAsPassed) {
  TempDir t;
  t.write("g/a.md", "no frontmatter\n");
  t.write("g/b.md", kText);
  t.write("g/bad.md", std::string("---\nid: a\ntype: note\n---\n\xC3\x28"));
  // The FIFO and the link to /dev/zero are made with absolute paths, because the working directory
  // is not changed until later.
  ASSERT_EQ(::mkfifo((t.path() / "g/pipe.md").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", t.path() / "g/zero.md");
  const struct {
    const char* path;
    const char* root;
    std::string message;
  } cases[] = {
      {"g/missing.md", "g", "failed to read node at g/missing.md: No such file or directory (os error 2)"},
      {"g", "g", "failed to read node at g: Is a directory (os error 21)"},
      {"g/bad.md", "g", "failed to read node at g/bad.md: stream did not contain valid UTF-8"},
      // Neither waits for a writer nor reads without end.
      {"g/pipe.md", "g", "failed to read node at g/pipe.md: not a regular file"},
      {"g/zero.md", "g", "failed to read node at g/zero.md: not a regular file"},
      {"g/a.md", "g",
       "node parse error at g/a.md: node at g/a.md must start with YAML frontmatter delimited by ---"},
      {"g/b.md", "other", "node parse error at g/b.md: node path g/b.md is not under graph root other"},
      {"g/b.md", "./g", "node parse error at g/b.md: node path g/b.md is not under graph root ./g"},
      {"g/b.md", "g/b.md/c", "node parse error at g/b.md: node path g/b.md is not under graph root g/b.md/c"},
      {"g/b.md", "/g", "node parse error at g/b.md: node path g/b.md is not under graph root /g"},
  };
  // "./g" fails for "g/b.md" because the leading "." is a component that must match, while
  // "./g/docs/a.md" under "./g" succeeds in the earlier test. "g/b.md/c" is longer than the path,
  // and "/g" is absolute against a relative path.
  InDirectory cwd(t.path());
  for (const auto& c : cases) {
    auto node = Node::from_file(c.path, c.root);
    ASSERT_FALSE(node) << c.path;
    EXPECT_EQ(node.error().message(), c.message);
  }
}

// A body of 300 KiB plus a newline must come back entire after the frontmatter body line. The root
// is absolute, so the working directory is not needed.
TEST(NodeFromFile, ReadsLargeFilesWhole) {
  TempDir t;
  const std::string body = std::string(300 * 1024, 'x') + "\n";
  t.write("big.md", std::string(kText) + body);
  auto node = Node::from_file(t.path() / "big.md", t.path());
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->body, "body\n" + body);
}

// Expected serialization: id, then type, then links as a block list, and the body after the
// closing delimiter. The mode is masked with 0777 and must be exactly 0600. The single name shows
// that no temporary file remains.
TEST(NodeWrite, CreatesParentsAndWritesOwnerOnlyFile) {
  TempDir t;
  const Node n = sample("deep/er/n.md");
  ASSERT_TRUE(n.write_to(t.path()));
  EXPECT_EQ(t.read("deep/er/n.md"), "---\nid: a\ntype: note\nlinks:\n- b\n---\nbody\n");
  struct stat st;
  ASSERT_EQ(::stat((t.path() / "deep/er/n.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(t.names("deep/er"), std::vector<std::string>{"n.md"});

  // Replacing keeps no temporary file and reads back as written.
  Node changed = n;
  // An empty body leaves the file ending right after the closing ---. The extra key is serialized
  // after links and must survive a read back.
  changed.body = "";
  changed.metadata.extra.emplace("k", yaml::Value("v"));
  ASSERT_TRUE(changed.write_to(t.path()));
  EXPECT_EQ(t.read("deep/er/n.md"), "---\nid: a\ntype: note\nlinks:\n- b\nk: v\n---\n");
  EXPECT_EQ(t.names("deep/er"), std::vector<std::string>{"n.md"});
  auto back = Node::from_file(t.path() / "deep/er/n.md", t.path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->relative_path, "deep/er/n.md");
  EXPECT_EQ(back->metadata.extra, changed.metadata.extra);
}

TEST(NodeWrite, RelativeRootWritesUnderTheCurrentDirectory) {
  TempDir t;
  {
    InDirectory cwd(t.path());
    // With an empty root, the relative path lands directly in the current directory. The inner
    // scope restores the directory before the listing.
    auto written = sample("n.md").write_to("");
    ASSERT_TRUE(written) << written.error().message();
  }
  EXPECT_EQ(t.names(), std::vector<std::string>{"n.md"});
}

TEST(NodeWrite, RefusedPathTouchesNothing) {
  TempDir t;
  // Empty, escaping, absolute and .nimbrook paths are all refused as GraphIndexError before
  // anything is created, not even the root g.
  for (const char* rel : {"", "../x.md", "/abs.md", ".nimbrook/x.md"}) {
    auto written = sample(rel).write_to(t.path() / "g");
    ASSERT_FALSE(written) << rel;
    EXPECT_EQ(written.error().kind(), ErrorKind::GraphIndexError) << rel;
  }
  EXPECT_TRUE(t.names().empty());
}

TEST(NodeWrite, DirectoryInPlaceOfTargetFailsAndLeavesNoTemporaryFile) {
  TempDir t;
  t.write("g/n.md/inside.txt", "keep");
  // The target name is a non-empty directory, so replacing it fails with EISDIR (21). The message
  // names the final target, the temporary file is removed, and the directory's contents stay.
  auto written = sample("n.md").write_to(t.path() / "g");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::NodeWrite);
  EXPECT_EQ(written.error().message(), "failed to write node at " + (t.path() / "g/n.md").native() + ": Is a directory (os error 21)");
  EXPECT_EQ(t.names("g"), std::vector<std::string>{"n.md"});
  EXPECT_EQ(t.read("g/n.md/inside.txt"), "keep");
}

TEST(NodeWrite, FileInPlaceOfParentFails) {
  TempDir t;
  t.write("g/file", "x");
  // A component of the parent path is a regular file, so creating directories fails with ENOTDIR
  // (20). The file is left untouched.
  auto written = sample("file/sub/n.md").write_to(t.path() / "g");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "failed to write node at " + (t.path() / "g/file/sub/n.md").native() + ": Not a directory (os error 20)");
  EXPECT_EQ(t.read("g/file"), "x");
}

TEST(NodeWrite, NeverWritesThroughALinkedDirectory) {
  TempDir t;
  fs::create_directories(t.path() / "g");
  fs::create_directories(t.path() / "outside");
  // evil points outside the graph and dangling points at nothing. inner is a relative link to a
  // real directory inside g.
  fs::create_directory_symlink(t.path() / "outside", t.path() / "g/evil");
  fs::create_directory_symlink(t.path() / "nowhere", t.path() / "g/dangling");
  fs::create_directory_symlink("real", t.path() / "g/inner");
  fs::create_directories(t.path() / "g/real");
  const struct {
    const char* relative;
    const char* through;
  } cases[] = {
      {"evil/pwned.md", "g/evil"},
      {"evil/sub/x.md", "g/evil"},
      {"./evil//pwned.md", "g/evil"},
      {"dangling/x.md", "g/dangling"},
      // A link that stays inside is refused too: the walk does not follow it.
      {"inner/x.md", "g/inner"},
  };
  for (const auto& c : cases) {
    auto written = sample(c.relative).write_to(t.path() / "g");
    ASSERT_FALSE(written) << c.relative;
    EXPECT_EQ(written.error().kind(), ErrorKind::NodeWrite) << c.relative;
    // The message names the whole target as joined, with its "./" and "//", and then the first
    // linked component it meets.
    EXPECT_EQ(written.error().message(), "failed to write node at " + (t.path() / "g" / c.relative).native() +
                                             ": path " + (t.path() / c.through).native() +
                                             " leaves the graph root through a symbolic link");
  }
  // Nothing was created through any link, and the dangling link's target still does not exist.
  EXPECT_TRUE(t.names("outside").empty());
  EXPECT_TRUE(t.names("g/real").empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "nowhere")));

  // A root that is itself a link is the caller's choice and is followed.
  fs::create_directory_symlink(t.path() / "g", t.path() / "root-link");
  // Only links below the root are refused. The root link resolves to g, so the file lands in
  // g/real.
  ASSERT_TRUE(sample("real/n.md").write_to(t.path() / "root-link"));
  EXPECT_EQ(t.read("g/real/n.md"), "---\nid: a\ntype: note\nlinks:\n- b\n---\nbody\n");
}

TEST(NodeWrite, LinkAtTheTargetIsReplacedNotWrittenThrough) {
  TempDir t;
  t.write("outside.md", kText);
  fs::create_directories(t.path() / "g");
  fs::create_symlink(t.path() / "outside.md", t.path() / "g/n.md");
  // The existing link is replaced by a regular file. The file it pointed to keeps its old content.
  ASSERT_TRUE(sample("n.md").write_to(t.path() / "g"));
  EXPECT_EQ(t.read("outside.md"), kText);
  EXPECT_FALSE(fs::is_symlink(t.path() / "g/n.md"));
  EXPECT_EQ(t.read("g/n.md"), "---\nid: a\ntype: note\nlinks:\n- b\n---\nbody\n");
}

TEST(NodeWrite, UnserializableNodeFailsAsParseAfterCreatingDirectories) {
  TempDir t;
  Node n = sample("d/n.md");
  // An id the serializer rejects as invalid UTF-8, per the expected message.
  n.metadata.id = "\xFF";
  auto written = n.write_to(t.path());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "node parse error at d/n.md: failed to serialize frontmatter: string is not valid UTF-8");
  EXPECT_EQ(n.to_markdown().error().message(), written.error().message());
  // The error is the same as the one to_markdown returns. Directory d exists, since iterating it
  // would throw otherwise, but it is empty.
  EXPECT_TRUE(t.names("d").empty());
}

// Runs `f` while one more file descriptor can be opened (the directory the
// write opens), so that creating the temporary file fails.
template <class F>
auto with_one_descriptor(F f) {
  struct rlimit before;
  ::getrlimit(RLIMIT_NOFILE, &before);
  // dup returns the lowest free descriptor number, which is closed again at once. A soft limit of
  // that number plus one allows exactly one more open. For example, if descriptors 0–4 are open,
  // the limit becomes 6. The directory open then gets 5 and the temporary file's open fails with
  // EMFILE. The hard limit stays as it was, so the old limit can be restored.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  struct rlimit one = before;
  one.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ::setrlimit(RLIMIT_NOFILE, &one);
  auto result = f();
  ::setrlimit(RLIMIT_NOFILE, &before);
  return result;
}

TEST(NodeWrite, TemporaryFileFailuresNameTheTemporaryPath) {
  TempDir t;
  t.write("g/n.md", kText);
  auto written = with_one_descriptor([&] { return sample("n.md").write_to(t.path() / "g"); });
  ASSERT_FALSE(written);
  // Expected: the target, then EMFILE (24) and the quoted temporary path in the target's
  // directory, named .tmp plus six letters or digits.
  const std::regex expected("failed to write node at " + (t.path() / "g/n.md").native() +
                            R"(: Too many open files \(os error 24\) at path ")" + (t.path() / "g").native() +
                            R"(/\.tmp[A-Za-z0-9]{6}")");
  EXPECT_TRUE(std::regex_match(written.error().message(), expected)) << written.error().message();
  EXPECT_EQ(t.read("g/n.md"), kText);
  EXPECT_EQ(t.names("g"), std::vector<std::string>{"n.md"});

  // A relative directory is made absolute, and the path is quoted with escapes.
  fs::create_directory(t.path() / "q\"\xFF");
  InDirectory cwd(t.path());
  // The relative root is resolved against the current directory, so the path in the message begins
  // with the scratch path. The quote and the byte appear escaped as the regex shows. Only the I/O
  // part of the error is matched.
  auto quoted = with_one_descriptor([] { return sample("n.md").write_to("q\"\xFF"); });
  ASSERT_FALSE(quoted);
  const std::regex quoted_expected(R"(Too many open files \(os error 24\) at path ")" + t.path().native() +
                                   R"(/q\\"\\xFF/\.tmp[A-Za-z0-9]{6}")");
  EXPECT_TRUE(std::regex_match(quoted.error().io().to_string(), quoted_expected)) << quoted.error().io().to_string();
}

TEST(NodeWrite, FailedWriteRemovesTemporaryFileAndKeepsOldFile) {
  TempDir t;
  t.write("g/n.md", kText);
  Node big = sample("n.md");
  big.body = std::string(64 * 1024, 'x');
  // Cap the file size so that writing the temporary file fails part way.
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // SIGXFSZ is ignored so that passing the limit makes the write fail with EFBIG (27) instead of
  // killing the process. The limit is 4096 bytes against a 64 KiB body.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = big.write_to(t.path() / "g");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  // Limit and handler were restored before any assertion, so a failing ASSERT cannot leave them
  // changed for later tests.
  ASSERT_FALSE(written);
  const std::regex expected("failed to write node at .*/g/n\\.md: File too large \\(os error 27\\) at path \"" +
                            (t.path() / "g").native() + R"(/\.tmp[A-Za-z0-9]{6}")");
  EXPECT_TRUE(std::regex_match(written.error().message(), expected)) << written.error().message();
  EXPECT_EQ(t.names("g"), std::vector<std::string>{"n.md"});
  EXPECT_EQ(t.read("g/n.md"), kText);
}

}  // namespace
}  // namespace nimbrook::node
