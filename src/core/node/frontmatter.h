// The node file text: the YAML frontmatter between "---" lines, then the body.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "node/node.h"

namespace nimbrook::node::frontmatter {

// Splits and parses a whole file. `path` only names the file in messages.
// Failures are the parser's sentence, which callers wrap in NodeParse.
std::expected<std::pair<NodeMetadata, std::string>, std::string> parse_markdown_node(
    std::string_view text, const std::filesystem::path& path);

// parse_markdown_node for text known to be valid UTF-8 (as read_text_file
// returns it), which is not checked again; the body is left in `text` for the
// caller to copy where it keeps it. `shown_path` is called for the path's
// text only when a message needs it.
struct ParsedNodeText {
  NodeMetadata metadata;
  std::string_view body;
};
std::expected<ParsedNodeText, std::string> parse_valid_markdown_node(std::string_view text,
                                                                     const std::function<std::string()>& shown_path);

// "---\n", the metadata as YAML, "---\n", the body (ending in a line feed when
// non-empty).
std::expected<std::string, std::string> serialize_markdown_node(const NodeMetadata& metadata, std::string_view body);

}  // namespace nimbrook::node::frontmatter
