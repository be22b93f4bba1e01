// Real temporary graph roots for the index and mutation tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "confined.h"
#include "index.h"

namespace nimbrook::testing {

namespace fs = std::filesystem;

class TempGraph {
 public:
  // Under the system's temporary directory, or under `base`.
  explicit TempGraph(const fs::path& base = fs::temp_directory_path()) {
    std::string pattern = (base / "nimbrook-graph-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // Readable by the unprivileged user that permission tests run as.
    fs::permissions(root_, fs::perms::all);
  }
  ~TempGraph() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
  TempGraph(const TempGraph&) = delete;
  TempGraph& operator=(const TempGraph&) = delete;

  const fs::path& root() const { return root_; }
  fs::path path(const fs::path& relative) const { return root_ / relative; }

  // Writes `content` at root/relative, creating the parent directories.
  fs::path write(const fs::path& relative, std::string_view content) const {
    const fs::path full = root_ / relative;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

  std::string read(const fs::path& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  bool exists(const fs::path& relative) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(root_ / relative, ec));
  }

 private:
  fs::path root_;
};

// A node file as a person would write it.
inline std::string node_text(std::string_view id, std::string_view body = "", const std::vector<std::string>& links = {},
                             std::string_view more_yaml = "") {
  std::string out = "---\nid: " + std::string(id) + "\ntype: note\n";
  if (!links.empty()) {
    out += "links:\n";
    for (const auto& link : links) out += "- " + link + "\n";
  }
  out += more_yaml;
  out += "---\n";
  out += body;
  return out;
}

// Root reads and deletes whatever the permissions say, so a test of an
// unreadable directory or an undeletable file runs `body` in a child process
// as an unprivileged user. `body` returns an empty text on success, else what
// went wrong.
inline void expect_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) {
    std::string failure = body();
    EXPECT_EQ(failure, "");
    return;
  }
  std::cout.flush();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string failure = body();
    if (!failure.empty()) std::cerr << failure << std::endl;
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged check failed (its reason is on stderr)";
}

// Runs `on_step` before every durable step of node files and journals while
// it lives (through the core's test seam).
class DurableStepHook {
 public:
  explicit DurableStepHook(std::function<void(confined::DurableStep)> on_step) {
    current() = std::move(on_step);
    confined::before_durable_step = [](confined::DurableStep step) { current()(step); };
  }
  ~DurableStepHook() {
    confined::before_durable_step = nullptr;
    current() = nullptr;
  }
  DurableStepHook(const DurableStepHook&) = delete;
  DurableStepHook& operator=(const DurableStepHook&) = delete;

 private:
  static std::function<void(confined::DurableStep)>& current() {
    static std::function<void(confined::DurableStep)> on_step;
    return on_step;
  }
};

// Opens `root`; when it cannot, the test fails with the error's message.
// What a file under the root is, as far as anyone could tell a restored copy
// from the original.
struct FileState {
  std::string bytes;
  unsigned mode = 0;
  std::int64_t modified_ns = 0;
  std::string link;  // the target text of a symbolic link, else empty

  bool operator==(const FileState&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const FileState& s) {
    return out << "{" << ::testing::PrintToString(s.bytes) << " mode " << std::oct << s.mode << std::dec << " mtime "
               << s.modified_ns << (s.link.empty() ? "" : " -> " + s.link) << "}";
  }
};

// Every file under the root but the hidden data directory, by relative path;
// with `node_files_only`, only the "*.md" files that are no directory.
inline std::map<std::string, FileState> disk_state(const TempGraph& g, bool node_files_only = false) {
  std::map<std::string, FileState> out;
  for (auto it = fs::recursive_directory_iterator(g.root()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(g.root());
    if (*relative.begin() == ".nimbrook") continue;
    if (node_files_only && (it->is_directory() || relative.extension() != ".md")) continue;
    if (it->is_directory() && !it->is_symlink()) continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0) continue;
    FileState state{g.read(relative), static_cast<unsigned>(st.st_mode & 07777),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, ""};
    if (it->is_symlink()) state.link = fs::read_symlink(it->path());
    out.emplace(relative.string(), std::move(state));
  }
  return out;
}

inline index::GraphIndex open_ok(const fs::path& root) {
  auto opened = index::GraphIndex::open(root);
  if (!opened) ADD_FAILURE() << opened.error().message();
  return std::move(opened).value();
}

}  // namespace nimbrook::testing
