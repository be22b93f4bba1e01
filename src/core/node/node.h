// A node: one Markdown file under the graph root, its frontmatter record, its
// body and its path relative to the root; reading, rendering and the atomic
// write of node files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "error.h"
#include "yaml/value.h"

struct stat;

namespace nimbrook::confined {
class Fd;
class DirectorySyncs;
}  // namespace nimbrook::confined

namespace nimbrook::node {

// The frontmatter keys a node does not declare, sorted by key byte-wise: a
// flat vector of (key, value) pairs. A node holds a handful of such keys and
// they are read far more often than changed, so a vector costs a fraction of
// a tree's node per key. The part of std::map's interface the system uses;
// adding or removing a key moves the pairs after it, so a whole set of keys is
// best built at once with `from_unsorted`.
class ExtraMap {
 public:
  using key_type = std::string;
  using mapped_type = yaml::Value;
  using value_type = std::pair<std::string, yaml::Value>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  ExtraMap() = default;
  // Like std::map's: of pairs with equal keys the first is kept.
  ExtraMap(std::initializer_list<value_type> items);
  // Pairs in any order; of pairs with equal keys the first is kept.
  static ExtraMap from_unsorted(std::vector<value_type> items);

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator cbegin() const { return items_.begin(); }
  const_iterator cend() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  size_type size() const { return items_.size(); }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range for a missing key, as std::map::at does.
  yaml::Value& at(std::string_view key);
  const yaml::Value& at(std::string_view key) const;
  // The value under `key`, inserted as null when missing.
  yaml::Value& operator[](std::string_view key) { return try_emplace(std::string(key)).first->second; }

  // Inserts (key, Value(args...)) unless the key is present.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string key, Args&&... args) {
    auto at = lower_bound(key);
    if (at != items_.end() && at->first == key) return {at, false};
    at = items_.emplace(at, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    return {at, true};
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(std::string key, Args&&... args) {
    return try_emplace(std::move(key), std::forward<Args>(args)...);
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string key, V&& value) {
    auto [at, inserted] = try_emplace(std::move(key));
    at->second = std::forward<V>(value);
    return {at, inserted};
  }
  size_type erase(std::string_view key);
  iterator erase(const_iterator at) { return items_.erase(at); }
  void clear() { items_.clear(); }

  bool operator==(const ExtraMap& other) const = default;

 private:
  iterator lower_bound(std::string_view key);

  std::vector<value_type> items_;
};

// What an exact copy of a file keeps besides its bytes.
struct FileStamp {
  unsigned mode = 0;             // permission bits, st_mode & 07777
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch

  bool operator==(const FileStamp&) const = default;
};

// A file as it lies on disk: its bytes and its stamp, taken through one
// descriptor so that they belong together.
struct FileImage {
  std::string bytes;
  FileStamp stamp;
};

struct NodeMetadata {
  std::string id;
  std::string node_type;               // frontmatter key "type"
  std::optional<std::string> source;   // "source", read also from "source_uri"
  std::vector<std::string> links;
  ExtraMap extra;                      // every other key, byte-wise order
};

struct Node {
  NodeMetadata metadata;
  std::string body;
  std::filesystem::path relative_path;

  // Reads and parses `path`; relative_path is `path` with `root` removed.
  // When `image` is given, it receives the file's bytes and stamp as read.
  static Result<Node> from_file(const std::filesystem::path& path, const std::filesystem::path& root,
                                FileImage* image = nullptr);
  // The whole file text.
  Result<std::string> to_markdown() const;
  // Atomically replaces root/relative_path (temporary file, fsync, rename),
  // its directories opened below the root without following links, and
  // flushes the directories whose names it changed (the file's, and those in
  // which it made a missing directory) before it returns.
  Status write_to(const std::filesystem::path& root) const;
  // The same, leaving those directories in `syncs` for the caller to flush
  // once with the others it changed.
  Status write_to(const std::filesystem::path& root, confined::DirectorySyncs& syncs) const;
};

// File primitives behind node writing, shared with the journal (reading is
// file_read's).

// Whether `path` holds a NUL. No file name does, and the system would read
// such a path only up to it, naming another file.
inline bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// stat(2) of `path`, following links; a path with a NUL names nothing.
bool stat_path(const std::filesystem::path& path, struct stat& st);

// Sets the modification time of the file open as `fd` to `modified_ns`,
// leaving its access time.
std::expected<void, IoError> set_modified(int fd, std::int64_t modified_ns);

// The stamp of a file's status.
FileStamp stamp_of(const struct stat& st);

}  // namespace nimbrook::node
