// The file system calls of the core, as tests see them. The core is linked
// statically into the test binary, which defines these calls itself: every
// call the core (or the C++ library) makes reaches the hooks installed here
// first, then the system's own. Tests use them to fail a call with an error
// the disk or the kernel could give (EIO, EMFILE, ENOLCK, ...), and to record
// the order of calls as a model of what a crash can keep.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace nimbrook::testing::fs_calls {

// openat2 is reached through syscall(2), which the binary wraps for that
// call alone.
enum class Call { openat, fstatat, fstat, mkdirat, renameat, unlinkat, fsync, flock, getdents64, futimens, openat2 };

std::string_view name_of(Call call);

// One call, as made. `fd` is the descriptor it works on or names relative
// to; `name` is the name it takes (for renameat, its source, `fd2` and
// `name2` being its target). Names are null for calls that take none.
struct Event {
  Call call;
  int fd = -1;
  const char* name = nullptr;
  int fd2 = -1;
  const char* name2 = nullptr;
  int flags = 0;
};

struct Hooks {
  // Before the call: a nonzero errno fails it with that error, without
  // making the system's call.
  std::function<int(const Event&)> before = {};
  // After the system's call: its result (a descriptor, 0, -1 with errno).
  std::function<void(const Event&, long result)> after = {};
};

// Installs hooks for its lifetime; one set at a time. Calls made by the
// hooks themselves go straight to the system.
class ScopedHooks {
 public:
  explicit ScopedHooks(Hooks hooks);
  ~ScopedHooks();
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;
};

// The path a descriptor stands for, as the kernel names it ("" if none).
std::string path_of(int fd);

// The path `name` names relative to `fd` (AT_FDCWD: the working directory).
std::string path_at(int fd, const char* name);

}  // namespace nimbrook::testing::fs_calls
