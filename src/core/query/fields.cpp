#include "query/fields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "confined.h"
#include "index.h"
#include "query.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrook::query {

namespace detail {

namespace {

// Checking a candidate start compares up to the query's length, so a
// periodic text and query (a query "abab...abc" over a body "abab...") would
// cost the text's length times the query's. Candidates refused within their
// first few bytes cost a few bytes per start at most; the bytes compared by
// the others are counted against a bound linear in the text, and once it is
// spent the scans give up and the text is scanned again by a linear search.
class VerifyBudget {
 public:
  static constexpr std::size_t kFreeBytes = 16;
  explicit VerifyBudget(std::size_t text_size) : left_(2 * text_size + 4096) {}
  void charge(std::size_t bytes) { left_ = bytes >= left_ ? 0 : left_ - bytes; }
  bool spent() const { return left_ == 0; }

 private:
  std::size_t left_;
};

// Whether the query occurs at `p` (which has at least q.size() bytes).
inline bool matches_at(const char* p, std::string_view q, VerifyBudget& budget) {
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (fold_ascii(p[i]) != q[i]) {
      if (i >= VerifyBudget::kFreeBytes) budget.charge(i + 1);
      return false;
    }
  }
  return true;
}

// Whether the query occurs at one of the starts p + k whose bit k is set.
// The callers look at the budget after each block of starts.
inline bool any_match(const char* p, unsigned starts, std::string_view q, VerifyBudget& budget) {
  while (starts != 0) {
    if (matches_at(p + __builtin_ctz(starts), q, budget)) return true;
    starts &= starts - 1;
  }
  return false;
}

// Knuth-Morris-Pratt over the text lowered byte by byte: linear in the text
// and the query whatever their content, for the texts the budget gave up on.
bool contains_folded_linear(std::string_view text, std::string_view q) {
  std::vector<std::size_t> border(q.size(), 0);  // border[i]: longest proper border of q[0..i]
  for (std::size_t i = 1, k = 0; i < q.size(); ++i) {
    while (k > 0 && q[i] != q[k]) k = border[k - 1];
    if (q[i] == q[k]) ++k;
    border[i] = k;
  }
  std::size_t k = 0;
  for (const char raw : text) {
    const char c = fold_ascii(raw);
    while (k > 0 && c != q[k]) k = border[k - 1];
    if (c == q[k] && ++k == q.size()) return true;
  }
  return false;
}

// The vector scans pick candidate starts where the query's two anchor bytes
// both match with bit 0x20 set on both sides: that never misses a folded
// match (A-Z differ from a-z only in that bit), and with anchors that are
// rare in prose it seldom admits a false one, which matches_at then refuses.
// Every load lies inside the text.
#if defined(__x86_64__) && defined(__GNUC__)
#define NIMBROOK_HAVE_AVX2_SCAN 1

// Checked once at load time: the scan runs on every field of every entry.
const bool kCpuHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

__attribute__((target("avx2"))) inline unsigned candidates_avx2(const char* p, const ScanAnchors& anchors,
                                                                 __m256i first, __m256i second) {
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + anchors.first)), case_bit);
  const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + anchors.second)), case_bit);
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second))));
}

// 32 starts a step; needs at least 32 starts (last_start >= 31).
__attribute__((target("avx2"))) bool contains_folded_avx2(const char* s, std::size_t last_start, std::string_view q,
                                                          const ScanAnchors& anchors, VerifyBudget& budget) {
  const __m256i first = _mm256_set1_epi8(static_cast<char>(q[anchors.first] | 0x20));
  const __m256i second = _mm256_set1_epi8(static_cast<char>(q[anchors.second] | 0x20));
  std::size_t i = 0;
  for (; i + 31 <= last_start; i += 32) {
    // Bodies run past the lines the entry scan asked for, and a load stall
    // costs more here than the compare.
    __builtin_prefetch(s + i + 512);
    if (const unsigned starts = candidates_avx2(s + i, anchors, first, second); starts != 0) {
      if (any_match(s + i, starts, q, budget)) return true;
      if (budget.spent()) return false;
    }
  }
  if (i > last_start) return false;
  // The starts left are fewer than 32: one more block ending at the last
  // start, without the starts the loop has seen.
  const std::size_t at = last_start - 31;
  return any_match(s + at, candidates_avx2(s + at, anchors, first, second) & (~0u << (i - at)), q, budget);
}
#endif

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

ScanAnchors choose_anchors(std::string_view folded_query) {
  // Roughly how often a byte of each 0x20 class occurs in Markdown prose, per
  // mille: the pair of anchors decides how many false starts a body yields
  // (with "a" at both ends of "alpha", about one start in 150).
  const auto commonness = [](char c) -> int {
    const unsigned char folded = static_cast<unsigned char>(c) | 0x20;
    static constexpr int kLetters[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2,  8,  40, 24,
                                         67, 75, 19, 1,  60, 63,  91, 28, 10, 24, 2, 20, 1};
    if (folded >= 'a' && folded <= 'z') return kLetters[folded - 'a'];
    switch (folded) {
      case ' ': return 180;  // also NUL
      case '*': return 20;   // also the line feed
      case '.': case ',': return 10;
      case '-': return 8;    // also the carriage return
      case '0': return 8;
      default: break;
    }
    if (folded >= '1' && folded <= '9') return 5;
    return folded >= 0x80 ? 2 : 3;
  };
  ScanAnchors anchors;
  const std::size_t m = folded_query.size();
  if (m < 2) return anchors;
  int best = 1000;
  for (std::size_t i = 0; i < m; ++i) {
    if (const int c = commonness(folded_query[i]); c < best) {
      best = c;
      anchors.first = i;
    }
  }
  best = 1000;
  for (std::size_t i = 0; i < m; ++i) {
    if (i == anchors.first) continue;
    if (const int c = commonness(folded_query[i]); c < best) {
      best = c;
      anchors.second = i;
    }
  }
  return anchors;
}

bool contains_folded(std::string_view text, std::string_view q) {
  return contains_folded(text, q, ScanAnchors{0, q.empty() ? 0 : q.size() - 1});
}

namespace {

// contains_folded for a query no longer than the text; false also once the
// budget is spent.
bool scan_folded(std::string_view text, std::string_view q, const ScanAnchors& anchors, VerifyBudget& budget) {
  const std::size_t m = q.size();
  const char* s = text.data();
  const std::size_t last_start = text.size() - m;
#if defined(NIMBROOK_HAVE_AVX2_SCAN)
  if (last_start >= 31 && kCpuHasAvx2) return contains_folded_avx2(s, last_start, q, anchors, budget);
#endif
#if defined(__SSE2__)
  if (last_start >= 15) {
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i first = _mm_set1_epi8(static_cast<char>(q[anchors.first] | 0x20));
    const __m128i second = _mm_set1_epi8(static_cast<char>(q[anchors.second] | 0x20));
    const auto candidates = [&](std::size_t at) {
      const __m128i a =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + anchors.first)), case_bit);
      const __m128i b =
          _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + anchors.second)), case_bit);
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    };
    std::size_t i = 0;
    for (; i + 15 <= last_start; i += 16) {
      if (const unsigned starts = candidates(i); starts != 0) {
        if (any_match(s + i, starts, q, budget)) return true;
        if (budget.spent()) return false;
      }
    }
    if (i > last_start) return false;
    // The starts left are fewer than 16: one more block ending at the last
    // start, without the starts the loop has seen.
    const std::size_t at = last_start - 15;
    return any_match(s + at, candidates(at) & (~0u << (i - at)), q, budget);
  }
#endif
  const char head = q.front();
  for (std::size_t i = 0; i <= last_start; ++i) {
    if (fold_ascii(s[i]) == head && matches_at(s + i, q, budget)) return true;
    if (budget.spent()) return false;
  }
  return false;
}

}  // namespace

bool contains_folded(std::string_view text, std::string_view q, const ScanAnchors& anchors) {
  if (q.empty()) return true;
  if (text.size() < q.size()) return false;
  VerifyBudget budget(text.size());
  if (scan_folded(text, q, anchors, budget)) return true;
  return budget.spent() && contains_folded_linear(text, q);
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

bool ExtraKeys::is_suppressed() const {
  const bool* flag = suppressed == nullptr ? nullptr : suppressed->get<bool>();
  return flag != nullptr && *flag;
}

FoldedQuery::FoldedQuery(std::string_view query) : text_(fold_ascii_copy(query)), anchors_(choose_anchors(text_)) {
  if (!text_.empty()) {
    rarest_byte_ = static_cast<unsigned char>(text_[anchors_.first]) | 0x20u;
    short_text_ = 16;
  }
  constexpr std::string_view kNumberBytes = "0123456789.-+enaif";  // also ".nan", ".inf", "-.inf"
  constexpr std::string_view kBooleanBytes = "truefals";
  has_space_ = text_.find(' ') != std::string::npos;
  may_be_in_number_ = text_.find_first_not_of(kNumberBytes) == std::string::npos;
  may_be_in_boolean_ = text_.find_first_not_of(kBooleanBytes) == std::string::npos;
}

bool FoldedQuery::found_in_value(const yaml::Value& value, std::string& scratch) const {
  if (const auto* s = value.get<std::string>()) return found_in(*s);
  if (!has_space_) return found_in_parts(value);
  scratch.clear();
  append_search_text(value, scratch);
  return found_in(scratch);
}

bool FoldedQuery::found_in_parts(const yaml::Value& value) const {
  char buffer[40];
  const auto& data = value.data();
  if (const auto* s = std::get_if<std::string>(&data)) return found_in(*s);
  if (std::holds_alternative<yaml::Null>(data)) return false;  // "" holds no non-empty query
  if (const bool* b = std::get_if<bool>(&data)) return may_be_in_boolean_ && found_in(*b ? "true" : "false");
  if (const auto* u = std::get_if<std::uint64_t>(&data)) return may_be_in_number_ && found_in(format_integer(*u, buffer));
  if (const auto* i = std::get_if<std::int64_t>(&data)) return may_be_in_number_ && found_in(format_integer(*i, buffer));
  if (const auto* d = std::get_if<double>(&data)) return may_be_in_number_ && found_in(format_double(*d, buffer));
  if (const auto* seq = std::get_if<yaml::Sequence>(&data)) {
    for (const auto& item : *seq) {
      if (found_in_parts(item)) return true;
    }
    return false;
  }
  if (const auto* map = std::get_if<yaml::Mapping>(&data)) {
    for (const auto& [key, item] : *map) {
      if (found_in_parts(key) || found_in_parts(item)) return true;
    }
    return false;
  }
  if (const auto* tagged = std::get_if<yaml::Tagged>(&data)) return found_in_parts(*tagged->value);
  return false;
}

ExtraKeys find_keys(const node::ExtraMap& extra) {
  ExtraKeys keys;
  for (const auto& [key, value] : extra) {
    switch (key.size()) {
      case 4:
        if (key == "tags") keys.tags = &value;
        break;
      case 7:
        if (key == "project") keys.project = &value;
        break;
      case 10:
        if (key == "suppressed") keys.suppressed = &value;
        else if (key == "supersedes") keys.supersedes = &value;
        else if (key == "project_id") keys.project_id = &value;
        else if (key == "valid_from") keys.valid_from = &value;
        break;
      case 11:
        if (key == "valid_until") keys.valid_until = &value;
        break;
      case 12:
        if (key == "canonical_id") keys.canonical_id = &value;
        break;
      default:
        break;
    }
  }
  return keys;
}

FieldScore score_extra(const node::ExtraMap& extra, const FoldedQuery& q, std::string& scratch) {
  FieldScore result;
  for (const auto& [key, value] : extra) {
    if (q.found_in(key)) result.add(FieldScore{4, kLabelFrontmatter});
    if (q.found_in_value(value, scratch)) result.add(FieldScore{4, kLabelFrontmatter});
  }
  return result;
}

FieldScore score_main_fields(std::string_view id, const index::NodeIndexEntry& entry, const FoldedQuery& q) {
  FieldScore result;
  if (q.found_in(id)) result.add(FieldScore{30, kLabelId});
  if (q.found_in(entry.metadata.node_type)) result.add(FieldScore{12, kLabelType});
  if (q.found_in(*entry.body)) result.add(FieldScore{6, kLabelBody});
  for (const auto& link : entry.metadata.links) {
    if (q.found_in(link)) result.add(FieldScore{10, kLabelLinks});
  }
  return result;
}

bool tags_match_value(const yaml::Value* tags, const std::vector<std::string>& required) {
  if (required.empty()) return true;
  // Compares in place instead of building the folded tag list per entry.
  const auto has_tag = [&](std::string_view wanted) {
    if (tags == nullptr) return false;
    if (const auto* s = tags->get<std::string>()) return equal_folded(*s, wanted);
    if (const auto* seq = tags->get<yaml::Sequence>()) {
      for (const auto& item : *seq) {
        const auto* t = item.get<std::string>();
        if (t != nullptr && equal_folded(*t, wanted)) return true;
      }
    }
    return false;
  };
  for (const auto& wanted : required) {
    if (!has_tag(wanted)) return false;
  }
  return true;
}

namespace scan {

void prefetch_pointees(EntryRef pair, unsigned parts) {
  const auto& entry = pair->second;
  if ((parts & kPrefetchExtra) && !entry.metadata.extra.empty()) __builtin_prefetch(&*entry.metadata.extra.begin());
  if (parts & kPrefetchBody) __builtin_prefetch(entry.body.get());
  if (parts & kPrefetchLinks) __builtin_prefetch(entry.metadata.links.data());
  if (parts & kPrefetchWikilinks) __builtin_prefetch(entry.wikilinks.data());
  if (parts & kPrefetchPath) __builtin_prefetch(entry.relative_path.native().data());
}

void prefetch_texts(EntryRef pair, unsigned parts) {
  constexpr std::size_t kBodyLines = 16;
  const auto& entry = pair->second;
  if (parts & kPrefetchBody) {
    const std::string& body = *entry.body;
    const std::size_t lines = std::min<std::size_t>(body.size() / 64 + 1, kBodyLines);
    for (std::size_t k = 0; k < lines; ++k) __builtin_prefetch(body.data() + k * 64);
  }
  // Texts longer than a string's inline buffer live on the heap.
  if (parts & kPrefetchLinks) {
    for (const std::string& link : entry.metadata.links) __builtin_prefetch(link.data());
  }
  // The wiki-link targets are one block, asked for with the entry's pointees.
}

}  // namespace scan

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
  directories_.for_each([](const HashedView&, int fd) {
    if (fd >= 0) ::close(fd);
  });
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

int MtimeReader::directory_fd(std::string_view dir) const {
  const HashedView key(dir);
  if (const int* fd = directories_.find(key)) return *fd;
  if (directories_.size() >= kHeldDirectories) return -1;
  const std::string& text = directory_texts_.emplace_back(dir);
#if defined(O_PATH)
  const int fd = ::openat(dir_fd_, text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  const int fd = ::openat(dir_fd_, text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  directories_.try_emplace(HashedView(text, key.hash), fd);
  return fd;
}

std::optional<std::int64_t> MtimeReader::read(const char* relative_path) const {
  if (dir_fd_ == -1) return modified_unix(root_, std::filesystem::path(relative_path));
  int at = dir_fd_;
  const char* name = relative_path;
  // A name that is all of the path, or a path ending in a separator, goes
  // through the root as it is.
  if (const char* slash = std::strrchr(relative_path, '/'); slash != nullptr && slash[1] != '\0') {
    const std::string_view dir(relative_path, static_cast<std::size_t>(slash - relative_path));
    if (const int fd = directory_fd(dir); fd >= 0) {
      at = fd;
      name = slash + 1;
    }
  }
  struct stat st;
  if (::fstatat(at, name, &st, 0) != 0) {
    if (errno == ENAMETOOLONG) return modified_unix(root_, std::filesystem::path(relative_path));
    return std::nullopt;
  }
  return seconds_of(st);
}

}  // namespace detail

std::optional<std::int64_t> modified_unix(const std::filesystem::path& root, const std::filesystem::path& relative_path) {
  const std::filesystem::path full = root / relative_path;
  struct stat st;
  if (::stat(full.c_str(), &st) == 0) return detail::seconds_of(st);
  if (errno != ENAMETOOLONG) return std::nullopt;
  // A node the walk found deeper than one call can name: its directory is
  // reached a component at a time below the root, as the walk reached it.
  auto dir = confined::open_dir(root, relative_path.parent_path(), confined::Missing::fail);
  if (!dir || ::fstatat(dir->get(), relative_path.filename().c_str(), &st, 0) != 0) return std::nullopt;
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

bool tags_match(const node::ExtraMap& extra, const std::vector<std::string>& required) {
  if (required.empty()) return true;
  const auto it = extra.find("tags");
  return detail::tags_match_value(it == extra.end() ? nullptr : &it->second, required);
}

}  // namespace nimbrook::query
