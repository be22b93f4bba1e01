// The content cache of one lakehouse reader: fetched contents by resolved
// URI, bounded by age (entries older than the ttl are not handed out) and by a
// byte budget (the oldest entries are evicted first, by insertion time, never
// by use). Ages come from a monotonic clock, which callers may replace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lakehouse/content.h"

namespace nimbrook::lakehouse::cache {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
// Reads the monotonic clock; tests hand in one they move by hand.
using Now = std::function<Instant()>;

// What a content is charged against the byte budget: the body's bytes for
// local and text content; for an external asset its snippet's bytes plus its
// size, or plus 128 when the size is unknown. Saturates instead of wrapping.
std::uint64_t content_weight(const content::ResolvedContent& content);

class ContentCache {
 public:
  // `ttl_secs` 0: entries never go stale. `max_bytes` 0: no budget.
  ContentCache(std::uint64_t ttl_secs, std::uint64_t max_bytes, Now now = Clock::now);

  // The entry for `uri` while it is no older than the ttl; null otherwise.
  // Changes nothing: a stale entry stays (and counts) until replaced or
  // evicted.
  const content::ResolvedContent* get(std::string_view uri) const;

  // Stores `content` under `uri`, replacing an entry for that URI and evicting
  // the oldest entries while the budget would be exceeded. A content heavier
  // than the whole budget is not stored (the evictions stand).
  void insert(std::string uri, content::ResolvedContent content);

  std::size_t len() const { return entries_.size(); }
  std::uint64_t current_bytes() const { return current_bytes_; }
  std::uint64_t ttl_secs() const { return ttl_secs_; }
  std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  // Insertion time, then a running number so that equal times evict in
  // insertion order.
  using Age = std::pair<Instant, std::uint64_t>;

  struct Entry {
    content::ResolvedContent content;
    Age inserted;
    std::uint64_t charged_bytes;
  };

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void remove(std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>::iterator it);

  std::uint64_t ttl_secs_;
  std::uint64_t max_bytes_;
  Now now_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
  std::map<Age, std::string> by_age_;  // eviction order: oldest first
  std::uint64_t current_bytes_ = 0;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace nimbrook::lakehouse::cache
