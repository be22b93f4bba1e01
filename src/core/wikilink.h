// Wiki links: the targets written between double square brackets in a body,
// and the compact list in which an index entry keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrook::wikilink {

namespace detail {
class UniqueTargets;
}

// A body's targets in one heap block (none for a body without links): a
// count, where each target ends, then the texts back to back. An index holds
// one list per node for its whole life, so one block instead of a vector and
// a string per long target saves allocations and bytes on every entry.
class TargetList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    const_iterator() = default;
    const_iterator(const TargetList* list, std::size_t at) : list_(list), at_(at) {}
    std::string_view operator*() const { return (*list_)[at_]; }
    std::string_view operator[](difference_type n) const { return (*list_)[at_ + static_cast<std::size_t>(n)]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { const_iterator before = *this; ++at_; return before; }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { const_iterator before = *this; --at_; return before; }
    const_iterator& operator+=(difference_type n) { at_ += static_cast<std::size_t>(n); return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= static_cast<std::size_t>(n); return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    const TargetList* list_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = std::size_t;

  TargetList() = default;
  // The texts in the order given; no check for repeats or empty texts.
  template <class Range>
  static TargetList of(const Range& texts) {
    TargetList list;
    std::size_t count = 0, bytes = 0;
    for (const auto& text : texts) {
      ++count;
      bytes += std::string_view(text).size();
    }
    if (count == 0) return list;
    Writer writer = list.allocate(count, bytes);
    for (const auto& text : texts) writer.append(std::string_view(text));
    return list;
  }
  TargetList(const TargetList& other);
  TargetList& operator=(const TargetList& other);
  TargetList(TargetList&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  TargetList& operator=(TargetList&& other) noexcept;
  ~TargetList();

  std::size_t size() const { return block_ == nullptr ? 0 : count(); }
  bool empty() const { return block_ == nullptr; }
  std::string_view operator[](std::size_t i) const;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  // The block, for prefetching; null when empty.
  const void* data() const { return block_; }

  friend bool operator==(const TargetList& a, const TargetList& b);
  friend bool operator==(const TargetList& a, const std::vector<std::string>& b);

 private:
  // The count, with the top bit set when the ends take 8 bytes (texts past
  // 4 GiB) rather than 4.
  using Header = std::uint64_t;
  static constexpr Header kWide = Header{1} << 63;
  static Header read_header(const char* block) {
    Header h;
    std::memcpy(&h, block, sizeof h);
    return h;
  }
  Header header() const { return read_header(block_); }
  std::size_t count() const { return static_cast<std::size_t>(header() & ~kWide); }
  bool wide() const { return (header() & kWide) != 0; }
  std::size_t block_size() const;
  std::size_t end_of(std::size_t i) const;
  const char* texts() const;
  // Fills a block just allocated, text by text.
  class Writer {
   public:
    explicit Writer(char* block) : block_(block) {
      const Header header = read_header(block);
      wide_ = (header & kWide) != 0;
      texts_ = block + sizeof(Header) + (header & ~kWide) * (wide_ ? sizeof(std::uint64_t) : sizeof(std::uint32_t));
    }
    // Inline: a list is built on every node's load, a few short texts each.
    void append(std::string_view text) {
      if (!text.empty()) std::memcpy(texts_ + written_, text.data(), text.size());
      written_ += text.size();
      char* ends = block_ + sizeof(Header);
      if (wide_) {
        const std::uint64_t at = written_;
        std::memcpy(ends + filled_ * sizeof at, &at, sizeof at);
      } else {
        const auto at = static_cast<std::uint32_t>(written_);
        std::memcpy(ends + filled_ * sizeof at, &at, sizeof at);
      }
      ++filled_;
    }

   private:
    char* block_;
    char* texts_;
    std::size_t filled_ = 0, written_ = 0;
    bool wide_ = false;
  };
  // A block for `count` (at least one) texts of `bytes` in all.
  Writer allocate(std::size_t count, std::size_t bytes);
  // What `of` makes, for texts whose sizes the extraction has added up
  // already: it builds every node's list, so it spares the pass.
  friend class detail::UniqueTargets;
  template <class Range>
  static TargetList of_measured(const Range& texts, std::size_t bytes) {
    TargetList list;
    if (std::empty(texts)) return list;
    Writer writer = list.allocate(std::size(texts), bytes);
    for (const auto& text : texts) writer.append(std::string_view(text));
    return list;
  }

  char* block_ = nullptr;
};

// Targets in order of first appearance, each once. Fenced code ("```" to the
// next "```") is skipped; the heading ("#...") and label ("|...") are cut off
// and the rest trimmed of Unicode white space; empty targets are dropped.
TargetList extract_target_list(std::string_view body);
std::vector<std::string> extract_wikilink_targets(std::string_view body);

}  // namespace nimbrook::wikilink
