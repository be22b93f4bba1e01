// A small open-addressing hash table keyed by string views, with a cheap
// hash, for the per-query lookups of the retrieval scans (link texts, file
// stems, ids). The standard unordered containers hash byte by byte and
// allocate a node per key, which dominates scans over hundreds of thousands
// of link texts. Keys are views: whatever they view must outlive the table.
// Internal to `query`.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrook::query::detail {

inline std::uint64_t hash_view(std::string_view s) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const auto mix = [](std::uint64_t h) {
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return h;
  };
  std::uint64_t h = s.size() * kMul;
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word) * kMul;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last n bytes as the low bytes of a word, read with loads that stay
    // inside the text: copying them into a zeroed word on the stack would
    // stall on the store before the load.
    std::uint64_t word;
    if (s.size() >= 8) {
      std::memcpy(&word, p + n - 8, 8);
      word >>= 8 * (8 - n);
    } else if (n >= 4) {
      std::uint32_t low, high;
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + n - 4, 4);
      word = low | (static_cast<std::uint64_t>(high) << (8 * (n - 4)));
    } else {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i); };
      word = byte(0) | byte(n / 2) | byte(n - 1);
    }
    h = mix(h ^ word) * kMul;
  }
  return mix(h);
}

// A view with its hash, computed once.
struct HashedView {
  std::string_view text;
  std::uint64_t hash;

  HashedView() : hash(0) {}
  explicit HashedView(std::string_view t) : text(t), hash(hash_view(t)) {}
  HashedView(std::string_view t, std::uint64_t known_hash) : text(t), hash(known_hash) {}
};

template <class Value>
class ViewTable {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for `count` keys without growing: each growth takes a fresh block
  // of memory, and fresh pages cost more than the probes.
  void reserve(std::size_t count) {
    std::size_t slots = 16;
    while (slots < count * 2) slots *= 2;
    if (slots > slots_.size()) regrow(slots);
  }

  // Inserts `value` under `key` unless the key is present; returns the
  // stored value either way.
  Value& try_emplace(const HashedView& key, Value value = Value()) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = probe(key);
    if (!slot.used) {
      slot.used = true;
      slot.key = key;
      slot.value = std::move(value);
      ++size_;
    }
    return slot.value;
  }
  Value& operator[](const HashedView& key) { return try_emplace(key); }

  const Value* find(const HashedView& key) const { return const_cast<ViewTable*>(this)->find(key); }
  Value* find(const HashedView& key) {
    if (size_ == 0) return nullptr;
    Slot& slot = probe(key);
    return slot.used ? &slot.value : nullptr;
  }
  const Value* find(std::string_view key) const { return size_ == 0 ? nullptr : find(HashedView(key)); }
  bool contains(const HashedView& key) const { return find(key) != nullptr; }
  // Whether some key has this hash: a lookup that does not read the text,
  // for a first cut whose survivors are compared in full later.
  bool contains_hash(std::uint64_t hash) const {
    if (size_ == 0) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.used) return false;
      if (slot.key.hash == hash) return true;
    }
  }

  // Calls f(key with its hash, value) for every entry, in no defined order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.used) f(slot.key, slot.value);
    }
  }

 private:
  struct Slot {
    HashedView key;
    Value value{};
    bool used = false;
  };

  Slot& probe(const HashedView& key) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used || (slot.key.hash == key.hash && slot.key.text == key.text)) return slot;
    }
  }

  void grow() { regrow(slots_.empty() ? 16 : slots_.size() * 2); }

  void regrow(std::size_t slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(slots, Slot{});
    size_ = 0;
    for (Slot& slot : old) {
      if (slot.used) try_emplace(slot.key, std::move(slot.value));
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// One bit per key hash in a small array, in front of a table that most
// lookups miss: such a lookup then ends on one bit that stays in the nearest
// cache instead of probing the table's larger slots. May answer yes for an
// absent key, never no for a present one.
class HashFilter {
 public:
  // Sized for about `keys` keys, at least 16 bits each.
  explicit HashFilter(std::size_t keys) {
    std::size_t bits = 4096;
    while (bits < keys * 16) bits *= 2;
    words_.assign(bits / 64, 0);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(bits));
  }
  // The table takes the low bits of the hash, the filter the high ones.
  void add(std::uint64_t hash) { words_[(hash >> shift_) / 64] |= std::uint64_t{1} << ((hash >> shift_) % 64); }
  bool may_contain(std::uint64_t hash) const {
    return (words_[(hash >> shift_) / 64] >> ((hash >> shift_) % 64)) & 1;
  }

 private:
  std::vector<std::uint64_t> words_;
  unsigned shift_;
};

struct NoValue {};
using ViewSet = ViewTable<NoValue>;

}  // namespace nimbrook::query::detail
