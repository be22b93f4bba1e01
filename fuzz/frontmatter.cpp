// The simple frontmatter reader against libyaml's reading of the same text:
// whatever the simple reader takes, libyaml must read as the same value, and
// the record bound directly must be the record bound from libyaml's tree.
#include "check.h"
#include "node/frontmatter.h"
#include "text.h"
#include "yaml/reader.h"

using namespace nimbrook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Node files are refused before parsing unless they are valid UTF-8.
  if (!text::is_valid_utf8(text)) return 0;

  if (const auto simple = yaml::parse_simple(text)) {
    const auto full = yaml::parse_full(text);
    fuzz::check(full.has_value(), "the simple reader took text libyaml refuses", full ? "" : full.error());
    fuzz::check(fuzz::identical(*simple, *full), "the simple reader and libyaml read different values");
  }
  if (const auto direct = node::frontmatter::bind_simple_frontmatter(text)) {
    const auto reference = node::frontmatter::bind_frontmatter(text);
    fuzz::check(reference.has_value(), "bound directly, refused from libyaml's tree",
                reference ? "" : reference.error());
    fuzz::check(fuzz::same_record(*direct, *reference), "bound directly to another record than from libyaml's tree");
  }
  return 0;
}
