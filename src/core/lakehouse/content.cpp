/*
 * Gives a resolved content a short kind name and a Markdown rendering, each chosen by visiting the
 * variant's alternative.
 */
#include "lakehouse/content.h"

#include "overloaded.h"
#include "text.h"

namespace nimbrook::lakehouse::content {

std::string_view ResolvedContent::kind_name() const {
  return std::visit(Overloaded{
                        [](const Local&) { return std::string_view("local"); },
                        [](const Text&) { return std::string_view("text"); },
                        [](const ExternalAsset&) { return std::string_view("external_asset"); },
                    },
                    value);
}

std::string ResolvedContent::to_markdown() const {
  // Local content is returned as its bare body, while text and external assets get a heading and
  // their URI.
  return std::visit(Overloaded{
                        [](const Local& local) { return local.body; },
                        [](const Text& t) { return text::fill("## Resolved content\n\n**URI:** `{}`\n\n{}", t.uri, t.body); },
                        [](const ExternalAsset& asset) {
                          std::string out = "## External asset";
                          out += text::fill("\n\n**URI:** `{}`", asset.uri);
                          out += text::fill("\n\n**Format:** `{}`", asset.format);
                          // Optional fields add their paragraph only when set, so an asset with no
                          // known size shows no size line.
                          if (asset.size_bytes) out += text::fill("\n\n**Size:** {} bytes", *asset.size_bytes);
                          // An unset flag is skipped entirely, but a flag set to false still
                          // prints "false", keeping "not checked" apart from "checked and
                          // invalid".
                          if (asset.parquet_magic_valid)
                            out += text::fill("\n\n**Parquet magic valid:** {}", *asset.parquet_magic_valid ? "true" : "false");
                          if (asset.snippet) out += text::fill("\n\n### Snippet\n\n{}", *asset.snippet);
                          return out;
                        },
                    },
                    value);
}

}  // namespace nimbrook::lakehouse::content
