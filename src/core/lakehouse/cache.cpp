/*
 * Keeps fetched contents keyed by URI, charged by a weight computed from each content's variant.
 * Each entry lives in two maps: the hash map for lookup and an age-ordered map whose first element
 * is the next eviction victim. insert and remove keep both maps and the byte total in step. get
 * only reads, judging staleness against the injected clock.
 */
#include "lakehouse/cache.h"

#include <limits>

#include "overloaded.h"

namespace nimbrook::lakehouse::cache {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Caps at the maximum instead of wrapping: for a equal to the maximum minus 5 and b equal to 10,
  // the result is the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t content_weight(const content::ResolvedContent& content) {
  return std::visit(Overloaded{
                        [](const content::Local& local) -> std::uint64_t { return local.body.size(); },
                        [](const content::Text& text) -> std::uint64_t { return text.body.size(); },
                        [](const content::ExternalAsset& asset) -> std::uint64_t {
                          std::uint64_t snippet = asset.snippet ? asset.snippet->size() : 0;
                          // An asset with a 20-byte snippet and no known size weighs 20 + 128 =
                          // 148.
                          return saturating_add(snippet, asset.size_bytes.value_or(128));
                        },
                    },
                    content.value);
}

ContentCache::ContentCache(std::uint64_t ttl_secs, std::uint64_t max_bytes, Now now)
    : ttl_secs_(ttl_secs), max_bytes_(max_bytes), now_(std::move(now)) {}

const content::ResolvedContent* ContentCache::get(std::string_view uri) const {
  auto it = entries_.find(uri);
  if (it == entries_.end()) return nullptr;
  const Entry& entry = it->second;
  if (ttl_secs_ != 0) {
    auto age = now_() - entry.inserted.first;
    // A ttl beyond what the clock's duration can hold never runs out.
    constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    // An entry exactly ttl seconds old is still handed out; only a strictly greater age makes it
    // stale.
    if (ttl_secs_ < static_cast<std::uint64_t>(kLongest) && age > std::chrono::seconds(ttl_secs_)) return nullptr;
  }
  return &entry.content;
}

void ContentCache::remove(std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>::iterator it) {
  // Clamped at zero because the total saturates and can sit below the sum of the charges it was
  // built from.
  current_bytes_ -= std::min(current_bytes_, it->second.charged_bytes);
  by_age_.erase(it->second.inserted);
  entries_.erase(it);
}

void ContentCache::insert(std::string uri, content::ResolvedContent content) {
  std::uint64_t weight = content_weight(content);
  // Dropping the old entry first keeps its bytes from counting against the budget and removes its
  // age key.
  if (auto it = entries_.find(uri); it != entries_.end()) remove(it);
  if (max_bytes_ != 0) {
    // Budget 100 with entries of 50 (older) and 30 and weight 40: 120 > 100 evicts the 50, then 70
    // fits and the loop stops.
    while (!by_age_.empty() && saturating_add(current_bytes_, weight) > max_bytes_) {
      remove(entries_.find(by_age_.begin()->second));
    }
    if (weight > max_bytes_) return;
  }
  Age inserted{now_(), next_sequence_++};
  // Emplaced before `uri` is moved into the hash map below, while the string is still intact.
  auto aged = by_age_.emplace(inserted, uri).first;
  try {
    entries_.emplace(std::move(uri), Entry{std::move(content), inserted, weight});
  } catch (...) {
    // Out of memory: the two maps must still name the same entries, so that
    // the reader stays usable after the failed call.
    by_age_.erase(aged);
    throw;
  }
  // Charged only once both maps hold the entry.
  current_bytes_ = saturating_add(current_bytes_, weight);
}

}  // namespace nimbrook::lakehouse::cache
