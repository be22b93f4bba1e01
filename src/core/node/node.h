// A node: one Markdown file under the graph root, its frontmatter record, its
// body and its path relative to the root; reading, rendering and the atomic
// write of node files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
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

}  // namespace nimbrook::node
