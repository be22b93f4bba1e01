#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "query.h"
#include "text.h"

namespace nimbrook::query {
namespace {

// The slices as the contract reads, line by line with no shortcut for ASCII:
// up to three non-blank lines ("\n" or "\r\n" ends), 280 characters with a
// line feed between lines counted as one; nullopt once a line looked at is
// not valid UTF-8.
std::optional<SummarySlices> reference_slices(std::string_view text) {
  SummarySlices slices;
  std::size_t pos = 0, budget = 280;
  while (pos < text.size() && slices.count < 3) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) return std::nullopt;
    if (text::is_blank(line)) continue;
    if (slices.count > 0) {
      if (budget == 0) break;
      --budget;
    }
    line = text::prefix_chars(line, budget);
    budget -= text::char_count(line);
    slices.lines[slices.count++] = line;
  }
  return slices;
}

TEST(SummarySlices, RandomTextsReadAsTheContractSays) {
  // Line ends, white space (ASCII and wider), runs that cross the sixteen-byte
  // steps and the 280-character cut, wide characters and broken sequences.
  static const char* const kPieces[] = {"\n", "\r\n", "\r", " ", "\t", "\v", "x", "word ", "0123456789abcdef",
                                        "\xc3\xa9", "\xe2\x80\x83", "\xc2\xa0", "\xff", "\xe2\x82", "\x80"};
  std::uint64_t state = 20261212;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t pieces = next() % (round % 4 == 0 ? 200 : 30);
    for (std::size_t k = 0; k < pieces; ++k) {
      // Mostly plain text, as bodies are; a broken sequence now and then.
      const std::size_t pick = next() % 64;
      if (pick < 24) {
        text += std::string(next() % 90, 'a');
      } else {
        text += kPieces[pick % std::size(kPieces)];
      }
    }
    const auto got = summary_slices(text);
    const auto want = reference_slices(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text::debug_quoted(text);
    if (!got) continue;
    ASSERT_EQ(got->count, want->count) << text::debug_quoted(text);
    for (std::size_t i = 0; i < got->count; ++i) {
      // The same bytes of `text`, not merely equal texts.
      EXPECT_EQ(got->lines[i].data(), want->lines[i].data()) << text::debug_quoted(text);
      ASSERT_EQ(got->lines[i].size(), want->lines[i].size()) << text::debug_quoted(text);
    }
  }
}

}  // namespace
}  // namespace nimbrook::query
