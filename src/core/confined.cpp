#include "confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "file_read.h"
#include "text.h"

namespace nimbrook::confined {

namespace fs = std::filesystem;

namespace {

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// openat(2), retried when a signal interrupts it.
int open_at(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether `relative` names anything below the directory it is taken from:
// "", "." and "/" components lead nowhere.
bool names_below(const fs::path& relative) {
  return std::any_of(relative.begin(), relative.end(), [](const fs::path& c) {
    return !c.empty() && c != "." && c != "/";
  });
}

bool is_link_at(int dir_fd, const char* name) {
  struct stat st;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The error of an open of `name` in `dir_fd` that refused to follow a link:
// ELOOP (or ENOTDIR with O_DIRECTORY on some systems) when `name` is one.
IoError open_failure(int err, int dir_fd, const char* name, const fs::path& shown) {
  if ((err == ELOOP || err == ENOTDIR || err == EMLINK) && is_link_at(dir_fd, name)) return through_link(shown);
  return IoError::from_errno(err);
}

// A directory is opened only to reach what lies in it: a directory that may
// be searched but not listed (mode 0300) still takes new files, as it does
// through a path.
#ifdef O_PATH
constexpr int kDirFlags = O_PATH | O_DIRECTORY;
#else
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;
#endif

// One directory component below `dir_fd`, not following a link. `last`: it
// is the last component of the path being opened.
std::expected<Fd, IoError> open_component(int dir_fd, const std::string& name, const fs::path& shown,
                                          Missing missing, bool last, std::vector<Fd>* made_in) {
  constexpr int kFlags = kDirFlags | O_NOFOLLOW;
  for (int attempt = 0;; ++attempt) {
    const int fd = open_at(dir_fd, name.c_str(), kFlags);
    if (fd >= 0) return Fd(fd);
    const int err = errno;
    if (err != ENOENT || missing == Missing::fail || attempt > 0) {
      IoError failure = open_failure(err, dir_fd, name.c_str(), shown);
      // Making the path as mkdir -p does: a file where its last directory
      // goes makes mkdir fail with "File exists"; one on the way above it,
      // with "Not a directory".
      if (missing == Missing::create && last && failure.os_errno == ENOTDIR) failure = IoError::from_errno(EEXIST);
      return std::unexpected(std::move(failure));
    }
    // mkdirat does not follow a link at `name` (a dangling one makes it
    // fail with EEXIST); the open after it refuses whatever took the place.
    if (::mkdirat(dir_fd, name.c_str(), 0777) == 0) {
      if (made_in != nullptr) {
        const int parent = open_at(dir_fd, ".", kDirFlags);
        if (parent < 0) return std::unexpected(IoError::last());
        made_in->emplace_back(parent);
      }
    } else if (errno != EEXIST) {
      return std::unexpected(IoError::last());
    }
  }
}

std::string random_name() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No entropy source: the exclusive creation still keeps names apart.
      static unsigned counter = 0;
      for (auto& b : bytes) b = static_cast<unsigned char>(++counter * 2654435761u >> 24);
      break;
    }
  }
  std::string name = ".tmp";
  for (const unsigned char b : bytes) name += kChars[b % (sizeof kChars - 1)];
  return name;
}

// `dir` made absolute against the working directory, for messages.
fs::path absolute_for_message(const fs::path& dir) {
  if (!dir.is_relative()) return dir;
  std::vector<char> cwd(PATH_MAX);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return dir;
    cwd.resize(cwd.size() * 2);
  }
  return dir.empty() ? fs::path(cwd.data()) : fs::path(cwd.data()) / dir;
}

IoError with_path(const IoError& e, const fs::path& p) {
  return IoError::custom(e.to_string() + " at path " + text::debug_quoted(p.native()));
}

}  // namespace

int open_resolved(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

int open_beneath(int dir_fd, const char* relative, int flags) {
  return open_resolved(dir_fd, relative, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

bool has_parent_component(const fs::path& relative) {
  const std::string_view text = relative.native();
  for (std::size_t at = text.find(".."); at != std::string_view::npos; at = text.find("..", at + 1)) {
    if ((at == 0 || text[at - 1] == '/') && (at + 2 == text.size() || text[at + 2] == '/')) return true;
  }
  return false;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoError through_link(const fs::path& shown) {
  return IoError::custom(text::fill("path {} leaves the graph root through a symbolic link", text::lossy(shown.native())));
}

IoError leaves_root(const fs::path& shown) {
  return IoError::custom(text::fill("path {} leaves the graph root", text::lossy(shown.native())));
}

bool is_refusal(const IoError& error) {
  return error.os_errno == 0 && error.message.starts_with("path ") &&
         (error.message.ends_with(" leaves the graph root through a symbolic link") ||
          error.message.ends_with(" leaves the graph root"));
}

std::expected<Fd, IoError> open_root(const fs::path& root) {
  if (holds_nul(root.native())) return std::unexpected(IoError::nul_in_name());
  const int fd = open_at(AT_FDCWD, root.empty() ? "." : root.c_str(), kDirFlags);
  if (fd < 0) return std::unexpected(IoError::last());
  return Fd(fd);
}

namespace {

std::expected<Fd, IoError> open_dir_made(const Fd& base, const fs::path& shown_base, const fs::path& relative,
                                         Missing missing, std::vector<Fd>* made_in) {
  if (holds_nul(relative.native())) return std::unexpected(IoError::nul_in_name());
  std::vector<fs::path> components;
  for (const fs::path& component : relative) {
    const std::string& name = component.native();
    if (!name.empty() && name != "." && name != "/") components.push_back(component);
  }
  // The whole way in one call where the kernel takes it. On any failure the
  // walk below takes over: it is the way where the call is missing or
  // refused or the path too long for it, and the one that creates what is
  // missing and names a failure (a link, "..", a missing directory).
  if (!components.empty() && std::find(components.begin(), components.end(), "..") == components.end()) {
    if (const int fd = open_beneath(base.get(), relative.c_str(), kDirFlags); fd >= 0) return Fd(fd);
  }
  Fd current;
  fs::path shown = shown_base;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i].native();
    shown /= components[i];
    if (name == "..") return std::unexpected(leaves_root(shown));
    const bool last = i + 1 == components.size();
    auto next = open_component(current.get() >= 0 ? current.get() : base.get(), name, shown, missing, last, made_in);
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  if (current.get() >= 0) return current;
  // No component: a descriptor of its own on `base`.
  const int fd = open_at(base.get(), ".", kDirFlags);
  if (fd < 0) return std::unexpected(IoError::last());
  return Fd(fd);
}

std::expected<Fd, IoError> open_dir_below_root(const fs::path& root, const fs::path& relative, Missing missing,
                                                std::vector<Fd>* made_in) {
  auto base = open_root(root);
  if (!base) return std::unexpected(std::move(base.error()));
  if (!names_below(relative)) return base;
  return open_dir_made(*base, root, relative, missing, made_in);
}

}  // namespace

std::expected<Fd, IoError> open_dir_at(const Fd& base, const fs::path& shown_base, const fs::path& relative,
                                       Missing missing) {
  return open_dir_made(base, shown_base, relative, missing, nullptr);
}

std::expected<Fd, IoError> open_dir_at(const Fd& base, const fs::path& shown_base, const fs::path& relative,
                                       std::vector<Fd>& made_in) {
  return open_dir_made(base, shown_base, relative, Missing::create, &made_in);
}

std::expected<Fd, IoError> open_dir(const fs::path& root, const fs::path& relative, Missing missing) {
  return open_dir_below_root(root, relative, missing, nullptr);
}

std::expected<Fd, IoError> open_dir(const fs::path& root, const fs::path& relative, std::vector<Fd>& made_in) {
  return open_dir_below_root(root, relative, Missing::create, &made_in);
}

namespace {

// The directory open as `dir` (a path-only descriptor, say) on a descriptor
// opened for reading, which a flush needs.
int open_readable(const Fd& dir) { return open_at(dir.get(), ".", O_RDONLY | O_DIRECTORY); }

}  // namespace

std::expected<void, IoError> sync_dir(const Fd& dir) {
  const int fd = open_readable(dir);
  if (fd < 0) return std::unexpected(IoError::last());
  const Fd readable(fd);
  durable_step(DurableStep::kSyncDirectory);
  return full_sync(readable.get());
}

void DirectorySyncs::add(const Fd& dir, const Failure& failure) {
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) {
    held_.push_back(Held{0, 0, Fd(), IoError::last(), failure});
    return;
  }
  for (const Held& held : held_) {
    if (held.readable.get() >= 0 && held.device == st.st_dev && held.inode == st.st_ino) return;
  }
  if (held_.size() >= kMaxHeld) {
    if (Status flushed = flush(); !flushed && !failed_) failed_ = std::move(flushed.error());
  }
  const int fd = open_readable(dir);
  held_.push_back(Held{st.st_dev, st.st_ino, Fd(fd), fd < 0 ? IoError::last() : IoError{}, failure});
}

void DirectorySyncs::add(const std::vector<Fd>& dirs, const Failure& failure) {
  for (const Fd& dir : dirs) add(dir, failure);
}

Status DirectorySyncs::flush() {
  std::vector<Held> held = std::exchange(held_, {});
  if (failed_) {
    Error failed = std::move(*failed_);
    failed_.reset();
    return fail(std::move(failed));
  }
  for (const Held& dir : held) {
    if (dir.readable.get() < 0) return fail(dir.failure(dir.unreachable));
    durable_step(DurableStep::kSyncDirectory);
    if (auto synced = full_sync(dir.readable.get()); !synced) return fail(dir.failure(synced.error()));
  }
  return {};
}

bool exists_below(const fs::path& root, const fs::path& relative) {
  if (holds_nul(relative.native())) return false;
  auto dir = open_dir(root, relative.parent_path(), Missing::fail);
  struct stat st;
  return dir && ::fstatat(dir->get(), relative.filename().c_str(), &st, 0) == 0;
}

std::expected<std::string, IoError> read_file(const Fd& dir, const fs::path& shown_dir, const fs::path& relative,
                                              HardLinks links) {
  if (holds_nul(relative.native())) return std::unexpected(IoError::nul_in_name());
  auto parent = open_dir_at(dir, shown_dir, relative.parent_path(), Missing::fail);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const std::string name = relative.filename().native();
  // What is no regular file is refused before it is opened: opening a socket
  // fails with an error of its own, and opening a device may act on it. The
  // open descriptor is checked again, as what is read.
  struct stat st;
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
    if (auto checked = file_read::check_status(st, file_read::Accepts::RegularFiles); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  const int raw = open_at(parent->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return std::unexpected(open_failure(errno, parent->get(), name.c_str(), shown_dir / relative));
  const Fd file(raw);
  auto checked = file_read::check_descriptor(file.get(), file_read::Accepts::RegularFiles);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (links == HardLinks::refused && checked->st_nlink > 1)
    return std::unexpected(IoError::custom(
        text::fill("path {} has more than one hard link", text::lossy((shown_dir / relative).native()))));
  // Within what the process can hold, as every whole-file read.
  std::string content;
  if (auto read = file_read::read_checked_descriptor(file.get(), content, *checked); !read)
    return std::unexpected(std::move(read.error()));
  return content;
}

std::expected<Fd, IoError> create_file(const Fd& dir, const std::string& name, mode_t mode, const fs::path& shown) {
  if (holds_nul(name)) return std::unexpected(IoError::nul_in_name());
  const int fd = open_at(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(open_failure(errno, dir.get(), name.c_str(), shown));
  return Fd(fd);
}

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::custom("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> full_sync(int fd) {
#ifdef F_FULLFSYNC
  // fsync on macOS stops at the drive's cache; only F_FULLFSYNC drains it.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> replace_file(const Fd& dir, const fs::path& shown_dir, const std::string& name,
                                          std::string_view contents, const FinishFile& finish) {
  if (holds_nul(name)) return std::unexpected(IoError::nul_in_name());
  // Past this many names drawn and found taken, the directory is full of them.
  constexpr int kAttempts = 65536;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    temp = random_name();
    fd = open_at(dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(with_path(IoError::last(), absolute_for_message(shown_dir) / temp));
  }
  if (fd < 0) return std::unexpected(with_path(IoError::custom("too many temporary files exist"), absolute_for_message(shown_dir)));
  Fd file(fd);
  const auto abandon = [&](IoError e) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  durable_step(DurableStep::kWrite);
  if (auto written = write_all(fd, contents); !written)
    return abandon(with_path(written.error(), absolute_for_message(shown_dir) / temp));
  if (finish) {
    if (auto finished = finish(fd); !finished) return abandon(std::move(finished.error()));
  }
  durable_step(DurableStep::kSync);
  if (auto synced = full_sync(fd); !synced) return abandon(std::move(synced.error()));
  durable_step(DurableStep::kRename);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return abandon(IoError::last());
  return {};
}

std::expected<std::vector<std::string>, IoError> list_dir(const Fd& dir) {
  // The listing needs a descriptor open for reading, and one of its own:
  // closedir closes it.
  const int listed = open_at(dir.get(), ".", O_RDONLY | O_DIRECTORY);
  if (listed < 0) return std::unexpected(IoError::last());
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    const IoError error = IoError::last();
    ::close(listed);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int list_errno = errno;
  ::closedir(stream);
  if (list_errno != 0) return std::unexpected(IoError::from_errno(list_errno));
  return names;
}

namespace {

// One directory on the way down a removal: its name in its parent, what it
// is (so that the way back up can be checked), and its entries.
struct Emptying {
  std::string name;
  dev_t device;
  ino_t inode;
  std::vector<std::string> entries;
  std::size_t next = 0;
};

std::expected<Emptying, IoError> start_emptying(const Fd& dir, const std::string& name) {
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(IoError::last());
  auto entries = list_dir(dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return Emptying{name, st.st_dev, st.st_ino, std::move(*entries)};
}

}  // namespace

std::expected<void, IoError> remove_tree(const Fd& dir, const std::string& name) {
  if (holds_nul(name)) return std::unexpected(IoError::nul_in_name());
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoError::last());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return std::unexpected(IoError::last());
    return {};
  }
  // Depth first without recursion, holding one directory at a time: a tree
  // planted as deep as the file system allows runs neither the stack nor the
  // descriptors out. The way back up goes through "..", checked to lead to
  // the directory come from, so that a subtree moved away meanwhile is not
  // followed out of it.
  const int raw = open_at(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
  if (raw < 0) return std::unexpected(IoError::last());
  Fd current(raw);
  std::vector<Emptying> path;
  auto first = start_emptying(current, name);
  if (!first) return std::unexpected(std::move(first.error()));
  path.push_back(std::move(*first));
  for (;;) {
    Emptying& here = path.back();
    if (here.next < here.entries.size()) {
      const std::string& entry = here.entries[here.next++];
      // An entry gone meanwhile is as good as removed.
      if (::fstatat(current.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(IoError::last());
      }
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(current.get(), entry.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
        continue;
      }
      const int inner = open_at(current.get(), entry.c_str(), kDirFlags | O_NOFOLLOW);
      if (inner < 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(IoError::last());
      }
      Fd below(inner);
      auto next = start_emptying(below, entry);
      if (!next) return std::unexpected(std::move(next.error()));
      path.push_back(std::move(*next));
      current = std::move(below);
      continue;
    }
    const std::string emptied = std::move(here.name);
    path.pop_back();
    if (path.empty()) break;
    const int up = open_at(current.get(), "..", kDirFlags);
    if (up < 0) return std::unexpected(IoError::last());
    current = Fd(up);
    if (::fstat(current.get(), &st) != 0) return std::unexpected(IoError::last());
    if (st.st_dev != path.back().device || st.st_ino != path.back().inode)
      return std::unexpected(IoError::custom("directory moved while it was being removed"));
    if (::unlinkat(current.get(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(IoError::last());
  }
  if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace nimbrook::confined
