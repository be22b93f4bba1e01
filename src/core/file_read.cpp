#include "file_read.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "text.h"

namespace nimbrook::file_read {

namespace {

// Files up to this size are read without asking for the bound, which costs
// system calls: any process that reads files at all can hold one this big,
// and one that cannot still fails cleanly through the allocation.
constexpr std::uint64_t kAlwaysHeld = 64ull << 20;

// Room for the first read when the size is unknown (a pipe, a device, a file
// that reports 0).
constexpr std::size_t kFirstRoom = 4096;

IoError too_large(std::optional<std::uint64_t> size, std::optional<std::uint64_t> bound) {
  if (size && bound) {
    return IoError::custom(text::fill("file of {} bytes is too large to read into memory (at most {} bytes)", *size, *bound));
  }
  if (size) return IoError::custom(text::fill("file of {} bytes is too large to read into memory", *size));
  if (bound) {
    return IoError::custom(text::fill("file is too large to read into memory (more than {} bytes)", *bound));
  }
  return IoError::custom("file is too large to read into memory");
}

std::uint64_t soft_limit(int resource) {
  struct rlimit limit;
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool regular_only(Accepts accepts) { return accepts != Accepts::AnyFile; }

IoError not_regular() { return IoError::custom("not a regular file"); }

int open_at(int dir_fd, const char* name, Accepts accepts) {
  // O_NONBLOCK: a pipe put in the file's place after it was looked at opens
  // at once, without a writer, so that check_descriptor can refuse it;
  // regular files and directories ignore it. O_NOCTTY: a terminal so put
  // does not become the process's own.
  const int flags = O_RDONLY | O_CLOEXEC | (regular_only(accepts) ? O_NONBLOCK | O_NOCTTY : 0) |
                    (accepts == Accepts::ListedRegularFiles ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The refusal of what `name` in `dir_fd` leads to, when it is no regular
// file (nor a directory, which the open or the read reports itself).
std::optional<IoError> refusal_at(int dir_fd, const char* name, Accepts accepts) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, 0) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  if (auto checked = check_status(st, accepts); !checked) return std::move(checked.error());
  return std::nullopt;
}

struct ClosedOnExit {
  int fd;
  ~ClosedOnExit() { ::close(fd); }
};

}  // namespace

std::uint64_t size_bound() {
  std::uint64_t memory = UINT64_MAX;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  memory = std::min({memory, soft_limit(RLIMIT_AS), soft_limit(RLIMIT_DATA)});
  return std::min<std::uint64_t>(memory / 4, SIZE_MAX / 2);
}

std::expected<void, IoError> check_status(const struct stat& st, Accepts accepts) {
  // Refused before any read, which is what would wait or fail: a directory
  // with the error reading it gives, the rest as what they are not.
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (regular_only(accepts) && !S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  return {};
}

std::expected<struct stat, IoError> check_descriptor(int fd, Accepts accepts) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (auto checked = check_status(st, accepts); !checked) return std::unexpected(std::move(checked.error()));
  return st;
}

std::expected<void, IoError> read_descriptor(int fd, std::string& out, Accepts accepts, struct stat* status) {
  auto st = check_descriptor(fd, accepts);
  if (!st) return std::unexpected(std::move(st.error()));
  if (status != nullptr) *status = *st;
  return read_checked_descriptor(fd, out, *st);
}

std::expected<void, IoError> read_checked_descriptor(int fd, std::string& out, const struct stat& st) {
  // The size a regular file gives (0 when unknown): the first read asks for
  // one byte more, so that a read returning exactly this size shows the end.
  const std::uint64_t reported = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::optional<std::uint64_t> bound;
  const auto bound_now = [&] {
    if (!bound) bound = size_bound();
    return *bound;
  };
  if (reported > kAlwaysHeld && reported > bound_now()) return std::unexpected(too_large(reported, bound));

  // A regular file that reports no size and still yields this much is no
  // file on a disk but one the kernel makes up as it is read (a link to
  // /proc/self/pagemap runs to hundreds of gigabytes): it is read no further.
  const bool made_up = S_ISREG(st.st_mode) && reported == 0;
  std::size_t room = std::max<std::size_t>(out.capacity(), reported != 0 ? reported + 1 : kFirstRoom);
  std::size_t length = 0;
  out.clear();
  for (;;) {
    if (length == room) {
      if (made_up && room >= kAlwaysHeld) {
        out.clear();
        return std::unexpected(too_large(std::nullopt, kAlwaysHeld));
      }
      // Full: a file that grew, or one with no size. Past the bound nothing
      // more is read.
      if (room > kAlwaysHeld && room > bound_now()) {
        out.clear();
        return std::unexpected(too_large(std::nullopt, bound));
      }
      room *= 2;
      if (room > kAlwaysHeld) room = std::min<std::size_t>(room, bound_now() + 1);
    }
    ssize_t n = 0;
    int read_errno = 0;
    try {
      // Reads at most up to `room`: the size handed to the operation may be
      // the whole grown capacity (libstdc++ 12), which the bound must not see.
      out.resize_and_overwrite(room, [&](char* data, std::size_t) {
        n = ::read(fd, data + length, room - length);
        read_errno = errno;
        return n > 0 ? length + static_cast<std::size_t>(n) : length;
      });
    } catch (const std::bad_alloc&) {
      out = std::string();
      return std::unexpected(too_large(reported != 0 ? std::optional<std::uint64_t>(reported) : std::nullopt, std::nullopt));
    }
    if (n < 0) {
      if (read_errno == EINTR) continue;
      out.clear();
      return std::unexpected(IoError::from_errno(read_errno));
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    // A regular file that gave the size it reports in a read that asked for
    // more is at its end: a short read of a regular file means end of file,
    // and a file that grew meanwhile fills the buffer instead.
    if (reported != 0 && length == reported && length < room) break;
  }
  return {};
}

std::expected<LookedAt, IoError> look_at(int dir_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_PATH | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  LookedAt looked{confined::Fd(fd), {}};
  if (::fstat(fd, &looked.status) != 0) return std::unexpected(IoError::last());
  return looked;
}

std::expected<void, IoError> read_looked_at(const LookedAt& file, int dir_fd, const char* name, std::string& out,
                                            struct stat* status) {
  // Opening a device can act (a tape rewinds, a modem hangs up), and opening
  // a pipe wakes a writer waiting for a reader: only a regular file is
  // opened for reading, and only the one looked at, reached through the
  // descriptor that was looked at rather than by its name again.
  if (auto checked = check_status(file.status, Accepts::RegularFiles); !checked)
    return std::unexpected(std::move(checked.error()));
  const std::string through = "/proc/self/fd/" + std::to_string(file.path.get());
  int fd = open_at(AT_FDCWD, through.c_str(), Accepts::RegularFiles);
  if (fd < 0 && errno == ENOENT) {
    // No /proc: the name is opened again, and what it leads to now is
    // checked through the open descriptor.
    fd = open_at(dir_fd, name, Accepts::RegularFiles);
    if (fd < 0) return std::unexpected(errno == ENXIO || errno == ENODEV ? not_regular() : IoError::last());
    const ClosedOnExit closer{fd};
    return read_descriptor(fd, out, Accepts::RegularFiles, status);
  }
  if (fd < 0) return std::unexpected(IoError::last());
  const ClosedOnExit closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (st.st_dev != file.status.st_dev || st.st_ino != file.status.st_ino)
    return std::unexpected(IoError::custom("the file opened is not the file looked at"));
  if (status != nullptr) *status = st;
  return read_checked_descriptor(fd, out, st);
}

std::expected<void, IoError> read_file_at(int dir_fd, const char* name, std::string& out, Accepts accepts,
                                          struct stat* status) {
  if (accepts == Accepts::RegularFiles) {
    auto looked = look_at(dir_fd, name);
    if (!looked) return std::unexpected(std::move(looked.error()));
    return read_looked_at(*looked, dir_fd, name, out, status);
  }
  const int fd = open_at(dir_fd, name, accepts);
  if (fd < 0) {
    const int err = errno;
    if (accepts == Accepts::ListedRegularFiles && err == ELOOP) return std::unexpected(IoError::from_errno(err));
    if (regular_only(accepts)) {
      // A socket cannot be opened at all, nor a device without its driver
      // (ENXIO, ENODEV: nothing else gives them); other devices fail as
      // their driver says. One put in the file's place fails as what it is
      // not.
      if (err == ENXIO || err == ENODEV) return std::unexpected(not_regular());
      if (auto refused = refusal_at(dir_fd, name, accepts)) return std::unexpected(std::move(*refused));
    }
    return std::unexpected(IoError::from_errno(err));
  }
  const ClosedOnExit closer{fd};
  return read_descriptor(fd, out, accepts, status);
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path, Accepts accepts) {
  std::string out;
  if (auto read = read_file_at(AT_FDCWD, path.c_str(), out, accepts); !read) return std::unexpected(std::move(read.error()));
  if (!text::is_valid_utf8(out)) return std::unexpected(IoError::invalid_utf8());
  return out;
}

}  // namespace nimbrook::file_read
