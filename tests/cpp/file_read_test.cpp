#include "file_read.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fs_calls.h"
#include "special_files.h"

namespace nimbrook::file_read {
namespace {

namespace fs = std::filesystem;

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbrook-read-XXXXXX").native();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  // A file of `size` bytes that takes no disk space, or an empty path where
  // the file system has no sparse files.
  fs::path sparse(const std::string& name, std::uint64_t size) {
    const fs::path path = write(name, "");
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) return {};
    return path;
  }

  fs::path dir_;
};

TEST_F(FileReadTest, ReadsWholeFilesThroughOneBuffer) {
  // Empty, smaller than the buffer, and several times larger than it.
  const std::string texts[] = {"", "short text\n", std::string(200 * 1024 + 7, 'y')};
  std::string buffer;
  buffer.reserve(64 * 1024);
  for (const std::string& text : texts) {
    const fs::path path = write("f.md", text);
    auto read = read_file_at(AT_FDCWD, path.c_str(), buffer);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(buffer, text);
  }
  auto missing = read_file_at(AT_FDCWD, (dir_ / "none.md").c_str(), buffer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno, ENOENT);
}

TEST_F(FileReadTest, RefusesWhatIsNoRegularFileBeforeWaitingOnIt) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_symlink("/dev/null", dir_ / "null");
  fs::create_directory(dir_ / "dir");
  write("target", "linked\n");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  // A socket cannot be opened at all: it fails as what it is not too.
  const testing::BoundSocket socket(dir_ / "sock");
  fs::create_symlink(dir_ / "sock", dir_ / "sock-link");

  // A name listed as a regular file that is a link by now leads nowhere:
  // the caller takes it as the link it is.
  const std::string became_link = "Too many levels of symbolic links (os error 40)";
  const struct {
    const char* name;
    std::string error, listed_error;
  } cases[] = {
      {"pipe", "not a regular file", "not a regular file"},
      {"zero", "not a regular file", became_link},
      {"null", "not a regular file", became_link},
      {"dir", "Is a directory (os error 21)", "Is a directory (os error 21)"},
      {"sock", "not a regular file", "not a regular file"},
      {"sock-link", "not a regular file", became_link},
  };
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (const auto& c : cases) {
    auto read = read_text_file(dir_ / c.name);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().to_string(), c.error) << c.name;
    // The same for a name that a directory listing gave as a regular file a
    // moment before.
    std::string out;
    auto listed = read_file_at(dir_fd, c.name, out, Accepts::ListedRegularFiles);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error().to_string(), c.listed_error) << c.name;
  }
  ::close(dir_fd);
  // A link to a regular file is read as that file.
  auto linked = read_text_file(dir_ / "link");
  ASSERT_TRUE(linked) << linked.error().to_string();
  EXPECT_EQ(*linked, "linked\n");
}

TEST_F(FileReadTest, ADeviceIsRefusedBeforeItIsOpened) {
  // Opening a device can act on it (a tape rewinds, a terminal becomes the
  // process's own): only what a name leads to is looked at.
  testing::WatchedDevice device(dir_ / "device");
  if (!device.usable()) GTEST_SKIP() << "no device nodes can be made and opened here";
  fs::create_symlink(dir_ / "device", dir_ / "device-link");
  for (const char* name : {"device", "device-link"}) {
    auto read = read_text_file(dir_ / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().to_string(), "not a regular file") << name;
    EXPECT_FALSE(device.opened()) << name;
  }
}

TEST_F(FileReadTest, WithoutProcTheNameIsLookedAtThenOpened) {
  // A file looked at through a path-only descriptor is read through
  // /proc/self/fd; where /proc is not mounted, by its name again, still
  // refused when it is no regular file.
  write("target", "linked\n");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_symlink("/dev/zero", dir_ / "zero");
  int reopened = 0;
  const testing::fs_calls::ScopedHooks no_proc({.before = [&](const testing::fs_calls::Event& e) {
    if (e.call != testing::fs_calls::Call::openat || e.name == nullptr || !std::string_view(e.name).starts_with("/proc/"))
      return 0;
    ++reopened;
    return ENOENT;
  }});
  auto linked = read_text_file(dir_ / "link");
  ASSERT_TRUE(linked) << linked.error().to_string();
  EXPECT_EQ(*linked, "linked\n");
  EXPECT_EQ(reopened, 1);
  auto zero = read_text_file(dir_ / "zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "not a regular file");
}

TEST_F(FileReadTest, AnyFileReadsAPipeThroughToItsWriter) {
  const fs::path pipe = dir_ / "piped";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  std::thread writer([&] {
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    if (fd < 0) return;
    EXPECT_EQ(::write(fd, "through\n", 8), 8);
    ::close(fd);
  });
  auto read = read_text_file(pipe, Accepts::AnyFile);
  writer.join();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, "through\n");
}

TEST_F(FileReadTest, AFileLargerThanTheBoundFailsBeforeAnythingIsRead) {
  const std::uint64_t bound = size_bound();
  ASSERT_GT(bound, 0u);
  const fs::path big = sparse("big", bound + 1);
  if (big.empty()) GTEST_SKIP() << "the file system has no sparse files";
  const std::string expected = "file of " + std::to_string(bound + 1) +
                               " bytes is too large to read into memory (at most " + std::to_string(bound) + " bytes)";
  std::string buffer = "old";
  const auto start = std::chrono::steady_clock::now();
  for (Accepts accepts : {Accepts::RegularFiles, Accepts::AnyFile}) {
    auto read = read_file_at(AT_FDCWD, big.c_str(), buffer, accepts);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), expected);
  }
  // Reading a bound's worth of zeroes would take far longer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Kernel files that report no size can run far past what a node file holds:
// reading this one to the bound took many gigabytes and seconds.
TEST_F(FileReadTest, AFileThatReportsNoSizeIsReadNoFurtherThanAnyFileIsHeldWithoutAsking) {
  if (::access("/proc/self/pagemap", R_OK) != 0) GTEST_SKIP() << "no /proc/self/pagemap";
  fs::create_symlink("/proc/self/pagemap", dir_ / "pagemap.md");
  std::string buffer;
  const auto start = std::chrono::steady_clock::now();
  auto read = read_file_at(AT_FDCWD, (dir_ / "pagemap.md").c_str(), buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "file is too large to read into memory (more than 67108864 bytes)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LT(buffer.capacity(), 256u << 20);
}

// In a child, so that the limit stays there: what cannot be held is an
// error, whether the bound or the allocation says so first.
TEST_F(FileReadTest, AnEndlessFileStopsAtWhatTheProcessCanHold) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit{512u << 20, 512u << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    auto read = read_text_file("/dev/zero", Accepts::AnyFile);
    if (read) ::_exit(3);
    if (read.error().to_string().starts_with("file is too large to read into memory")) ::_exit(0);
    std::fprintf(stderr, "%s\n", read.error().to_string().c_str());
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nimbrook::file_read
