// Directories below the graph root, opened one component at a time without
// following symbolic links, and the file operations that work inside them.
// Every file or directory the system creates, replaces or deletes under a
// root goes through here, so that a link planted in the tree (a directory, the
// hidden data directory, a journal) never carries a write or a deletion out of
// the root. The root itself may be a link: it is the caller's to choose.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

struct stat;

namespace nimbrook::confined {

// The durable steps of a change to a node file or a batch journal, at which a
// crash leaves the disk in a different state: before a file's bytes are
// written, before they are flushed, before a rename, before a removal,
// before a file's modification time is set, and before a directory is
// flushed (which makes the names changed in it durable).
enum class DurableStep { kWrite, kSync, kRename, kRemove, kStamp, kSyncDirectory };

// Test seam: when set, called before every durable step. Crash tests stop
// the process there; nothing else sets it.
inline void (*before_durable_step)(DurableStep) = nullptr;

inline void durable_step(DurableStep step) {
  if (before_durable_step != nullptr) before_durable_step(step);
}

// An owned file descriptor, closed when dropped. A directory's descriptor
// serves to reach what lies in it (on Linux it is opened with O_PATH).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

enum class Missing { fail, create };

// openat2(2) of `path` relative to `dir_fd` with the resolve flags `resolve`
// (RESOLVE_*), retried when a signal interrupts it: the descriptor, or -1 with
// errno (ENOSYS on a kernel without the call, EPERM under a sandbox that
// refuses it, as well as the call's own failures).
int open_resolved(int dir_fd, const char* path, int flags, std::uint64_t resolve);

// open_resolved below `dir_fd` without following any link, the last
// component's included, and without leaving `dir_fd` (RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS).
int open_beneath(int dir_fd, const char* relative, int flags);

// Whether a component of `relative` is "..".
bool has_parent_component(const std::filesystem::path& relative);

// The refusal of a path that runs through a symbolic link below the root:
// "path {} leaves the graph root through a symbolic link", naming `shown`.
IoError through_link(const std::filesystem::path& shown);
// The refusal of a ".." component: "path {} leaves the graph root".
IoError leaves_root(const std::filesystem::path& shown);
// Whether `error` is one of these two refusals.
bool is_refusal(const IoError& error);

// Whether a failed look found nothing there: the name does not exist, or
// something on its way is no directory. Any other failure (EIO, ENOMEM,
// EACCES, EMFILE, ...) tells nothing of what is there.
inline bool found_nothing(int os_errno) { return os_errno == ENOENT || os_errno == ENOTDIR; }

// The root directory itself, following a link at `root` ("" is the working
// directory). Fails as open(2) does (ENOENT, ENOTDIR, ...).
std::expected<Fd, IoError> open_root(const std::filesystem::path& root);

// The directory `relative` below the open directory `base`, opened component
// by component without following any link ("" and "." components are
// skipped; "" names `base` itself). With Missing::create, a missing component
// is made with mode 0777 before the umask, and the errors are those of
// mkdir -p: anything but a directory at the last component fails with
// EEXIST, above it with ENOTDIR. A component that is a symbolic link fails
// with through_link, a ".." with leaves_root, both naming `shown_base` joined
// with the components up to the offending one; any other failure is the
// system's error (ENOENT, ENOTDIR, EACCES, ...).
std::expected<Fd, IoError> open_dir_at(const Fd& base, const std::filesystem::path& shown_base,
                                       const std::filesystem::path& relative, Missing missing);

// open_root(root), then open_dir_at with `root` as the shown base.
std::expected<Fd, IoError> open_dir(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    Missing missing);

// open_dir_at and open_dir with Missing::create, which also give, in `made_in`,
// a descriptor of every directory in which they made a component: the names
// that must be flushed for the made directories to last.
std::expected<Fd, IoError> open_dir_at(const Fd& base, const std::filesystem::path& shown_base,
                                       const std::filesystem::path& relative, std::vector<Fd>& made_in);
std::expected<Fd, IoError> open_dir(const std::filesystem::path& root, const std::filesystem::path& relative,
                                    std::vector<Fd>& made_in);

// Flushes the directory open as `dir` (an O_PATH descriptor cannot be
// flushed: "." is opened again for reading), so that the names created,
// renamed or removed in it survive a crash.
std::expected<void, IoError> sync_dir(const Fd& dir);

// The directories whose names a call changed, each flushed once before the
// call returns (or before a later step that must not outlive them). A
// directory is known by its device and inode and kept open for reading, so
// that the one flushed is the one changed; past kMaxHeld directories, those
// held are flushed early and let go, so that no number of them runs the
// descriptors out. Adding never fails: a directory that cannot be looked at
// or opened for reading fails the flush, as an early flush that failed does.
class DirectorySyncs {
 public:
  // The error a failed flush of a directory reports: the sentence of the
  // step that first changed a name in it, filled with the I/O error.
  using Failure = std::function<Error(const IoError&)>;

  static constexpr std::size_t kMaxHeld = 32;

  // Keeps `dir` to be flushed, unless it is kept already.
  void add(const Fd& dir, const Failure& failure);
  void add(const std::vector<Fd>& dirs, const Failure& failure);
  // Flushes every directory kept, in the order they were added, and lets
  // them go; the first failure ends it with its directory's error.
  Status flush();

 private:
  struct Held {
    dev_t device;
    ino_t inode;
    Fd readable;  // -1: `unreachable` says why
    IoError unreachable;
    Failure failure;
  };
  std::vector<Held> held_;
  std::optional<Error> failed_;  // an early flush's failure, reported by the next flush
};

// Whether anything is at `relative` below `root` (a link at its end is
// followed, as stat(2) does), its directories reached as open_dir reaches
// them: nothing is found through a directory link below the root.
bool exists_below(const std::filesystem::path& root, const std::filesystem::path& relative);

// Whether read_file takes a file that has other names (hard links).
enum class HardLinks { allowed, refused };

// The whole content of the file `relative` below `dir`: its directory opened
// by open_dir_at, the file itself opened without following a link (a link
// fails with through_link) and without blocking, and refused unless it is a
// regular file, as file_read refuses it (EISDIR for a directory, "not a
// regular file" for a pipe, a socket or a device, before it is opened).
// With HardLinks::refused, a file with more than one name is refused through
// its open descriptor before anything is read: "path {} has more than one
// hard link". `shown_dir` names `dir` in messages. Not checked for UTF-8.
std::expected<std::string, IoError> read_file(const Fd& dir, const std::filesystem::path& shown_dir,
                                              const std::filesystem::path& relative,
                                              HardLinks links = HardLinks::allowed);

// Opens `name` in `dir` for writing, created with `mode` (before the umask)
// or truncated, never through a symbolic link at `name` (through_link, naming
// `shown`).
std::expected<Fd, IoError> create_file(const Fd& dir, const std::string& name, mode_t mode,
                                       const std::filesystem::path& shown);

// Writes all of `data` to `fd`, looping over partial and interrupted writes;
// a write that accepts nothing fails with "failed to write whole buffer".
std::expected<void, IoError> write_all(int fd, std::string_view data);

// Flushes the file's data and metadata to stable storage with the strongest
// flush the platform offers (F_FULLFSYNC on macOS, fsync elsewhere).
std::expected<void, IoError> full_sync(int fd);

// Called on the written temporary file before it is flushed, to set what the
// content alone does not carry (a mode, times).
using FinishFile = std::function<std::expected<void, IoError>(int fd)>;

// Replaces `name` in `dir` so that readers see the old file or the new one,
// never a mix: a temporary file ".tmp" + 6 random letters and digits, created
// exclusively with mode 0600 in `dir`, written whole, passed to `finish` when
// given, flushed to stable storage, renamed over `name` (a link at `name` is
// replaced, never written through). On failure the temporary file is removed
// and `name` untouched. Failures to create or write the temporary file carry
// " at path \"...\"" with the temporary file's path (or `shown_dir` when no
// free name was found), `shown_dir` being made absolute against the working
// directory for that.
std::expected<void, IoError> replace_file(const Fd& dir, const std::filesystem::path& shown_dir,
                                          const std::string& name, std::string_view contents,
                                          const FinishFile& finish = {});

// The names in `dir` but "." and "..", in the order the system lists them.
std::expected<std::vector<std::string>, IoError> list_dir(const Fd& dir);

// Removes `name` in `dir`: a file or a symbolic link (the link itself, never
// its target) with unlink, a directory with everything below it, each
// directory opened without following links. ENOENT when nothing is there.
std::expected<void, IoError> remove_tree(const Fd& dir, const std::string& name);

}  // namespace nimbrook::confined
