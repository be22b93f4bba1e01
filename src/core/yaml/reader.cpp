/*
 * Converts YAML text into a Value in two stages. First, libyaml's events for the first document
 * are copied into a flat vector of Events, recording each node's last event and each alias's
 * anchored node. Then a Builder walks that vector with a stack of cursors, replaying aliased
 * ranges and assembling collections on a frame stack. Plain untagged scalars resolve through
 * resolve_plain_scalar, core tags force a type, and other tags wrap the value in Tagged. Nesting
 * is capped at kMaxDepth in both stages, alias replay is bounded by a budget tied to the event
 * count, and duplicate keys fail as soon as the key is read.
 */
#include "yaml/reader.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "text.h"
#include "yaml/writer.h"

namespace nimbrook::yaml {

namespace {

// ---------------------------------------------------------------------------
// Plain scalar resolution

bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these three spellings of each word count, so "yes" or "tRue" return nullopt and stay
// strings in resolve_plain_scalar.
std::optional<bool> parse_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// 99 exceeds every base used here, so the d >= base test in parse_digits refuses any non-hex
// character; hex letters pass here and are refused there when the base is 10 or lower.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Unsigned digits in `base`, no sign, at least one digit, no overflow.
std::optional<std::uint64_t> parse_digits(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    const int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // Tests value * base + d > max without overflowing by rearranging it. For example, with base
    // 10 and d = 6, (max - 6) / 10 is 1844674407370955160, so a value of 1844674407370955161 is
    // refused; with d = 5 the same value is accepted and yields exactly max.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return value;
}

// The magnitude of "0x..", "0o..", "0b.." or decimal digits (which must not
// be a leading-zero digit string).
std::optional<std::uint64_t> parse_magnitude(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0') {
    // Only lowercase prefixes are recognised, so "0X1F" reaches the decimal path and is refused
    // there.
    const int base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : s[1] == 'b' ? 2 : 0;
    if (base != 0) {
      // When the digits after a prefix fail, as in "0x" or "0b2", the text falls through to
      // decimal parsing, which refuses the letter.
      if (auto v = parse_digits(s.substr(2), base)) return v;
    }
  }
  // A lone "0" is accepted, because is_leading_zero_digits needs at least two characters.
  if (is_leading_zero_digits(s)) return std::nullopt;
  return parse_digits(s, 10);
}

// An integer within 64 bits: non-negative values as uint64, negative as int64.
std::optional<Value> parse_int(std::string_view s) {
  if (!s.empty() && s[0] == '-') {
    const auto magnitude = parse_magnitude(s.substr(1));
    // 2^63 is the largest magnitude a negative int64 can hold.
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (!magnitude || *magnitude > kMinMagnitude) return std::nullopt;
    // "-0" reads as the unsigned zero, so it compares equal to "0".
    if (*magnitude == 0) return Value(std::uint64_t{0});
    // Handled apart because negating 2^63 as an int64 would overflow.
    if (*magnitude == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
    return Value(-static_cast<std::int64_t>(*magnitude));
  }
  // A second sign, as in "+-5", reaches parse_digits as a non-digit and is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (auto magnitude = parse_magnitude(s)) return Value(*magnitude);
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the decimal grammar digits* ['.' digits*] [(e|E) [+-] digits+], with
// at least one mantissa digit, and converts. Out-of-range text that would round
// to zero is zero; text beyond the largest double is refused.
std::optional<double> parse_decimal(std::string_view s) {
  // Only '-' is handled here; parse_float strips a leading '+' before calling.
  std::size_t i = 0;
  const bool negative = i < s.size() && s[i] == '-';
  if (negative) ++i;
  const std::size_t mantissa_start = i;
  std::size_t int_digits = 0, frac_digits = 0;
  // Position of the first non-zero digit relative to the decimal point, for
  // telling overflow from underflow.
  long long first_significant = 0;
  bool seen_significant = false;
  while (i < s.size() && is_digit(s[i])) {
    if (!seen_significant && s[i] != '0') seen_significant = true;
    // Counts integer digits from the first non-zero one, so "00120" gives 3; the value then lies
    // below 10^first_significant.
    if (seen_significant) ++first_significant;
    ++int_digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (!seen_significant) {
        // Each leading zero after the point moves the position down one. "0.001" ends with
        // first_significant at -2, and its value is 10^-3.
        --first_significant;
        if (s[i] != '0') { seen_significant = true; ++first_significant; }
      }
      ++frac_digits;
      ++i;
    }
  }
  // Refuses ".", "-." and ".e5", which have no mantissa digit.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
    while (i < s.size() && is_digit(s[i])) {
      // Digits stop accumulating once the exponent reaches a billion, so a huge exponent cannot
      // overflow yet stays large enough to decide overflow against underflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  // Trailing text such as "1.5x", "1_000" or a second '.' is refused here.
  if (i != s.size()) return std::nullopt;

  // Starts at the '-' when there is one, so from_chars sees the sign; from_chars would not accept
  // a '+'.
  const char* first = s.data() + (negative ? mantissa_start - 1 : mantissa_start);
  double value = 0;
  // The grammar check above has already refused "inf", "nan" and hex forms, which general format
  // would otherwise take.
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // A value that is too small becomes a signed zero: "1e-400" gives 1 + (-400) <= 0. A value
    // that is too large is refused: "1e400" gives 1 + 400 > 0.
    if (!seen_significant || first_significant + exponent <= 0) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// "00" and "-01" qualify. "0", "+0" and "0.5" do not.
bool is_leading_zero_digits(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.size() < 2 || text[0] != '0') return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view unsigned_text = text;
  if (!text.empty() && text[0] == '+') {
    unsigned_text.remove_prefix(1);
    // Only one sign is allowed, so "++1" and "+-1" are refused.
    if (!unsigned_text.empty() && (unsigned_text[0] == '+' || unsigned_text[0] == '-')) return std::nullopt;
  }
  // "+.inf" is accepted because the comparison uses the text without its '+'.
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -std::numeric_limits<double>::infinity();
  // NaN matches only unsigned; "+.nan" and "-.nan" reach parse_decimal and are refused there.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return parse_decimal(unsigned_text);
}

Value resolve_plain_scalar(std::string_view text) {
  // An empty plain scalar is null.
  if (text.empty()) return Value();
  // Nulls, booleans and numbers all start with one of these; most text
  // does not, and is a string without further ado.
  switch (text[0]) {
    case '~': case 'n': case 'N': case 't': case 'T': case 'f': case 'F':
      // Only the null and boolean words start with these.
      if (is_null_word(text)) return Value();
      if (auto b = parse_bool(text)) return Value(*b);
      // Text such as "nothing" or "False positive" starts like a keyword but is a string.
      return Value(std::string(text));
    case '.': case '+': case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      break;
    default:
      return Value(std::string(text));
  }
  // Integers are tried first, so "10" becomes an integer rather than a double.
  if (auto i = parse_int(text)) return *std::move(i);
  // Without this check parse_decimal would read "007" as 7.0; such text stays a string, while
  // "007.5" is not all digits and reads as 7.5.
  if (!is_leading_zero_digits(text)) {
    if (auto d = parse_float(text)) return Value(*d);
  }
  return Value(std::string(text));
}

namespace {

// ---------------------------------------------------------------------------
// Events of the first document, collected before the tree is built so that
// alias expansion can be bounded by the document's own size.

struct Mark {
  // Zero-based, as libyaml reports them.
  std::size_t line = 0, column = 0;
};

std::string at(Mark m) {
  // A position of 0,0, the very first character, adds no location to the message.
  if (m.line == 0 && m.column == 0) return {};
  return text::fill(" at line {} column {}", m.line + 1, m.column + 1);
}

enum class EventKind { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias };

// One node event kept from libyaml, with its strings copied out so that it outlives the libyaml
// event.
struct Event {
  EventKind kind;
  Mark mark;
  bool has_tag = false;
  // Only plain-style scalars go through resolution; quoted and block scalars stay strings unless
  // tagged.
  bool plain = false;
  std::string tag;
  std::string text;  // scalar value
  // Alias: the index of the anchored node's first event, or npos when the
  // anchor is unknown. `recursive` when the alias sits inside its own anchor.
  std::size_t target = std::string::npos;
  bool recursive = false;
  // Node starts: the index of the node's last event (itself for scalars).
  std::size_t end = std::string::npos;
};

// Combines libyaml's problem text with its mark, or its byte offset when the mark is 0,0. The
// context text is appended too, with its mark only when that mark is non-zero and differs from the
// problem's.
std::string libyaml_message(const yaml_parser_t& p) {
  std::string out = p.problem ? p.problem : "unknown YAML error";
  const Mark problem{p.problem_mark.line, p.problem_mark.column};
  if (problem.line != 0 || problem.column != 0) {
    out += at(problem);
  } else if (p.problem_offset != 0) {
    out += text::fill(" at position {}", p.problem_offset);
  }
  if (p.context) {
    out += ", ";
    out += p.context;
    const Mark context{p.context_mark.line, p.context_mark.column};
    if ((context.line != 0 || context.column != 0) && (context.line != problem.line || context.column != problem.column)) {
      out += at(context);
    }
  }
  return out;
}

struct Document {
  std::vector<Event> events;
  // Events read before the error are still kept; the Builder reports a structural error it meets
  // first, and otherwise this message.
  std::optional<std::string> error;  // the parser stopped here
  bool more_documents = false;
};

// Owns a libyaml parser for a single read. It cannot be copied because yaml_parser_delete must run
// once.
class Parser {
 public:
  // When initialisation fails, read_first_document reports "out of memory" instead of parsing.
  Parser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Document read_first_document(std::string_view text) {
    Document doc;
    if (!ok_) {
      doc.error = "out of memory";
      return doc;
    }
    // libyaml reads directly from `text`, so `text` must stay alive while events are pulled.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Maps each anchor name to the index of its node's first event. A repeated anchor overwrites
    // the old one, so later aliases point at the newest node.
    std::unordered_map<std::string, std::size_t> anchors;
    std::vector<std::size_t> open;  // starts of collections not yet closed
    doc.events.reserve(64);
    for (;;) {
      yaml_event_t e;
      // A syntax error stops collection with the events gathered so far.
      if (!yaml_parser_parse(&parser_, &e)) {
        doc.error = libyaml_message(parser_);
        return doc;
      }
      const yaml_event_type_t type = e.type;
      const Mark mark{e.start_mark.line, e.start_mark.column};
      Event ev{};
      ev.mark = mark;
      const char* anchor = nullptr;
      const char* tag = nullptr;
      bool keep = true;
      switch (type) {
        case YAML_STREAM_START_EVENT:
        // Stream and document starts carry nothing the tree needs.
        case YAML_NO_EVENT:
          keep = false;
          break;
        case YAML_DOCUMENT_START_EVENT:
          keep = false;
          break;
        case YAML_DOCUMENT_END_EVENT:
          yaml_event_delete(&e);
          // Only the first document is read; the next event decides whether more followed.
          check_for_more(doc);
          return doc;
        // Reached without a document end only for a stream holding no document, which leaves no
        // events and builds as Null.
        case YAML_STREAM_END_EVENT:
          yaml_event_delete(&e);
          return doc;
        case YAML_ALIAS_EVENT: {
          ev.kind = EventKind::Alias;
          const std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
          // An unknown anchor keeps target at npos, and the Builder reports it only if it reaches
          // this alias.
          if (const auto it = anchors.find(name); it != anchors.end()) {
            ev.target = it->second;
            // `open` is ascending: starts are pushed in document order.
            ev.recursive = std::binary_search(open.begin(), open.end(), ev.target);
          }
          break;
        }
        case YAML_SCALAR_EVENT:
          ev.kind = EventKind::Scalar;
          ev.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          ev.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          anchor = reinterpret_cast<const char*>(e.data.scalar.anchor);
          tag = reinterpret_cast<const char*>(e.data.scalar.tag);
          // A scalar is its own last event.
          ev.end = doc.events.size();
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          ev.kind = type == YAML_SEQUENCE_START_EVENT ? EventKind::SequenceStart : EventKind::MappingStart;
          anchor = reinterpret_cast<const char*>(type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.anchor
                                                                                   : e.data.mapping_start.anchor);
          tag = reinterpret_cast<const char*>(type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.tag
                                                                                : e.data.mapping_start.tag);
          // Pushed before the event is appended, so the index equals the one the start event
          // receives.
          open.push_back(doc.events.size());
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          ev.kind = type == YAML_SEQUENCE_END_EVENT ? EventKind::SequenceEnd : EventKind::MappingEnd;
          if (!open.empty()) {
            // Records the matching start's end as the index this end event is about to take.
            doc.events[open.back()].end = doc.events.size();
            open.pop_back();
          }
          break;
      }
      // Registered at the node's start, so aliases inside a collection already see its own anchor
      // and are flagged recursive.
      if (anchor) anchors[anchor] = doc.events.size();
      if (tag) {
        ev.has_tag = true;
        ev.tag = tag;
      }
      // The anchor and tag strings were copied into the map and the event above, so freeing
      // libyaml's event here is allowed.
      yaml_event_delete(&e);
      if (keep) doc.events.push_back(std::move(ev));
      // The builder refuses this collection anyway; stopping here also spares
      // libyaml's scanner, whose cost grows with the square of flow nesting.
      if (open.size() > static_cast<std::size_t>(kMaxDepth)) {
        doc.error = "recursion limit exceeded" + at(mark);
        return doc;
      }
    }
  }

 private:
  // Anything after the first document, even text the parser refuses, is a
  // second document.
  void check_for_more(Document& doc) {
    // A parse error after the first document also counts as a further document, so trailing
    // garbage is refused the same way.
    yaml_event_t e;
    if (!yaml_parser_parse(&parser_, &e)) {
      doc.more_documents = true;
      return;
    }
    doc.more_documents = e.type != YAML_STREAM_END_EVENT;
    yaml_event_delete(&e);
  }

  yaml_parser_t parser_{};
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// Building the value tree

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

enum class TagKind { None, NonSpecific, Str, Int, Float, Bool, Null, Seq, Map, Other };

// "!" is the non-specific tag, read as a string. Core names other than the seven listed, such as
// binary, fall to Other and are kept as a Tagged value.
TagKind classify(const Event& e) {
  if (!e.has_tag) return TagKind::None;
  if (e.tag == "!") return TagKind::NonSpecific;
  if (e.tag.starts_with(kCorePrefix)) {
    const std::string_view name = std::string_view(e.tag).substr(kCorePrefix.size());
    if (name == "str") return TagKind::Str;
    if (name == "int") return TagKind::Int;
    if (name == "float") return TagKind::Float;
    if (name == "bool") return TagKind::Bool;
    if (name == "null") return TagKind::Null;
    if (name == "seq") return TagKind::Seq;
    if (name == "map") return TagKind::Map;
  }
  return TagKind::Other;
}

// Names the expected type in "invalid value" and "invalid type" messages.
const char* expectation(TagKind k) {
  switch (k) {
    case TagKind::Str: return "a string";
    case TagKind::Int: return "an integer";
    case TagKind::Float: return "a float";
    case TagKind::Bool: return "a boolean";
    case TagKind::Null: return "null";
    case TagKind::Seq: return "a sequence";
    case TagKind::Map: return "a map";
    default: return "any YAML value";
  }
}

// Declared ahead because same_keys and same_key call each other.
bool same_key(const Value& a, const Value& b);

bool same_keys(const Sequence& a, const Sequence& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_key(a[i], b[i])) return false;
  }
  return true;
}

// Value equality in which NaN equals NaN, so that a NaN key cannot repeat.
bool same_key(const Value& a, const Value& b) {
  // Different alternatives never match, so the uint64 1, the int64 and the double 1.0 are all
  // distinct keys.
  if (a.data().index() != b.data().index()) return false;
  if (const auto* x = a.get<double>()) {
    const double y = *b.get<double>();
    // NaN equals NaN here, and -0.0 equals 0.0 through ==.
    return (std::isnan(*x) && std::isnan(y)) || *x == y;
  }
  if (const auto* x = a.get<Sequence>()) return same_keys(*x, *b.get<Sequence>());
  if (const auto* x = a.get<Mapping>()) {
    const auto& y = *b.get<Mapping>();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      // Mappings match only with equal entries in the same order.
      if (!same_key((*x)[i].first, y[i].first) || !same_key((*x)[i].second, y[i].second)) return false;
    }
    return true;
  }
  if (const auto* x = a.get<Tagged>()) {
    const auto& y = *b.get<Tagged>();
    return *x->tag == *y.tag && same_key(*x->value, *y.value);
  }
  return a == b;
}

// The key as bytes that equal keys share and other keys do not (NaN as one
// value, -0.0 as 0.0), hashed as a string: as hard to collide on purpose as
// a string key is.
void append_key_bytes(const Value& key, std::string& out) {
  const auto append_raw = [&out](const auto& x) { out.append(reinterpret_cast<const char*>(&x), sizeof x); };
  // The alternative index comes first, so the uint64 5 and the int64 5 yield different bytes, as
  // same_key requires.
  out += static_cast<char>(key.data().index());
  if (const auto* d = key.get<double>()) {
    // All NaNs map to one NaN and -0.0 maps to 0.0, matching same_key's equalities.
    append_raw(std::isnan(*d) ? std::numeric_limits<double>::quiet_NaN() : *d == 0 ? 0.0 : *d);
  } else if (const auto* s = key.get<std::string>()) {
    // The length prefix keeps ["ab","c"] and ["a","bc"] apart once concatenated.
    append_raw(s->size());
    out += *s;
  } else if (const auto* u = key.get<std::uint64_t>()) {
    append_raw(*u);
  } else if (const auto* i = key.get<std::int64_t>()) {
    append_raw(*i);
  } else if (const auto* b = key.get<bool>()) {
    out += *b ? '1' : '0';
  } else if (const auto* seq = key.get<Sequence>()) {
    append_raw(seq->size());
    for (const auto& item : *seq) append_key_bytes(item, out);
  } else if (const auto* map = key.get<Mapping>()) {
    append_raw(map->size());
    for (const auto& [k, v] : *map) {
      append_key_bytes(k, out);
      append_key_bytes(v, out);
    }
  } else if (const auto* t = key.get<Tagged>()) {
    append_raw(t->tag->size());
    out += *t->tag;
    append_key_bytes(*t->value, out);
  }
}

// A hash that agrees with same_key.
std::size_t key_hash(const Value& key) {
  std::string bytes;
  append_key_bytes(key, bytes);
  return std::hash<std::string>{}(bytes);
}

// Collection and tagged keys are not spelled out; the message only says "in YAML map".
std::string describe_key(const Value& key) {
  if (key.is_null()) return "with null key";
  if (const auto* b = key.get<bool>()) return *b ? "with key `true`" : "with key `false`";
  if (const auto* u = key.get<std::uint64_t>()) return text::fill("with key {}", *u);
  if (const auto* i = key.get<std::int64_t>()) return text::fill("with key {}", *i);
  if (const auto* d = key.get<double>()) return "with key " + format_double(*d);
  if (const auto* s = key.get<std::string>()) return "with key " + text::debug_quoted(*s);
  return "in YAML map";
}

// One open collection under construction on the Builder's stack.
struct Frame {
  bool is_mapping = false;
  Sequence items;
  Mapping entries;
  bool has_key = false;
  // In a mapping, the key read so far, waiting for its value.
  Value key;
  // String keys are looked up by scanning while the mapping is small, then
  // through this set, filled once the mapping grows.
  std::unordered_set<std::string> string_keys;
  // Indices of entries whose key is not a string: scanned while few, then
  // looked up by key_hash, so that a mapping of many number keys costs no
  // more than one of many string keys.
  std::vector<std::size_t> other_keys;
  std::unordered_multimap<std::size_t, std::size_t> other_keys_by_hash;
  // Set for a collection with a non-core tag, which wraps the finished value in Tagged.
  std::optional<std::string> wrap_tag;
};

class Builder {
 public:
  // Replay budget is 100 events per collected event; a 10-event document allows 1000 alias
  // expansions and replayed events in total.
  explicit Builder(const Document& doc) : doc_(doc), budget_(100 * doc.events.size()) {}

  std::expected<Value, std::string> build() {
    const auto& events = doc_.events;
    if (events.empty()) {
      if (doc_.error) return std::unexpected(*doc_.error);
      return Value();
    }
    struct Cursor {
      std::size_t pos, end;  // end inclusive
    };
    // One cursor per range being walked: the whole document first, then each aliased node's range.
    std::vector<Cursor> cursors{{0, events.size() - 1}};
    while (!cursors.empty()) {
      Cursor& c = cursors.back();
      // The size check also ends ranges whose end stayed npos because parsing stopped before the
      // collection closed.
      if (c.pos > c.end || c.pos >= events.size()) {
        cursors.pop_back();
        continue;
      }
      const Event& e = events[c.pos++];
      // Any cursor above the first means the event is replayed from an alias.
      const bool replaying = cursors.size() > 1;
      if (replaying && ++spent_ > budget_) return std::unexpected("repetition limit exceeded" + at(e.mark));
      std::optional<std::string> error;
      switch (e.kind) {
        case EventKind::Alias:
          if (e.target == std::string::npos) return std::unexpected("unknown anchor" + at(e.mark));
          if (e.recursive) return std::unexpected("recursion limit exceeded" + at(e.mark));
          // The alias itself costs one, even when its target is a single scalar.
          if (++spent_ > budget_) return std::unexpected("repetition limit exceeded" + at(e.mark));
          // Replays the target's events from scratch, building a separate copy of the node.
          cursors.push_back({e.target, events[e.target].end});
          continue;
        case EventKind::Scalar:
          if (auto v = scalar(e); v) {
            error = add(*std::move(v), e.mark);
          } else {
            error = v.error();
          }
          break;
        case EventKind::SequenceStart:
        case EventKind::MappingStart:
          error = open(e);
          break;
        case EventKind::SequenceEnd:
        case EventKind::MappingEnd:
          error = close(e.mark);
          break;
      }
      if (error) return std::unexpected(*std::move(error));
    }
    // A parse error still fails even when the partial events built without complaint.
    if (doc_.error) return std::unexpected(*doc_.error);
    // Collections left open, or no value at all, mean the input ended early.
    if (!root_ || !stack_.empty()) return std::unexpected(std::string("EOF while parsing a value"));
    if (doc_.more_documents) {
      return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
    }
    return *std::move(root_);
  }

 private:
  // Core tags are shortened to "!!name", local "!" tags are kept, and anything else becomes
  // "!<tag>".
  static std::string short_tag(const std::string& tag) {
    if (tag.starts_with(kCorePrefix)) return "!!" + tag.substr(kCorePrefix.size());
    if (tag.starts_with("!")) return tag;
    return "!<" + tag + ">";
  }

  static std::expected<Value, std::string> scalar(const Event& e) {
    const auto invalid = [&](TagKind k) {
      return std::unexpected(text::fill("invalid value: string {}, expected {}", text::debug_quoted(e.text), expectation(k)) +
                             at(e.mark));
    };
    const TagKind kind = classify(e);
    switch (kind) {
      case TagKind::None:
        // An untagged plain scalar is resolved; untagged quoted scalars are always strings.
        return e.plain ? resolve_plain_scalar(e.text) : Value(e.text);
      case TagKind::NonSpecific:
      case TagKind::Str:
        return Value(e.text);
      case TagKind::Int:
        if (auto v = parse_int(e.text)) return *std::move(v);
        return invalid(kind);
      case TagKind::Float:
        if (auto d = parse_float(e.text)) return Value(*d);
        return invalid(kind);
      case TagKind::Bool:
        if (auto b = parse_bool(e.text)) return Value(*b);
        return invalid(kind);
      case TagKind::Null:
        // !!null accepts an empty scalar as well as the null words.
        if (e.text.empty() || is_null_word(e.text)) return Value();
        return invalid(kind);
      // A collection tag on a scalar is a type mismatch.
      case TagKind::Seq:
      case TagKind::Map:
        return invalid(kind);
      case TagKind::Other:
        // The inner value is resolved as if the scalar had no tag.
        return Value(Tagged(short_tag(e.tag), e.plain ? resolve_plain_scalar(e.text) : Value(e.text)));
    }
    return Value(e.text);
  }

  std::optional<std::string> open(const Event& e) {
    const bool is_mapping = e.kind == EventKind::MappingStart;
    const TagKind kind = classify(e);
    // The tag must fit the collection kind; "!!str [1]" fails with "invalid type: sequence,
    // expected a string".
    if (kind != TagKind::None && kind != TagKind::NonSpecific && kind != TagKind::Other &&
        kind != (is_mapping ? TagKind::Map : TagKind::Seq)) {
      return text::fill("invalid type: {}, expected {}", is_mapping ? "map" : "sequence", expectation(kind)) + at(e.mark);
    }
    // Checked here as well as in Parser, because alias replay can nest deeper than the text
    // itself.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return "recursion limit exceeded" + at(e.mark);
    Frame f;
    f.is_mapping = is_mapping;
    if (kind == TagKind::Other) f.wrap_tag = short_tag(e.tag);
    stack_.push_back(std::move(f));
    return std::nullopt;
  }

  std::optional<std::string> close(Mark mark) {
    // An end with no open frame is refused instead of popping an empty stack.
    if (stack_.empty()) return std::string("unexpected end of collection") + at(mark);
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v = f.is_mapping ? Value(std::move(f.entries)) : Value(std::move(f.items));
    // A wrapped collection is tagged only after all its items are in.
    if (f.wrap_tag) v = Value(Tagged(std::move(*f.wrap_tag), std::move(v)));
    return add(std::move(v), mark);
  }

  std::optional<std::string> add(Value v, Mark mark) {
    // With no open frame, the value is the document's root.
    if (stack_.empty()) {
      root_ = std::move(v);
      return std::nullopt;
    }
    Frame& f = stack_.back();
    if (!f.is_mapping) {
      f.items.push_back(std::move(v));
      return std::nullopt;
    }
    // Mapping events alternate between key and value, tracked by has_key.
    if (!f.has_key) {
      // Refused as soon as the key is read, before its value.
      if (const auto* s = v.get<std::string>()) {
        // The mark is the event that completed the key, so the message points at the repeated key.
        if (!take_string_key(f, *s)) return "duplicate entry " + describe_key(v) + at(mark);
      } else if (!take_other_key(f, v)) {
        return "duplicate entry " + describe_key(v) + at(mark);
      }
      f.key = std::move(v);
      f.has_key = true;
      return std::nullopt;
    }
    f.entries.emplace_back(std::move(f.key), std::move(v));
    f.has_key = false;
    return std::nullopt;
  }

  // Below this many entries, a linear scan is cheaper than keeping a hash set.
  static constexpr std::size_t kScanLimit = 16;

  // False when `key` is already a key of the mapping.
  static bool take_string_key(Frame& f, const std::string& key) {
    // The pending key is never in entries yet, because has_key clears once its value is added.
    if (f.entries.size() < kScanLimit) {
      for (const auto& [k, v] : f.entries) {
        if (const auto* s = k.get<std::string>(); s && *s == key) return false;
      }
      return true;
    }
    // Switching to the set fills it once from every string key already entered, then each new key
    // is inserted as it is checked.
    if (f.string_keys.empty()) {
      for (const auto& [k, v] : f.entries) {
        if (const auto* s = k.get<std::string>()) f.string_keys.insert(*s);
      }
    }
    return f.string_keys.insert(key).second;
  }

  // False when `key`, which is not a string, is already a key of the mapping.
  static bool take_other_key(Frame& f, const Value& key) {
    // The key is checked before its entry exists, so it records the index the entry will get.
    const std::size_t at = f.entries.size();  // where its entry goes
    if (f.other_keys.size() < kScanLimit) {
      for (const std::size_t i : f.other_keys) {
        if (same_key(f.entries[i].first, key)) return false;
      }
      f.other_keys.push_back(at);
      return true;
    }
    // At 16 scanned keys, their indices move into the hash map; after that other_keys stops
    // growing and new keys go only to the map.
    if (f.other_keys_by_hash.empty()) {
      for (const std::size_t i : f.other_keys) f.other_keys_by_hash.emplace(key_hash(f.entries[i].first), i);
    }
    const std::size_t hash = key_hash(key);
    // Equal hashes may still be different keys, so same_key confirms each candidate.
    for (auto [it, end] = f.other_keys_by_hash.equal_range(hash); it != end; ++it) {
      if (same_key(f.entries[it->second].first, key)) return false;
    }
    f.other_keys_by_hash.emplace(hash, at);
    return true;
  }

  // Borrowed, so the Document must outlive the Builder.
  const Document& doc_;
  const std::size_t budget_;
  std::size_t spent_ = 0;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
};

}  // namespace

// Null reads "unit value". Any alternative not matched above, a Tagged value, reads "enum".
std::string describe(const Value& value) {
  const auto& data = value.data();
  if (std::holds_alternative<Null>(data)) return "unit value";
  if (const auto* b = std::get_if<bool>(&data)) return *b ? "boolean `true`" : "boolean `false`";
  if (const auto* u = std::get_if<std::uint64_t>(&data)) return text::fill("integer `{}`", *u);
  if (const auto* i = std::get_if<std::int64_t>(&data)) return text::fill("integer `{}`", *i);
  if (const auto* d = std::get_if<double>(&data)) return "floating point `" + format_double_positional(*d) + "`";
  if (const auto* s = std::get_if<std::string>(&data)) return "string " + text::debug_quoted(*s);
  if (std::holds_alternative<Sequence>(data)) return "sequence";
  if (std::holds_alternative<Mapping>(data)) return "map";
  return "enum";
}

std::expected<Value, std::string> parse(std::string_view text) {
  // The simple reader handles the common shape; when it declines, the full libyaml reader takes
  // the text.
  if (auto simple = parse_simple(text)) return *std::move(simple);
  return parse_full(text);
}

std::expected<Value, std::string> parse_full(std::string_view text) {
  Document doc;
  {
    Parser parser;
    doc = parser.read_first_document(text);
  }
  return Builder(doc).build();
}

}  // namespace nimbrook::yaml
