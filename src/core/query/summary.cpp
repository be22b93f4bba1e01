#include <array>
#include <cstddef>

#include "query.h"
#include "text.h"

namespace nimbrook::query {

namespace {
constexpr std::size_t kSummaryLines = 3;
constexpr std::size_t kSummaryChars = 280;
}  // namespace

std::string summarize_text(std::string_view text) {
  // Every index entry keeps its summary, so it is built at its exact size
  // rather than from whole (possibly long) lines cut afterwards.
  std::array<std::string, kSummaryLines> repaired;
  std::array<std::string_view, kSummaryLines> lines;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < kSummaryLines) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Only a carriage return that ends a "\r\n" pair goes with the line end.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Bodies read from node files are valid UTF-8; text from elsewhere is
    // shown lossily rather than decoded past its end.
    if (!text::is_valid_utf8(line)) {
      repaired[kept] = text::lossy(line);
      line = repaired[kept];
    }
    if (text::is_blank(line)) continue;
    lines[kept++] = line;
  }

  // Joined by line feeds and cut to the character limit; a line feed
  // counts as one character of the limit.
  std::size_t budget = kSummaryChars;
  std::size_t count = 0;
  std::size_t size = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    if (i > 0) {
      if (budget == 0) break;
      --budget;
      ++size;
    }
    lines[i] = text::prefix_chars(lines[i], budget);
    budget -= text::char_count(lines[i]);
    size += lines[i].size();
    count = i + 1;
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace nimbrook::query
