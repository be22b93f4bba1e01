// Reading whole files into memory: node files, the configuration, the
// lakehouse's text files and the batch journal all come through here. A file
// is opened without waiting (a pipe in a node file's place must not hang the
// caller), checked through its open descriptor (what was checked is what is
// read), and read under a bound on its size, so that a file larger than the
// process can hold fails as an error instead of running memory out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "confined.h"
#include "error.h"

namespace nimbrook::file_read {

// Which files a read takes.
enum class Accepts {
  // Regular files only: a pipe, socket or device fails as "not a regular
  // file" before anything waits on it or reads from it. read_file_at opens
  // what the name leads to (following a link) as a path only and reads it
  // through that descriptor (look_at, read_looked_at), so that no device
  // acts on being opened, however the name or a link at it changes
  // meanwhile. A directory fails as reading one does, "Is a directory".
  RegularFiles,
  // The same, for a name a directory listing has just called a regular
  // file: read_file_at opens it without another look, and without following
  // a link, so that a name swapped for a link since the listing leads
  // nowhere: that fails with ELOOP, for the caller to take the name as the
  // link it now is. Anything else put in its place is refused through the
  // open descriptor.
  ListedRegularFiles,
  // Pipes and devices too, opened as any reader would (waiting for a pipe's
  // writer): for a file the caller names itself, such as a configuration a
  // shell hands over through a pipe. The size bound still holds.
  AnyFile,
};

// The largest file read whole: a quarter of the least of the physical memory
// and the address-space and data-segment limits (a whole-file read is held
// up to about four times at once: the text read, the parsed body or a
// cached copy, the result handed out and its Python string).
std::uint64_t size_bound();

// Refuses the kinds of file `accepts` does not take, by their status.
std::expected<void, IoError> check_status(const struct stat& st, Accepts accepts);

// The descriptor's metadata, refused as check_status refuses.
std::expected<struct stat, IoError> check_descriptor(int fd, Accepts accepts);

// Reads the open descriptor `fd` whole into `out` (replacing its contents,
// reusing its capacity), `st` being what check_descriptor gave for it. Fails
// before reading when the file's size exceeds size_bound(), and while reading
// when it grows past it or the memory for it cannot be had. `fd` stays open.
std::expected<void, IoError> read_checked_descriptor(int fd, std::string& out, const struct stat& st);

// Reads the open descriptor `fd` whole into `out` (replacing its contents,
// reusing its capacity) after check_descriptor. Fails before reading when the
// file's size exceeds size_bound(), and while reading when it grows past it or
// the memory for it cannot be had. `fd` stays open. When `status` is given,
// it receives the file's metadata as checked.
std::expected<void, IoError> read_descriptor(int fd, std::string& out, Accepts accepts,
                                             struct stat* status = nullptr);

// What a name leads to, a link at it followed, opened as a path only
// (O_PATH): nothing is opened for reading, so no device acts on being opened
// and no pipe is waited on. `status` is what the descriptor stands for.
struct LookedAt {
  confined::Fd path;
  struct stat status;
};

// `name` in the directory open as `dir_fd` (or in the working directory with
// AT_FDCWD), looked at as LookedAt; fails as open(2) does.
std::expected<LookedAt, IoError> look_at(int dir_fd, const char* name);

// Reads whole into `out` (as read_checked_descriptor) the file that `file`
// stands for, `file` being look_at(dir_fd, name): refused as check_status
// refuses (RegularFiles) before anything is opened for reading; then opened
// for reading through its descriptor (/proc/self/fd/N) and checked to be the
// same file, so that what was looked at is what is read. Where /proc is not
// mounted, `name` is opened in `dir_fd` instead, following a link, and
// checked through the open descriptor. When `status` is given, it receives
// the metadata of the file read.
std::expected<void, IoError> read_looked_at(const LookedAt& file, int dir_fd, const char* name, std::string& out,
                                            struct stat* status = nullptr);

// The file `name`, relative to the directory open as `dir_fd` (or to the
// working directory with AT_FDCWD), read whole into `out` by read_descriptor.
// Not checked for UTF-8.
std::expected<void, IoError> read_file_at(int dir_fd, const char* name, std::string& out,
                                          Accepts accepts = Accepts::RegularFiles, struct stat* status = nullptr);

// The whole file as text; text that is not UTF-8 is IoError::invalid_utf8().
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path,
                                                   Accepts accepts = Accepts::RegularFiles);

}  // namespace nimbrook::file_read
