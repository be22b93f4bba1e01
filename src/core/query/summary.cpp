#include <cstddef>

#include "query.h"
#include "text.h"

namespace nimbrook::query {

namespace {
constexpr std::size_t kSummaryLines = 3;
constexpr std::size_t kSummaryChars = 280;
}  // namespace

std::string summarize_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < kSummaryLines) {
    std::size_t end = text.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
    // Only a carriage return that ends a "\r\n" pair goes with the line end.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    pos = next;
    // Bodies read from node files are valid UTF-8; text from elsewhere is
    // shown lossily rather than decoded past its end.
    std::string repaired;
    if (!text::is_valid_utf8(line)) {
      repaired = text::lossy(line);
      line = repaired;
    }
    if (text::is_blank(line)) continue;
    if (kept++ > 0) out += '\n';
    out += line;
    if (text::char_count(out) >= kSummaryChars) break;
  }
  out.resize(text::prefix_chars(out, kSummaryChars).size());
  return out;
}

}  // namespace nimbrook::query
