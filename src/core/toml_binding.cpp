#include "toml_binding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "text.h"

namespace nimbrook::toml_binding {

namespace {

// The text of line `line` (1-based) without its line break; empty past the end.
std::string_view source_line(std::string_view source, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t current = 1; current < line; ++current) {
    const std::size_t feed = source.find('\n', start);
    if (feed == std::string_view::npos) return {};
    start = feed + 1;
  }
  std::string_view rest = source.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

Span span_of_region(const toml::source_region& region) {
  if (region.begin.line == 0) return kDocumentStart;
  Span span{region.begin.line, region.begin.column, 0};
  if (region.end.line == region.begin.line && region.end.column > region.begin.column) {
    span.length = region.end.column - region.begin.column;
  } else if (region.end.line > region.begin.line) {
    // Runs past this line: the report clips it to the line's end.
    span.length = std::numeric_limits<std::uint32_t>::max();
  }
  return span;
}

// Shortest text that reads back as the same double, never in exponent form,
// with ".0" added to whole numbers: 1.0, 0.5, 100000000000000000000.0.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits come from the scientific form; fixed to_chars would
  // print the exact binary value of large numbers instead.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'), scientific.data() + scientific.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits = d1 d2 d3 ..., value = 0.d1d2d3... * 10^(exponent + 1)
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

BindError error_at(const toml::node& node, std::string description) {
  return BindError{std::move(description), span_of(node), {}};
}

// toml++ walks nested tables recursively while it parses and when it frees
// them, and bounds only the nesting of arrays and inline tables, not that of
// dotted keys and headers: one key of a hundred thousand parts overflows the
// stack. No configuration or manifest comes near this depth.
constexpr std::size_t kMaxKeyDepth = 1000;

// Where a key first reaches deeper than kMaxKeyDepth tables, found by a
// light scan that counts the dotted parts of headers and keys (strings,
// comments and values skipped) and the nesting of inline values.
std::optional<Span> too_deeply_nested(std::string_view source) {
  struct Open {
    bool table;         // an inline table, else an array
    std::size_t depth;  // of its keys or elements
  };
  std::vector<Open> open;
  std::size_t header_depth = 0;  // of the keys below the last header
  bool in_key = false;           // reading a key, else a value
  bool at_line_start = true;     // no key or header begun on this line yet
  std::size_t key_base = 0;
  std::size_t key_parts = 0;
  std::size_t value_depth = 0;  // of the value after "=" or in an array
  std::uint32_t line = 1;
  std::size_t line_start = 0;

  auto span_at = [&](std::size_t at) {
    const auto column = text::char_count(source.substr(line_start, at - line_start)) + 1;
    return Span{line, static_cast<std::uint32_t>(column), 1};
  };
  auto skip_to_line_end = [&](std::size_t i) {
    const std::size_t feed = source.find('\n', i);
    return feed == std::string_view::npos ? source.size() : feed;
  };
  // Past the string opening at i; line feeds inside a multi-line string are
  // counted.
  auto skip_string = [&](std::size_t i) {
    const char quote = source[i];
    const bool basic = quote == '"';
    const bool multi = source.substr(i, 3) == std::string(3, quote);
    std::size_t j = i + (multi ? 3 : 1);
    while (j < source.size()) {
      const char c = source[j];
      if (basic && c == '\\') {
        // An escape, or in a multi-line string a line-ending backslash.
        ++j;
        if (j < source.size() && source[j] == '\n') {
          if (!multi) return j;
          ++line;
          line_start = j + 1;
        }
        ++j;
        continue;
      }
      if (c == '\n') {
        if (!multi) return j;
        ++line;
        line_start = j + 1;
      }
      if (c == quote && (!multi || source.substr(j, 3) == std::string(3, quote))) {
        if (!multi) return j + 1;
        j += 3;
        // A closing run may hold up to two quotes of the content.
        for (int extra = 0; extra < 2 && j < source.size() && source[j] == quote; ++extra) ++j;
        return j;
      }
      ++j;
    }
    return j;
  };

  std::size_t i = 0;
  while (i < source.size()) {
    const char c = source[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      if (open.empty()) {
        in_key = false;
        at_line_start = true;
      }
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      i = skip_to_line_end(i);
      continue;
    }
    if (at_line_start && open.empty()) {
      at_line_start = false;
      if (c == '[') {
        // A header: its parts name the table, one level more for an array of tables.
        const bool array = i + 1 < source.size() && source[i + 1] == '[';
        std::size_t parts = array ? 2 : 1;
        std::size_t j = i + (array ? 2 : 1);
        while (j < source.size() && source[j] != ']' && source[j] != '\n') {
          if (source[j] == '"' || source[j] == '\'') {
            j = skip_string(j);
            continue;
          }
          if (source[j] == '.' && ++parts > kMaxKeyDepth) return span_at(j);
          ++j;
        }
        header_depth = parts;
        i = skip_to_line_end(j);
        continue;
      }
      in_key = true;
      key_base = header_depth;
      key_parts = 1;
    }
    if (in_key) {
      if (c == '=') {
        in_key = false;
        value_depth = key_base + key_parts;
      } else if (c == '.') {
        if (key_base + ++key_parts > kMaxKeyDepth) return span_at(i);
      } else if (c == '"' || c == '\'') {
        i = skip_string(i);
        continue;
      } else if (c == '}' && !open.empty()) {
        open.pop_back();  // an empty inline table
        in_key = false;
      }
      ++i;
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        i = skip_string(i);
        continue;
      case '{':
        open.push_back({true, value_depth});
        in_key = true;
        key_base = value_depth;
        key_parts = 1;
        break;
      case '[':
        // toml++ bounds this nesting itself; it counts here for the keys inside.
        open.push_back({false, value_depth + 1});
        value_depth += 1;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        if (!open.empty() && !open.back().table) value_depth = open.back().depth;
        break;
      case ',':
        if (!open.empty() && open.back().table) {
          in_key = true;
          key_base = open.back().depth;
          key_parts = 1;
        } else if (!open.empty()) {
          value_depth = open.back().depth;
        }
        break;
      default:
        break;
    }
    ++i;
  }
  return std::nullopt;
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// The dotted key that starts at `line[i]`, each part as written (quotes and
// escapes kept), joined by "." as toml++ joins bare parts; nullopt when no key
// starts there.
std::optional<std::string> key_forward(std::string_view line, std::size_t i) {
  std::string key;
  while (true) {
    const std::size_t start = i;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
      }
      if (i >= line.size()) return std::nullopt;
      ++i;
    } else if (i < line.size() && line[i] == '\'') {
      i = line.find('\'', i + 1);
      if (i == std::string_view::npos) return std::nullopt;
      ++i;
    } else {
      while (i < line.size() && is_bare_key_char(line[i])) ++i;
      if (i == start) return std::nullopt;
    }
    key += line.substr(start, i - start);
    while (i < line.size() && is_blank_char(line[i])) ++i;
    if (i >= line.size() || line[i] != '.') return key;
    key += '.';
    ++i;
    while (i < line.size() && is_blank_char(line[i])) ++i;
  }
}

// The dotted key of the key/value pair whose value starts at `line[value]`,
// read backwards from the "=" before it; as key_forward.
std::optional<std::string> key_before_value(std::string_view line, std::size_t value) {
  std::size_t i = value;
  while (i > 0 && is_blank_char(line[i - 1])) --i;
  if (i == 0 || line[i - 1] != '=') return std::nullopt;
  --i;
  std::vector<std::string_view> parts;
  while (true) {
    while (i > 0 && is_blank_char(line[i - 1])) --i;
    if (i == 0) return std::nullopt;
    const std::size_t end = i;
    if (line[i - 1] == '"') {
      // The opening quote is the nearest one before that no odd run of
      // backslashes escapes.
      std::size_t k = i - 1;
      while (true) {
        if (k == 0) return std::nullopt;
        k = line.rfind('"', k - 1);
        if (k == std::string_view::npos) return std::nullopt;
        std::size_t backslashes = 0;
        while (backslashes < k && line[k - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
      i = k;
    } else if (line[i - 1] == '\'') {
      if (i < 2) return std::nullopt;
      const std::size_t k = line.rfind('\'', i - 2);
      if (k == std::string_view::npos) return std::nullopt;
      i = k;
    } else {
      while (i > 0 && is_bare_key_char(line[i - 1])) --i;
      if (i == end) return std::nullopt;
    }
    parts.push_back(line.substr(i, end - i));
    std::size_t j = i;
    while (j > 0 && is_blank_char(line[j - 1])) --j;
    if (j == 0 || line[j - 1] != '.') break;
    i = j - 1;
  }
  std::string key;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (!key.empty()) key += '.';
    key += *part;
  }
  return key;
}

// Where the key of the header on `line` starts, if a header starts that line.
std::optional<std::size_t> header_key_start(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank_char(line[i])) ++i;
  if (i == line.size() || line[i] != '[') return std::nullopt;
  for (int bracket = 0; bracket < 2 && i < line.size() && line[i] == '['; ++bracket) ++i;
  while (i < line.size() && is_blank_char(line[i])) ++i;
  return i;
}

// Whether toml++ refused a header on the line before `line`: it refuses some
// headers only after reading past their line, and reports where it stopped.
// The text up to `line` then fails alike (the key it quotes may be recorded
// otherwise); otherwise the refused header is on `line` itself, and the
// complete lines before it parse.
bool refused_on_line_before(std::string_view source, std::uint32_t line, const std::string& description) {
  std::size_t start = 0;
  for (std::uint32_t current = 1; current < line; ++current) {
    const std::size_t feed = source.find('\n', start);
    if (feed == std::string_view::npos) return false;
    start = feed + 1;
  }
  try {
    (void)toml::parse(source.substr(0, start));
    return false;
  } catch (const toml::parse_error& error) {
    const std::string_view refusal = std::string_view(description).substr(0, description.find('\''));
    return error.description().starts_with(refusal);
  }
}

// toml++ names a key it refuses to redefine by the text it recorded while
// reading it, and that recording garbles quoted parts: "mode" shows as
// '"momode" ', a."b" as 'a."b"b" '. The name is read again from the file,
// each part as written, where toml++'s message holds one. A header refused
// only once toml++ has read past its line is reported at its "[".
void name_key_as_written(BindError& report, std::string_view source) {
  std::string& description = report.description;
  constexpr std::string_view kHeader = "Error while parsing table header: ";
  constexpr std::string_view kPair = "Error while parsing key-value pair: ";
  const bool header = description.starts_with(kHeader);
  if (!header && !description.starts_with(kPair)) return;
  const std::size_t lead = header ? kHeader.size() : kPair.size();
  const std::string_view what = std::string_view(description).substr(lead);
  std::size_t open = std::string_view::npos;
  if (what.starts_with("cannot insert '")) {
    open = lead + std::string_view("cannot insert '").size();
  } else if (what.starts_with("cannot redefine existing ")) {
    const std::size_t quote = what.find(" '");
    if (quote != std::string_view::npos) open = lead + quote + 2;
  }
  if (open == std::string_view::npos || !report.span) return;

  Span& span = *report.span;
  std::string_view line = source_line(source, span.line);
  std::optional<std::string> key;
  if (header) {
    if (span.column == 1 && span.line > 1 && refused_on_line_before(source, span.line, description)) {
      const std::string_view before = source_line(source, span.line - 1);
      if (before.find('[') != std::string_view::npos) {
        line = before;
        span = Span{span.line - 1, static_cast<std::uint32_t>(before.find('[') + 1), 0};
      }
    }
    const auto start = header_key_start(line);
    if (start && text::is_valid_utf8(line)) key = key_forward(line, *start);
  } else if (span.column >= 1 && text::is_valid_utf8(line)) {
    key = key_before_value(line, text::prefix_chars(line, span.column - 1).size());
  }
  if (!key) return;
  // What follows the name; toml++ cuts long messages short, so it may be
  // missing and is put back.
  std::string tail = "'";
  if (what.starts_with("cannot insert '")) {
    tail = "' into existing inline table";
  } else if (header) {
    const bool array = line.substr(line.find('[')).starts_with("[[");
    const bool table_over_table = what.starts_with("cannot redefine existing table '");
    if (array || !table_over_table) tail = array ? "' as array-of-tables" : "' as table";
  }
  if (description.ends_with(tail) && description.size() - tail.size() >= open) {
    description.replace(open, description.size() - tail.size() - open, *key);
  } else {
    description.resize(open);
    description += *key;
    description += tail;
  }
}

}  // namespace

std::expected<toml::table, std::string> parse(std::string_view source) {
  if (const auto deep = too_deeply_nested(source)) {
    return std::unexpected(render_report(
        source, BindError{text::fill("keys nested more than {} tables deep", kMaxKeyDepth), deep, {}}));
  }
  try {
    return toml::parse(source);
  } catch (const toml::parse_error& error) {
    BindError report{std::string(error.description()), std::nullopt, {}};
    if (error.source().begin.line != 0) report.span = Span{error.source().begin.line, error.source().begin.column, 0};
    name_key_as_written(report, source);
    return std::unexpected(render_report(source, report));
  }
}

std::string render_report(std::string_view source, const BindError& error) {
  std::string out;
  if (error.span) {
    const Span& span = *error.span;
    const std::string line = text::lossy(source_line(source, span.line));
    const std::string number = std::to_string(span.line);
    const std::string gutter(number.size() + 1, ' ');
    out += text::fill("TOML parse error at line {}, column {}\n", span.line, span.column);
    out += gutter + "|\n";
    out += number + " | " + line + "\n";
    out += gutter + "|" + std::string(span.column, ' ');
    const std::size_t line_chars = text::char_count(line);
    const std::size_t room = line_chars >= span.column - 1 ? line_chars - (span.column - 1) : 0;
    const std::size_t carets = std::max<std::size_t>(1, std::min<std::size_t>(span.length, room));
    out += std::string(carets, '^');
    out += "\n";
  }
  out += error.description;
  out += "\n";
  if (!error.span && !error.keys.empty()) {
    std::string dotted;
    for (const auto& key : error.keys) {
      if (!dotted.empty()) dotted += '.';
      dotted += key;
    }
    out += text::fill("in `{}`\n", dotted);
  }
  return out;
}

Span span_of(const toml::node& node) { return span_of_region(node.source()); }
Span span_of(const toml::key& key) { return span_of_region(key.source()); }

std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  // Keys without a position (built in code, not parsed) keep their place after the parsed ones.
  auto position = [](const toml::key* key) {
    const auto& begin = key->source().begin;
    return begin.line == 0 ? std::pair{std::numeric_limits<std::uint32_t>::max(), 0u}
                           : std::pair{static_cast<std::uint32_t>(begin.line), static_cast<std::uint32_t>(begin.column)};
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });
  return entries;
}

std::string describe_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string " + text::debug_quoted(*node.value<std::string>());
    case toml::node_type::integer: return text::fill("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point: return text::fill("floating point `{}`", format_float(*node.value<double>()));
    case toml::node_type::boolean: return text::fill("boolean `{}`", *node.value<bool>() ? "true" : "false");
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables and every date-time form
  }
}

BindError invalid_type(const toml::node& found, std::string_view expected) {
  return error_at(found, text::fill("invalid type: {}, expected {}", describe_value(found), expected));
}

BindError missing_field(std::string_view field, Span record) {
  return BindError{text::fill("missing field `{}`", field), record, {}};
}

Bound<std::string> bind_string(const toml::node& node, std::string_view expected) {
  if (const auto* value = node.as_string()) return value->get();
  return std::unexpected(invalid_type(node, expected));
}

Bound<std::uint64_t> bind_unsigned(const toml::node& node, std::uint64_t max, std::string_view expected) {
  const auto* value = node.as_integer();
  if (value == nullptr) return std::unexpected(invalid_type(node, expected));
  const std::int64_t v = value->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > max)
    return std::unexpected(error_at(node, text::fill("invalid value: integer `{}`, expected {}", v, expected)));
  return static_cast<std::uint64_t>(v);
}

std::optional<BindError> bind_record(const toml::node& node, std::string_view name, std::span<const Field> fields,
                                     const std::function<std::optional<BindError>(std::size_t, const toml::node&)>& bind_field,
                                     std::optional<Span> record_span) {
  const Span where = record_span.value_or(span_of(node));
  auto first_missing = [&](const std::vector<bool>& seen) -> std::optional<BindError> {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) return missing_field(fields[i].name, where);
    }
    return std::nullopt;
  };

  if (const auto* table = node.as_table()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : entries_in_document_order(*table)) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key->str() != fields[i].name) continue;
        seen[i] = true;
        if (auto error = bind_field(i, *value)) return error;
        break;
      }
    }
    return first_missing(seen);
  }
  if (const auto* array = node.as_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < array->size()) {
        if (auto error = bind_field(i, *array->get(i))) return error;
      } else if (fields[i].required) {
        return BindError{text::fill("invalid length {}, expected struct {} with {} elements", i, name, fields.size()),
                         where, {}};
      }
    }
    return std::nullopt;  // elements past the last field are ignored
  }
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    return first_missing(std::vector<bool>(fields.size(), false));
  }
  return invalid_type(node, text::fill("struct {}", name));
}

std::string_view kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "datetime";
  }
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 2) return text::fill("`{}` or `{}`", names[0], names[1]);
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::fill("`{}`", names[i]);
  }
  return out;
}

Bound<std::size_t> bind_unit_enum(const toml::node& node, std::span<const std::string_view> names) {
  auto named = [&](std::string_view name, Span where) -> Bound<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(BindError{text::fill("unknown variant `{}`, expected {}", name, one_of(names)), where, {}});
  };
  if (const auto* value = node.as_string()) return named(value->get(), span_of(node));
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(error_at(node, "wanted string or table"));
  if (table->empty()) return std::unexpected(error_at(node, "wanted exactly 1 element, found 0 elements"));
  if (table->size() > 1) return std::unexpected(error_at(node, "wanted exactly 1 element, more than 1 element"));

  const auto [key, value] = entries_in_document_order(*table).front();
  auto index = named(key->str(), span_of(*key));
  if (!index) return index;
  if (const auto* inner = value->as_table()) {
    if (!inner->empty()) return std::unexpected(error_at(*value, "expected empty table"));
  } else if (const auto* inner_array = value->as_array()) {
    if (!inner_array->empty()) return std::unexpected(error_at(*value, "expected empty array"));
  } else {
    return std::unexpected(error_at(*value, text::fill("expected table, found {}", kind_name(*value))));
  }
  return index;
}

std::optional<BindError> bind_sequence(const toml::node& node,
                                       const std::function<std::optional<BindError>(const toml::node&)>& bind_element) {
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "a sequence");
  for (const auto& element : *array) {
    if (auto error = bind_element(element)) return error;
  }
  return std::nullopt;
}

}  // namespace nimbrook::toml_binding
