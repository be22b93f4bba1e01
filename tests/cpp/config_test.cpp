/*
 * Checks the configuration loader end to end by writing TOML text into a temporary graph
 * directory, loading it through NimBrookConfig::load, and comparing either the bound
 * NimBrookConfig and resolved paths or the exact error message. The ConfigTest fixture always
 * writes to one file, main.toml, so each case overwrites the previous one. Its helpers build on
 * each other: load writes and loads, failure turns a result into its message, and
 * parse_description reduces a parse report to its closing line. The cases cover accepted value
 * forms, binding errors, TOML syntax and redefinition errors, nesting depth, validation, read
 * failures, pipes and root resolution; resolve_root is also tested on its own, without files.
 */
#include "config/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "index_fixture.h"

namespace nimbrook::config::schema {
namespace {

namespace fs = std::filesystem;

// Smallest document the tests treat as valid: a storage section only, in local mode, with the
// relative root "graph". Cases use it as a prefix or suffix to add other sections.
constexpr std::string_view kLocal = "[storage]\nmode = \"local\"\nroot_path = \"graph\"\n";

class ConfigTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, because members are built in declaration order and path_
  // reads dir_.root(); if the two swapped, path_ would query a directory that does not yet exist.
  nimbrook::testing::TempGraph dir_;
  const std::string path_ = (dir_.root() / "main.toml").string();

  // Overwrites main.toml on every call, so a loop of cases can share one file; the result comes
  // from reading that file back, not from the string in memory.
  Result<ResolvedConfig> load(std::string_view document) {
    dir_.write("main.toml", document);
    return NimBrookConfig::load(path_);
  }

  // The message of a load that must fail.
  std::string failure(std::string_view document) {
    auto loaded = load(document);
    // A document that unexpectedly loads yields the word "loaded", which gives a readable mismatch
    // in EXPECT_EQ rather than reaching error() on a success.
    if (loaded) return "loaded";
    return loaded.error().message();
  }

  // The description that closes a parse report, without its line feed.
  std::string parse_description(std::string_view document) {
    // Read and validation failures, and unexpected successes, carry a different prefix; they come
    // back marked "not a parse failure", so a case that fails at the wrong stage shows its whole
    // message.
    const std::string message = failure(document);
    const std::string prefix = "failed to parse config at " + path_ + ": ";
    if (!message.starts_with(prefix) || !message.ends_with("\n")) return "not a parse failure: " + message;
    // Drops the trailing line feed and keeps the text after the last remaining one; if the report
    // has no inner line feed, rfind gives npos, npos + 1 wraps to 0, and the whole report is
    // returned. For the report in ParseReportPointsAtTheValue, the result is "unknown variant
    // `Local`, expected `local` or `lakehouse`".
    const std::string report = message.substr(0, message.size() - 1);
    return report.substr(report.rfind('\n') + 1);
  }
};

TEST_F(ConfigTest, WorkedExampleLoadsEverySectionInFileOrder) {
  // Written under conf/ so that root_path resolves against the directory of the file, not the
  // fixture root.
  dir_.write("conf/main.toml",
             "[storage]\nmode = \"lakehouse\"\nroot_path = \"graph\"\n\n"
             "[[lakehouse.remote_sources]]\nuri = \"s3://bucket/key\"\nformat = \"parquet\"\n\n"
             "[[lakehouse.remote_sources]]\nuri = \"file:///srv/exports\"\nformat = \"csv\"\n\n"
             "[lakehouse.cache]\nttl_secs = 600\n\n"
             "[sync]\nrole = \"follower\"\nremote_url = \"file:///srv/shared\"\n");
  const std::string conf = (dir_.root() / "conf/main.toml").string();
  auto loaded = NimBrookConfig::load(conf);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const NimBrookConfig& config = loaded->config;
  EXPECT_EQ(config.storage.mode, StorageMode::Lakehouse);
  EXPECT_EQ(storage_mode_name(config.storage.mode), "lakehouse");
  ASSERT_TRUE(config.lakehouse);
  EXPECT_EQ(config.lakehouse->remote_sources,
            (std::vector<RemoteSource>{{"s3://bucket/key", "parquet"}, {"file:///srv/exports", "csv"}}));
  EXPECT_EQ(config.lakehouse->cache.ttl_secs, 600u);
  // No max_bytes key is given, so this is the default the loader fills in.
  EXPECT_EQ(config.lakehouse->cache.max_bytes, 10485760u);
  ASSERT_TRUE(config.sync);
  EXPECT_EQ(config.sync->role, SyncRole::Follower);
  EXPECT_EQ(config.sync->remote_url, "file:///srv/shared");
  EXPECT_EQ(loaded->config_path.native(), conf);
  // The relative root "graph" is joined to the directory of the file, conf.
  EXPECT_EQ(loaded->root_path.native(), (dir_.root() / "conf/graph").string());

  // A second load of the same file must compare equal as a whole ResolvedConfig, including both
  // paths.
  auto again = NimBrookConfig::load(conf);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
}

TEST_F(ConfigTest, StorageAloneLoadsWithoutLakehouseOrSync) {
  auto loaded = load(kLocal);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config.storage.mode, StorageMode::Local);
  EXPECT_EQ(loaded->config.storage.root_path, "graph");
  // Sections left out of the document stay empty, not default-filled.
  EXPECT_FALSE(loaded->config.lakehouse);
  EXPECT_FALSE(loaded->config.sync);
}

// Each document loads; `check` says what it must have bound.
TEST_F(ConfigTest, ValueFormsAndIgnoredKeys) {
  struct Case {
    const char* name;
    std::string document;
    std::function<void(const NimBrookConfig&)> check;
  };
  // One valid remote source, needed because validation rejects an empty remote_sources list. It
  // opens a [[...]] header, so it must follow every root-level key; the leading line feed only
  // adds a blank line.
  const std::string source = "\n[[lakehouse.remote_sources]]\nuri = \"u\"\nformat = \"f\"\n";
  // Returns a checker that captures the expected values by copy, since it runs after cache_is
  // returns. The ASSERT_TRUE inside only leaves the checker, not the test.
  auto cache_is = [](std::uint64_t ttl, std::size_t bytes) {
    return [=](const NimBrookConfig& c) {
      ASSERT_TRUE(c.lakehouse);
      EXPECT_EQ(c.lakehouse->cache.ttl_secs, ttl);
      EXPECT_EQ(c.lakehouse->cache.max_bytes, bytes);
    };
  };
  // Shared by the five cases that spell the same storage section in different forms.
  auto lakehouse_root = [](const NimBrookConfig& c) {
    EXPECT_EQ(c.storage.mode, StorageMode::Lakehouse);
    EXPECT_EQ(c.storage.root_path, "r");
  };
  // Positional arrays bind fields in declaration order and ignore extra elements. An enumeration
  // may be a one-key table whose value is an empty table or an empty array. Unknown keys are
  // ignored at every level. Each cache key falls back to its own default, 300 seconds and 10485760
  // bytes, and an empty array, an empty table or a date-time as the cache gives both defaults. In
  // the positional cases, kLocal is put after the root key because a key written after the
  // [storage] header would belong to storage.
  const Case cases[] = {
      {"dotted keys", "storage.mode = \"lakehouse\"\nstorage.root_path = \"r\"\n" + source, lakehouse_root},
      {"inline table", "storage = { mode = \"lakehouse\", root_path = \"r\" }\n" + source, lakehouse_root},
      {"positional storage, extra element ignored", "storage = [\"lakehouse\", \"r\", \"extra\"]\n" + source,
       lakehouse_root},
      {"enumeration as a table with an empty table",
       "storage = { mode = { lakehouse = {} }, root_path = \"r\" }\n" + source, lakehouse_root},
      {"enumeration as a header table with an empty array", "[storage.mode]\nlakehouse = []\n[storage]\nroot_path = \"r\"\n" + source,
       lakehouse_root},
      {"unknown keys at every level",
       "top = 1\n[other]\nx = \"y\"\n[storage]\nmode = \"local\"\nroot_path = \"graph\"\nextra = [1, 2]\n"
       "[[lakehouse.remote_sources]]\nuri = \"u\"\nformat = \"f\"\nweight = 2.5\n[lakehouse.cache]\nnote = true\n",
       cache_is(300, 10485760)},
      {"cache with one key keeps the other default", std::string(kLocal) + source + "[lakehouse.cache]\nmax_bytes = 5\n",
       cache_is(300, 5)},
      {"zero bounds", std::string(kLocal) + source + "[lakehouse.cache]\nttl_secs = 0\nmax_bytes = 0\n", cache_is(0, 0)},
      {"largest bounds", std::string(kLocal) + source + "[lakehouse.cache]\nttl_secs = 9223372036854775807\n",
       cache_is(9223372036854775807u, 10485760)},
      {"cache as an empty array", std::string(kLocal) + "[lakehouse]\nremote_sources = [{uri = \"u\", format = \"f\"}]\ncache = []\n",
       cache_is(300, 10485760)},
      {"cache as an empty inline table", std::string(kLocal) + "[lakehouse]\nremote_sources = [[\"u\", \"f\"]]\ncache = {}\n",
       cache_is(300, 10485760)},
      {"positional cache", std::string(kLocal) + "[lakehouse]\nremote_sources = [[\"u\", \"f\"]]\ncache = [7]\n",
       cache_is(7, 10485760)},
      {"date-time as cache", std::string(kLocal) + "[lakehouse]\nremote_sources = [[\"u\", \"f\"]]\ncache = 1979-05-27T07:32:00Z\n",
       cache_is(300, 10485760)},
      {"positional lakehouse without cache", "lakehouse = [[[\"u\", \"f\"]]]\n" + std::string(kLocal),
       [](const NimBrookConfig& c) {
         ASSERT_TRUE(c.lakehouse);
         EXPECT_EQ(c.lakehouse->remote_sources, (std::vector<RemoteSource>{{"u", "f"}}));
         // The one-element array fills remote_sources only; cache equals a default-constructed
         // LakehouseCacheConfig.
         EXPECT_EQ(c.lakehouse->cache, LakehouseCacheConfig{});
       }},
      {"uri with white space around it is kept",
       std::string(kLocal) + "[[lakehouse.remote_sources]]\nuri = \"  s3://b/k \\t\"\nformat = \" csv\"\n",
       [](const NimBrookConfig& c) {
         // The C++ "\\t" is a TOML escape, so the bound text holds a real tab. Binding keeps
         // surrounding white space untouched, even though validation later treats a value made
         // only of white space as empty.
         EXPECT_EQ(c.lakehouse->remote_sources.at(0).uri, "  s3://b/k \t");
         EXPECT_EQ(c.lakehouse->remote_sources.at(0).format, " csv");
       }},
      {"positional sync and table-form role", "sync = [{ leader = [] }, \"x\"]\n" + std::string(kLocal),
       [](const NimBrookConfig& c) {
         ASSERT_TRUE(c.sync);
         // The role comes from the table form { leader = [] } in the first position, and "x" fills
         // remote_url in the second.
         EXPECT_EQ(c.sync->role, SyncRole::Leader);
         EXPECT_EQ(c.sync->remote_url, "x");
         EXPECT_FALSE(c.lakehouse);
       }},
  };
  // SCOPED_TRACE labels any failure with the case name. ASSERT_TRUE returns from the whole test,
  // so the first case that fails to load skips the rest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load(c.document);
    ASSERT_TRUE(loaded) << loaded.error().message();
    c.check(loaded->config);
  }
}

TEST_F(ConfigTest, BindingFailuresDescribeTheFirstBadValue) {
  struct Case {
    std::string document;
    std::string description;
  };
  const std::string local = std::string(kLocal);
  // Some cases show non-obvious rules. A date stands in for a table as if it had no keys, so a
  // missing field is reported. The positional form needs at least 2 elements, while 3 were
  // accepted above. An enumeration table needs exactly one key, whose value must be an empty table
  // or array. Negative numbers for u64 and usize fail as "invalid value", while floats and strings
  // fail as "invalid type". A single [lakehouse.remote_sources] table is not the sequence the
  // field wants.
  const Case cases[] = {
      {"", "missing field `storage`"},
      {"[storage]\n", "missing field `mode`"},
      {"[storage]\nroot_path = \"g\"\n", "missing field `mode`"},
      {"[storage]\nmode = \"local\"\n", "missing field `root_path`"},
      {"[storage]\nmode = \"Local\"\nroot_path = \"g\"\n", "unknown variant `Local`, expected `local` or `lakehouse`"},
      // The first bad value in document order wins over a missing key.
      {"[storage]\nroot_path = 5\nmode = \"x\"\n", "invalid type: integer `5`, expected path string"},
      {"[storage]\nmode = \"x\"\nroot_path = 5\n", "unknown variant `x`, expected `local` or `lakehouse`"},
      {"storage = \"local\"\n", "invalid type: string \"local\", expected struct StorageConfig"},
      {"storage = 1.5\n", "invalid type: floating point `1.5`, expected struct StorageConfig"},
      {"storage = true\n", "invalid type: boolean `true`, expected struct StorageConfig"},
      {"storage = 1979-05-27\n", "missing field `mode`"},
      {"storage = [\"local\"]\n", "invalid length 1, expected struct StorageConfig with 2 elements"},
      {"storage = []\n", "invalid length 0, expected struct StorageConfig with 2 elements"},
      {"[storage]\nmode = {}\nroot_path = \"g\"\n", "wanted exactly 1 element, found 0 elements"},
      {"[storage]\nmode = { local = {}, lakehouse = {} }\nroot_path = \"g\"\n",
       "wanted exactly 1 element, more than 1 element"},
      {"[storage]\nmode = { local = { a = 1 } }\nroot_path = \"g\"\n", "expected empty table"},
      {"[storage]\nmode = { local = [1] }\nroot_path = \"g\"\n", "expected empty array"},
      {"[storage]\nmode = { local = \"x\" }\nroot_path = \"g\"\n", "expected table, found string"},
      {"[storage]\nmode = { local = 1 }\nroot_path = \"g\"\n", "expected table, found integer"},
      {"[storage]\nmode = { local = 1.0 }\nroot_path = \"g\"\n", "expected table, found float"},
      {"[storage]\nmode = { local = false }\nroot_path = \"g\"\n", "expected table, found boolean"},
      {"[storage]\nmode = { local = 1979-05-27 }\nroot_path = \"g\"\n", "expected table, found datetime"},
      {"[storage]\nmode = { Local = {} }\nroot_path = \"g\"\n", "unknown variant `Local`, expected `local` or `lakehouse`"},
      {"[storage]\nmode = 1\nroot_path = \"g\"\n", "wanted string or table"},
      {"[storage]\nmode = true\nroot_path = \"g\"\n", "wanted string or table"},
      {"[storage]\nmode = [\"local\"]\nroot_path = \"g\"\n", "wanted string or table"},
      {"[storage]\nmode = 1979-05-27T00:00:00Z\nroot_path = \"g\"\n", "wanted string or table"},
      {"[storage]\nmode = \"local\"\nroot_path = [\"g\"]\n", "invalid type: sequence, expected path string"},
      {"[storage]\nmode = \"local\"\nroot_path = {}\n", "invalid type: map, expected path string"},
      {local + "[lakehouse.cache]\nttl_secs = 1\n", "missing field `remote_sources`"},
      {"lakehouse = 3\n" + local, "invalid type: integer `3`, expected struct LakehouseConfig"},
      {"lakehouse = []\n" + local, "invalid length 0, expected struct LakehouseConfig with 2 elements"},
      {local + "[lakehouse.remote_sources]\nuri = \"u\"\nformat = \"f\"\n", "invalid type: map, expected a sequence"},
      {local + "[lakehouse]\nremote_sources = \"u\"\n", "invalid type: string \"u\", expected a sequence"},
      {local + "[[lakehouse.remote_sources]]\nformat = \"f\"\n", "missing field `uri`"},
      {local + "[[lakehouse.remote_sources]]\n", "missing field `uri`"},
      {local + "[[lakehouse.remote_sources]]\nuri = \"u\"\n", "missing field `format`"},
      {local + "[[lakehouse.remote_sources]]\nuri = 1\nformat = \"f\"\n", "invalid type: integer `1`, expected a string"},
      {local + "[lakehouse]\nremote_sources = [\"u\"]\n", "invalid type: string \"u\", expected struct RemoteSource"},
      {local + "[lakehouse]\nremote_sources = [[\"u\"]]\n", "invalid length 1, expected struct RemoteSource with 2 elements"},
      {local + "[lakehouse]\nremote_sources = [1979-05-27]\n", "missing field `uri`"},
      {local + "[lakehouse]\nremote_sources = [[\"u\", \"f\"]]\n[lakehouse.cache]\nttl_secs = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {local + "[lakehouse]\nremote_sources = [[\"u\", \"f\"]]\n[lakehouse.cache]\nmax_bytes = -3\n",
       "invalid value: integer `-3`, expected usize"},
      {local + "[lakehouse]\nremote_sources = [[\"u\", \"f\"]]\n[lakehouse.cache]\nttl_secs = 1.5\n",
       "invalid type: floating point `1.5`, expected u64"},
      {local + "[lakehouse]\nremote_sources = [[\"u\", \"f\"]]\n[lakehouse.cache]\nmax_bytes = \"1\"\n",
       "invalid type: string \"1\", expected usize"},
      {local + "[lakehouse]\nremote_sources = [[\"u\", \"f\"]]\ncache = \"big\"\n",
       "invalid type: string \"big\", expected struct LakehouseCacheConfig"},
      {local + "[sync]\nremote_url = \"x\"\n", "missing field `role`"},
      {local + "[sync]\n", "missing field `role`"},
      {local + "[sync]\nrole = \"leader\"\n", "missing field `remote_url`"},
      {local + "[sync]\nrole = \"Leader\"\nremote_url = \"x\"\n", "unknown variant `Leader`, expected `leader` or `follower`"},
      {local + "[sync]\nrole = \"leader\"\nremote_url = false\n", "invalid type: boolean `false`, expected a string"},
      {"sync = [\"leader\"]\n" + local, "invalid length 1, expected struct SyncConfig with 2 elements"},
      {"sync = 1979-05-27\n" + local, "missing field `role`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    // Only the closing description is compared, so these cases pin the wording and not the line
    // and column framing.
    EXPECT_EQ(parse_description(c.document), c.description);
  }
}

TEST_F(ConfigTest, ParseReportPointsAtTheValue) {
  // The column counts from 1: in `mode = "Local"` the opening quote is the 8th character, and the
  // seven carets cover the quoted value, quotes included.
  EXPECT_EQ(failure("[storage]\nmode = \"Local\"\nroot_path = \"g\"\n"),
            "failed to parse config at " + path_ +
                ": TOML parse error at line 2, column 8\n"
                "  |\n"
                "2 | mode = \"Local\"\n"
                "  |        ^^^^^^^\n"
                "unknown variant `Local`, expected `local` or `lakehouse`\n");
  EXPECT_TRUE(failure("").starts_with("failed to parse config at " + path_ + ": TOML parse error at line 1, column 1\n"));
}

TEST_F(ConfigTest, SyntaxErrorsComeBeforeBinding) {
  // These are a repeated table header, a repeated key, an integer one past TOML's signed 64-bit
  // range, and an unclosed header. The third also holds the bad mode "x" before the overflow; the
  // check for "unknown variant" shows that syntax is rejected before any value is bound.
  for (std::string_view document : {
           std::string_view("[storage]\nmode = \"local\"\nroot_path = \"g\"\n[storage]\nmode = \"local\"\n"),
           std::string_view("[storage]\nmode = \"local\"\nmode = \"local\"\nroot_path = \"g\"\n"),
           std::string_view("[storage]\nmode = \"x\"\n[lakehouse.cache]\nttl_secs = 9223372036854775808\n"),
           std::string_view("[storage\n"),
       }) {
    SCOPED_TRACE(document);
    const std::string message = failure(document);
    EXPECT_TRUE(message.starts_with("failed to parse config at " + path_ + ": TOML parse error at line ")) << message;
    EXPECT_TRUE(message.ends_with("\n"));
    EXPECT_EQ(message.find("unknown variant"), std::string::npos);
  }
}

TEST_F(ConfigTest, RedefinedKeyIsNamedAsWritten) {
  const struct {
    std::string_view document;
    std::string_view description;
  } cases[] = {
      {"[storage]\nmode = \"local\"\nmode = \"local\"\n", "cannot redefine existing string 'mode'"},
      {"[storage]\n\"mode\" = \"local\"\n\"mode\" = \"local\"\n", "cannot redefine existing string '\"mode\"'"},
      {"a.\"b\" = 1\na.\"b\" = 2\n", "cannot redefine existing integer 'a.\"b\"'"},
      {"x = { \"q\" = 1, \"q\" = 2 }\n", "cannot redefine existing integer '\"q\"'"},
      {"x = { \"=,\" = 1, 'q'.\"r\\\"s\" = 2, 'q' . \"r\\\"s\"\t=\t3 }\n",
       "cannot redefine existing integer ''q'.\"r\\\"s\"'"},
      {"a . b = 1\na.b = 2\n", "cannot redefine existing integer 'a.b'"},
      {"'lit' = 1\n'lit' = 2\n", "cannot redefine existing integer ''lit''"},
      {"\"\\u00e9\" = 1\n\"\xC3\xA9\" = 2\n", "cannot redefine existing integer '\"\xC3\xA9\"'"},
      {"[\"a\"]\n  [ \"a\" ]\n", "cannot redefine existing table '\"a\"'"},
      {"\"a\" = 1\n[ \"a\" . b ]\n", "cannot redefine existing integer '\"a\".b' as table"},
      {"\"a\" = {}\n[\"a\".b]\n", "cannot insert '\"a\".b' into existing inline table"},
      {"[[\"a\"]]\n[\"a\"]\n", "cannot redefine existing array '\"a\"' as table"},
      {"\"a\" = 1\n[ \"a\" . b ] # c\n\"x\" = 2\n", "cannot redefine existing integer '\"a\".b' as table"},
      {"\"a\" = 1\n[ \"a\" . b ]\n[ \"c\" ]\n", "cannot redefine existing integer '\"a\".b' as table"},
      {"[\"a\"]\n[\"a\"]\n[\"b\"]\n", "cannot redefine existing table '\"a\"'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const std::string message = failure(c.document);
    // Searched as a substring framed by ": " and a line feed, because the position and the
    // surrounding report vary from case to case.
    EXPECT_NE(message.find(": " + std::string(c.description) + "\n"), std::string::npos) << message;
  }
  // toml++ cuts its message short after a few hundred bytes; the name is whole.
  const std::string long_key = "\"" + std::string(600, 'k') + "\"";
  EXPECT_TRUE(failure("[t]\n" + long_key + " = 1\n" + long_key + " = 2\n")
                  .ends_with(": cannot redefine existing integer '" + long_key + "'\n"));
  // The clash here is with a [[...]] header, which adds "as array-of-tables" after the full name.
  EXPECT_TRUE(failure(long_key + " = 1\n[[" + long_key + "]]\n")
                  .ends_with(": cannot redefine existing integer '" + long_key + "' as array-of-tables\n"));
  // toml++ refuses that header once past its line; the report shows the header.
  EXPECT_NE(failure("\"a\" = 1\n  [ \"a\" . b ]\n\"x\" = 2\n")
                .find("TOML parse error at line 2, column 3\n  |\n2 |   [ \"a\" . b ]\n  |   ^\n"),
            std::string::npos);
}

// The TOML parser recurses once per nested table: a file of very deep keys
// must be refused, not overflow the stack.
TEST_F(ConfigTest, KeysNestedTooDeeplyAreRefused) {
  // Builds a dotted key of n parts; for example parts(3) is "x.a.a".
  auto parts = [](std::size_t n) {
    std::string key = "x";
    for (std::size_t i = 1; i < n; ++i) key += ".a";
    return key;
  };
  const std::string local = std::string(kLocal);
  // Each form nests 200000 tables deep: a dotted key, a table header, an array-of-tables header,
  // an inline table, and an inline table inside an array of arrays. All must give the same depth
  // error.
  for (const std::string& document : {
           local + parts(200000) + " = 1\n",
           local + "[" + parts(200000) + "]\n",
           local + "[[" + parts(200000) + "]]\n",
           local + "x = { " + parts(200000) + " = 1 }\n",
           local + "x = [\n[{ y = 1 }, { " + parts(200000) + " = 1 }]]\n",
       }) {
    // The documents are hundreds of kilobytes, so the trace shows only the first 40 characters
    // after kLocal.
    SCOPED_TRACE(document.substr(kLocal.size(), 40));
    EXPECT_EQ(parse_description(document), "keys nested more than 1000 tables deep");
  }
  // Dots inside strings, comments and values name no table.
  auto loaded = load(local + "[" + parts(900) + "]\n" + parts(50) + " = [1.5, \"" + parts(5000) + "\"] # " +
                     parts(5000) + "\n[\"" + parts(5000) + "\"]\ny = '''" + parts(5000) + "'''\nz = \"\"\"\n\\\n" +
                     parts(5000) + "\"\"\"\n");
  // The header has 900 parts, below the limit of 1000. The thousands of dots inside strings, a
  // multi-line string and a comment must not count toward depth, so the document loads.
  EXPECT_TRUE(loaded) << loaded.error().message().substr(0, 300);
}

TEST_F(ConfigTest, ValidationReportsTheFirstFailingCheck) {
  struct Case {
    std::string document;
    std::string sentence;
  };
  const std::string lakehouse = "[storage]\nmode = \"lakehouse\"\nroot_path = \"g\"\n";
  const std::string local = std::string(kLocal);
  auto sources = [](std::vector<std::pair<std::string, std::string>> entries) {
    std::string out;
    for (auto& [uri, format] : entries) out += "[[lakehouse.remote_sources]]\nuri = \"" + uri + "\"\nformat = \"" + format + "\"\n";
    return out;
  };
  // Indices count from 0. Checks run in this order: root_path, then the lakehouse section, then
  // the list, then each entry's uri before its format, and sync last. So {"u", " "} then {"", "f"}
  // reports entry 0's format. A tab, U+00A0, U+3000, U+2028 or a line feed alone all count as
  // empty. The lakehouse section is required only in lakehouse mode, but a list present in local
  // mode must still be non-empty.
  const Case cases[] = {
      {"[storage]\nmode = \"local\"\nroot_path = \"\"\n", "[storage].root_path must not be empty"},
      {"[storage]\nmode = \"lakehouse\"\nroot_path = \"\"\n", "[storage].root_path must not be empty"},
      {lakehouse, "[lakehouse] section is required when [storage].mode = \"lakehouse\""},
      {lakehouse + "[sync]\nrole = \"leader\"\nremote_url = \"\"\n",
       "[lakehouse] section is required when [storage].mode = \"lakehouse\""},
      {lakehouse + "[lakehouse]\nremote_sources = []\n", "[lakehouse].remote_sources must contain at least one entry"},
      {local + "[lakehouse]\nremote_sources = []\n", "[lakehouse].remote_sources must contain at least one entry"},
      {local + sources({{"u", "f"}, {"u", "f"}, {" \\t", "f"}}), "[lakehouse].remote_sources[2].uri must not be empty"},
      {lakehouse + sources({{"u", "f"}, {"u", " "}}), "[lakehouse].remote_sources[1].format must not be empty"},
      {local + sources({{"", ""}}), "[lakehouse].remote_sources[0].uri must not be empty"},
      {local + sources({{"u", " "}, {"", "f"}}), "[lakehouse].remote_sources[0].format must not be empty"},
      {local + sources({{"\\u00a0", "f"}}), "[lakehouse].remote_sources[0].uri must not be empty"},
      {local + sources({{"u", "\\u3000\\u2028"}}), "[lakehouse].remote_sources[0].format must not be empty"},
      {local + "[sync]\nrole = \"leader\"\nremote_url = \"\"\n", "[sync].remote_url must not be empty when [sync] is present"},
      {local + "[sync]\nrole = \"follower\"\nremote_url = \"\\n \"\n",
       "[sync].remote_url must not be empty when [sync] is present"},
      {local + sources({{"", "f"}}) + "[sync]\nrole = \"leader\"\nremote_url = \"\"\n",
       "[lakehouse].remote_sources[0].uri must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    // The whole message is compared: validation failures carry no path, unlike read and parse
    // failures.
    EXPECT_EQ(failure(c.document), "config validation failed: " + c.sentence);
  }
}

TEST_F(ConfigTest, ValidationKeepsTextsAsWritten) {
  // A root_path of one space loads, unlike a format or remote_url made only of white space in the
  // validation cases, and remote_url " x " keeps its spaces.
  auto loaded = load("[storage]\nmode = \"local\"\nroot_path = \" \"\n[sync]\nrole = \"leader\"\nremote_url = \" x \"\n");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config.storage.root_path, " ");
  // The space is joined to the directory as written.
  EXPECT_EQ(loaded->root_path.native(), dir_.root().string() + "/ ");
  EXPECT_EQ(loaded->config.sync->remote_url, " x ");
}

TEST_F(ConfigTest, ReadFailures) {
  const std::string missing = (dir_.root() / "absent.toml").string();
  // The OS text and error number are part of the message: 2 for a missing file, 21 when the path
  // is a directory.
  EXPECT_EQ(NimBrookConfig::load(missing).error().message(),
            "failed to read config at " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(NimBrookConfig::load(dir_.root().string()).error().message(),
            "failed to read config at " + dir_.root().string() + ": Is a directory (os error 21)");
  // The lone byte 0xff is not valid UTF-8, and it is reported as a read failure even though it
  // sits in a comment.
  EXPECT_EQ(failure(std::string(kLocal) + "# \xff\n"),
            "failed to read config at " + path_ + ": stream did not contain valid UTF-8");
  // A NUL must not cut the name short and read the file before it.
  const std::string with_nul = path_ + std::string("\0x", 2);
  dir_.write("main.toml", kLocal);
  auto loaded = NimBrookConfig::load(with_nul);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::ConfigRead);
  // A file larger than the process can hold fails as a read, before reading.
  dir_.write("huge.toml", "");
  const std::string huge = (dir_.root() / "huge.toml").string();
  // Makes a file of 1 << 40 = 1099511627776 bytes by setting its size alone. If the file system
  // refuses, the check is skipped.
  if (::truncate(huge.c_str(), off_t{1} << 40) == 0) {
    auto too_large = NimBrookConfig::load(huge);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind(), ErrorKind::ConfigRead);
    EXPECT_TRUE(too_large.error().message().starts_with("failed to read config at " + huge +
                                                         ": file of 1099511627776 bytes is too large to read into memory"))
        << too_large.error().message();
  }
}

TEST_F(ConfigTest, LoadsThroughAPipe) {
  // As a shell's process substitution hands a configuration over.
  const fs::path pipe = dir_.root() / "piped.toml";
  // A FIFO has no size to read ahead of time, and opening it blocks until both ends are open.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // Opening for writing blocks until load opens the FIFO for reading, so the writer must run on
  // its own thread.
  std::thread writer([&] {
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    if (fd < 0) return;
    EXPECT_EQ(::write(fd, kLocal.data(), kLocal.size()), static_cast<ssize_t>(kLocal.size()));
    ::close(fd);
  });
  auto loaded = NimBrookConfig::load(pipe.string());
  // Joined before any ASSERT, because returning early would destroy a joinable std::thread, which
  // calls std::terminate.
  writer.join();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The root resolves next to the FIFO, as with a regular file.
  EXPECT_EQ(loaded->root_path, dir_.root() / "graph");
}

TEST(ConfigRootTest, ResolvedAgainstTheFileDirectoryWithoutNormalising) {
  struct Case {
    std::string_view config_path, root_path, resolved;
  };
  // The root is joined to the parent of the config path without normalising. Absolute roots
  // replace it, while "..", "." and "~" stay as written. Doubled or trailing slashes in the config
  // path do not reach the result. A bare file name gives the root alone, yet an empty path or "/"
  // gives "./graph".
  const Case cases[] = {
      {"conf/main.toml", "graph", "conf/graph"},
      {"main.toml", "graph", "graph"},
      {"./main.toml", "graph", "./graph"},
      {"/main.toml", "graph", "/graph"},
      {"/etc/graphs/main.toml", "../data", "/etc/graphs/../data"},
      {"conf/main.toml", "/srv/graph", "/srv/graph"},
      {"conf/main.toml", "~/graph", "conf/~/graph"},
      {"conf/main.toml", " ", "conf/ "},
      {"conf//main.toml", "graph", "conf/graph"},
      {"conf/./main.toml", "graph", "conf/graph"},
      {"conf/main.toml/", "graph", "conf/graph"},
      {"//main.toml", "graph", "/graph"},
      {"../main.toml", "g/./h", "../g/./h"},
      {"", "graph", "./graph"},
      {"/", "graph", "./graph"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config_path);
    EXPECT_EQ(resolve_root(c.config_path, c.root_path).native(), c.resolved);
  }
}

TEST_F(ConfigTest, RelativeConfigPathKeepsItsForm) {
  dir_.write("conf/main.toml", kLocal);
  const fs::path before = fs::current_path();
  // The working directory is per process; it is restored before any ASSERT so that a failure
  // cannot leave later tests running inside the temporary directory.
  fs::current_path(dir_.root());
  auto loaded = NimBrookConfig::load("conf/main.toml");
  auto bare = NimBrookConfig::load("./conf/../conf/main.toml");
  fs::current_path(before);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The relative form is kept, not made absolute.
  EXPECT_EQ(loaded->config_path.native(), "conf/main.toml");
  EXPECT_EQ(loaded->root_path.native(), "conf/graph");
  ASSERT_TRUE(bare) << bare.error().message();
  // The "." and ".." parts of the config path carry into the root unchanged.
  EXPECT_EQ(bare->root_path.native(), "./conf/../conf/graph");
}

}  // namespace
}  // namespace nimbrook::config::schema
