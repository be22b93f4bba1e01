// Resolved content: what a node's content turned out to be. Its own Markdown
// body ("local"), the text of an external file ("text"), or a description of
// an external asset that is not read whole ("external_asset"). Plain values,
// copied whenever they are handed out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrook::lakehouse::content {

struct Local {
  std::string body;
  bool operator==(const Local&) const = default;
};

struct Text {
  std::string uri;  // as passed to the resolver
  std::string body;
  bool operator==(const Text&) const = default;
};

struct ExternalAsset {
  std::string uri;  // as passed to the resolver
  std::string format;
  std::optional<std::uint64_t> size_bytes;
  std::optional<bool> parquet_magic_valid;
  std::optional<std::string> snippet;
  bool operator==(const ExternalAsset&) const = default;
};

struct ResolvedContent {
  std::variant<Local, Text, ExternalAsset> value;

  // "local", "text" or "external_asset".
  std::string_view kind_name() const;
  // A Markdown rendering for agents; nothing escaped, no final line feed.
  std::string to_markdown() const;

  bool operator==(const ResolvedContent&) const = default;
};

}  // namespace nimbrook::lakehouse::content
