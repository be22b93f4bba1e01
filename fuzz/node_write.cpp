// Every node the reader accepts is written and read back: the same metadata,
// the body with one final line feed added when it had none, characters
// beyond the Basic Multilingual Plane written as they are, and writing the
// node read back gives the same text again.
#include <string>

#include "check.h"
#include "node/frontmatter.h"

using namespace nimbrook;
using node::frontmatter::parse_markdown_node;
using node::frontmatter::serialize_markdown_node;

namespace {

// Characters beyond the Basic Multilingual Plane: one 4-byte UTF-8 sequence
// each, counted by their lead bytes.
std::size_t astral_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += static_cast<unsigned char>(c) >= 0xF0;
  return n;
}

std::size_t astral_count(const yaml::Value& v) {
  const yaml::Value& inner = v.untagged();
  if (const auto* s = inner.get<std::string>()) return astral_count(*s);
  std::size_t n = 0;
  if (const auto* seq = inner.get<yaml::Sequence>()) {
    for (const auto& item : *seq) n += astral_count(item);
  } else if (const auto* map = inner.get<yaml::Mapping>()) {
    for (const auto& [key, value] : *map) n += astral_count(key) + astral_count(value);
  }
  return n;
}

std::size_t astral_count(const node::NodeMetadata& m) {
  std::size_t n = astral_count(m.id) + astral_count(m.node_type) + (m.source ? astral_count(*m.source) : 0);
  for (const auto& link : m.links) n += astral_count(link);
  for (const auto& [key, value] : m.extra) n += astral_count(key) + astral_count(value);
  return n;
}

}  // namespace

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
  // Written as they are, not as "\U0001F600".
  const std::string_view frontmatter = std::string_view(*written).substr(0, written->size() - expected_body.size());
  fuzz::check(astral_count(frontmatter) == astral_count(metadata), "a character beyond the BMP written escaped",
              *written);

  const auto again = serialize_markdown_node(back->first, back->second);
  fuzz::check(again && *again == *written, "writing the node read back gives another text", *written);
  return 0;
}
