// The shape nearly every frontmatter has, read without libyaml: a block
// mapping of plain keys whose values are plain or simply quoted scalars, flow
// sequences of such scalars on one line, block sequences of them, and nested
// block mappings of the same. It gives up (nullopt) at the first thing it is
// not sure it reads exactly as libyaml does: comments, tabs, carriage returns,
// tags, anchors, aliases, block scalars, multi-line scalars, escapes, flow
// mappings, explicit keys, document markers, unusual indentation, duplicate or
// non-string keys, characters libyaml treats specially. The full reader then
// reads the text and produces the value or the error; the differential tests
// in yaml_simple_test.cpp hold the two to the same result.

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "yaml/reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrook::yaml {

namespace {

// Deeper nesting is rare enough to leave to the full reader.
constexpr int kSimpleMaxDepth = 16;
// libyaml refuses implicit keys longer than 1024 characters.
constexpr std::size_t kMaxKeyBytes = 1000;
constexpr std::size_t kSimpleMaxEntries = 64;

constexpr bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the UTF-8 sequence at s[i] when it is a well-formed character
// that libyaml takes as ordinary text: at least U+00A0; not the line and
// paragraph separators, which it reads as line breaks; not U+FEFF, U+FFFE or
// U+FFFF. Otherwise 0.
std::size_t ordinary_non_ascii(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t need;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < need) return 0;
  for (std::size_t k = 1; k < need; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  const bool overlong = (need == 3 && cp < 0x800) || (need == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return need;
}

// The ASCII characters that start a plain scalar whatever follows them.
constexpr std::array<bool, 256> kPlainStart = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = is_alnum(static_cast<unsigned char>(c));
  for (const char c : std::string_view("_./~+()$^=<;")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The characters that start a plain scalar only in some places.
bool plain_start_otherwise(std::string_view s, std::size_t i);

// Characters that may start a plain scalar here; anything else (indicators,
// quotes handled elsewhere, '-' before a blank) is left to the full reader.
// Keys and scalars nearly all start with a letter: one look in a table.
inline bool plain_start(std::string_view s, std::size_t i) {
  return kPlainStart[static_cast<unsigned char>(s[i])] || plain_start_otherwise(s, i);
}

bool plain_start_otherwise(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '-':
      return i + 1 < s.size() && (is_alnum(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '.');
    default:
      return c >= 0x80 && ordinary_non_ascii(s, i) != 0;
  }
}

// The words resolve_plain_scalar reads as a null or a boolean.
bool is_null_or_bool_word(std::string_view text) {
  switch (text.size()) {
    case 1:
      return text == "~";
    case 4:
      return text == "null" || text == "Null" || text == "NULL" || text == "true" || text == "True" || text == "TRUE";
    case 5:
      return text == "false" || text == "False" || text == "FALSE";
    default:
      return false;
  }
}

// Whether non-empty plain text may read as a null, a boolean or a number:
// only text that starts like a number, or one of the null and boolean words;
// any other is a string as it stands. Keys like "type" and "tags" start like
// a boolean, so the words are told apart here rather than by building the
// value.
bool may_read_as_non_string(std::string_view text) {
  switch (text[0]) {
    case '~': case 'n': case 'N': case 't': case 'T': case 'f': case 'F':
      return is_null_or_bool_word(text);
    case '.': case '+': case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return true;
    default:
      return false;
  }
}

// What resolve_plain_scalar(text).is<std::string>() says of non-empty text,
// without making the value.
bool reads_as_string(std::string_view text) {
  return !may_read_as_non_string(text) || resolve_plain_scalar(text).is<std::string>();
}

// The bytes a string holds without a block of its own. (Not constexpr:
// clang before 17 cannot evaluate it as a constant.)
const std::size_t kInlineCapacity = std::string().capacity();

// `out` set to the string `text`. The values are reused from scalar to
// scalar and mostly hold a string that was moved from, its inline buffer
// free: short text goes there, without the variant's reset. Longer text gets
// a block of its own size, as the string is kept for the life of the node.
[[gnu::always_inline]] inline void set_string(Value& out, std::string_view text) {
  auto* held = out.get<std::string>();
  if (held != nullptr && text.size() <= kInlineCapacity && held->capacity() == kInlineCapacity) {
    held->assign(text.data(), text.size());
  } else {
    out.data().emplace<std::string>(text);
  }
}

// `out` set to what the plain scalar `text` reads as, the text built in place.
void set_plain(Value& out, std::string_view text) {
  if (!text.empty() && !may_read_as_non_string(text)) {
    set_string(out, text);
  } else {
    out = resolve_plain_scalar(text);
  }
}

// Printable ASCII that means nothing special anywhere in a plain scalar:
// runs of these are skipped without looking at each byte's context.
constexpr std::array<bool, 256> kOrdinary = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7F; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view(":#,[]{}")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

// The end of the run of ordinary bytes in `s` from `i`.
#if defined(__SSE2__)
// Bit k set when byte k of the sixteen at `p` is not in kOrdinary.
unsigned special_bytes(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Controls, and bytes from 0x80 up, which are negative as signed.
  __m128i special = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(':')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('#')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(',')));
  // '[' and ']' with the 0x20 bit set are '{' and '}'.
  const __m128i folded = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(folded, _mm_set1_epi8('{')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The end of the run of ordinary bytes in `s` from `i`. Sixteen bytes are
// tested at a time, anywhere in `readable`, which holds `s` and may reach
// beyond it; near the end of `readable` the last sixteen bytes are tested.
std::size_t skip_ordinary(std::string_view s, std::size_t i, std::string_view readable) {
#if defined(__SSE2__)
  const char* const readable_end = readable.data() + readable.size();
  while (i < s.size()) {
    const char* at = s.data() + i;
    unsigned mask;
    if (readable_end - at >= 16) {
      mask = special_bytes(at);
    } else if (readable.size() >= 16) {
      // Those before `at` were seen already.
      mask = special_bytes(readable_end - 16) >> (16 - (readable_end - at));
      if (mask == 0) return s.size();  // ordinary to the end of the text
    } else {
      break;
    }
    if (mask != 0) return std::min(i + static_cast<std::size_t>(__builtin_ctz(mask)), s.size());
    i += 16;
  }
  if (i >= s.size()) return s.size();
#endif
  (void)readable;
  while (i < s.size() && kOrdinary[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// The position of the first line feed in `s` from `i`, or s.size(). Lines
// are short, so memchr's call costs more than the search; sixteen bytes are
// tested at a time while the text lasts.
std::size_t line_end(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feed))) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  if (i < n && n >= 16) {
    // The last sixteen bytes, those before `i` seen already.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feed))) >> (i - (n - 16));
    return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
  }
#endif
  while (i < n && p[i] != '\n') ++i;
  return i;
}

// Single-quoted text with each doubled quote made single.
std::string undoubled(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'') ++i;  // the scan found its twin there
  }
  return out;
}

class SimpleReader {
 public:
  explicit SimpleReader(std::string_view text) : text_(text) {}

  bool read(SimpleMappingSink& sink) {
    if (!text_.empty() && !next_line()) return false;
    if (!has_line_) return sink.entries({});  // only blank lines
    if (line_indent_ != 0) return false;
    return top_mapping(sink) && !has_line_;
  }

 private:
  // Moves to the next line that is not blank; false at the end of the text
  // or when a line holds something this reader does not take (a tab, a
  // control character, a document marker at its start).
  bool next_line() {
    has_line_ = false;
    const char* p = text_.data();
    while (pos_ < text_.size()) {
      const std::size_t start = pos_;
      const std::size_t end = line_end(text_, start);
      pos_ = end + 1;
      std::size_t first = start;
      while (first < end && p[first] == ' ') ++first;
      if (first == end) continue;  // blank
      line_indent_ = first - start;
      line_ = std::string_view(p + first, end - first);
      const bool marker_start = p[first] == '-' || p[first] == '.';
      if (line_indent_ == 0 && marker_start && (line_.starts_with("---") || line_.starts_with("..."))) return fail();
      has_line_ = true;
      return true;
    }
    return true;
  }

  bool fail() {
    failed_ = true;
    has_line_ = false;
    return false;
  }

  // The entries of the top-level mapping, handed to `sink` once all are
  // read: the common values as the texts of their scalars, the rest as
  // values read through the tree.
  bool top_mapping(SimpleMappingSink& sink) {
    Scratch& scratch = SimpleReader::scratch();
    std::vector<SimpleEntry>& entries = scratch.entries;
    std::vector<ScalarText>& items = scratch.items;
    std::vector<Value>& values = scratch.values;
    entries.clear();
    items.clear();
    values.clear();
    // Where each entry's items start; spans are made once `items` stops
    // growing.
    std::array<std::size_t, kSimpleMaxEntries + 1> first_item;
    while (has_line_) {
      if (line_indent_ != 0) return false;
      std::string_view key, rest;
      if (!entry_key(key, rest)) return false;
      // Keys are checked for repeats by scanning, so large mappings are
      // left to the full reader.
      if (entries.size() == kSimpleMaxEntries) return false;
      for (const SimpleEntry& entry : entries) {
        // The last bytes tell most keys apart without a call to memcmp.
        if (entry.key.size() == key.size() && entry.key.back() == key.back() && entry.key == key) return false;
      }
      first_item[entries.size()] = items.size();
      SimpleEntry& entry = entries.emplace_back(SimpleEntry{key, SimpleEntry::Shape::null, {}, nullptr});
      // A value alone on the next lines: move there first, to see whether
      // it is a sequence.
      if (rest.empty() && !next_line()) return false;
      const LineState before = line_state();
      if (flat_value(rest, entry.shape, items)) continue;
      // Something else: read again from the same place, as a tree.
      restore(before);
      items.resize(first_item[entries.size() - 1]);
      entry.shape = SimpleEntry::Shape::other;
      Value& value = values.emplace_back();
      const bool read = rest.empty() ? block_child(0, 1, value) : scalar_or_flow(rest, value) && next_line();
      if (!read) return false;
    }
    if (failed_) return false;
    first_item[entries.size()] = items.size();
    std::size_t next_value = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SimpleEntry& entry = entries[i];
      if (entry.shape == SimpleEntry::Shape::other) {
        entry.value = &values[next_value++];
      } else {
        entry.items = std::span<const ScalarText>(items.data() + first_item[i], first_item[i + 1] - first_item[i]);
      }
    }
    return sink.entries(entries);
  }

  // Reads a value that is null, one scalar, or a sequence of scalars (on one
  // flow line or as block items), its scalars added to `items`. False for
  // anything else, and for whatever would make the tree reading decline:
  // the caller reads the value again as a tree, which decides.
  bool flat_value(std::string_view rest, SimpleEntry::Shape& shape, std::vector<ScalarText>& items) {
    const auto add = [&](std::string_view s, bool flow, std::size_t& used) {
      ScalarText& scanned = items.emplace_back();
      return scan_scalar(s, flow, used, scanned);
    };
    if (!rest.empty()) {
      if (rest.front() == '[') {
        shape = SimpleEntry::Shape::sequence;
        const auto add_flow_item = [&](std::string_view s, std::size_t& used) { return add(s, /*flow=*/true, used); };
        return flow_items(rest, add_flow_item) && next_line();
      }
      shape = SimpleEntry::Shape::scalar;
      std::size_t used = 0;
      return add(rest, /*flow=*/false, used) && only_spaces(rest.substr(used)) && next_line();
    }
    const bool dash = has_line_ && (line_.starts_with("- ") || line_ == "-");
    // The next key, or the end: the entry is null, as block_child reads it.
    if (!has_line_ || (line_indent_ == 0 && !dash)) {
      shape = SimpleEntry::Shape::null;
      return !failed_;
    }
    if (!dash) return false;  // a nested mapping
    shape = SimpleEntry::Shape::sequence;
    const auto add_block_item = [&](std::string_view item) {
      if (item.front() == '[') return false;  // a nested sequence
      std::size_t used = 0;
      return add(item, /*flow=*/false, used) && only_spaces(item.substr(used));
    };
    return sequence_items(line_indent_, add_block_item);
  }

  // Where the reading stands, to read a value again another way.
  struct LineState {
    std::size_t pos;
    bool has_line;
    bool failed;
    std::size_t line_indent;
    std::string_view line;
  };
  LineState line_state() const { return {pos_, has_line_, failed_, line_indent_, line_}; }
  void restore(const LineState& state) {
    pos_ = state.pos;
    has_line_ = state.has_line;
    failed_ = state.failed;
    line_indent_ = state.line_indent;
    line_ = state.line;
  }

  // The key of the entry on the current line, and the rest of the line after
  // ": " and the spaces that follow it.
  bool entry_key(std::string_view& key, std::string_view& rest) {
    const std::string_view line = line_;
    // The key: plain text up to ": " or a final ':'.
    if (!plain_start(line, 0)) return false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = skip_ordinary(line, 0, text_); i < line.size(); i = skip_ordinary(line, i, text_)) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c == ':' && (i + 1 == line.size() || line[i + 1] == ' ')) {
        colon = i;
        break;
      }
      const std::size_t n = char_length(line, i, /*flow=*/false);
      if (n == 0) return false;
      i += n;
    }
    if (colon == std::string_view::npos || colon > kMaxKeyBytes || line[colon - 1] == ' ') return false;
    key = line.substr(0, colon);
    if (!reads_as_string(key)) return false;
    rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return true;
  }

  // The value of an entry whose key sits at column `indent`, from `rest` or,
  // when that is empty, from the lines that follow.
  bool entry_value(std::string_view rest, std::size_t indent, int depth, Value& out) {
    if (rest.empty()) return next_line() && block_child(indent, depth, out);
    return scalar_or_flow(rest, out) && next_line();
  }

  // Entries of a block mapping whose keys sit at column `indent`, up to the
  // first line indented less.
  std::optional<Mapping> mapping(std::size_t indent, int depth) {
    if (depth > kSimpleMaxDepth) return std::nullopt;
    Mapping entries;
    while (has_line_ && line_indent_ >= indent) {
      if (line_indent_ != indent) return std::nullopt;
      std::string_view key, rest;
      if (!entry_key(key, rest)) return std::nullopt;
      if (entries.size() >= kSimpleMaxEntries) return std::nullopt;
      for (const auto& [k, v] : entries) {
        if (*k.get<std::string>() == key) return std::nullopt;
      }
      Value value;
      if (!entry_value(rest, indent, depth, value)) return std::nullopt;
      entries.emplace_back(Value(std::string(key)), std::move(value));
    }
    if (failed_) return std::nullopt;
    entries.shrink_to_fit();  // kept as read for the life of the node
    return entries;
  }

  // The value of a key written alone on its line: what the following lines
  // hold, or null.
  bool block_child(std::size_t indent, int depth, Value& out) {
    if (failed_) return false;
    const bool dash = has_line_ && (line_.starts_with("- ") || line_ == "-");
    // A sequence may sit in its key's column; anything else there is the
    // next key.
    if (!has_line_ || line_indent_ < indent || (line_indent_ == indent && !dash)) {
      out.data().emplace<Null>();
      return true;
    }
    if (dash) return sequence(line_indent_, out);
    auto inner = mapping(line_indent_, depth + 1);
    if (!inner) return false;
    out.data().emplace<Mapping>(*std::move(inner));
    return true;
  }

  // Items "- scalar" at column `indent`, each handed to `add` as the rest
  // of its line after the dash and spaces (false declines).
  template <class Add>
  bool sequence_items(std::size_t indent, Add&& add) {
    while (has_line_ && line_indent_ >= indent) {
      if (line_indent_ != indent) return false;
      if (line_ == "-") return false;
      if (!line_.starts_with("- ")) break;  // the next key, in the key's column
      std::string_view rest = line_.substr(2);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (rest.empty()) return false;
      if (!add(rest)) return false;
      if (!next_line()) return false;
    }
    return !failed_;
  }

  bool sequence(std::size_t indent, Value& out) {
    // Gathered in a vector reused from read to read, then moved into one of
    // the right size: the sequences are kept for the life of the node.
    Sequence& items = scratch().block_items;
    items.clear();
    Value item;  // each item's, moved from
    if (!sequence_items(indent, [&](std::string_view rest) {
          if (!scalar_or_flow(rest, item)) return false;
          items.push_back(std::move(item));
          return true;
        })) {
      return false;
    }
    out.data().emplace<Sequence>(exact_copy(items));
    return true;
  }

  static Sequence exact_copy(Sequence& items) {
    Sequence out;
    out.reserve(items.size());
    std::move(items.begin(), items.end(), std::back_inserter(out));
    items.clear();
    return out;
  }

  // A value that follows its key or dash on the same line, to the line's end.
  bool scalar_or_flow(std::string_view s, Value& out) {
    if (s.front() == '[') return flow_sequence(s, out);
    std::size_t used = 0;
    return scalar(s, /*flow=*/false, used, out) && only_spaces(s.substr(used));
  }

  static bool only_spaces(std::string_view s) {
    for (const char c : s) {
      if (c != ' ') return false;
    }
    return true;
  }

  // Bytes of the character at s[i] when it may stand inside a plain scalar,
  // or 0. Block context: ": " and a final ':' end the scalar (the caller
  // refuses them), " #" starts a comment. Flow context: no ':', '#' or
  // brackets at all.
  static std::size_t char_length(std::string_view s, std::size_t i, bool flow) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) return ordinary_non_ascii(s, i);
    if (c < 0x20 || c == 0x7F) return 0;
    if (c == '#' && (flow || (i > 0 && s[i - 1] == ' '))) return 0;
    if (flow && (c == ':' || c == '[' || c == ']' || c == '{' || c == '}')) return 0;
    return 1;
  }

  // A quoted scalar or a plain one at the start of `s`; `used` is how much of
  // `s` it took. Plain scalars in block context take the whole rest of the
  // line, in flow context up to the next ',' or ']'.
  bool scalar(std::string_view s, bool flow, std::size_t& used, Value& value) {
    ScalarText scanned;
    if (!scan_scalar(s, flow, used, scanned)) return false;
    if (scanned.form == ScalarText::Form::plain) {
      set_plain(value, scanned.text);
    } else if (scanned.form == ScalarText::Form::doubled) {
      value.data().emplace<std::string>(undoubled(scanned.text));
    } else {
      set_string(value, scanned.text);
    }
    return true;
  }

  // Steps over one character that may stand inside a quoted scalar; false
  // for one that sends the scalar to the full reader.
  static bool step_quoted_char(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = ordinary_non_ascii(s, i);
      i += n;
      return n != 0;
    }
    if (c < 0x20 || c == 0x7F) return false;
    ++i;
    return true;
  }

  bool scan_scalar(std::string_view s, bool flow, std::size_t& used, ScalarText& scanned) {
    const char first = s.front();
    if (first == '\'' || first == '"') {
      std::size_t i = 1;
      bool doubled = false;
      for (;;) {
        if (i >= s.size()) return false;  // continues on the next line
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == static_cast<unsigned char>(first)) {
          if (first == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
            doubled = true;
            i += 2;
            continue;
          }
          used = i + 1;
          scanned.text = s.substr(1, i - 1);
          scanned.form = doubled ? ScalarText::Form::doubled : ScalarText::Form::quoted;
          return true;
        }
        if (c == '\\' && first == '"') return false;
        if (!step_quoted_char(s, i)) return false;
      }
    }
    if (!plain_start(s, 0)) return false;
    std::size_t i = 0;
    while ((i = skip_ordinary(s, i, text_)) < s.size()) {
      const char c = s[i];
      if (flow && (c == ',' || c == ']')) break;
      if (!flow && c == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) return false;
      const std::size_t n = char_length(s, i, flow);
      if (n == 0) return false;
      i += n;
    }
    used = i;
    std::string_view text = s.substr(0, i);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    scanned.text = text;
    scanned.form = ScalarText::Form::plain;
    return true;
  }

  // "[a, 'b', c]" on one line, nothing after it but spaces; each item
  // handed to `add` as the text from its start, `add` saying how much of it
  // the item took (false declines).
  template <class Add>
  static bool flow_items(std::string_view s, Add&& add) {
    std::size_t i = 1;
    const auto skip_spaces = [&] {
      while (i < s.size() && s[i] == ' ') ++i;
    };
    skip_spaces();
    if (i < s.size() && s[i] == ']') {
      ++i;
    } else {
      for (;;) {
        skip_spaces();
        if (i >= s.size()) return false;
        std::size_t used = 0;
        if (!add(s.substr(i), used)) return false;
        i += used;
        skip_spaces();
        if (i >= s.size()) return false;
        if (s[i] == ']') {
          ++i;
          break;
        }
        if (s[i] != ',') return false;
        ++i;
        skip_spaces();
        if (i >= s.size() || s[i] == ']' || s[i] == ',') return false;
      }
    }
    return only_spaces(s.substr(i));
  }

  // Flow sequences hold only scalars here, so one reused vector serves them
  // all.
  bool flow_sequence(std::string_view s, Value& out) {
    Sequence& items = scratch().flow_items;
    items.clear();
    Value item;  // each item's, moved from
    if (!flow_items(s, [&](std::string_view rest, std::size_t& used) {
          if (!scalar(rest, /*flow=*/true, used, item)) return false;
          items.push_back(std::move(item));
          return true;
        })) {
      return false;
    }
    out.data().emplace<Sequence>(exact_copy(items));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool has_line_ = false;
  bool failed_ = false;
  std::size_t line_indent_ = 0;
  std::string_view line_;  // the current line after its indentation

  struct Scratch {
    Sequence block_items, flow_items;
    std::vector<SimpleEntry> entries;
    std::vector<ScalarText> items;
    std::vector<Value> values;
  };
  // Per thread, as reads on different threads must not share it; a read
  // never nests one block or one flow sequence in another.
  static Scratch& scratch() {
    thread_local Scratch vectors;
    return vectors;
  }
};

}  // namespace

namespace {

// parse_simple's tree: the entries in file order.
class MappingBuilder final : public SimpleMappingSink {
 public:
  bool entries(std::span<const SimpleEntry> entries) override {
    entries_.reserve(entries.size());
    for (const SimpleEntry& entry : entries) {
      Value& value = entries_.emplace_back(Value(std::string(entry.key)), Value()).second;
      switch (entry.shape) {
        case SimpleEntry::Shape::null:
          break;
        case SimpleEntry::Shape::scalar:
          assign_scalar(value, entry.items.front());
          break;
        case SimpleEntry::Shape::sequence: {
          Sequence& items = value.data().emplace<Sequence>();
          items.reserve(entry.items.size());
          for (const ScalarText& item : entry.items) assign_scalar(items.emplace_back(), item);
          break;
        }
        case SimpleEntry::Shape::other:
          value = std::move(*entry.value);
          break;
      }
    }
    return true;
  }
  Value take() { return entries_.empty() ? Value() : Value(std::move(entries_)); }

 private:
  Mapping entries_;
};

}  // namespace

bool is_string(const ScalarText& scalar) {
  return scalar.form != ScalarText::Form::plain || (!scalar.text.empty() && reads_as_string(scalar.text));
}

std::string string_of(const ScalarText& scalar) {
  return scalar.form == ScalarText::Form::doubled ? undoubled(scalar.text) : std::string(scalar.text);
}

void assign_scalar(Value& out, const ScalarText& scalar) {
  switch (scalar.form) {
    case ScalarText::Form::plain:
      set_plain(out, scalar.text);
      break;
    case ScalarText::Form::quoted:
      out.data().emplace<std::string>(scalar.text);
      break;
    case ScalarText::Form::doubled:
      out.data().emplace<std::string>(undoubled(scalar.text));
      break;
  }
}

std::optional<Value> parse_simple(std::string_view text) {
  MappingBuilder builder;
  if (!SimpleReader(text).read(builder)) return std::nullopt;
  return builder.take();
}

bool read_simple_mapping(std::string_view text, SimpleMappingSink& sink) { return SimpleReader(text).read(sink); }

}  // namespace nimbrook::yaml
