#include "yaml/writer.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "text.h"
#include "yaml/reader.h"

namespace nimbrook::yaml {

namespace {

// The shortest round-trip digits of finite `d` and the decimal exponent of the
// first one: d = 0.D * 10^point (so point is where the decimal point goes).
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

Decimal decompose(double d) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  const std::string_view s(buffer, static_cast<std::size_t>(result.ptr - buffer));
  Decimal out;
  std::size_t i = 0;
  if (s[i] == '-') {
    out.negative = true;
    ++i;
  }
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] != '.') out.digits += s[i];
  }
  int exponent = 0;
  const char* first = s.data() + i + 1;
  if (*first == '+') ++first;
  std::from_chars(first, s.data() + s.size(), exponent);
  out.point = exponent + 1;
  return out;
}

std::string positional(const Decimal& x) {
  std::string out = x.negative ? "-" : "";
  const int n = static_cast<int>(x.digits.size());
  if (x.point >= n) {
    out += x.digits;
    out.append(static_cast<std::size_t>(x.point - n), '0');
    out += ".0";
  } else if (x.point > 0) {
    out += x.digits.substr(0, static_cast<std::size_t>(x.point));
    out += '.';
    out += x.digits.substr(static_cast<std::size_t>(x.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-x.point), '0');
    out += x.digits;
  }
  return out;
}

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

// The tag as the emitter wants it: "!!x" and "!<uri>" expanded.
std::string full_tag(const std::string& tag) {
  if (tag.starts_with("!!")) return std::string(kCorePrefix) + tag.substr(2);
  if (tag.starts_with("!<") && tag.ends_with(">")) return tag.substr(2, tag.size() - 3);
  return tag;
}

yaml_char_t* chars(const std::string& s) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str())); }

yaml_scalar_style_t string_style(const std::string& s) {
  if (s.find('\n') != std::string::npos) return YAML_LITERAL_SCALAR_STYLE;
  if (!resolve_plain_scalar(s).is<std::string>() || is_leading_zero_digits(s)) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  return YAML_ANY_SCALAR_STYLE;
}

// Node files keep the emitted text without its trailing white space, and
// the frontmatter is trimmed again when read, so a document that ends in a
// string ending in white space loses it. libyaml quotes strings that end in
// ASCII white space, but writes U+00A0 or U+3000 as text, plain or at the end
// of a literal block ("\u00A0" alone even comes back as null). Double quotes
// keep such a string whole. A string that only ends in line feeds keeps its
// literal block, and those are cut.
yaml_scalar_style_t last_string_style(const std::string& s) {
  std::string_view core = s;
  while (core.ends_with('\n')) core.remove_suffix(1);
  const bool ends_in_unicode_space = !core.empty() && static_cast<unsigned char>(core.back()) >= 0x80 &&
                                     text::trim_end(core).size() != core.size();
  return ends_in_unicode_space ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : string_style(s);
}

// The string the document ends in, if it ends in one.
const std::string* final_string(const Value& v) {
  const Value& inner = v.untagged();
  if (const auto* s = inner.get<std::string>()) return s;
  if (const auto* seq = inner.get<Sequence>()) return seq->empty() ? nullptr : final_string(seq->back());
  if (const auto* map = inner.get<Mapping>()) return map->empty() ? nullptr : final_string(map->back().second);
  return nullptr;
}

int write_to_string(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

class Emitter {
 public:
  Emitter() { ok_ = yaml_emitter_initialize(&emitter_) != 0; }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&emitter_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  std::expected<std::string, std::string> run(const Value& value) {
    if (!ok_) return std::unexpected(std::string("out of memory"));
    final_string_ = final_string(value);
    std::string out;
    yaml_emitter_set_output(&emitter_, write_to_string, &out);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    if (!send(e)) return fail();
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
    if (!send(e)) return fail();
    if (!node(value, 0)) return fail();
    yaml_document_end_event_initialize(&e, 1);
    // No stream end: after a keep-chomped literal ("|+") libyaml would close
    // the stream with a "..." marker, and the text must have none.
    if (!send(e) || !yaml_emitter_flush(&emitter_)) return fail();
    return out;
  }

 private:
  bool send(yaml_event_t& e) { return yaml_emitter_emit(&emitter_, &e) != 0; }

  std::unexpected<std::string> fail() {
    if (error_) return std::unexpected(*error_);
    return std::unexpected(std::string(emitter_.problem ? emitter_.problem : "emitter error"));
  }

  bool scalar(const std::string& text, yaml_scalar_style_t style, const std::string* tag) {
    yaml_event_t e;
    const bool implicit = tag == nullptr;
    if (!yaml_scalar_event_initialize(&e, nullptr, tag ? chars(*tag) : nullptr, chars(text), static_cast<int>(text.size()),
                                      implicit, implicit, style)) {
      error_ = text::is_valid_utf8(text) ? "cannot emit scalar" : "string is not valid UTF-8";
      return false;
    }
    return send(e);
  }

  // `depth` counts the collections around this node.
  bool node(const Value& v, int depth, const std::string* tag = nullptr) {
    const auto& data = v.data();
    if (std::holds_alternative<Null>(data)) return scalar("null", YAML_PLAIN_SCALAR_STYLE, tag);
    if (const auto* b = std::get_if<bool>(&data)) return scalar(*b ? "true" : "false", YAML_PLAIN_SCALAR_STYLE, tag);
    if (const auto* u = std::get_if<std::uint64_t>(&data)) return scalar(std::to_string(*u), YAML_PLAIN_SCALAR_STYLE, tag);
    if (const auto* i = std::get_if<std::int64_t>(&data)) return scalar(std::to_string(*i), YAML_PLAIN_SCALAR_STYLE, tag);
    if (const auto* d = std::get_if<double>(&data)) return scalar(format_double(*d), YAML_PLAIN_SCALAR_STYLE, tag);
    // A tagged plain scalar is still resolved on reading, so tagged strings
    // need the same protection as untagged ones.
    if (const auto* s = std::get_if<std::string>(&data)) {
      return scalar(*s, s == final_string_ ? last_string_style(*s) : string_style(*s), tag);
    }
    if (const auto* t = std::get_if<Tagged>(&data)) {
      const std::string full = full_tag(*t->tag);
      // A tag on a tag cannot be written; the inner one wins on reading anyway.
      return node(*t->value, depth, tag ? tag : &full);
    }
    if (depth >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    yaml_event_t e;
    const auto tag_chars = tag ? chars(*tag) : nullptr;
    if (const auto* seq = std::get_if<Sequence>(&data)) {
      yaml_sequence_start_event_initialize(&e, nullptr, tag_chars, tag == nullptr, YAML_BLOCK_SEQUENCE_STYLE);
      if (!send(e)) return false;
      for (const auto& item : *seq) {
        if (!node(item, depth + 1)) return false;
      }
      yaml_sequence_end_event_initialize(&e);
      return send(e);
    }
    const auto& map = std::get<Mapping>(data);
    yaml_mapping_start_event_initialize(&e, nullptr, tag_chars, tag == nullptr, YAML_BLOCK_MAPPING_STYLE);
    if (!send(e)) return false;
    for (const auto& [key, value] : map) {
      if (!node(key, depth + 1) || !node(value, depth + 1)) return false;
    }
    yaml_mapping_end_event_initialize(&e);
    return send(e);
  }

  yaml_emitter_t emitter_{};
  bool ok_ = false;
  const std::string* final_string_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace

std::string format_double(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  const Decimal x = decompose(d);
  if (x.point > -5 && x.point <= 16) return positional(x);
  std::string out = x.negative ? "-" : "";
  out += x.digits[0];
  if (x.digits.size() > 1) {
    out += '.';
    out += x.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(x.point - 1);
  return out;
}

std::string format_double_positional(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return positional(decompose(d));
}

std::expected<std::string, std::string> emit(const Value& value) { return Emitter().run(value); }

}  // namespace nimbrook::yaml
