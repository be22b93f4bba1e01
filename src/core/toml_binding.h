// Binding TOML documents (journal manifests, the configuration file) to plain
// records, and the one error report every TOML failure is shown as:
//
//   TOML parse error at line 3, column 11
//     |
//   3 | version = "1"
//     |           ^^^
//   invalid type: string "1", expected u8
//
// toml++ parses; the helpers here walk its tree in document order, so the
// first bad value written in the file is the one reported, and describe
// values the way every TOML message of the system does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace nimbrook::toml_binding {

// Where the offending text is: 1-based line and column (the column counted in
// characters) and its length in characters on that line; 0 marks a point.
struct Span {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::uint32_t length = 0;
};

struct BindError {
  std::string description;
  std::optional<Span> span;
  // Dotted key path, shown only when there is no span.
  std::vector<std::string> keys;
};

template <class T>
using Bound = std::expected<T, BindError>;

// Parses a whole document. A syntax error comes back as its rendered report.
std::expected<toml::table, std::string> parse(std::string_view source);

// The report text of an error found in `source`; every line ends in "\n".
std::string render_report(std::string_view source, const BindError& error);

Span span_of(const toml::node& node);
Span span_of(const toml::key& key);
// The document's top-level table has no text of its own: errors about it
// point at the very start.
inline constexpr Span kDocumentStart{1, 1, 0};

// A table's entries in the order they are written in the file (toml++ keeps
// them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(const toml::table& table);

// The found-value half of "invalid type: {}, expected {}": "string \"x\"",
// "integer `1`", "floating point `1.0`", "boolean `true`", "sequence" or
// "map" (tables and date-times).
std::string describe_value(const toml::node& node);

BindError invalid_type(const toml::node& found, std::string_view expected);
BindError missing_field(std::string_view field, Span record);

// A string value; anything else is "invalid type: ..., expected {expected}".
Bound<std::string> bind_string(const toml::node& node, std::string_view expected);
// An integer from 0 to `max`: "invalid value: integer `{}`, expected {}" when
// outside, "invalid type" when not an integer.
Bound<std::uint64_t> bind_unsigned(const toml::node& node, std::uint64_t max, std::string_view expected);

// One field of a record: its key and whether it may be absent (the binder
// then keeps the default).
struct Field {
  std::string_view name;
  bool required = true;
};

// Binds a record written as a table, or positionally as an array whose
// elements are the fields in declaration order, or as a date-time (a table
// holding none of the fields). `bind_field(i, value)` binds field i. Errors:
// "invalid type: ..., expected struct {name}", "missing field `{}`" (after
// every key of the table, first in declaration order), "invalid length {},
// expected struct {name} with {n} elements". Keys no field names are ignored.
// `record_span` overrides where a missing field is reported (the document
// root has no text of its own).
std::optional<BindError> bind_record(const toml::node& node, std::string_view name, std::span<const Field> fields,
                                     const std::function<std::optional<BindError>(std::size_t, const toml::node&)>& bind_field,
                                     std::optional<Span> record_span = std::nullopt);

// The TOML kind of a value as "expected table, found {}" names it: "string",
// "integer", "float", "boolean", "datetime", "array" or "table".
std::string_view kind_name(const toml::node& node);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the names an enumeration accepts,
// as "unknown variant `{}`, expected {}" lists them.
std::string one_of(std::span<const std::string_view> names);

// An enumeration of unit values, returning the index of the name. Written as
// a string naming the value, or as a table with exactly one key naming it
// whose value is an empty table or an empty array. Errors: "unknown variant
// `{}`, expected {one_of}", "wanted exactly 1 element, found 0 elements",
// "wanted exactly 1 element, more than 1 element", "expected empty table",
// "expected empty array", "expected table, found {kind}", and "wanted string
// or table" for every other kind of value.
Bound<std::size_t> bind_unit_enum(const toml::node& node, std::span<const std::string_view> names);

// A sequence: `bind_element` runs on each element in order and the first
// error ends it. Anything but an array is "invalid type: ..., expected a
// sequence".
std::optional<BindError> bind_sequence(const toml::node& node,
                                       const std::function<std::optional<BindError>(const toml::node&)>& bind_element);

}  // namespace nimbrook::toml_binding
