// Files that are no regular files, for tests of reads that must refuse them:
// a bound UNIX socket, and a character device or a FIFO of the test's own
// that reports whether anything opened it.
#pragma once

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace nimbrook::testing {

// A UNIX socket bound at `path`, which puts a socket file there, until
// destroyed (the file stays).
class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.native().size() >= sizeof address.sun_path) throw std::runtime_error("no socket at " + path.native());
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path.native());
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_;
};

// A special file made at `path` and watched for opens: a character device
// node with the null device's numbers, or a FIFO. No other process knows it,
// so an open it reports is the test's own. A device is not usable where
// device nodes cannot be made or opened (no privilege, a file system mounted
// nodev): tests skip there.
class WatchedSpecialFile {
 public:
  enum class Kind { character_device, fifo };

  WatchedSpecialFile(const std::filesystem::path& path, Kind kind) : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    const mode_t type = kind == Kind::fifo ? S_IFIFO : S_IFCHR;
    if (watch_ < 0 || ::mknod(path.c_str(), type | 0666, kind == Kind::fifo ? 0 : makedev(1, 3)) != 0) return;
    if (::inotify_add_watch(watch_, path.c_str(), IN_OPEN) < 0) return;
    // The watch must see an open for its silence to mean anything. Without
    // waiting: a FIFO has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    usable_ = opened();
  }
  ~WatchedSpecialFile() {
    if (watch_ >= 0) ::close(watch_);
  }
  WatchedSpecialFile(const WatchedSpecialFile&) = delete;
  WatchedSpecialFile& operator=(const WatchedSpecialFile&) = delete;

  bool usable() const { return usable_; }
  // Whether it was opened since the last call. Other events (the watch
  // dropped when the node is deleted or replaced) do not count.
  bool opened() {
    alignas(inotify_event) char events[4096];
    bool any = false;
    for (ssize_t n; (n = ::read(watch_, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        any = any || (event->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return any;
  }

 private:
  int watch_;
  bool usable_ = false;
};

// The character device of WatchedSpecialFile.
class WatchedDevice : public WatchedSpecialFile {
 public:
  explicit WatchedDevice(const std::filesystem::path& path) : WatchedSpecialFile(path, Kind::character_device) {}
};

}  // namespace nimbrook::testing
