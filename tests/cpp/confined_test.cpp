/*
 * Tests the confined file calls against a graph root opened with open_root. The checks are that
 * remove_tree deletes symbolic links rather than following them and copes with chains deeper than
 * the descriptor limit, that open_dir_at creates or refuses directories as mkdir -p would, and
 * that read_file takes only regular files. Each test builds a tree in a TempGraph, opens its "g"
 * directory as the root, and compares results, errno values and the error sentences returned.
 */
#include "confined.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "index_fixture.h"

namespace nimbrook::confined {
namespace {

namespace fs = std::filesystem;

TEST(Confined, RemoveTreeRemovesLinksNotWhatTheyPointTo) {
  testing::TempGraph t;
  t.write("outside/keep.md", "keep");
  t.write("g/tree/sub/file.md", "x");
  // This link points outside the root; if remove_tree followed it, outside/keep.md would be
  // deleted, which the read below would catch.
  fs::create_directory_symlink(t.path("outside"), t.path("g/tree/dir-link"));
  fs::create_symlink(t.path("outside/keep.md"), t.path("g/tree/sub/file-link.md"));
  auto g = open_root(t.path("g"));
  ASSERT_TRUE(g);
  ASSERT_TRUE(remove_tree(*g, "tree"));
  EXPECT_FALSE(t.exists("g/tree"));
  EXPECT_EQ(t.read("outside/keep.md"), "keep");

  // A link named directly goes as a link.
  fs::create_directory_symlink(t.path("outside"), t.path("g/link"));
  ASSERT_TRUE(remove_tree(*g, "link"));
  EXPECT_FALSE(t.exists("g/link"));
  EXPECT_EQ(t.read("outside/keep.md"), "keep");
  // Removing a name a second time is an error carrying ENOENT, not a silent success.
  EXPECT_EQ(remove_tree(*g, "link").error().os_errno, ENOENT);
}

// A journal planted with a deep chain of directories is removed like any
// other: neither a descriptor nor a stack frame per level. In a child, so that
// the low descriptor limit stays there.
TEST(Confined, RemoveTreeRemovesAChainDeeperThanTheDescriptorsAtHand) {
  testing::TempGraph t;
  t.write("g/tree/first.md", "x");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With 64 descriptors against 3000 levels, a removal holding one descriptor per level would
    // fail, and the child would exit 7.
    const struct rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    // The chain is built one level at a time with openat, since a single path 3000 components deep
    // would be too long to pass. Each level's descriptor is closed once the next is open, so only
    // two are held at a time.
    int fd = ::open(t.path("g/tree").c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < 3000 && fd >= 0; ++level) {
      if (::mkdirat(fd, "d", 0700) != 0) ::_exit(3);
      // Every hundredth level also gets a file, so the removal must unlink files as well as
      // directories along the chain.
      if (level % 100 == 0 && ::mknodat(fd, "f.md", S_IFREG | 0600, 0) != 0) ::_exit(4);
      const int below = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = below;
    }
    // Each exit code marks the step that failed, and the parent reads it back through WEXITSTATUS.
    if (fd < 0) ::_exit(5);
    ::close(fd);
    auto g = open_root(t.path("g"));
    if (!g) ::_exit(6);
    ::_exit(remove_tree(*g, "tree") ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(t.exists("g/tree"));
}

TEST(Confined, OpenDirMakesWhatIsMissingAndFailsAsMkdirP) {
  testing::TempGraph t;
  t.write("g/file", "not a directory");
  t.write("g/d/keep", "");
  fs::create_directory_symlink(t.path("g/d"), t.path("g/linked"));
  // "file" with Missing::create reports EEXIST, as mkdir does, but with Missing::fail it reports
  // ENOTDIR. The "d//new/" case shows that empty components and a trailing slash are accepted.
  const struct {
    const char* relative;
    Missing missing;
    std::string error;  // "" when it opens
  } cases[] = {
      {"new/deeper", Missing::create, ""},
      {"d//new/", Missing::create, ""},
      {"file", Missing::create, "File exists (os error 17)"},
      {"file/x", Missing::create, "Not a directory (os error 20)"},
      {"file/x/y", Missing::create, "Not a directory (os error 20)"},
      {"file", Missing::fail, "Not a directory (os error 20)"},
      {"missing", Missing::fail, "No such file or directory (os error 2)"},
      {"linked", Missing::create, "path G/linked leaves the graph root through a symbolic link"},
      {"linked/x", Missing::create, "path G/linked leaves the graph root through a symbolic link"},
      {"d/../x", Missing::create, "path G/d/.. leaves the graph root"},
  };
  auto g = open_root(t.path("g"));
  ASSERT_TRUE(g);
  for (const auto& c : cases) {
    // "G" is the label that error sentences print in place of the root's path.
    auto dir = open_dir_at(*g, "G", c.relative, c.missing);
    EXPECT_EQ(dir ? "" : dir.error().to_string(), c.error) << c.relative;
  }
  EXPECT_TRUE(fs::is_directory(t.path("g/new/deeper")));
  // A failed open with Missing::fail leaves no directory behind.
  EXPECT_FALSE(t.exists("g/missing"));
}

TEST(Confined, ReadFileTakesOnlyRegularFilesReachedWithoutLinks) {
  testing::TempGraph t;
  t.write("outside/secret.md", "secret");
  t.write("g/d/plain.md", "plain");
  fs::create_symlink(t.path("outside/secret.md"), t.path("g/d/link.md"));
  fs::create_directory_symlink(t.path("outside"), t.path("g/linked"));
  ASSERT_EQ(::mkfifo(t.path("g/d/fifo").c_str(), 0600), 0);
  auto g = open_root(t.path("g"));
  ASSERT_TRUE(g);
  EXPECT_EQ(read_file(*g, "G", "d/plain.md").value(), "plain");
  EXPECT_EQ(read_file(*g, "G", "d/link.md").error().to_string(),
            "path G/d/link.md leaves the graph root through a symbolic link");
  EXPECT_EQ(read_file(*g, "G", "linked/secret.md").error().to_string(),
            "path G/linked leaves the graph root through a symbolic link");
  // ".." is refused as a component even though its target exists.
  EXPECT_EQ(read_file(*g, "G", "../outside/secret.md").error().to_string(), "path G/.. leaves the graph root");
  EXPECT_EQ(read_file(*g, "G", "d").error().os_errno, EISDIR);
  // Pipes, sockets and devices, without waiting on them or acting on them.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = t.path("g/d/socket").string();
  // sun_path has a fixed size; the zero-initialised address keeps the terminator after the copied
  // bytes.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(read_file(*g, "G", "d/fifo").error().to_string(), "not a regular file");
  EXPECT_EQ(read_file(*g, "G", "d/socket").error().to_string(), "not a regular file");
  ::close(listening);
  // /dev serves as a root so that null, a character device, can be tried.
  auto dev = open_root("/dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(read_file(*dev, "/dev", "null").error().to_string(), "not a regular file");
}

}  // namespace
}  // namespace nimbrook::confined
