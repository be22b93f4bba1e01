#include "wikilink.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <unordered_set>

#include "text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrook::wikilink {

namespace detail {

// Targets in order of first appearance, each once. A body holds a handful,
// so the first ones are kept on the stack and duplicates found by a scan; a
// hash set takes over, made only then, for bodies with many more.
class UniqueTargets {
 public:
  void add(std::string_view target) {
    if (first_count_ < kLinearLimit) {
      // Most targets are new: a bit per few of their bytes spares them the
      // scan, and its branch then nearly always goes the same way.
      const std::uint64_t bit = std::uint64_t{1} << (sketch(target) % 64);
      const auto end = first_.begin() + first_count_;
      if ((seen_bits_ & bit) == 0 || std::find(first_.begin(), end, target) == end) {
        seen_bits_ |= bit;
        first_[first_count_++] = Text{target.data(), target.size()};
        bytes_ += target.size();
      }
      return;
    }
    if (more_ == nullptr) {
      more_ = std::make_unique<More>();
      more_->targets.assign(first_.begin(), first_.end());
      more_->seen.insert(more_->targets.begin(), more_->targets.end());
    }
    if (more_->seen.insert(target).second) more_->targets.push_back(target);
  }

  TargetList list() const {
    if (more_ != nullptr) return TargetList::of(more_->targets);
    return TargetList::of_measured(std::span<const Text>(first_.data(), first_count_), bytes_);
  }

 private:
  static constexpr std::size_t kLinearLimit = 16;
  struct More {
    std::vector<std::string_view> targets;
    std::unordered_set<std::string_view> seen;
  };
  // A few bytes of a non-empty target: equal targets give equal sketches.
  static std::size_t sketch(std::string_view target) {
    const auto byte = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(target[at])); };
    return target.size() * 7 + byte(target.size() - 1) * 3 + byte(target.size() / 2);
  }
  // A target as the scan keeps it: a plain pair, so that the array below is
  // left unset (only the first first_count_ are read) rather than cleared.
  struct Text {
    const char* data;
    std::size_t size;
    operator std::string_view() const { return {data, size}; }
    friend bool operator==(const Text& text, std::string_view other) { return std::string_view(text) == other; }
  };
  std::array<Text, kLinearLimit> first_;
  std::size_t first_count_ = 0;
  std::size_t bytes_ = 0;  // of the first ones
  std::uint64_t seen_bits_ = 0;
  std::unique_ptr<More> more_;
};

}  // namespace detail

namespace {

using detail::UniqueTargets;

// Where the first "```" at or after `from` starts, or npos. Backticks are
// rare in prose, so memchr skips most of the body in one call.
std::size_t find_fence(std::string_view s, std::size_t from) {
  const char* const data = s.data();
  const std::size_t size = s.size();
  while (from + 3 <= size) {
    const void* hit = std::memchr(data + from, '`', size - 2 - from);
    if (hit == nullptr) return std::string_view::npos;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (data[at + 1] == '`' && data[at + 2] == '`') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// The body with every closed "```" fence removed, delimiters included, into
// `out`; `open` is where the first fence starts. An unclosed fence keeps its
// first backtick and the scan moves on by one.
void strip_fenced_code(std::string_view body, std::size_t open, std::string& out) {
  out.clear();
  std::size_t i = 0;
  for (; open != std::string_view::npos; open = find_fence(body, i)) {
    const auto close = find_fence(body, open + 3);
    if (close == std::string_view::npos) break;  // an unclosed fence hides nothing
    out.append(body, i, open - i);
    i = close + 3;
  }
  out.append(body, i);
}

// Printable ASCII other than the space: no white space starts or ends with
// such a byte, so a target between two of them needs no trimming.
bool is_plain_ascii(char c) { return c > 0x20 && c < 0x7F; }

// What follows a link's "[[": where its target ends (the first '|' or '#',
// else the closing "]]") and where the closing "]]" starts.
struct LinkInside {
  std::size_t target_end;
  std::size_t close;  // npos when no "]]" follows
};

// Reads a link's inside from `from` on. Targets are short, so one pass finds
// the cut and the close together, sixteen bytes a step where the SSE2 unit
// is there, rather than a memchr for the close and a loop for the cut.
LinkInside read_inside(std::string_view s, std::size_t from) {
  constexpr std::size_t npos = std::string_view::npos;
  LinkInside inside{npos, npos};
  const char* const data = s.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i close_byte = _mm_set1_epi8(']'), label_byte = _mm_set1_epi8('|'), heading_byte = _mm_set1_epi8('#');
  const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)); };
  // A second load one byte on pairs each ']' with the byte after it, so a
  // step needs seventeen bytes.
  for (; s.size() - i >= 17; i += 16) {
    const __m128i here = load(i);
    const auto closes = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, close_byte), _mm_cmpeq_epi8(load(i + 1), close_byte))));
    const auto cuts = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(here, label_byte), _mm_cmpeq_epi8(here, heading_byte))));
    // Bits are bytes in order: a cut counts only before the close.
    const unsigned before_close = (closes & -closes) - 1;  // all bits when none
    if (inside.target_end == npos && (cuts & before_close) != 0) {
      inside.target_end = i + static_cast<std::size_t>(std::countr_zero(cuts));
    }
    if (closes != 0) {
      inside.close = i + static_cast<std::size_t>(std::countr_zero(closes));
      if (inside.target_end == npos) inside.target_end = inside.close;
      return inside;
    }
  }
#endif
  for (; i < s.size(); ++i) {
    const char c = data[i];
    if (c == ']' && i + 1 < s.size() && data[i + 1] == ']') {
      inside.close = i;
      if (inside.target_end == npos) inside.target_end = i;
      return inside;
    }
    if ((c == '|' || c == '#') && inside.target_end == npos) inside.target_end = i;
  }
  return inside;
}

// The targets of a text with no fences left in it.
TargetList targets_of(std::string_view s) {
  UniqueTargets targets;
  const char* const data = s.data();
  const std::size_t size = s.size();
  std::size_t i = 0;
  // A link needs "[[", "]]" and four bytes in all, so an opening is only
  // looked for where four bytes remain.
  while (i + 4 <= size) {
    const void* hit = std::memchr(data + i, '[', size - 3 - i);
    if (hit == nullptr) break;
    const auto open = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (data[open + 1] != '[') {
      i = open + 1;
      continue;
    }
    // No "]]" after this "[[" means none after any later one either: stop
    // rather than search the rest of the body again for each of them.
    const LinkInside inside = read_inside(s, open + 2);
    if (inside.close == std::string_view::npos) break;
    std::string_view target = s.substr(open + 2, inside.target_end - open - 2);
    if (!target.empty() && !(is_plain_ascii(target.front()) && is_plain_ascii(target.back()))) {
      target = text::trim(target);
    }
    if (!target.empty()) targets.add(target);
    i = inside.close + 2;
  }
  return targets.list();
}

}  // namespace

TargetList::Writer TargetList::allocate(std::size_t count, std::size_t bytes) {
  // Narrow ends unless an offset does not fit 32 bits.
  const bool wide = bytes > UINT32_MAX;
  const std::size_t size = sizeof(Header) + count * (wide ? sizeof(std::uint64_t) : sizeof(std::uint32_t)) + bytes;
  block_ = static_cast<char*>(::operator new(size));
  const Header header = static_cast<Header>(count) | (wide ? kWide : 0);
  std::memcpy(block_, &header, sizeof header);
  return Writer(block_);
}

std::size_t TargetList::end_of(std::size_t i) const {
  const char* ends = block_ + sizeof(Header);
  if (wide()) {
    std::uint64_t at;
    std::memcpy(&at, ends + i * sizeof at, sizeof at);
    return static_cast<std::size_t>(at);
  }
  std::uint32_t at;
  std::memcpy(&at, ends + i * sizeof at, sizeof at);
  return at;
}

const char* TargetList::texts() const {
  return block_ + sizeof(Header) + count() * (wide() ? sizeof(std::uint64_t) : sizeof(std::uint32_t));
}

std::size_t TargetList::block_size() const {
  return block_ == nullptr ? 0 : static_cast<std::size_t>(texts() - block_) + end_of(count() - 1);
}

std::string_view TargetList::operator[](std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : end_of(i - 1);
  return std::string_view(texts() + begin, end_of(i) - begin);
}

TargetList::TargetList(const TargetList& other) {
  if (other.block_ == nullptr) return;
  const std::size_t size = other.block_size();
  block_ = static_cast<char*>(::operator new(size));
  std::memcpy(block_, other.block_, size);
}

TargetList& TargetList::operator=(const TargetList& other) {
  if (this != &other) *this = TargetList(other);
  return *this;
}

TargetList& TargetList::operator=(TargetList&& other) noexcept {
  if (this != &other) {
    ::operator delete(block_);
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

TargetList::~TargetList() { ::operator delete(block_); }

bool operator==(const TargetList& a, const TargetList& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

bool operator==(const TargetList& a, const std::vector<std::string>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

TargetList extract_target_list(std::string_view body) {
  // Most bodies have no fence: scan them in place instead of copying. With a
  // fence, the brackets of a link may only meet once the fence is removed.
  // The scratch text is reused: the list copies the targets out of it.
  const std::size_t fence = find_fence(body, 0);
  if (fence == std::string_view::npos) return targets_of(body);
  thread_local std::string stripped;
  strip_fenced_code(body, fence, stripped);
  TargetList targets = targets_of(stripped);
  // A rare huge body should not hold its copy for the thread's life.
  constexpr std::size_t kKeptScratch = std::size_t{1} << 20;
  if (stripped.capacity() > kKeptScratch) std::string().swap(stripped);
  return targets;
}

std::vector<std::string> extract_wikilink_targets(std::string_view body) {
  const TargetList list = extract_target_list(body);
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace nimbrook::wikilink
