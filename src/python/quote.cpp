// Text values in representations are shown quoted, so that invisible and
// look-alike characters (a trailing space, a combining accent, a zero-width
// joiner) can be told apart.
#include <utf8proc.h>

#include <cstdio>

#include "frame.h"
#include "text.h"

namespace nimbrook::python {

namespace {

bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// Grapheme_Extend: utf8proc's Extend boundary class also holds the emoji skin
// tone modifiers, which stand on their own and are shown as they are.
bool extends_grapheme(char32_t c) {
  if (c >= 0x1F3FB && c <= 0x1F3FF) return false;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace

std::string quote(std::string_view utf8) {
  std::string fixed;
  if (!text::is_valid_utf8(utf8)) {
    fixed = text::lossy(utf8);
    utf8 = fixed;
  }
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t start = i;
    char32_t c = text::decode(utf8, i);
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (extends_grapheme(c) || !is_printable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(utf8.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace nimbrook::python
