// Text helpers shared by every module: filling message templates, UTF-8
// validation and lossy display, Unicode White_Space trimming, and counting
// characters by Unicode scalar value.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrook::text {

namespace detail {
inline void append(std::string& out, std::string_view s) { out += s; }
inline void append(std::string& out, const char* s) { out += s; }
inline void append(std::string& out, const std::string& s) { out += s; }
inline void append(std::string& out, char c) { out += c; }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void append(std::string& out, I v) { out += std::to_string(v); }
void fill_next(std::string& out, std::string_view& templ);
}  // namespace detail

// Replaces each "{}" of `templ`, in order, with the next argument's text:
// fill("node {} not found", id). Arguments are text or integers.
template <class... Args>
std::string fill(std::string_view templ, const Args&... args) {
  std::string out;
  out.reserve(templ.size() + 32);
  ((detail::fill_next(out, templ), detail::append(out, args)), ...);
  out += templ;
  return out;
}

bool is_valid_utf8(std::string_view s);
// Every byte below 0x80 (which is valid UTF-8 with one character per byte).
bool is_ascii(std::string_view s);

// `s` with each maximal invalid UTF-8 subsequence replaced by one U+FFFD.
std::string lossy(std::string_view s);

// Decodes the scalar at `s[i]` (s must be valid UTF-8) and advances i. A
// sequence cut short by the end of `s` reads as U+FFFD, one byte long.
char32_t decode(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space (the set Rust's char::is_whitespace uses).
bool is_whitespace(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// Number of Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view s);
// The longest prefix of valid UTF-8 `s` holding at most `n` scalar values.
std::string_view prefix_chars(std::string_view s, std::size_t n);

// `s` in double quotes with backslash escapes: \" \\ \t \n \r \0, \u{hex}
// for characters that are not printable or that extend the grapheme before
// them, and \xNN for bytes that are not valid UTF-8. The form messages use to
// show a string value or a path unambiguously.
std::string debug_quoted(std::string_view s);

}  // namespace nimbrook::text
