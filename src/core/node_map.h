// The index's id map: node id -> entry. The elements are built in place in
// large blocks, one after another, and never move, so that the reverse path
// table can point at them and a walk in storage order reads memory front to
// back (after a scan that is also the order in which the files were read and
// their bodies allocated). An erase leaves a hole that a later insert fills.
// Ids are found through one open-addressing table with linear probing whose
// slots keep part of the id's hash beside the element's position, so that
// probing rarely touches an element.
//
// The hash is seeded once per process; the storage order is the order of
// insertion. Neither may leak into a result: callers that return lists sort
// them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimbrook::index::detail {

// Hashes seeded once per process. Transparent, so lookups by string_view do
// not allocate.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const;
};
struct IdEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Empties slot `i` of a table with linear probing and no tombstones: every
// later slot of its run whose home allows it moves back into the gap, so
// that lookups still stop at the first free slot. Leaves the slot that ends
// up free at `i`'s place and returns it; the caller clears it.
template <class Slots, class IsFree, class HomeOf, class Next>
std::size_t close_probing_gap(Slots& slots, std::size_t i, IsFree is_free, HomeOf home_of, Next next) {
  for (std::size_t j = next(i); !is_free(slots[j]); j = next(j)) {
    const std::size_t wanted = home_of(slots[j]);
    // Slot j may move to i when i lies cyclically within [wanted, j).
    const bool movable = i <= j ? (wanted <= i || wanted > j) : (wanted <= i && wanted > j);
    if (movable) {
      slots[i] = slots[j];
      i = j;
    }
  }
  return i;
}

// The part of std::unordered_map's interface that the index and its callers
// use, plus positional access for scans. At most 2^32 - 1 elements.
template <class Mapped>
class FlatNodeMap {
 public:
  using key_type = std::string;
  using mapped_type = Mapped;
  using value_type = std::pair<const std::string, Mapped>;
  using size_type = std::size_t;

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FlatNodeMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iterator() = default;
    // A mutable iterator converts to a constant one.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iterator(const Iterator<false>& other) : map_(other.map_), position_(other.position_) {}

    reference operator*() const { return *map_->element(position_); }
    pointer operator->() const { return map_->element(position_); }
    Iterator& operator++() {
      position_ = map_->next_live(position_ + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.position_ == b.position_; }

   private:
    friend class FlatNodeMap;
    template <bool>
    friend class Iterator;
    using Map = std::conditional_t<Const, const FlatNodeMap, FlatNodeMap>;
    Iterator(Map* map, std::size_t position) : map_(map), position_(position) {}

    Map* map_ = nullptr;
    std::size_t position_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  FlatNodeMap() = default;
  FlatNodeMap(const FlatNodeMap& other) {
    // Copies are compact: the holes stay behind.
    reserve(other.size_);
    for (const value_type& element : other) emplace_new(IdHash{}(element.first), element);
  }
  FlatNodeMap(FlatNodeMap&& other) noexcept
      : blocks_(std::move(other.blocks_)), live_(std::move(other.live_)), holes_(std::move(other.holes_)),
        slots_(std::move(other.slots_)), used_(std::exchange(other.used_, 0)), size_(std::exchange(other.size_, 0)) {
    other.blocks_.clear();
    other.live_.clear();
    other.holes_.clear();
    other.slots_.clear();
  }
  FlatNodeMap& operator=(const FlatNodeMap& other) {
    if (this != &other) {
      FlatNodeMap copy(other);
      swap(copy);
    }
    return *this;
  }
  FlatNodeMap& operator=(FlatNodeMap&& other) noexcept {
    if (this != &other) {
      FlatNodeMap taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~FlatNodeMap() {
    destroy_all();
    for (value_type* block : blocks_) std::allocator<value_type>().deallocate(block, kBlockSize);
  }

  void swap(FlatNodeMap& other) noexcept {
    blocks_.swap(other.blocks_);
    live_.swap(other.live_);
    holes_.swap(other.holes_);
    slots_.swap(other.slots_);
    std::swap(used_, other.used_);
    std::swap(size_, other.size_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return iterator(this, next_live(0)); }
  iterator end() { return iterator(this, used_); }
  const_iterator begin() const { return const_iterator(this, next_live(0)); }
  const_iterator end() const { return const_iterator(this, used_); }

  iterator find(std::string_view id) { return iterator(this, find_position(id)); }
  const_iterator find(std::string_view id) const { return const_iterator(this, find_position(id)); }
  bool contains(std::string_view id) const { return find_position(id) != used_; }

  // Inserts (id, a default Mapped) unless `id` is present; either way the
  // iterator names the element under `id`.
  std::pair<iterator, bool> try_emplace(std::string_view id) {
    const std::size_t hash = IdHash{}(id);
    if (const std::size_t found = find_position(id, hash); found != used_) return {iterator(this, found), false};
    const std::size_t position = emplace_new(hash, std::piecewise_construct, std::forward_as_tuple(id), std::tuple<>());
    return {iterator(this, position), true};
  }

  // Destroys the element; its place becomes a hole. Returns the next element.
  iterator erase(const_iterator it) {
    const std::size_t position = it.position_;
    unlink(position);
    return iterator(this, next_live(position + 1));
  }
  std::size_t erase(std::string_view id) {
    const std::size_t position = find_position(id);
    if (position == used_) return 0;
    unlink(position);
    return 1;
  }

  // Keeps the blocks for the elements that follow.
  void clear() {
    destroy_all();
    live_.clear();
    holes_.clear();
    std::fill(slots_.begin(), slots_.end(), Slot{});
    used_ = 0;
    size_ = 0;
  }

  // Room in the id table for `count` elements without growing.
  void reserve(std::size_t count) {
    if (4 * count > 3 * slots_.size()) rebuild(capacity_for(count));
  }
  // The id table down to the least capacity that keeps probes short, and
  // the blocks beyond the last element returned.
  void shrink_to_fit() {
    const std::size_t fitting = size_ == 0 ? 0 : capacity_for(size_);
    if (fitting < slots_.size()) rebuild(fitting);
    const std::size_t needed = (used_ + kBlockSize - 1) / kBlockSize;
    while (blocks_.size() > needed) {
      std::allocator<value_type>().deallocate(blocks_.back(), kBlockSize);
      blocks_.pop_back();
    }
  }

  // --- Positional access, for scans in storage order. ---------------------
  // Positions run over [0, positions()); each holds an element or a hole.
  std::size_t positions() const { return used_; }
  // The element at `position`, or null for a hole.
  const value_type* element_at(std::size_t position) const {
    return is_live(position) ? element(position) : nullptr;
  }
  // Where `position` is stored, element or hole: an address to prefetch.
  const void* storage_at(std::size_t position) const { return element(position); }

 private:
  // 128 elements a block: large enough that a walk streams through memory,
  // small enough that a small graph does not carry much unused storage.
  static constexpr std::size_t kBlockShift = 7;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;
  static constexpr std::uint32_t kFree = UINT32_MAX;

  // The high half of the id's hash picks the home slot and filters probes.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position = kFree;
  };

  value_type* element(std::size_t position) const {
    return blocks_[position >> kBlockShift] + (position & (kBlockSize - 1));
  }
  bool is_live(std::size_t position) const { return (live_[position >> 6] >> (position & 63)) & 1; }
  // The first live position at or after `position`, or used_.
  std::size_t next_live(std::size_t position) const {
    while (position < used_) {
      const std::uint64_t word = live_[position >> 6] >> (position & 63);
      if (word != 0) return position + static_cast<std::size_t>(std::countr_zero(word));
      position = (position | 63) + 1;
    }
    return used_;
  }

  static std::uint32_t slot_hash(std::size_t hash) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32); }
  // Any capacity below 2^32: the hash's high half, scaled to the table.
  std::size_t home(std::uint32_t hash) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * slots_.size()) >> 32);
  }
  std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
  static std::size_t capacity_for(std::size_t count) { return std::max<std::size_t>(16, count + count / 3 + 1); }

  std::size_t find_position(std::string_view id) const { return size_ == 0 ? used_ : find_position(id, IdHash{}(id)); }
  std::size_t find_position(std::string_view id, std::size_t full_hash) const {
    if (size_ == 0) return used_;
    const std::uint32_t hash = slot_hash(full_hash);
    for (std::size_t i = home(hash);; i = next(i)) {
      const Slot& s = slots_[i];
      if (s.position == kFree) return used_;
      if (s.hash == hash && element(s.position)->first == id) return s.position;
    }
  }

  // Builds a new element (known to be absent) in the last hole left, or
  // after the last element, and enters it in the id table.
  template <class... Args>
  std::size_t emplace_new(std::size_t full_hash, Args&&... args) {
    // Everything that may fail to allocate happens before the element exists.
    if (4 * (size_ + 1) > 3 * slots_.size()) rebuild(std::max<std::size_t>(2 * slots_.size(), 16));
    const bool reuse = !holes_.empty();
    const std::size_t position = reuse ? holes_.back() : used_;
    if (!reuse) {
      if ((position >> kBlockShift) == blocks_.size()) {
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back(std::allocator<value_type>().allocate(kBlockSize));
      }
      if ((position >> 6) == live_.size()) live_.push_back(0);
    }
    ::new (static_cast<void*>(element(position))) value_type(std::forward<Args>(args)...);
    if (reuse) {
      holes_.pop_back();
    } else {
      ++used_;
    }
    live_[position >> 6] |= std::uint64_t{1} << (position & 63);
    ++size_;
    const std::uint32_t hash = slot_hash(full_hash);
    std::size_t i = home(hash);
    while (slots_[i].position != kFree) i = next(i);
    slots_[i] = Slot{hash, static_cast<std::uint32_t>(position)};
    return position;
  }

  // Takes the element at `position` out of the id table and destroys it.
  void unlink(std::size_t position) {
    value_type* doomed = element(position);
    std::size_t i = home(slot_hash(IdHash{}(doomed->first)));
    while (slots_[i].position != position) i = next(i);
    i = close_probing_gap(
        slots_, i, [](const Slot& s) { return s.position == kFree; }, [this](const Slot& s) { return home(s.hash); },
        [this](std::size_t k) { return next(k); });
    slots_[i] = Slot{};
    holes_.reserve(holes_.size() + 1);  // before the element is gone
    std::destroy_at(doomed);
    live_[position >> 6] &= ~(std::uint64_t{1} << (position & 63));
    holes_.push_back(static_cast<std::uint32_t>(position));
    --size_;
  }

  void destroy_all() {
    for (std::size_t position = next_live(0); position < used_; position = next_live(position + 1)) {
      std::destroy_at(element(position));
    }
  }

  void rebuild(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    for (const Slot& s : old) {
      if (s.position == kFree) continue;
      std::size_t i = home(s.hash);
      while (slots_[i].position != kFree) i = next(i);
      slots_[i] = s;
    }
  }

  std::vector<value_type*> blocks_;    // kBlockSize elements each
  std::vector<std::uint64_t> live_;    // one bit a position: element or hole
  std::vector<std::uint32_t> holes_;   // positions below used_ free for reuse
  std::vector<Slot> slots_;            // empty, or at most three quarters full
  std::size_t used_ = 0;               // positions handed out so far
  std::size_t size_ = 0;
};

}  // namespace nimbrook::index::detail
