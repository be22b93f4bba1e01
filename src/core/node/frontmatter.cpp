#include "node/frontmatter.h"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.h"
#include "yaml/reader.h"
#include "yaml/writer.h"

namespace nimbrook::node::frontmatter {

namespace {

using yaml::Value;

std::string invalid_type(const Value& v, std::string_view expected) {
  return text::fill("invalid type: {}, expected {}", yaml::describe(v), expected);
}

bool holds_tag(const Value& root) {
  // Most values are scalars or sequences of scalars: no list of pending
  // values needed for those.
  if (root.is<yaml::Tagged>()) return true;
  if (!root.is<yaml::Sequence>() && !root.is<yaml::Mapping>()) return false;
  if (const auto* seq = root.get<yaml::Sequence>()) {
    const bool flat = std::none_of(seq->begin(), seq->end(), [](const Value& item) {
      return item.is<yaml::Tagged>() || item.is<yaml::Sequence>() || item.is<yaml::Mapping>();
    });
    if (flat) return false;
  }
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->is<yaml::Tagged>()) return true;
    if (const auto* seq = v->get<yaml::Sequence>()) {
      for (const auto& item : *seq) pending.push_back(&item);
    } else if (const auto* map = v->get<yaml::Mapping>()) {
      for (const auto& [key, value] : *map) {
        pending.push_back(&key);
        pending.push_back(&value);
      }
    }
  }
  return false;
}

// Takes the string out of `v`, which the binding no longer needs.
std::expected<std::string, std::string> required_string(Value& v) {
  Value& untagged = v.untagged();
  if (auto* s = untagged.get<std::string>()) return std::move(*s);
  return std::unexpected(invalid_type(untagged, "a string"));
}

// Where "\n---" first occurs in `s`, or npos: what s.find("\n---") says.
// The search costs a call to memchr for every line feed, and frontmatter is
// mostly short lines; sixteen starts at a time are tested here instead.
std::size_t find_closing_delimiter(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i hyphen = _mm_set1_epi8('-');
  // The four loads of a step read p[i] to p[i + 18].
  for (; i + 19 <= n; i += 16) {
    const auto at = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k)); };
    const __m128i starts = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at(0), line_feed), _mm_cmpeq_epi8(at(1), hyphen)),
                                         _mm_and_si128(_mm_cmpeq_epi8(at(2), hyphen), _mm_cmpeq_epi8(at(3), hyphen)));
    if (const int mask = _mm_movemask_epi8(starts)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i + 4 <= n; ++i) {
    if (p[i] == '\n' && p[i + 1] == '-' && p[i + 2] == '-' && p[i + 3] == '-') return i;
  }
  return std::string_view::npos;
}

// text::trim(s), without its calls for the usual frontmatter: a line feed,
// then text that starts and ends with a byte of ASCII that is no white space.
std::string_view trimmed(std::string_view s) {
  const auto plain_ascii = [](char c) { return c > ' ' && c < 0x7F; };
  if (s.size() >= 2 && s.front() == '\n' && plain_ascii(s[1]) && plain_ascii(s.back())) return s.substr(1);
  return text::trim(s);
}

// text::is_blank, without its calls for text that starts with ASCII other
// than white space, as ids and types do.
bool is_blank(std::string_view s) {
  if (!s.empty() && s.front() > ' ' && s.front() < 0x7F) return false;
  return text::is_blank(s);
}

// Binds the frontmatter value key by key in file order, moving the values
// out of it; the first failing key stops the binding, and missing fields are
// reported only after every key.
std::expected<NodeMetadata, std::string> bind(Value& document) {
  yaml::Mapping empty;
  Value& top = document.untagged();
  yaml::Mapping* entries = top.get<yaml::Mapping>();
  if (top.is_null()) entries = &empty;
  if (!entries) return std::unexpected(invalid_type(top, "struct NodeMetadata"));

  NodeMetadata meta;
  // The other keys in file order, sorted once at the end. Reserved whole,
  // so that `extra_keys` stays valid and no capacity is left over.
  std::vector<ExtraMap::value_type> extra;
  std::size_t declared = 0;
  for (const auto& [raw_key, value] : *entries) {
    const auto* key = raw_key.untagged().get<std::string>();
    declared += key && (*key == "id" || *key == "type" || *key == "source" || *key == "source_uri" || *key == "links");
  }
  extra.reserve(entries->size() - declared);
  std::unordered_set<std::string_view> extra_keys;  // filled once `extra` grows
  bool seen_id = false, seen_type = false, seen_source = false, seen_links = false;
  const auto duplicate = [](std::string_view field) { return std::unexpected(text::fill("duplicate field `{}`", field)); };
  for (auto& [raw_key, value] : *entries) {
    auto* key = raw_key.untagged().get<std::string>();
    if (!key) return std::unexpected(invalid_type(raw_key.untagged(), "field identifier"));
    if (*key == "id" || *key == "type") {
      bool& seen = *key == "id" ? seen_id : seen_type;
      if (seen) return duplicate(*key);
      seen = true;
      auto s = required_string(value);
      if (!s) return std::unexpected(s.error());
      (*key == "id" ? meta.id : meta.node_type) = *std::move(s);
    } else if (*key == "source" || *key == "source_uri") {
      if (seen_source) return duplicate("source");
      seen_source = true;
      if (value.is_null()) continue;
      auto s = required_string(value);
      if (!s) return std::unexpected(s.error());
      meta.source = *std::move(s);
    } else if (*key == "links") {
      if (seen_links) return duplicate("links");
      seen_links = true;
      if (value.is_null()) continue;
      auto* items = value.untagged().get<yaml::Sequence>();
      if (!items) return std::unexpected(invalid_type(value.untagged(), "a sequence"));
      meta.links.reserve(items->size());
      for (auto& item : *items) {
        auto s = required_string(item);
        if (!s) return std::unexpected(s.error());
        meta.links.push_back(*std::move(s));
      }
    } else {
      if (holds_tag(value)) return std::unexpected(std::string("untagged and internally tagged enums do not support enum input"));
      // Only a tagged key can repeat a key here; the reader refuses plain
      // repeats. Small sets of keys are scanned.
      constexpr std::size_t kScanLimit = 16;
      bool repeated = false;
      if (extra.size() < kScanLimit) {
        repeated = std::any_of(extra.begin(), extra.end(), [&](const auto& item) { return item.first == *key; });
      } else {
        if (extra_keys.empty()) {
          for (const auto& item : extra) extra_keys.insert(item.first);
        }
        repeated = extra_keys.contains(*key);
      }
      if (repeated) return duplicate(*key);
      extra.emplace_back(std::move(*key), std::move(value));
      if (!extra_keys.empty()) extra_keys.insert(extra.back().first);
    }
  }
  meta.extra = ExtraMap::from_unsorted(std::move(extra));
  if (!seen_id) return std::unexpected(std::string("missing field `id`"));
  if (!seen_type) return std::unexpected(std::string("missing field `type`"));
  return meta;
}

// The common shape bound straight to the record as the simple reader reads
// it, with no tree in between. It takes only frontmatter that `bind` takes
// and binds it to the same record; for anything else (a wrong type, a
// missing field, text the simple reader declines) it stops, and the caller
// binds the tree as usual, which gives the message.
class DirectBinding final : public yaml::SimpleMappingSink {
 public:
  explicit DirectBinding(NodeMetadata& meta) : meta_(meta) {}

  bool entries(std::span<const yaml::SimpleEntry> entries) override {
    // The reader refuses repeated keys, so each field comes at most once,
    // but "source" and "source_uri" name the same one.
    bool seen_id = false, seen_type = false, seen_source = false;
    std::size_t extra_count = 0;
    for (const yaml::SimpleEntry& entry : entries) {
      const std::string_view key = entry.key;
      if (key == "id" || key == "type") {
        if (!is_string(entry)) return false;
        (key == "id" ? seen_id : seen_type) = true;
        (key == "id" ? meta_.id : meta_.node_type) = string_of(entry.items.front());
      } else if (key == "source" || key == "source_uri") {
        if (seen_source) return false;
        seen_source = true;
        if (is_null(entry)) continue;
        if (!is_string(entry)) return false;
        meta_.source = string_of(entry.items.front());
      } else if (key == "links") {
        if (is_null(entry)) continue;
        if (entry.shape != yaml::SimpleEntry::Shape::sequence) return false;
        if (!std::all_of(entry.items.begin(), entry.items.end(), [](const auto& item) { return yaml::is_string(item); })) {
          return false;
        }
        meta_.links.reserve(entry.items.size());
        for (const yaml::ScalarText& item : entry.items) {
          if (item.form == yaml::ScalarText::Form::doubled) {
            meta_.links.push_back(yaml::string_of(item));
          } else {
            meta_.links.emplace_back(item.text);
          }
        }
      } else {
        ++extra_count;
      }
    }
    if (!seen_id || !seen_type) return false;
    if (extra_count != 0) bind_extra(entries, extra_count);
    return true;
  }

 private:
  static bool is_string(const yaml::SimpleEntry& entry) {
    return entry.shape == yaml::SimpleEntry::Shape::scalar && yaml::is_string(entry.items.front());
  }

  // yaml::string_of, without its call for the usual scalar.
  static std::string string_of(const yaml::ScalarText& scalar) {
    return scalar.form == yaml::ScalarText::Form::doubled ? yaml::string_of(scalar) : std::string(scalar.text);
  }

  static bool is_null(const yaml::SimpleEntry& entry) {
    if (entry.shape == yaml::SimpleEntry::Shape::null) return true;
    if (entry.shape != yaml::SimpleEntry::Shape::scalar) return false;
    const yaml::ScalarText& scalar = entry.items.front();
    return scalar.form == yaml::ScalarText::Form::plain && yaml::resolve_plain_scalar(scalar.text).is_null();
  }

  static bool is_declared(std::string_view key) {
    return key == "id" || key == "type" || key == "source" || key == "source_uri" || key == "links";
  }

  // The other keys, each pair made once, in key order, in a vector of the
  // exact size: they are kept for the life of the node.
  void bind_extra(std::span<const yaml::SimpleEntry> entries, std::size_t count) {
    // Positions of the extra entries, sorted by key (they are few, and
    // mostly in order already).
    constexpr std::size_t kMaxSorted = 64;
    std::array<const yaml::SimpleEntry*, kMaxSorted> order;
    std::size_t n = 0;
    for (const yaml::SimpleEntry& entry : entries) {
      if (is_declared(entry.key)) continue;
      std::size_t at = n++;
      for (; at > 0 && entry.key < order[at - 1]->key; --at) order[at] = order[at - 1];
      order[at] = &entry;
    }
    std::vector<ExtraMap::value_type> extra;
    extra.reserve(count);
    for (std::size_t i = 0; i < n; ++i) {
      const yaml::SimpleEntry& entry = *order[i];
      yaml::Value& value =
          extra.emplace_back(std::piecewise_construct, std::forward_as_tuple(entry.key), std::forward_as_tuple()).second;
      switch (entry.shape) {
        case yaml::SimpleEntry::Shape::null:
          break;
        case yaml::SimpleEntry::Shape::scalar:
          yaml::assign_scalar(value, entry.items.front());
          break;
        case yaml::SimpleEntry::Shape::sequence: {
          auto& items = value.data().emplace<yaml::Sequence>();
          items.reserve(entry.items.size());
          for (const yaml::ScalarText& item : entry.items) yaml::assign_scalar(items.emplace_back(), item);
          break;
        }
        case yaml::SimpleEntry::Shape::other:
          value = std::move(*entry.value);
          break;
      }
    }
    meta_.extra = ExtraMap::from_unsorted(std::move(extra));  // sorted already: one pass
  }

  NodeMetadata& meta_;
};

// Binds into `meta`, which must be empty; on false it holds part of the
// record.
bool bind_directly(std::string_view yaml_text, NodeMetadata& meta) {
  DirectBinding binding(meta);
  return yaml::read_simple_mapping(yaml_text, binding);
}

}  // namespace

std::optional<NodeMetadata> bind_simple_frontmatter(std::string_view yaml_text) {
  NodeMetadata meta;
  if (!bind_directly(yaml_text, meta)) return std::nullopt;
  return meta;
}

std::expected<NodeMetadata, std::string> bind_frontmatter(std::string_view yaml_text) {
  auto value = yaml::parse(yaml_text);
  if (!value) return std::unexpected(std::move(value.error()));
  return bind(*value);
}

std::expected<std::pair<NodeMetadata, std::string>, std::string> parse_markdown_node(std::string_view text,
                                                                                    const std::filesystem::path& path) {
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto parsed = parse_valid_markdown_node(text, [&] { return text::lossy(path.native()); });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::pair{std::move(parsed->metadata), std::string(parsed->body)};
}

std::expected<ParsedNodeText, std::string> parse_valid_markdown_node(std::string_view text,
                                                                     const std::function<std::string()>& shown_path) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (!text.starts_with("---")) {
    return std::unexpected(text::fill("node at {} must start with YAML frontmatter delimited by ---", shown_path()));
  }
  const std::string_view rest = text.substr(3);
  const auto close = find_closing_delimiter(rest);
  if (close == std::string_view::npos) {
    return std::unexpected(std::string("markdown file is missing closing frontmatter delimiter (---)"));
  }
  const std::string_view yaml_text = trimmed(rest.substr(0, close));
  std::string_view body = rest.substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);

  // The record is bound where it is returned: it is moved on to the index
  // entry, and every move costs a copy of each short string.
  std::expected<ParsedNodeText, std::string> parsed(std::in_place);
  parsed->body = body;
  NodeMetadata& meta = parsed->metadata;
  if (!bind_directly(yaml_text, meta)) {
    auto value = yaml::parse(yaml_text);
    if (!value) return std::unexpected(text::fill("invalid YAML frontmatter in {}: {}", shown_path(), value.error()));
    auto bound = bind(*value);
    if (!bound) return std::unexpected(text::fill("invalid node frontmatter schema in {}: {}", shown_path(), bound.error()));
    meta = *std::move(bound);
  }
  if (is_blank(meta.id)) {
    return std::unexpected(text::fill("node at {} is missing required frontmatter field `id`", shown_path()));
  }
  if (is_blank(meta.node_type)) {
    return std::unexpected(text::fill("node at {} is missing required frontmatter field `type`", shown_path()));
  }
  return parsed;
}

std::expected<std::string, std::string> serialize_markdown_node(const NodeMetadata& metadata, std::string_view body) {
  yaml::Mapping entries;
  entries.reserve(4 + metadata.extra.size());
  entries.emplace_back(Value("id"), Value(metadata.id));
  entries.emplace_back(Value("type"), Value(metadata.node_type));
  if (metadata.source) entries.emplace_back(Value("source"), Value(*metadata.source));
  if (!metadata.links.empty()) {
    yaml::Sequence links(metadata.links.begin(), metadata.links.end());
    entries.emplace_back(Value("links"), Value(std::move(links)));
  }
  // std::map<std::string> orders keys byte-wise (char_traits<char> compares as unsigned).
  for (const auto& [key, value] : metadata.extra) entries.emplace_back(Value(key), value);

  auto yaml_text = yaml::emit(Value(std::move(entries)));
  if (!yaml_text) return std::unexpected(text::fill("failed to serialize frontmatter: {}", yaml_text.error()));
  std::string out;
  out.reserve(yaml_text->size() + body.size() + 16);
  out += "---\n";
  out += text::trim_end(*yaml_text);
  out += "\n---\n";
  out += body;
  if (!body.empty() && body.back() != '\n') out += '\n';
  return out;
}

}  // namespace nimbrook::node::frontmatter
