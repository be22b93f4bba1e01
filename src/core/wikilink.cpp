#include "wikilink.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <climits>
#include <cstdint>
#include <new>
#include <span>
#include <unordered_set>

#include "text.h"

namespace nimbrook::wikilink {

namespace {

// The body with every closed "```" fence removed, delimiters included. An
// unclosed fence keeps its first backtick and the scan moves on by one.
std::string strip_fenced_code(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  for (auto open = body.find("```"); open != std::string_view::npos; open = body.find("```", i)) {
    const auto close = body.find("```", open + 3);
    if (close == std::string_view::npos) break;  // an unclosed fence hides nothing
    out.append(body, i, open - i);
    i = close + 3;
  }
  out.append(body, i);
  return out;
}

// Printable ASCII other than the space: no white space starts or ends with
// such a byte, so a target between two of them needs no trimming.
bool is_plain_ascii(char c) { return c > 0x20 && c < 0x7F; }

}  // namespace

TargetList::Writer::Writer(char* block) : block_(block) {
  Header header;
  std::memcpy(&header, block, sizeof header);
  wide_ = (header & kWide) != 0;
  texts_ = block + sizeof(Header) + (header & ~kWide) * (wide_ ? sizeof(std::uint64_t) : sizeof(std::uint32_t));
}

void TargetList::Writer::append(std::string_view text) {
  if (!text.empty()) std::memcpy(texts_ + written_, text.data(), text.size());
  written_ += text.size();
  char* end = block_ + sizeof(Header);
  if (wide_) {
    const std::uint64_t at = written_;
    std::memcpy(end + filled_ * sizeof at, &at, sizeof at);
  } else {
    const auto at = static_cast<std::uint32_t>(written_);
    std::memcpy(end + filled_ * sizeof at, &at, sizeof at);
  }
  ++filled_;
}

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
  std::string stripped;
  std::string_view s = body;
  if (body.find("```") != std::string_view::npos) s = stripped = strip_fenced_code(body);
  // Targets in order, each once. A body holds a handful, so the first ones
  // are kept on the stack and duplicates found by a scan; a hash set takes
  // over only for bodies with many more.
  constexpr std::size_t kLinearLimit = 16;
  std::array<std::string_view, kLinearLimit> first;
  std::size_t first_count = 0;
  std::vector<std::string_view> later;
  std::unordered_set<std::string_view> seen;
  const auto add = [&](std::string_view target) {
    if (first_count < kLinearLimit) {
      if (std::find(first.begin(), first.begin() + first_count, target) == first.begin() + first_count) {
        first[first_count++] = target;
      }
      return;
    }
    if (seen.empty()) seen.insert(first.begin(), first.end());
    if (seen.insert(target).second) later.push_back(target);
  };
  std::size_t i = 0;
  while (i + 4 <= s.size()) {
    const auto open = s.find("[[", i);
    if (open == std::string_view::npos || open + 4 > s.size()) break;
    // No "]]" after this "[[" means none after any later one either: stop
    // rather than search the rest of the body again for each of them.
    const auto close = s.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    // The target ends at the label or the heading, whichever comes first.
    std::size_t end = open + 2;
    while (end < close && s[end] != '|' && s[end] != '#') ++end;
    std::string_view inner = s.substr(open + 2, end - open - 2);
    if (!inner.empty() && !(is_plain_ascii(inner.front()) && is_plain_ascii(inner.back()))) inner = text::trim(inner);
    if (!inner.empty()) add(inner);
    i = close + 2;
  }
  if (later.empty()) return TargetList::of(std::span<const std::string_view>(first.data(), first_count));
  later.insert(later.begin(), first.begin(), first.end());
  return TargetList::of(later);
}

std::vector<std::string> extract_wikilink_targets(std::string_view body) {
  const TargetList list = extract_target_list(body);
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace nimbrook::wikilink
