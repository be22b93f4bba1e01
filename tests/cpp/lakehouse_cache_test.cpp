/*
 * Tests for the lakehouse content cache: how each kind of resolved content is weighed, how entries
 * go stale under a time-to-live, how a byte budget evicts the oldest insertions, and how resolved
 * content is rendered as Markdown. Each cache takes a reader from a ManualClock, so age and
 * insertion order are set exactly by moving that clock between calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "lakehouse/cache.h"

namespace nimbrook::lakehouse::cache {
namespace {

using content::ExternalAsset;
using content::Local;
using content::ResolvedContent;
using content::Text;

// A clock that moves only when told.
struct ManualClock {
  Instant now{};
  // The lambda captures this, so the clock must outlive every cache given its reader.
  Now reader() {
    return [this] { return now; };
  }
};

// The URI is not counted, so the weight of this content is exactly the given byte count.
ResolvedContent text_of(std::size_t bytes) { return ResolvedContent{Text{"ignored-uri", std::string(bytes, 'x')}}; }

TEST(ContentCache, Weights) {
  const std::string http = "HTTP fetch is not enabled in MVP; URI recorded for agent follow-up.";
  // Local and Text weigh only their body length. For ExternalAsset, a size of 1000 plus a 256-byte
  // snippet gives 1256, and a size of 0 with no snippet gives 0. With no size, the 67-character
  // snippet weighs 195.
  EXPECT_EQ(content_weight(ResolvedContent{Local{"abc"}}), 3u);
  EXPECT_EQ(content_weight(ResolvedContent{Text{"file:///long/uri/not/counted", "ab"}}), 2u);
  EXPECT_EQ(content_weight(ResolvedContent{ExternalAsset{"u", "csv", std::nullopt, std::nullopt, http}}), 195u);
  EXPECT_EQ(content_weight(ResolvedContent{ExternalAsset{"s3://b/k", "unknown", std::nullopt, std::nullopt,
                                                         "s3://b/k (stub resolver \xe2\x80\x94 metadata only)"}}),
            170u);
  EXPECT_EQ(content_weight(ResolvedContent{ExternalAsset{"u", "parquet", 1000, true, std::string(256, 'a')}}), 1256u);
  EXPECT_EQ(content_weight(ResolvedContent{ExternalAsset{"u", "parquet", 0, false, std::nullopt}}), 0u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Adding the three-byte snippet to the maximum size saturates at the maximum instead of wrapping
  // round.
  EXPECT_EQ(content_weight(ResolvedContent{ExternalAsset{"u", "parquet", max, true, "abc"}}), max);
}

TEST(ContentCache, EntriesGoStaleAfterTtlButStayCounted) {
  ManualClock clock;
  ContentCache cache(300, 0, clock.reader());
  cache.insert("a", text_of(5));
  clock.now += std::chrono::seconds(300);
  ASSERT_NE(cache.get("a"), nullptr);  // exactly the ttl: still fresh
  EXPECT_EQ(*cache.get("a"), text_of(5));
  // One nanosecond past the ttl is stale: get returns null, yet the entry still counts in len and
  // current_bytes.
  clock.now += std::chrono::nanoseconds(1);
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.current_bytes(), 5u);
  EXPECT_EQ(cache.get("b"), nullptr);

  // Storing it again replaces the entry and starts its age anew.
  cache.insert("a", text_of(7));
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.current_bytes(), 7u);
  ASSERT_NE(cache.get("a"), nullptr);
  EXPECT_EQ(*cache.get("a"), text_of(7));
}

TEST(ContentCache, TtlZeroOrHugeNeverStale) {
  ManualClock clock;
  ContentCache zero(0, 0, clock.reader());
  ContentCache huge(std::numeric_limits<std::uint64_t>::max(), 0, clock.reader());
  zero.insert("a", text_of(1));
  huge.insert("a", text_of(1));
  // A ttl of zero means no expiry, and the huge ttl does not overflow when added to the insert
  // time.
  clock.now += std::chrono::hours(24 * 365 * 100);
  EXPECT_NE(zero.get("a"), nullptr);
  EXPECT_NE(huge.get("a"), nullptr);
}

TEST(ContentCache, EvictsOldestFirstWithinBudget) {
  ManualClock clock;
  ContentCache cache(0, 100, clock.reader());
  cache.insert("A", text_of(60));
  clock.now += std::chrono::seconds(1);
  cache.insert("B", text_of(30));
  clock.now += std::chrono::seconds(1);
  // A read is no use: eviction goes by insertion time only.
  EXPECT_NE(cache.get("A"), nullptr);
  // 60 + 30 + 20 = 110 exceeds 100, so A, the oldest insertion, goes and leaves 30 + 20 = 50.
  cache.insert("C", text_of(20));
  EXPECT_EQ(cache.get("A"), nullptr);
  EXPECT_NE(cache.get("B"), nullptr);
  EXPECT_NE(cache.get("C"), nullptr);
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_EQ(cache.current_bytes(), 50u);

  // Heavier than the whole budget: everything goes, nothing is stored.
  cache.insert("D", text_of(150));
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_EQ(cache.current_bytes(), 0u);
  EXPECT_EQ(cache.get("D"), nullptr);

  // Exactly the budget fits.
  cache.insert("E", text_of(100));
  EXPECT_EQ(cache.current_bytes(), 100u);
}

TEST(ContentCache, EqualTimesEvictInInsertionOrder) {
  ManualClock clock;  // never moves
  ContentCache cache(0, 10, clock.reader());
  // Each 3-byte insert past the third pushes the total to 12 over the budget of 10, so first a and
  // then b are evicted, leaving 9 bytes.
  for (const char* uri : {"a", "b", "c", "d", "e"}) cache.insert(uri, text_of(3));
  EXPECT_EQ(cache.len(), 3u);
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_EQ(cache.get("b"), nullptr);
  for (const char* uri : {"c", "d", "e"}) EXPECT_NE(cache.get(uri), nullptr) << uri;
}

TEST(ContentCache, ReplacingChargesOnlyTheNewWeight) {
  ManualClock clock;
  ContentCache cache(0, 100, clock.reader());
  cache.insert("A", text_of(60));
  cache.insert("B", text_of(30));
  // Replacing A frees its 60 bytes first, so B stays.
  cache.insert("A", text_of(70));
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_EQ(cache.current_bytes(), 100u);
  // The replaced A is now the newest: B is evicted before it.
  cache.insert("C", text_of(20));
  EXPECT_EQ(cache.get("B"), nullptr);
  EXPECT_NE(cache.get("A"), nullptr);
  EXPECT_EQ(cache.current_bytes(), 90u);
}

TEST(ContentCache, NoBudgetNeverEvicts) {
  // This constructor takes no reader, and a budget of 0 means the total is never checked.
  ContentCache cache(300, 0);
  // 100 entries of 10000 bytes each make exactly 1000000 bytes.
  for (int i = 0; i < 100; ++i) cache.insert("u" + std::to_string(i), text_of(1000000 / 100));
  EXPECT_EQ(cache.len(), 100u);
  EXPECT_EQ(cache.current_bytes(), 1000000u);
  // A weight that saturates still counts without wrapping round.
  cache.insert("huge", ResolvedContent{ExternalAsset{"u", "parquet", std::numeric_limits<std::uint64_t>::max(), true, "x"}});
  EXPECT_EQ(cache.current_bytes(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cache.len(), 101u);
}

TEST(ResolvedContent, Markdown) {
  // Local renders its body unchanged, while Text adds a heading and its URI in backticks.
  EXPECT_EQ(ResolvedContent{Local{"# Body\n"}}.to_markdown(), "# Body\n");
  EXPECT_EQ((ResolvedContent{Text{"file:///d/t.csv", "a,b"}}.to_markdown()),
            "## Resolved content\n\n**URI:** `file:///d/t.csv`\n\na,b");
  EXPECT_EQ((ResolvedContent{ExternalAsset{"https://datahost/t.csv", "csv", std::nullopt, std::nullopt, "snip"}}.to_markdown()),
            "## External asset\n\n**URI:** `https://datahost/t.csv`\n\n**Format:** `csv`\n\n### Snippet\n\nsnip");
  // A backtick inside the URI is kept as it is, not escaped. Size and magic lines appear only when
  // those values are set.
  EXPECT_EQ((ResolvedContent{ExternalAsset{"file:///a`b.parquet", "parquet", 1000, false, std::nullopt}}.to_markdown()),
            "## External asset\n\n**URI:** `file:///a`b.parquet`\n\n**Format:** `parquet`\n\n**Size:** 1000 bytes\n\n"
            "**Parquet magic valid:** false");
  // An empty snippet still produces the Snippet section.
  EXPECT_EQ((ResolvedContent{ExternalAsset{"u", "parquet", std::nullopt, true, ""}}.to_markdown()),
            "## External asset\n\n**URI:** `u`\n\n**Format:** `parquet`\n\n**Parquet magic valid:** true\n\n### Snippet\n\n");
  EXPECT_EQ(ResolvedContent{Local{}}.kind_name(), "local");
  EXPECT_EQ(ResolvedContent{Text{}}.kind_name(), "text");
  EXPECT_EQ(ResolvedContent{ExternalAsset{}}.kind_name(), "external_asset");
}

}  // namespace
}  // namespace nimbrook::lakehouse::cache
