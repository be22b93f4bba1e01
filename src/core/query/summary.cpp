#include <cstddef>

#include "query.h"
#include "text.h"

namespace nimbrook::query {

namespace {
constexpr std::size_t kSummaryLines = 3;
constexpr std::size_t kSummaryChars = 280;

std::string join(const SummarySlices& slices) {
  std::size_t size = slices.count > 0 ? slices.count - 1 : 0;
  for (std::size_t i = 0; i < slices.count; ++i) size += slices.lines[i].size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < slices.count; ++i) {
    if (i > 0) out += '\n';
    out += slices.lines[i];
  }
  return out;
}
}  // namespace

std::optional<SummarySlices> summary_slices(std::string_view text) {
  SummarySlices slices;
  std::size_t pos = 0;
  std::size_t budget = kSummaryChars;  // a joining line feed counts as one
  while (pos < text.size() && slices.count < kSummaryLines) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Only a carriage return that ends a "\r\n" pair goes with the line end.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Lines are mostly ASCII: one byte a character, checked in one pass.
    const bool ascii = text::is_ascii(line);
    if (!ascii && !text::is_valid_utf8(line)) return std::nullopt;
    if (text::is_blank(line)) continue;
    if (slices.count > 0) {
      if (budget == 0) break;
      --budget;
    }
    if (ascii) {
      line = line.substr(0, budget);
      budget -= line.size();
    } else {
      line = text::prefix_chars(line, budget);
      budget -= text::char_count(line);
    }
    slices.lines[slices.count++] = line;
  }
  return slices;
}

std::string summarize_text(std::string_view text) {
  if (auto slices = summary_slices(text)) return join(*slices);
  // Invalid sequences never swallow a line feed, so repairing the whole text
  // repairs each line alike.
  const std::string repaired = text::lossy(text);
  return join(*summary_slices(repaired));
}

}  // namespace nimbrook::query
