/*
 * Intercepts the file system calls made anywhere in the test binary and runs each one between
 * optional test hooks before or instead of the system's own call. Each exported C function looks
 * up the next definition of its name once, describes the call as an Event, and hands both to
 * through_hooks. ScopedHooks stores a single Hooks value in a mutex-guarded global for as long as
 * it lives. through_hooks copies that value on every call and runs the hooks outside the lock. A
 * per-thread flag sends calls made from inside a hook straight to the system. path_of and path_at
 * turn a descriptor, or a descriptor plus a relative name, into a path that hooks can match
 * against.
 */
#include "fs_calls.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <optional>

namespace nimbrook::testing::fs_calls {
namespace {

// Guards only `installed`; hooks run after the lock is released, so a hook that blocks or makes
// file calls does not hold up a thread installing or removing hooks.
std::mutex hooks_mutex;
// The current hooks, empty while no ScopedHooks is alive; a constructor overwrites it and a
// destructor resets it.
std::optional<Hooks> installed;
// Per thread, so a hook running on one thread does not switch interception off for calls other
// threads make at the same moment.
thread_local bool inside_hook = false;

// The system's definition of `name`, found past this binary's.
template <class Function>
Function system_call(const char* name) {
  // RTLD_NEXT searches the objects loaded after this one, so the wrapper gets the C library's
  // definition instead of finding itself and recursing.
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Runs `real` between the hooks, when any are installed and this thread is
// not inside one already.
template <class Real>
long through_hooks(const Event& event, Real&& real) {
  // Stays empty when this thread is already inside a hook, so the nested call takes the plain
  // `real()` path below.
  std::optional<Hooks> hooks;
  if (!inside_hook) {
    std::lock_guard lock(hooks_mutex);
    // Both std::function objects are copied, so the hooks run from this copy and a ScopedHooks
    // destroyed on another thread mid-call cannot destroy a function while it executes.
    hooks = installed;
  }
  if (!hooks) return real();
  // Any intercepted call that `before` itself makes sees inside_hook set and skips the hooks,
  // which keeps a hook from re-entering itself.
  inside_hook = true;
  const int failure = hooks->before ? hooks->before(event) : 0;
  inside_hook = false;
  // Example: `before` returns EIO, the caller gets -1 with errno EIO, and the system call is never
  // made.
  if (failure != 0) {
    errno = failure;
    return -1;
  }
  const long result = real();
  // Saved right after the real call so that the `after` hook, which may make calls of its own,
  // cannot change the errno the original caller reads.
  const int saved = errno;
  if (hooks->after) {
    inside_hook = true;
    hooks->after(event, result);
    inside_hook = false;
  }
  errno = saved;
  return result;
}

}  // namespace

// Every enumerator has a case, so "?" is only returned for a value outside the enum.
std::string_view name_of(Call call) {
  switch (call) {
    case Call::openat: return "openat";
    case Call::fstatat: return "fstatat";
    case Call::fstat: return "fstat";
    case Call::mkdirat: return "mkdirat";
    case Call::renameat: return "renameat";
    case Call::unlinkat: return "unlinkat";
    case Call::fsync: return "fsync";
    case Call::flock: return "flock";
    case Call::getdents64: return "getdents64";
    case Call::futimens: return "futimens";
    case Call::openat2: return "openat2";
  }
  return "?";
}

// Replaces whatever hooks are installed rather than stacking them; when any ScopedHooks is
// destroyed, all hooks are cleared, including those of an outer one that is still alive.
ScopedHooks::ScopedHooks(Hooks hooks) {
  std::lock_guard lock(hooks_mutex);
  installed = std::move(hooks);
}

ScopedHooks::~ScopedHooks() {
  std::lock_guard lock(hooks_mutex);
  installed.reset();
}

// For AT_FDCWD, the working directory; for any other descriptor, the target of its /proc/self/fd
// link. readlink does not add a terminating zero, so the string is built from the returned length
// n, and a failed read (n of -1) yields "".
std::string path_of(int fd) {
  if (fd == AT_FDCWD) {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
  }
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

// Mirrors how the *at calls read their names. A null name means the descriptor itself, an absolute
// name ignores fd, and an empty name stands for the descriptor's own path. Example: fd open on
// /tmp/g with name "a.md" gives "/tmp/g/a.md".
std::string path_at(int fd, const char* name) {
  if (name == nullptr) return path_of(fd);
  if (name[0] == '/') return name;
  std::string base = path_of(fd);
  if (name[0] == '\0') return base;
  return base + "/" + name;
}

}  // namespace nimbrook::testing::fs_calls

using nimbrook::testing::fs_calls::Call;
using nimbrook::testing::fs_calls::Event;
using nimbrook::testing::fs_calls::system_call;
using nimbrook::testing::fs_calls::through_hooks;

extern "C" {

// openat only passes a mode when the flags create a file. Reading the variadic argument in any
// other case would read something the caller never passed.
int openat(int dir_fd, const char* name, int flags, ...) {
  mode_t mode = 0;
  // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; testing any single bit
  // would also match a plain O_DIRECTORY open.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    // A mode_t passed through `...` arrives promoted to int, so it is read as int and narrowed
    // back.
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  // Resolved once per function; C++ initialises a function-local static only once, even when
  // several threads make the first call together.
  static const auto real = system_call<int (*)(int, const char*, int, ...)>("openat");
  // Event fields in order: call, fd, name, fd2, name2, flags; openat leaves fd2 and name2 unset
  // and reports its open flags.
  return static_cast<int>(through_hooks({Call::openat, dir_fd, name, -1, nullptr, flags},
                                        [&] { return static_cast<long>(real(dir_fd, name, flags, mode)); }));
}

int fstatat(int dir_fd, const char* name, struct stat* st, int flags) noexcept {
  static const auto real = system_call<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return static_cast<int>(through_hooks({Call::fstatat, dir_fd, name, -1, nullptr, flags},
                                        [&] { return static_cast<long>(real(dir_fd, name, st, flags)); }));
}

int fstat(int fd, struct stat* st) noexcept {
  static const auto real = system_call<int (*)(int, struct stat*)>("fstat");
  return static_cast<int>(through_hooks({Call::fstat, fd}, [&] { return static_cast<long>(real(fd, st)); }));
}

int mkdirat(int dir_fd, const char* name, mode_t mode) noexcept {
  static const auto real = system_call<int (*)(int, const char*, mode_t)>("mkdirat");
  return static_cast<int>(through_hooks({Call::mkdirat, dir_fd, name},
                                        [&] { return static_cast<long>(real(dir_fd, name, mode)); }));
}

// The only wrapper that fills fd2 and name2, with the rename target; fd and name hold the source.
int renameat(int from_fd, const char* from, int to_fd, const char* to) noexcept {
  static const auto real = system_call<int (*)(int, const char*, int, const char*)>("renameat");
  return static_cast<int>(through_hooks({Call::renameat, from_fd, from, to_fd, to},
                                        [&] { return static_cast<long>(real(from_fd, from, to_fd, to)); }));
}

int unlinkat(int dir_fd, const char* name, int flags) noexcept {
  static const auto real = system_call<int (*)(int, const char*, int)>("unlinkat");
  return static_cast<int>(through_hooks({Call::unlinkat, dir_fd, name, -1, nullptr, flags},
                                        [&] { return static_cast<long>(real(dir_fd, name, flags)); }));
}

int fsync(int fd) {
  static const auto real = system_call<int (*)(int)>("fsync");
  return static_cast<int>(through_hooks({Call::fsync, fd}, [&] { return static_cast<long>(real(fd)); }));
}

// The lock operation goes into Event::flags, so a hook can tell LOCK_EX from LOCK_SH or LOCK_NB
// and fail only some of them, for instance with ENOLCK.
int flock(int fd, int operation) noexcept {
  static const auto real = system_call<int (*)(int, int)>("flock");
  return static_cast<int>(through_hooks({Call::flock, fd, nullptr, -1, nullptr, operation},
                                        [&] { return static_cast<long>(real(fd, operation)); }));
}

// The result is a byte count (or -1) and is returned as the long that through_hooks yields, with
// no narrowing to int.
ssize_t getdents64(int fd, void* buffer, size_t length) noexcept {
  static const auto real = system_call<ssize_t (*)(int, void*, size_t)>("getdents64");
  return through_hooks({Call::getdents64, fd}, [&] { return static_cast<long>(real(fd, buffer, length)); });
}

int futimens(int fd, const struct timespec times[2]) noexcept {
  static const auto real = system_call<int (*)(int, const struct timespec*)>("futimens");
  return static_cast<int>(through_hooks({Call::futimens, fd}, [&] { return static_cast<long>(real(fd, times)); }));
}

// Every system call made through syscall(2) passes here; only openat2 meets
// the hooks, with the flags of its open_how. The six arguments a system call
// can take are passed on whatever the call's own number of them, as the
// system's syscall(2) takes them: the last from the caller's stack, past
// what a caller of fewer arguments passed, which AddressSanitizer would take
// for a fault.
__attribute__((no_sanitize("address"))) long syscall(long number, ...) noexcept {
  va_list args;
  va_start(args, number);
  long a[6];
  // All six values are read as long whatever `number` is, and each is passed on unchanged, so
  // calls other than openat2 see exactly what they were given.
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  static const auto real = system_call<long (*)(long, ...)>("syscall");
  const auto call = [&] { return real(number, a[0], a[1], a[2], a[3], a[4], a[5]); };
  // Every other system call goes straight through without reading `installed` or taking the mutex.
  if (number != SYS_openat2) return call();
  // openat2 takes (dirfd, pathname, how, size), so the open_how pointer is the third value. Its
  // 64-bit flags are narrowed into Event::flags, and a null `how` reports flags 0.
  const auto* how = reinterpret_cast<const open_how*>(a[2]);
  return through_hooks({Call::openat2, static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]), -1, nullptr,
                        how != nullptr ? static_cast<int>(how->flags) : 0},
                       call);
}

}  // extern "C"
