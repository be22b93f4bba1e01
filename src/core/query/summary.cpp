#include <bit>
#include <cstddef>

#include "query.h"
#include "text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrook::query {

namespace {
constexpr std::size_t kSummaryLines = 3;
constexpr std::size_t kSummaryChars = 280;

// Where a line ends, and whether it is all ASCII (one byte a character, no
// check needed).
struct LineEnd {
  std::size_t at;  // its line feed, or npos at the end of the text
  bool ascii;
};

// One pass finds both, sixteen bytes a step where the SSE2 unit is there:
// a summary reads a few lines of a few hundred bytes each, and a memchr and
// an ASCII test per line read each twice and branch on both.
LineEnd find_line_end(std::string_view text, std::size_t from) {
  const char* const data = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  for (; text.size() - i >= 16; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feed)));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if ((feeds | high) == 0) continue;
    // Bits are bytes in order: only high bytes before the line feed count.
    const unsigned before_feed = (feeds & -feeds) - 1;  // all bits when none
    if ((high & before_feed) != 0) break;
    return {i + static_cast<std::size_t>(std::countr_zero(feeds)), true};
  }
#endif
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '\n') return {i, true};
    if (c >= 0x80) return {text.find('\n', i), false};
  }
  return {std::string_view::npos, true};
}

// text::is_blank for a line known to be ASCII.
bool is_blank_ascii(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && (c < 0x09 || c > 0x0D)) return false;
  }
  return true;
}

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
    const LineEnd found = find_line_end(text, pos);
    const std::size_t end = found.at;
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // Only a carriage return that ends a "\r\n" pair goes with the line end.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const bool ascii = found.ascii;
    if (!ascii && !text::is_valid_utf8(line)) return std::nullopt;
    if (ascii ? is_blank_ascii(line) : text::is_blank(line)) continue;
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
