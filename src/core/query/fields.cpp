#include "query/fields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "index.h"
#include "query.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrook::query {

namespace detail {

namespace {

// Whether the query occurs at `p` (which has at least q.size() bytes).
inline bool matches_at(const char* p, std::string_view q) {
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (fold_ascii(p[i]) != q[i]) return false;
  }
  return true;
}

// Shortest text that reads back as the same double, always with a decimal
// point or an exponent, and the YAML spellings of the special values.
std::string_view format_double(double value, char (&buffer)[40]) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer - 2, value);
  if (ec != std::errc()) return "";  // cannot happen with this buffer size
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.find_first_of(".e") == std::string_view::npos) {
    *end++ = '.';
    *end++ = '0';
  }
  return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

template <class Int>
std::string_view format_integer(Int value, char (&buffer)[40]) {
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

// A scalar's search text without allocating; nullopt for sequences,
// mappings and tagged values, which the caller flattens into a buffer.
std::optional<std::string_view> scalar_text(const yaml::Value& value, char (&buffer)[40]) {
  using Data = yaml::Value::Data;
  const Data& data = value.data();
  if (std::holds_alternative<yaml::Null>(data)) return std::string_view();
  if (const bool* b = std::get_if<bool>(&data)) return *b ? std::string_view("true") : std::string_view("false");
  if (const auto* u = std::get_if<std::uint64_t>(&data)) return format_integer(*u, buffer);
  if (const auto* i = std::get_if<std::int64_t>(&data)) return format_integer(*i, buffer);
  if (const auto* d = std::get_if<double>(&data)) return format_double(*d, buffer);
  if (const auto* s = std::get_if<std::string>(&data)) return std::string_view(*s);
  return std::nullopt;
}

std::optional<std::int64_t> seconds_of(const struct stat& st) {
  // st_mtime is whole seconds rounded down, so a time within the second
  // before the epoch is negative too.
  if (st.st_mtime < 0) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_mtime) > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.st_mtime);
}

}  // namespace

std::string fold_ascii_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold_ascii(c);
  return out;
}

bool contains_folded(std::string_view text, std::string_view q) {
  const std::size_t m = q.size();
  if (m == 0) return true;
  if (text.size() < m) return false;
  const char* s = text.data();
  const std::size_t last_start = text.size() - m;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Candidate starts are where the first and the last query byte both
  // match with bit 0x20 set on both sides: that never misses a folded match
  // (A-Z differ from a-z only in that bit) and rarely admits a false one,
  // which the byte-wise check then refuses.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8(static_cast<char>(q.front() | 0x20));
  const __m128i last = _mm_set1_epi8(static_cast<char>(q.back() | 0x20));
  for (; i + 15 <= last_start; i += 16) {
    const __m128i head = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), case_bit);
    const __m128i tail = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m - 1)), case_bit);
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, last))));
    while (mask != 0) {
      if (matches_at(s + i + static_cast<unsigned>(__builtin_ctz(mask)), q)) return true;
      mask &= mask - 1;
    }
  }
#endif
  const char head = q.front();
  for (; i <= last_start; ++i) {
    if (fold_ascii(s[i]) == head && matches_at(s + i, q)) return true;
  }
  return false;
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

std::vector<std::string> label_texts(std::uint8_t labels) {
  static constexpr std::pair<std::uint8_t, std::string_view> kLabels[] = {
      {kLabelBody, "body"}, {kLabelFrontmatter, "frontmatter"}, {kLabelId, "id"},
      {kLabelLinks, "links"}, {kLabelType, "type"},
  };
  std::vector<std::string> out;
  for (const auto& [bit, text] : kLabels) {
    if (labels & bit) out.emplace_back(text);
  }
  return out;
}

void append_search_text(const yaml::Value& value, std::string& out) {
  char buffer[40];
  if (auto scalar = scalar_text(value, buffer)) {
    out += *scalar;
    return;
  }
  if (const auto* seq = value.get<yaml::Sequence>()) {
    bool first = true;
    for (const auto& item : *seq) {
      if (!first) out += ' ';
      first = false;
      append_search_text(item, out);
    }
    return;
  }
  if (const auto* map = value.get<yaml::Mapping>()) {
    bool first = true;
    for (const auto& [key, item] : *map) {
      if (!first) out += ' ';
      first = false;
      append_search_text(key, out);
      out += ' ';
      append_search_text(item, out);
    }
    return;
  }
  // Frontmatter under undeclared keys never carries tags; should one reach
  // here, its value is what there is to search.
  if (const auto* tagged = value.get<yaml::Tagged>()) append_search_text(*tagged->value, out);
}

FieldScore score_fields(std::string_view id, const index::NodeIndexEntry& entry, std::string_view q,
                        std::string& scratch) {
  std::int64_t sum = 0;
  std::uint8_t labels = 0;
  const auto test = [&](std::string_view text, std::int64_t weight, std::uint8_t label) {
    if (contains_folded(text, q)) {
      sum += weight;
      labels |= label;
    }
  };
  test(id, 30, kLabelId);
  test(entry.metadata.node_type, 12, kLabelType);
  test(*entry.body, 6, kLabelBody);
  for (const auto& link : entry.metadata.links) test(link, 10, kLabelLinks);
  char buffer[40];
  for (const auto& [key, value] : entry.metadata.extra) {
    test(key, 4, kLabelFrontmatter);
    if (auto scalar = scalar_text(value, buffer)) {
      test(*scalar, 4, kLabelFrontmatter);
    } else {
      scratch.clear();
      append_search_text(value, scratch);
      test(scratch, 4, kLabelFrontmatter);
    }
  }
  // Only an absurd number of fields could pass the 32-bit range; keep such
  // a sum at the top rather than let it turn negative.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  return FieldScore{static_cast<std::int32_t>(sum > kMax ? kMax : sum), labels};
}

bool is_suppressed(const std::map<std::string, yaml::Value>& extra) {
  const auto it = extra.find("suppressed");
  if (it == extra.end()) return false;
  const bool* flag = it->second.get<bool>();
  return flag != nullptr && *flag;
}

MtimeReader::MtimeReader(const std::filesystem::path& root) : root_(root) {
  if (root.empty()) {
    dir_fd_ = AT_FDCWD;  // root/"x" is just "x"
    return;
  }
#if defined(O_PATH)
  // O_PATH also opens a root that may be searched but not listed.
  dir_fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  dir_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

MtimeReader::~MtimeReader() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::optional<std::int64_t> MtimeReader::read(const std::filesystem::path& relative_path) const {
  if (dir_fd_ == -1) return modified_unix(root_, relative_path);
  struct stat st;
  if (::fstatat(dir_fd_, relative_path.c_str(), &st, 0) != 0) return std::nullopt;
  return seconds_of(st);
}

}  // namespace detail

std::optional<std::int64_t> modified_unix(const std::filesystem::path& root, const std::filesystem::path& relative_path) {
  const std::filesystem::path full = root / relative_path;
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) return std::nullopt;
  return detail::seconds_of(st);
}

std::string value_to_search_text(const yaml::Value& value) {
  std::string out;
  detail::append_search_text(value, out);
  return out;
}

std::int32_t score_text(std::string_view text, std::string_view query, std::int32_t weight, std::string_view label,
                        std::vector<std::string>& matched) {
  if (!detail::contains_folded(text, query)) return 0;
  matched.emplace_back(label);
  return weight;
}

std::vector<std::string> tags_from_value(const yaml::Value& value) {
  std::vector<std::string> tags;
  if (const auto* s = value.get<std::string>()) {
    tags.push_back(*s);
  } else if (const auto* seq = value.get<yaml::Sequence>()) {
    for (const auto& item : *seq) {
      if (const auto* t = item.get<std::string>()) tags.push_back(*t);
    }
  }
  return tags;
}

bool tags_match(const std::map<std::string, yaml::Value>& extra, const std::vector<std::string>& required) {
  if (required.empty()) return true;
  const auto it = extra.find("tags");
  const yaml::Value* tags = it == extra.end() ? nullptr : &it->second;
  // Compares in place instead of building the folded tag list per entry.
  const auto has_tag = [&](std::string_view wanted) {
    if (tags == nullptr) return false;
    if (const auto* s = tags->get<std::string>()) return detail::equal_folded(*s, wanted);
    if (const auto* seq = tags->get<yaml::Sequence>()) {
      for (const auto& item : *seq) {
        const auto* t = item.get<std::string>();
        if (t != nullptr && detail::equal_folded(*t, wanted)) return true;
      }
    }
    return false;
  };
  for (const auto& wanted : required) {
    if (!has_tag(wanted)) return false;
  }
  return true;
}

}  // namespace nimbrook::query
