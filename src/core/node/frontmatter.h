// The node file text: the YAML frontmatter between "---" lines, then the body.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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

// The two ways from frontmatter text (between the "---" lines) to the record,
// exposed so that tests can hold them to the same results:
// `bind_simple_frontmatter` binds the common shape as the simple reader reads
// it, with no value tree, and declines (nullopt) anything else, including
// frontmatter that fails to bind; `bind_frontmatter` reads the value tree and
// binds it, the reference, with its failure's message.
std::optional<NodeMetadata> bind_simple_frontmatter(std::string_view yaml_text);
std::expected<NodeMetadata, std::string> bind_frontmatter(std::string_view yaml_text);

// "---\n", the metadata as YAML, "---\n", the body (ending in a line feed when
// non-empty).
std::expected<std::string, std::string> serialize_markdown_node(const NodeMetadata& metadata, std::string_view body);

}  // namespace nimbrook::node::frontmatter
