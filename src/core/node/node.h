// A node: one Markdown file under the graph root, its frontmatter record, its
// body and its path relative to the root; reading, rendering and the atomic
// write of node files.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "yaml/value.h"

namespace nimbrook::node {

struct NodeMetadata {
  std::string id;
  std::string node_type;               // frontmatter key "type"
  std::optional<std::string> source;   // "source", read also from "source_uri"
  std::vector<std::string> links;
  std::map<std::string, yaml::Value> extra;  // every other key, byte-wise order
};

struct Node {
  NodeMetadata metadata;
  std::string body;
  std::filesystem::path relative_path;

  // Reads and parses `path`; relative_path is `path` with `root` removed.
  static Result<Node> from_file(const std::filesystem::path& path, const std::filesystem::path& root);
  // The whole file text.
  Result<std::string> to_markdown() const;
  // Atomically replaces root/relative_path (temporary file, fsync, rename).
  Status write_to(const std::filesystem::path& root) const;
};

// File primitives behind node reading and writing, shared with the journal.

// The whole file as text; text that is not UTF-8 is IoError::invalid_utf8().
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// The whole file `name` (relative to the directory open as `dir_fd`, or to the
// working directory with AT_FDCWD) read into `out`, replacing its contents and
// reusing its capacity. Not checked for UTF-8.
std::expected<void, IoError> read_file_at(int dir_fd, const char* name, std::string& out);

// Creates `dir` and every missing ancestor (mode 0777 before the umask);
// directories that exist are accepted. An empty path is accepted as is.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir);

// Replaces `target` with `contents` so that readers see the old file or the
// new one, never a mix: a new temporary file ".tmp" + 6 random letters and
// digits, created exclusively with mode 0600 in the target's directory (made
// absolute), written whole, flushed to stable storage, renamed over the
// target. On failure the temporary file is removed and the target untouched.
// Failures to create or write the temporary file carry " at path \"...\"".
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target, std::string_view contents);

}  // namespace nimbrook::node
