// Reading YAML text into a yaml::Value over libyaml's event parser: one
// document at most, plain scalars resolved to null, booleans, integers and
// doubles by the frontmatter rules, duplicate keys refused, nesting and alias
// expansion bounded so that hostile text fails instead of exhausting memory.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/value.h"

namespace nimbrook::yaml {

// Collections may nest this deep; one more fails "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// Parses `text` as at most one YAML document. Empty text, or text holding only
// comments, is Null. Failures are the reader's message, for example
// "duplicate entry with key \"a\" at line 3 column 1".
std::expected<Value, std::string> parse(std::string_view text);

// The two readers behind `parse`, exposed so that tests can hold them to the
// same results. `parse_simple` reads the common frontmatter shape (block
// mappings of plain keys, plain or simply quoted scalars, one-line flow
// sequences, block sequences) without libyaml, and declines (nullopt) the
// moment the text holds anything else; `parse_full` is libyaml's reading of
// any text, the reference.
std::optional<Value> parse_simple(std::string_view text);
std::expected<Value, std::string> parse_full(std::string_view text);

// A scalar as it stands in the text, for callers that make its value only
// where they keep it: plain text, resolved as resolve_plain_scalar does, or
// the text between the quotes of a quoted scalar, a string. Single-quoted text
// with doubled quotes still holds them.
struct ScalarText {
  enum class Form : unsigned char { plain, quoted, doubled };
  std::string_view text;
  Form form;
};

// Whether the scalar reads as a string.
bool is_string(const ScalarText& scalar);
// The string the scalar reads as; only for one that is_string.
std::string string_of(const ScalarText& scalar);
// `out` set to the value the scalar reads as.
void assign_scalar(Value& out, const ScalarText& scalar);

// One entry of the top-level mapping as the simple reader read it. Nulls,
// scalars and sequences of scalars (the common values) come as the texts of
// their scalars, views into the text read; anything else as a value.
struct SimpleEntry {
  enum class Shape : unsigned char {
    null,      // nothing after the key
    scalar,    // items: the one scalar
    sequence,  // items: the sequence's scalars, in order
    other,     // value: the value read, which the sink may move from
  };
  std::string_view key;
  Shape shape;
  std::span<const ScalarText> items;
  Value* value;
};

// Takes the entries of the top-level mapping once the simple reader has read
// them all, so that a caller can bind them where they belong instead of going
// through a Mapping. Values never come tagged, keys never repeat. Returning
// false declines the text.
class SimpleMappingSink {
 public:
  // The entries in file order, valid during the call only.
  virtual bool entries(std::span<const SimpleEntry> entries) = 0;

 protected:
  ~SimpleMappingSink() = default;
};

// Reads `text` as parse_simple does, handing the entries of its top-level
// mapping to `sink`; text holding no entry (empty or blank) is taken with
// none. False when parse_simple declines the text or when the sink returns
// false.
bool read_simple_mapping(std::string_view text, SimpleMappingSink& sink);

// What an untagged plain scalar reads as: null ("", "~", "null", "Null",
// "NULL"), a boolean (true/True/TRUE, false/False/FALSE), an integer (sign,
// decimal or 0x/0o/0b digits, within 64 bits), a double (the .inf/.nan
// spellings or a complete finite decimal number), otherwise the string.
Value resolve_plain_scalar(std::string_view text);

// Two or more decimal digits that start with 0, after an optional sign
// ("007", "-01"): such text never reads as a number.
bool is_leading_zero_digits(std::string_view text);

// A complete decimal floating-point number ("1.5", "-.25", "1e3", "7") or one of
// ".inf", "+.inf", "-.inf", ".nan" in their three spellings; nullopt for
// anything else, including numbers too large to be finite. Never accepts hex
// floats, "inf", "nan" or surrounding white space.
std::optional<double> parse_float(std::string_view text);

// How messages name a value found where another was expected: "unit value",
// "boolean `true`", "integer `42`", "floating point `1.0`", "string \"x\""
// (quoted with escapes), "sequence", "map", or "enum" for a tagged value.
std::string describe(const Value& value);

}  // namespace nimbrook::yaml
