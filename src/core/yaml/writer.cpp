#include "yaml/writer.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// string ending in white space loses it: the line feeds a literal block ends
// in, a space or tab on the last line of a literal block, U+00A0 or U+3000
// that libyaml writes as text, plain or in a block ("\u00A0" alone even comes
// back as null). Double quotes keep such a string whole; libyaml already
// quotes a one-line string that ends in an ASCII space.
yaml_scalar_style_t last_string_style(const std::string& s) {
  const bool ends_in_white_space = text::trim_end(s).size() != s.size();
  const bool quoted_anyway = s.ends_with(' ') && s.find('\n') == std::string::npos;
  return ends_in_white_space && !quoted_anyway ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : string_style(s);
}

// The string the document ends in, if it ends in one.
const std::string* final_string(const Value& v) {
  const Value& inner = v.untagged();
  if (const auto* s = inner.get<std::string>()) return s;
  if (const auto* seq = inner.get<Sequence>()) return seq->empty() ? nullptr : final_string(seq->back());
  if (const auto* map = inner.get<Mapping>()) return map->empty() ? nullptr : final_string(map->back().second);
  return nullptr;
}

// libyaml's emitter counts characters outside the Basic Multilingual Plane
// as unprintable: it would double-quote every string holding one and write
// it as "\U0001F600". Such a character is handed to the emitter as a stand-in
// of the same length that it judges as it should judge the character (the
// letter "a" and a private-use character no string of the document holds),
// so its choice of style stays its own, and the stand-ins are swapped back
// in the text it writes. U+FEFF is left to the emitter's escape: written as
// is at the start of a line it would be read as a byte-order mark and lost.
class AstralStandIn {
 public:
  // Unused when no string of `v` holds such a character or every
  // private-use character is taken.
  explicit AstralStandIn(const Value& v) {
    bool needed = false;
    visit_strings(v, 0, [&](const std::string& s) { needed = needed || has_astral(s); });
    if (!needed) return;
    std::vector<bool> taken(kPrivateUseCount);
    visit_strings(v, 0, [&](const std::string& s) {
      if (!text::is_valid_utf8(s)) return;
      for (std::size_t i = 0; i < s.size();) {
        const char32_t c = text::decode(s, i);
        if (c >= kPrivateUseFirst && c < kPrivateUseFirst + kPrivateUseCount) taken[c - kPrivateUseFirst] = true;
      }
    });
    for (std::size_t i = 0; i < kPrivateUseCount; ++i) {
      if (!taken[i]) {
        marker_ = "a";
        text::append_utf8(marker_, static_cast<char32_t>(kPrivateUseFirst + i));
        return;
      }
    }
  }

  // `s` as the emitter is to see it; the characters stood in for are queued.
  const std::string& stand_in(const std::string& s, std::string& scratch) {
    if (marker_.empty() || !has_astral(s) || !text::is_valid_utf8(s)) return s;
    scratch.clear();
    for (std::size_t i = 0; i < s.size();) {
      if (static_cast<unsigned char>(s[i]) >= 0xF0) {
        queued_.append(s, i, 4);
        scratch += marker_;
        i += 4;
      } else {
        scratch += s[i++];
      }
    }
    return scratch;
  }

  // `out` with each stand-in swapped back, in order; false when the text
  // does not hold exactly the queued stand-ins.
  bool restore(std::string& out) const {
    if (queued_.empty()) return true;
    std::string restored;
    restored.reserve(out.size());
    std::size_t next = 0;
    std::size_t from = 0;
    for (std::size_t at = out.find(marker_); at != std::string::npos; at = out.find(marker_, from)) {
      if (next == queued_.size()) return false;
      restored.append(out, from, at - from);
      restored.append(queued_, next, 4);
      next += 4;
      from = at + marker_.size();
    }
    if (next != queued_.size()) return false;
    restored.append(out, from);
    out = std::move(restored);
    return true;
  }

 private:
  static constexpr char32_t kPrivateUseFirst = 0xE000;
  static constexpr std::size_t kPrivateUseCount = 0x1900;  // U+E000 to U+F8FF

  // In valid UTF-8 only the lead byte of a 4-byte sequence reaches 0xF0.
  static bool has_astral(const std::string& s) {
    for (const char c : s) {
      if (static_cast<unsigned char>(c) >= 0xF0) return true;
    }
    return false;
  }

  // Stops below the nesting the emitter refuses.
  template <class F>
  static void visit_strings(const Value& v, int depth, const F& f) {
    const Value& inner = v.untagged();
    if (const auto* s = inner.get<std::string>()) {
      f(*s);
    } else if (depth > kMaxDepth) {
      return;
    } else if (const auto* seq = inner.get<Sequence>()) {
      for (const auto& item : *seq) visit_strings(item, depth + 1, f);
    } else if (const auto* map = inner.get<Mapping>()) {
      for (const auto& [key, value] : *map) {
        visit_strings(key, depth + 1, f);
        visit_strings(value, depth + 1, f);
      }
    }
  }

  std::string marker_;  // "a" and the private-use character; empty when unused
  std::string queued_;  // the 4-byte characters stood in for, in order
};

constexpr std::string_view kStandInLost = "stand-in lost";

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

  std::expected<std::string, std::string> run(const Value& value, AstralStandIn* stand_in) {
    if (!ok_) return std::unexpected(std::string("out of memory"));
    final_string_ = final_string(value);
    stand_in_ = stand_in;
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
    if (stand_in_ && !stand_in_->restore(out)) return std::unexpected(std::string(kStandInLost));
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
      const yaml_scalar_style_t style = s == final_string_ ? last_string_style(*s) : string_style(*s);
      if (stand_in_) return scalar(stand_in_->stand_in(*s, scratch_), style, tag);
      return scalar(*s, style, tag);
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
  AstralStandIn* stand_in_ = nullptr;
  std::string scratch_;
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

std::expected<std::string, std::string> emit(const Value& value) {
  AstralStandIn stand_in(value);
  auto out = Emitter().run(value, &stand_in);
  // Should the emitter ever write a stand-in other than where it was put,
  // its own escapes are still sound.
  if (!out && out.error() == kStandInLost) return Emitter().run(value, nullptr);
  return out;
}

}  // namespace nimbrook::yaml
