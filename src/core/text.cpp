/*
 * Implements UTF-8 checking, repair, decoding and encoding, Unicode White_Space trimming, scalar
 * counting and debug quoting over byte strings. sequence_length is the strict checker that
 * is_valid_utf8, lossy and debug_quoted share. decode trusts its input and only guards against
 * reading past the end. skip_ascii and the 8-byte word tests let runs of ASCII pass without
 * per-byte work, and trimming decodes only bytes of 0x80 or more.
 */
#include "text.h"

#include <utf8proc.h>

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrook::text {

// Appends the template text before the next "{}" and drops that text and the placeholder from
// templ. With no "{}" left, the whole rest goes out and templ empties, so any further argument is
// appended straight after it.
void detail::fill_next(std::string& out, std::string_view& templ) {
  const auto at = templ.find("{}");
  if (at == std::string_view::npos) {
    out += templ;
    templ = {};
    return;
  }
  out += templ.substr(0, at);
  templ.remove_prefix(at + 2);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
// When 0, `bad` is the length of the maximal invalid subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // bad starts at 1, so a stray continuation byte or a lead byte outside C2–F4 is replaced on its
  // own.
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // These narrowed second-byte ranges reject overlong forms (E0, F0), UTF-16 surrogates (ED) and
    // anything above U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // A sequence cut off by the end counts as one invalid subpart: a trailing "E2 82" gives bad =
    // 2, which becomes a single U+FFFD.
    if (i + k >= s.size()) { bad = k; return 0; }
    const unsigned char t = b(i + k);
    const bool ok = k == 1 ? (t >= lo && t <= hi) : (t >= 0x80 && t <= 0xBF);
    // bad = k leaves the offending byte unconsumed: "E2 41" gives bad = 1, and 0x41 is then read
    // as its own character.
    if (!ok) { bad = k; return 0; }
  }
  return need;
}

// The first position at or after `i` that may hold a byte of 0x80 or more:
// every byte before it is ASCII. Most text is ASCII, so it is tested 64, then
// 16, then 8 bytes at a time.
std::size_t skip_ascii(const char* data, std::size_t size, std::size_t i) {
#if defined(__SSE2__)
  const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)); };
  while (size - i >= 64) {
    // One movemask over the OR of four blocks only says whether a high byte is present. The
    // 16-byte loop below then finds its exact position.
    const __m128i any = _mm_or_si128(_mm_or_si128(load(i), load(i + 16)), _mm_or_si128(load(i + 32), load(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (size - i >= 16) {
    const int high = _mm_movemask_epi8(load(i));
    // The lowest set mask bit is the first high byte, e.g. mask 0b100 gives i + 2.
    if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(high)));
    i += 16;
  }
#endif
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (size - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    // This path stops at the start of the word, not at the high byte, so callers may still see
    // ASCII bytes at the returned position.
    if ((w & kHighBits) != 0) break;
    i += 8;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const char* const data = s.data();
  const std::size_t size = s.size();
  std::size_t i = 0, bad;
  while (i < size) {
    i = skip_ascii(data, size, i);
    if (i == size) break;
    // skip_ascii can stop on an ASCII byte inside a word holding a high byte, so such bytes are
    // stepped over one at a time here.
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto n = sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  std::size_t i = skip_ascii(s.data(), s.size(), 0);
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

std::string lossy(std::string_view s) {
  // Valid input is copied unchanged, skipping the slower per-sequence rebuild.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0, bad;
  while (i < s.size()) {
    const auto n = sequence_length(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

char32_t decode(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone. Continuation bytes are not checked, which relies on
  // the caller passing valid UTF-8.
  const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Text that is not UTF-8 must not lead the reading past its end.
  if (n > s.size() - i) {
    ++i;
    return U'\uFFFD';
  }
  const auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  char32_t cp;
  // E.g. "E2 82 AC": n = 3, so cp = (2 << 12) | (2 << 6) | 0x2C = 0x20AC.
  if (n == 1) cp = c;
  else if (n == 2) cp = ((c & 0x1F) << 6) | cont(1);
  else if (n == 3) cp = ((c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  else cp = ((c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  i += n;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  // E.g. U+00E9 takes the two-byte branch: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_whitespace(char32_t c) {
  // At or below space, only space and tab through carriage return count. U+0085 is the lowest
  // non-ASCII White_Space, so 0x21–0x84 return false at once.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The ASCII part of White_Space: tab, line feed, vertical tab, form feed,
// carriage return and space. Nearly every byte a trim looks at is ASCII, and
// needs no decoding.
bool is_ascii_whitespace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!is_ascii_whitespace(c)) break;
      ++i;
      continue;
    }
    // The decode works on a copy, so a non-whitespace character leaves i at its start and it stays
    // in the result.
    std::size_t next = i;
    if (!is_whitespace(decode(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!is_ascii_whitespace(c)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_whitespace(decode(s, i))) break;
    end = start;
  }
  return s.substr(0, end);
}

// The end is trimmed from what trim_start left, so all-whitespace input becomes empty.
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Continuation bytes (10xxxxxx) among the 8 bytes of `w`.
int continuation_bytes(std::uint64_t w) {
  // Top bit set and the bit below it clear.
  const std::uint64_t marks = w & ~(w << 1) & kHighBits;
  return __builtin_popcountll(marks);
}

}  // namespace

std::size_t char_count(std::string_view s) {
  std::size_t n = s.size();
  std::size_t i = 0;
  for (; s.size() - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    // Each continuation byte belongs to a character already counted by its lead byte, so it is
    // subtracted. "é" (C3 A9) is 2 bytes minus 1, giving 1. Words with no high bit hold no
    // continuation bytes and are skipped.
    if ((w & kHighBits) != 0) n -= static_cast<std::size_t>(continuation_bytes(w));
  }
  for (; i < s.size(); ++i) n -= (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  return n;
}

std::string_view prefix_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, seen = 0;
  // Whole ASCII words while they fit within the budget.
  while (s.size() - i >= 8 && seen + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if ((w & kHighBits) != 0) break;
    i += 8;
    seen += 8;
  }
  for (; i < s.size(); ++i) {
    // The loop breaks on the lead byte of character n + 1, so the nth character's continuation
    // bytes are kept. With "aé" and n = 1, it breaks at index 1 and returns "a"; with n = 0 it
    // returns "".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return s.substr(0, i);
}

namespace {

bool needs_unicode_escape(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  // Emoji modifiers share the grapheme class Extend but are printable symbols.
  if (utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND && !(c >= 0x1F3FB && c <= 0x1F3FF)) {
    return true;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      // Other space separators, such as U+00A0, look like a plain space, so they are escaped. The
      // plain space itself is kept.
      return c != U' ';
    default:
      return false;
  }
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0, bad;
  while (i < s.size()) {
    const auto n = sequence_length(s, i, bad);
    if (n == 0) {
      // Each byte of the invalid subpart is shown separately, e.g. a lone 0xFF becomes \xFF.
      for (std::size_t k = 0; k < bad; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kHexUpper[b >> 4];
        out += kHexUpper[b & 0xF];
      }
      i += bad;
      continue;
    }
    std::size_t next = i;
    const char32_t c = decode(s, next);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(c)) {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            const unsigned digit = (c >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
              out += kHex[digit];
              started = true;
            }
          }
          out += '}';
        } else {
          // The character is printable, so its original bytes are copied as they stand.
          out.append(s.substr(i, n));
        }
    }
    i = next;
  }
  out += '"';
  return out;
}

}  // namespace nimbrook::text
