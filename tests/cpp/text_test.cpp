#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.h"

namespace nimbrook::text {
namespace {

// UTF-8 validation skips ASCII several bytes at a time (up to 64): a bad or
// good sequence must be judged the same at every offset, within and across
// those blocks, and at the very end.
TEST(TextUtf8, JudgesSequencesTheSameAtEveryOffset) {
  const struct {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"\xC3\xA9", true},          {"\xE2\x82\xAC", true},     {"\xF0\x9F\x98\x80", true},
      {"\xEF\xBB\xBF", true},      {"\xF4\x8F\xBF\xBF", true}, {"\xED\x9F\xBF", true},
      {"\x80", false},             {"\xBF", false},            {"\xC0\xAF", false},
      {"\xC1\xBF", false},         {"\xC3", false},            {"\xC3\x41", false},
      {"\xE0\x80\xAF", false},     {"\xE2\x82", false},        {"\xED\xA0\x80", false},
      {"\xF0\x8F\xBF\xBF", false}, {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false},
      {"\xFF", false},             {"\xFE", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 140; ++before) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{33}, std::size_t{70}}) {
        const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << "before " << before << " after " << after;
        EXPECT_FALSE(is_ascii(text)) << "before " << before << " after " << after;
        EXPECT_TRUE(is_ascii(std::string(before, 'a') + "\x7f" + std::string(after, 'z')));
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'x')));
  EXPECT_TRUE(is_valid_utf8(std::string("nul\0inside", 10)));
}

// Counting and cutting by characters, also done several bytes at a time,
// against a byte-by-byte count.
TEST(TextUtf8, CountsAndCutsByCharacters) {
  const auto starts = [](std::string_view s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
    }
    return out;
  };
  for (const char* piece : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    for (std::size_t before = 0; before <= 20; ++before) {
      const std::string s = std::string(before, 'a') + piece + std::string(11, 'b') + piece + "c";
      const std::vector<std::size_t> chars = starts(s);
      EXPECT_EQ(char_count(s), chars.size()) << before;
      for (std::size_t n = 0; n <= chars.size() + 1; ++n) {
        const std::size_t end = n < chars.size() ? chars[n] : s.size();
        EXPECT_EQ(prefix_chars(s, n), s.substr(0, end)) << before << " " << n;
      }
    }
  }
}

// Trimming skips ASCII without decoding it: every White_Space character,
// ASCII or not, goes from either end, and nothing else does (the other
// control characters, a zero-width space, a broken sequence).
TEST(TextTrim, TakesWhiteSpaceFromBothEndsOnly) {
  const struct {
    std::string_view text, start, end, both;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {" a ", "a ", " a", "a"},
      {"\t\r\nx y\n", "x y\n", "\t\r\nx y", "x y"},
      {"\x1c\x1f" "a\x1f", "\x1c\x1f" "a\x1f", "\x1c\x1f" "a\x1f", "\x1c\x1f" "a\x1f"},
      {"\u00a0 \u3000a\u2028\u0085", "a\u2028\u0085", "\u00a0 \u3000a", "a"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {" \xFFx\x80 ", "\xFFx\x80 ", " \xFFx\x80", "\xFFx\x80"},
      {"\u2000\u200a", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_end(c.text), c.end) << c.text;
    EXPECT_EQ(trim(c.text), c.both) << c.text;
  }
}

// A sequence cut short by the end of the text is no character: what follows
// in memory (here the rest of a line separator) must not be read into it.
TEST(TextTrim, StopsAtASequenceCutShortByTheEnd) {
  const std::string_view buffer = "x\xE2\x80\xA8";  // "x" and U+2028
  for (std::size_t cut = 2; cut < buffer.size(); ++cut) {
    const std::string_view text = buffer.substr(0, cut);
    EXPECT_EQ(trim(text), text) << cut;
    EXPECT_EQ(trim_start(text.substr(1)), text.substr(1)) << cut;
  }
  std::size_t at = 1;
  EXPECT_EQ(decode(buffer.substr(0, 2), at), U'\uFFFD');
  EXPECT_EQ(at, 2u);
}

}  // namespace
}  // namespace nimbrook::text
