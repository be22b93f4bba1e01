// Every node the reader accepts is written and read back: the same metadata,
// the body with one final line feed added when it had none, and writing the
// node read back gives the same text again.
#include <string>

#include "check.h"
#include "node/frontmatter.h"

using namespace nimbrook;
using node::frontmatter::parse_markdown_node;
using node::frontmatter::serialize_markdown_node;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto read = parse_markdown_node(text, "n.md");
  if (!read) return 0;
  const auto& [metadata, body] = *read;

  const auto written = serialize_markdown_node(metadata, body);
  fuzz::check(written.has_value(), "a node that was read cannot be written", written ? "" : written.error());
  const auto back = parse_markdown_node(*written, "n.md");
  fuzz::check(back.has_value(), "the written node cannot be read", back ? *written : back.error() + "\n" + *written);
  fuzz::check(fuzz::same_record(back->first, metadata), "the metadata read back differs", *written);
  std::string expected_body = body;
  if (!expected_body.empty() && expected_body.back() != '\n') expected_body += '\n';
  fuzz::check(back->second == expected_body, "the body read back differs", *written);

  const auto again = serialize_markdown_node(back->first, back->second);
  fuzz::check(again && *again == *written, "writing the node read back gives another text", *written);
  return 0;
}
