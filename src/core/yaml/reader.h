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

// Takes the entries of the top-level mapping one at a time as the simple
// reader reads them, so that a caller can bind them where they belong instead
// of going through a Mapping. Values come as parse_simple reads them (never
// tagged). Returning false stops the reading.
class SimpleMappingSink {
 public:
  // Whether a sequence under `key` goes to `strings` instead of `entry`.
  virtual bool wants_strings(std::string_view key) = 0;
  // The texts of such a sequence's items, every one a string, valid during
  // the call only: the sink copies them where it keeps them.
  virtual bool strings(std::string_view key, std::span<const std::string_view> items) = 0;
  // Any other entry; the sink may move from `value`.
  virtual bool entry(std::string_view key, Value&& value) = 0;

 protected:
  ~SimpleMappingSink() = default;
};

// Reads `text` as parse_simple does, handing the entries of its top-level
// mapping to `sink` in file order; text holding no entry (empty or blank) is
// taken with none. False when parse_simple declines the text, when a sequence
// meant for `strings` holds an item that is not a string, or when the sink
// returns false: the sink may have taken some entries by then.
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
