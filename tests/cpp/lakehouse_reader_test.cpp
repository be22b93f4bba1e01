/*
 * Tests LakehouseReader, which reads a node from a GraphIndex and, depending on the storage mode,
 * returns either the node's own body or content fetched through its source URI. The fixture writes
 * one node per kind of source, and each test builds a reader from a NimBrookConfig through
 * from_config, in one case with an injected clock. The tests check that a reader joins relative
 * sources onto the configured remote sources and keeps successful fetches in its own cache, one
 * entry per URI. They also check that failures are never cached and that the node file is read
 * again on every call.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "index_fixture.h"
#include "lakehouse/reader.h"

namespace nimbrook::lakehouse {
namespace {

namespace fs = std::filesystem;
using config::schema::LakehouseConfig;
using config::schema::NimBrookConfig;
using config::schema::StorageMode;
using testing::node_text;
using testing::TempGraph;

// A graph under g/ and a lake directory next to it. Nodes: plain (no source),
// blank (a source of spaces), csv (a relative source into the lake), abs (an
// absolute file URI), http, s3, outside (a file outside the allow-list) and
// missing (a file that does not exist).
class LakehouseReaderTest : public ::testing::Test {
 protected:
  // Every node file under g/ is written before the index is opened, so the scan sees all eight
  // nodes; lake/t.csv holds the four bytes a,b\n that later byte counts rely on.
  void SetUp() override {
    dir_.write("lake/t.csv", "a,b\n");
    dir_.write("elsewhere/x.csv", "no\n");
    dir_.write("g/plain.md", node_text("plain", "Plain body\n"));
    dir_.write("g/blank.md", node_text("blank", "Blank body\n", {}, "source: '   '\n"));
    dir_.write("g/csv.md", node_text("csv", "Csv body\n", {}, "source: t.csv\n"));
    dir_.write("g/abs.md", node_text("abs", "", {}, "source_uri: " + lake_uri() + "/t.csv\n"));
    dir_.write("g/http.md", node_text("http", "", {}, "source: https://datahost/t.csv\n"));
    dir_.write("g/s3.md", node_text("s3", "", {}, "source: s3://b/k\n"));
    // The absolute path of elsewhere/x.csv, which lies outside lake/, the only directory the file
    // resolver will be allowed to read.
    dir_.write("g/outside.md", node_text("outside", "", {}, "source: file://" + dir_.path("elsewhere/x.csv").string() + "\n"));
    // none.csv is relative, so it joins onto the lake remote source and names lake/none.csv, which
    // does not exist until FailuresLeaveTheCacheAsItWas writes it.
    dir_.write("g/missing.md", node_text("missing", "", {}, "source: none.csv\n"));
    auto opened = index::GraphIndex::open(dir_.path("g"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    index_.emplace(std::move(*opened));
  }

  std::string lake_uri() const { return "file://" + dir_.path("lake").string(); }

  NimBrookConfig config(StorageMode mode, std::uint64_t ttl = 300, std::uint64_t max_bytes = 10485760) const {
    NimBrookConfig c;
    c.storage = {mode, "g"};
    c.lakehouse = LakehouseConfig{{{lake_uri() + "/", "csv"}, {"s3://b/", "parquet"}}, {ttl, max_bytes}};
    return c;
  }

  TempGraph dir_;
  std::optional<index::GraphIndex> index_;
};

TEST_F(LakehouseReaderTest, FromConfigDefaultsWithoutLakehouseTable) {
  NimBrookConfig bare;
  bare.storage = {StorageMode::Lakehouse, "g"};
  LakehouseReader reader = LakehouseReader::from_config(bare);
  EXPECT_TRUE(reader.remote_sources().empty());
  EXPECT_EQ(reader.cache().ttl_secs(), 300u);
  EXPECT_EQ(reader.cache().max_bytes(), 10485760u);
  EXPECT_EQ(reader.storage_mode(), StorageMode::Lakehouse);
  // The relative source has no remote source to join onto.
  auto r = reader.read_node(*index_, "csv");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lakehouse error: relative source requires at least one [lakehouse].remote_sources entry");

  // A ttl of 7 and max_bytes of 9 show that both cache limits come from the config rather than the
  // defaults.
  LakehouseReader configured = LakehouseReader::from_config(config(StorageMode::Lakehouse, 7, 9));
  EXPECT_EQ(configured.remote_sources().size(), 2u);
  EXPECT_EQ(configured.cache().ttl_secs(), 7u);
  EXPECT_EQ(configured.cache().max_bytes(), 9u);
  auto* files = dynamic_cast<const resolver::FileResolver*>(configured.registry().resolvers()[0].get());
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->file_allowlist(), std::vector<fs::path>{fs::canonical(dir_.path("lake"))});
}

TEST_F(LakehouseReaderTest, LocalModeAlwaysGivesTheBody) {
  LakehouseReader reader = LakehouseReader::from_config(config(StorageMode::Local));
  // In Local mode, nodes whose source is remote, outside the allow-list or missing still give
  // their own body, and nothing is fetched, so the cache stays empty.
  for (const char* id : {"plain", "csv", "http", "outside", "missing"}) {
    auto r = reader.read_node(*index_, id);
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error().message();
    EXPECT_EQ(r->node.metadata.id, id);
    EXPECT_EQ(r->content, (content::ResolvedContent{content::Local{r->node.body}}));
  }
  EXPECT_EQ(reader.cache().len(), 0u);
}

TEST_F(LakehouseReaderTest, LakehouseModeResolvesSources) {
  LakehouseReader reader = LakehouseReader::from_config(config(StorageMode::Lakehouse));
  // A source of only spaces counts as no source here, so blank gives its body instead of the
  // empty-source error that resolve_source_uri reports for whitespace.
  for (const char* id : {"plain", "blank"}) {
    auto r = reader.read_node(*index_, id);
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ(r->content.kind_name(), "local");
    EXPECT_EQ(std::get<content::Local>(r->content.value).body, r->node.body);
  }
  // Local content is not cached: after two reads the cache still has no entries.
  EXPECT_EQ(reader.cache().len(), 0u);

  // t.csv is prefixed by neither remote source, so it joins onto the first one, giving
  // lake_uri()/t.csv, which the file resolver reads as text.
  auto csv = reader.read_node(*index_, "csv");
  ASSERT_TRUE(csv.has_value()) << csv.error().message();
  EXPECT_EQ(csv->node.body, "Csv body\n");
  EXPECT_EQ(csv->content, (content::ResolvedContent{content::Text{lake_uri() + "/t.csv", "a,b\n"}}));

  // The HTTP source is recorded, not fetched; its format csv comes from the .csv extension.
  auto http = reader.read_node(*index_, "http");
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(std::get<content::ExternalAsset>(http->content.value).format, "csv");

  // s3://b/k has no extension: the remote source it falls under gives the format.
  auto s3 = reader.read_node(*index_, "s3");
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ(std::get<content::ExternalAsset>(s3->content.value).format, "parquet");
  EXPECT_EQ(std::get<content::ExternalAsset>(s3->content.value).parquet_magic_valid, false);

  // csv and abs are one URI, so one entry.
  ASSERT_TRUE(reader.read_node(*index_, "abs").has_value());
  // The three entries are the lake text, the HTTP asset and the s3 asset; the first term is the
  // four bytes of a,b\n.
  EXPECT_EQ(reader.cache().len(), 3u);
  EXPECT_EQ(reader.cache().current_bytes(), 4u + 195u + 170u);
}

// One successful read first puts four bytes in the cache; every failure below must leave that
// single entry untouched.
TEST_F(LakehouseReaderTest, FailuresLeaveTheCacheAsItWas) {
  LakehouseReader reader = LakehouseReader::from_config(config(StorageMode::Lakehouse));
  ASSERT_TRUE(reader.read_node(*index_, "csv").has_value());
  const std::string outside = "file://" + dir_.path("elsewhere/x.csv").string();
  const struct {
    const char* id;
    std::string message;
  } cases[] = {
      {"nobody", "node nobody not found"},
      {"outside", "content resolve failed for " + outside + ": path " +
                      fs::canonical(dir_.path("elsewhere/x.csv")).string() + " is outside configured file allowlist"},
      {"missing", "content resolve failed for " + lake_uri() + "/none.csv: failed to read file " +
                      dir_.path("lake/none.csv").string() + ": No such file or directory (os error 2)"},
  };
  // An unknown id fails at the index before any URI is resolved; outside fails at the allow-list
  // after canonicalisation; missing fails while reading lake/none.csv.
  for (const auto& c : cases) {
    auto r = reader.read_node(*index_, c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(reader.cache().len(), 1u);
    EXPECT_EQ(reader.cache().current_bytes(), 4u);
  }
  // Failures are not cached: once the file exists, the next read fetches it.
  dir_.write("lake/none.csv", "now\n");
  auto r = reader.read_node(*index_, "missing");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<content::Text>(r->content.value).body, "now\n");
}

TEST_F(LakehouseReaderTest, CacheHitsUntilTtlThenFetchesAgain) {
  cache::Instant now{};
  // The clock lambda captures now by reference, so advancing now moves the reader's time without
  // any waiting.
  LakehouseReader reader = LakehouseReader::from_config(config(StorageMode::Lakehouse, 60), [&] { return now; });
  ASSERT_TRUE(reader.read_node(*index_, "csv").has_value());
  dir_.write("lake/t.csv", "changed\n");
  dir_.write("g/csv.md", node_text("csv", "New body\n", {}, "source: t.csv\n"));
  // Sixty seconds equals the ttl, and the entry still counts as fresh; one more second makes it
  // stale.
  now += std::chrono::seconds(60);
  auto hit = reader.read_node(*index_, "csv");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->node.body, "New body\n");  // the node file is read every time
  EXPECT_EQ(std::get<content::Text>(hit->content.value).body, "a,b\n");
  now += std::chrono::seconds(1);
  auto fetched = reader.read_node(*index_, "csv");
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(std::get<content::Text>(fetched->content.value).body, "changed\n");
  // The stale entry is replaced, not added: one entry of eight bytes, the length of changed\n.
  EXPECT_EQ(reader.cache().len(), 1u);
  EXPECT_EQ(reader.cache().current_bytes(), 8u);
}

// Two readers built from the same config get separate caches, so a fetch by one is invisible to
// the other.
TEST_F(LakehouseReaderTest, ReadersShareNothing) {
  LakehouseReader first = LakehouseReader::from_config(config(StorageMode::Lakehouse));
  LakehouseReader second = LakehouseReader::from_config(config(StorageMode::Lakehouse));
  ASSERT_TRUE(first.read_node(*index_, "csv").has_value());
  EXPECT_EQ(first.cache().len(), 1u);
  EXPECT_EQ(second.cache().len(), 0u);
}

}  // namespace
}  // namespace nimbrook::lakehouse
