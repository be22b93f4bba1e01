/*
 * Tests the resolvers that turn a content URI into ResolvedContent: the file resolver, the HTTP
 * resolver that only records URIs, the s3 stub, and the ResolverRegistry that chooses among them
 * by scheme. The file tests build a lake directory with links leading out to a sibling directory.
 * They then check that each read is confined to an allow-list of canonical paths and that links
 * are refused when a file is opened. They also check that only regular files are read as text, and
 * that parquet files are described by size, magic bytes and a snippet rather than parsed. Error
 * messages are compared in full, so the wording of each failure is part of what is tested.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <vector>

#include "index_fixture.h"
#include "lakehouse/resolver.h"
#include "special_files.h"

namespace nimbrook::lakehouse::resolver {
namespace {

namespace fs = std::filesystem;
using content::ExternalAsset;
using content::Text;
using testing::TempGraph;

std::string file_uri(const fs::path& p) { return "file://" + p.string(); }

// A lake directory with a few files, a sibling that only shares its name's
// prefix, and the registry allowed to read the lake.
class FileResolverTest : public ::testing::Test {
 protected:
  // lake/link is a directory link and lake/secret.txt a file link, both leading into outside/, so
  // a path can look as if it is inside lake while its canonical form is not.
  void SetUp() override {
    dir_.write("lake/t.csv", "a,b\n1,2\n");
    dir_.write("lake2/t.csv", "x\n");
    dir_.write("outside/secret.txt", "secret\n");
    fs::create_directory_symlink(dir_.path("outside"), dir_.path("lake/link"));
    fs::create_symlink(dir_.path("outside/secret.txt"), dir_.path("lake/secret.txt"));
    // The allow-list and the expected paths use the canonical lake path, since the resolver
    // compares canonical paths.
    lake_ = fs::canonical(dir_.path("lake"));
  }

  // Builds a fresh registry on each call, whose file resolver may read only the lake directory.
  ResolverRegistry registry() const { return ResolverRegistry::with_file_allowlist({lake_}); }

  TempGraph dir_;
  fs::path lake_;
};

TEST_F(FileResolverTest, AllowListKeepsExistingFileDirectoriesInOrder) {
  std::vector<std::string> uris = {
      file_uri(dir_.path("lake")),
      "s3://bucket/x",
      file_uri(dir_.path("missing")),
      " " + file_uri(dir_.path("lake2")),  // no trimming: skipped
      file_uri(dir_.path("lake/../lake2/t.csv")),
      file_uri(dir_.path("lake")),
  };
  std::vector<fs::path> expected = {lake_, fs::canonical(dir_.path("lake2/t.csv")), lake_};
  EXPECT_EQ(file_allowlist_from_remotes(uris), expected);
  // No remote sources give an empty allow-list.
  EXPECT_TRUE(file_allowlist_from_remotes(std::vector<std::string>{}).empty());
}

TEST_F(FileResolverTest, ReadsTextInsideTheAllowList) {
  // A path that leaves lake and comes back through .. is still inside once made canonical, and the
  // Text keeps the URI exactly as given.
  for (const std::string& uri : {file_uri(dir_.path("lake/t.csv")), file_uri(dir_.path("lake/../lake/t.csv"))}) {
    auto r = registry().fetch(uri, "csv");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->value, (content::ResolvedContent{Text{uri, "a,b\n1,2\n"}}.value));
  }
}

TEST_F(FileResolverTest, RefusesPathsOutsideTheAllowList) {
  auto outside_message = [&](const std::string& uri, const fs::path& canonical) {
    return "content resolve failed for " + uri + ": path " + canonical.string() + " is outside configured file allowlist";
  };
  const fs::path secret = fs::canonical(dir_.path("outside/secret.txt"));
  const struct {
    std::string uri;
    fs::path canonical;
  } cases[] = {
      {file_uri(dir_.path("lake2/t.csv")), fs::canonical(dir_.path("lake2/t.csv"))},  // a prefix by bytes only
      {file_uri(dir_.path("lake/../outside/secret.txt")), secret},
      {file_uri(dir_.path("lake/secret.txt")), secret},  // a link inside pointing outside
      {file_uri(dir_.path("lake/link/secret.txt")), secret},
  };
  // lake2 shares lake's leading bytes but is refused, so containment is judged by whole path
  // components. The other three cases reach outside/ by .., by a file link and by a directory
  // link, and each message reports the canonical path rather than the URI's.
  for (const auto& c : cases) {
    auto r = registry().fetch(c.uri, "unknown");
    ASSERT_FALSE(r.has_value()) << c.uri;
    EXPECT_EQ(r.error().kind(), ErrorKind::ContentResolveFailed);
    EXPECT_EQ(r.error().message(), outside_message(c.uri, c.canonical));
  }
}

// The allow-list is checked on the canonical path; the files are then opened
// so that a link swapped in after the check is never followed.
TEST_F(FileResolverTest, FilesAreOpenedWithoutFollowingLinks) {
  // open_without_links opens a plain file inside the lake normally.
  int fd = detail::open_without_links(lake_ / "t.csv", O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  // A link as the last component and a directory link in the middle both make the open fail with
  // ELOOP, so every component is checked, not only the final one.
  for (const fs::path& through_link : {lake_ / "link" / "secret.txt", lake_ / "secret.txt"}) {
    errno = 0;
    fd = detail::open_without_links(through_link, O_RDONLY);
    EXPECT_LT(fd, 0) << through_link;
    EXPECT_EQ(errno, ELOOP) << through_link;
    if (fd >= 0) ::close(fd);
  }
}

// An allow-list entry may name a single file, which then allows just that file and not the lake's
// files; an entry of / allows every path.
TEST_F(FileResolverTest, AllowListEntryMayBeOneFileOrTheRoot) {
  const fs::path file = fs::canonical(dir_.path("lake2/t.csv"));
  auto only_file = ResolverRegistry::with_file_allowlist({file});
  EXPECT_TRUE(only_file.fetch(file_uri(file), "csv").has_value());
  EXPECT_FALSE(only_file.fetch(file_uri(dir_.path("lake/t.csv")), "csv").has_value());
  auto everything = ResolverRegistry::with_file_allowlist({"/"});
  EXPECT_TRUE(everything.fetch(file_uri(dir_.path("outside/secret.txt")), "unknown").has_value());
}

TEST_F(FileResolverTest, EmptyAllowListAndMissingFiles) {
  // With no allow-list entries, an existing file is refused with its own message rather than an
  // outside-the-allow-list one.
  auto none = ResolverRegistry::with_file_allowlist({});
  const std::string present = file_uri(dir_.path("lake/t.csv"));
  auto r = none.fetch(present, "csv");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "content resolve failed for " + present + ": file:// reads require a configured file allowlist");

  // The canonical form is made first, so a missing file reports that even
  // without an allow-list.
  const fs::path missing = dir_.path("lake/none.csv");
  auto allowed = registry();
  // Both registries give the same message, with the path as written rather than canonical, because
  // the missing file has no canonical form.
  for (const ResolverRegistry* reg : {&none, &allowed}) {
    auto m = reg->fetch(file_uri(missing), "csv");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "content resolve failed for " + file_uri(missing) + ": failed to read file " +
                                       missing.string() + ": No such file or directory (os error 2)");
  }
  // "file://" names the empty path, which does not exist either.
  auto empty = allowed.fetch("file://", "unknown");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "content resolve failed for file://: failed to read file : No such file or directory (os error 2)");
}

TEST_F(FileResolverTest, NulByteNeverCutsThePathShort) {
  // Cut at the NUL, the path would name the allowed t.csv.
  const std::string uri = file_uri(dir_.path("lake/t.csv")) + std::string("\0/x", 3);
  auto r = registry().fetch(uri, "csv");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "content resolve failed for " + uri + ": failed to read file " + uri.substr(7) +
                                     ": file name contained an unexpected NUL byte");
  // An allow-list entry containing a NUL is dropped rather than shortened to the lake directory.
  EXPECT_TRUE(file_allowlist_from_remotes(std::vector<std::string>{file_uri(dir_.path("lake")) + std::string("\0", 1)}).empty());
}

TEST_F(FileResolverTest, TextThatIsNotUtf8IsAReadError) {
  dir_.write("lake/bad.csv", "ok\xff\n");
  const std::string uri = file_uri(dir_.path("lake/bad.csv"));
  // Text content must be valid UTF-8: a single 0xff byte makes the whole read fail, unlike the
  // parquet snippet, where bad bytes are replaced.
  auto r = registry().fetch(uri, "csv");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "content resolve failed for " + uri + ": read: stream did not contain valid UTF-8");
}

// Opening a FIFO for reading would block until a writer appears; the text read refuses it as not a
// regular file, so the test returns instead of hanging.
TEST_F(FileResolverTest, PipesAreRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(dir_.path("lake/feed.csv").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(dir_.path("lake/feed.parquet").c_str(), 0644), 0);
  const std::string text = file_uri(dir_.path("lake/feed.csv"));
  auto r = registry().fetch(text, "csv");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "content resolve failed for " + text + ": read: not a regular file");
  // Parquet is only glanced at: a file that cannot be opened has no magic and no snippet.
  const std::string parquet = file_uri(dir_.path("lake/feed.parquet"));
  // The format argument is unknown, yet the .parquet extension makes this a parquet asset of size
  // 0 with no valid magic and no snippet.
  r = registry().fetch(parquet, "unknown");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->value, (content::ResolvedContent{ExternalAsset{parquet, "parquet", 0, false, std::nullopt}}.value));
}

TEST_F(FileResolverTest, SocketsAndDevicesAreRefusedBeforeTheyAreOpened) {
  // A bound socket and a device node, both given a .csv name; the device case is skipped whenever
  // device.usable() is false.
  const testing::BoundSocket socket(dir_.path("lake/feed.csv"));
  testing::WatchedDevice device(dir_.path("lake/device.csv"));
  for (const char* name : {"lake/feed.csv", "lake/device.csv"}) {
    if (std::string(name) == "lake/device.csv" && !device.usable()) continue;
    const std::string uri = file_uri(dir_.path(name));
    auto r = registry().fetch(uri, "csv");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "content resolve failed for " + uri + ": read: not a regular file");
    // Parquet is only glanced at, and a device not even opened for that.
    r = registry().fetch(uri, "parquet");
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  if (device.usable()) {
    // opened() staying false shows that neither the text fetch nor the parquet fetch opened the
    // device.
    EXPECT_FALSE(device.opened());
  }
}

TEST_F(FileResolverTest, ParquetIsDescribedNotRead) {
  // 4 + 252 + 744 = 1000 bytes, so the 256-byte snippet is the magic followed by the 252 x
  // characters.
  std::string data = "PAR1" + std::string(252, 'x') + std::string(744, '\x01');
  dir_.write("lake/t.parquet", data);
  dir_.write("lake/short.parquet", "PA");
  dir_.write("lake/t.txt", "PAR1 but text");
  dir_.write("lake/.parquet", "hidden");
  dir_.write("lake/bin.parquet", "PAR1\xff\xfe");

  const std::string big = file_uri(dir_.path("lake/t.parquet"));
  auto r = registry().fetch(big, "csv");  // the extension decides, whatever the format
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->value, (content::ResolvedContent{ExternalAsset{big, "parquet", 1000, true, data.substr(0, 256)}}.value));

  const std::string small = file_uri(dir_.path("lake/short.parquet"));
  r = registry().fetch(small, "unknown");
  ASSERT_TRUE(r.has_value());
  // A file shorter than four bytes has no valid magic; the snippet is whatever bytes exist, here
  // 2.
  EXPECT_EQ(r->value, (content::ResolvedContent{ExternalAsset{small, "parquet", 2, false, "PA"}}.value));

  const std::string text_as_parquet = file_uri(dir_.path("lake/t.txt"));
  // The parquet format argument makes a .txt file parquet too, and its first four bytes are PAR1,
  // so the magic counts as valid.
  r = registry().fetch(text_as_parquet, "parquet");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<ExternalAsset>(r->value).parquet_magic_valid, true);

  // Invalid bytes of the snippet become U+FFFD.
  r = registry().fetch(file_uri(dir_.path("lake/bin.parquet")), "unknown");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<ExternalAsset>(r->value).snippet, "PAR1\xef\xbf\xbd\xef\xbf\xbd");

  // ".parquet" alone has no extension: with the format "csv" it is text.
  r = registry().fetch(file_uri(dir_.path("lake/.parquet")), "csv");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind_name(), "text");
}

TEST(HttpResolver, RecordsWithoutFetching) {
  auto registry = ResolverRegistry::with_file_allowlist({});
  // An HTTP URI on a public host is returned unfetched: size and magic are empty, the format is
  // the one passed in, and the snippet is a fixed notice of 67 characters.
  auto r = registry.fetch("https://datahost/t.csv", "csv");
  ASSERT_TRUE(r.has_value());
  const std::string snippet = "HTTP fetch is not enabled in MVP; URI recorded for agent follow-up.";
  EXPECT_EQ(snippet.size(), 67u);
  EXPECT_EQ(r->value, (content::ResolvedContent{ExternalAsset{"https://datahost/t.csv", "csv", std::nullopt, std::nullopt, snippet}}.value));
  r = registry.fetch("http://datahost/x", "unknown");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<ExternalAsset>(r->value).format, "unknown");

  // A loopback host is refused with the host check's lakehouse error, not wrapped as a content
  // resolve failure.
  auto refused = registry.fetch("http://127.0.0.1/x", "csv");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "lakehouse error: HTTP URI host `127.0.0.1` is not allowed (private or loopback address)");

  // Called directly on a URI without a scheme, it takes it as http.
  auto direct = HttpResolver().fetch("datahost/x", "csv");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "lakehouse error: invalid HTTP URI (missing host): datahost/x");
}

TEST(S3StubResolver, SplitsBucketAndKey) {
  auto registry = ResolverRegistry::with_file_allowlist({});
  const std::string dash = "\xe2\x80\x94";
  // The stub never reads storage: size is empty, magic is false for a parquet asset, and the
  // snippet is the URI followed by a fixed note.
  auto r = registry.fetch("s3://bucket/dir/t.parquet", "parquet");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value, (content::ResolvedContent{ExternalAsset{"s3://bucket/dir/t.parquet", "parquet", std::nullopt, false,
                                                              "s3://bucket/dir/t.parquet (stub resolver " + dash +
                                                                  " metadata only)"}}.value));
  // The .json extension overrides the passed format unknown, and a non-parquet asset leaves the
  // magic empty rather than false.
  r = registry.fetch("s3://b/k.json", "unknown");
  ASSERT_TRUE(r.has_value());
  const auto& asset = std::get<ExternalAsset>(r->value);
  EXPECT_EQ(asset.format, "json");
  EXPECT_EQ(asset.parquet_magic_valid, std::nullopt);
  EXPECT_EQ(registry.fetch("s3://b/k.parquet", "unknown").value().value,
            (content::ResolvedContent{ExternalAsset{"s3://b/k.parquet", "parquet", std::nullopt, false,
                                                    "s3://b/k.parquet (stub resolver " + dash + " metadata only)"}}.value));

  const struct {
    const char* uri;
    const char* message;
  } cases[] = {
      {"s3://bucket", "s3 URI must be s3://bucket/key"},
      {"s3://bucket/", "s3 bucket and key must not be empty"},
      {"s3:///key", "s3 bucket and key must not be empty"},
  };
  // With no slash after the bucket the URI is malformed; with a slash but an empty bucket or key
  // it fails with a separate message.
  for (const auto& c : cases) {
    auto e = registry.fetch(c.uri, "unknown");
    ASSERT_FALSE(e.has_value()) << c.uri;
    EXPECT_EQ(e.error().message(), std::string("content resolve failed for ") + c.uri + ": " + c.message);
  }
  auto direct = S3StubResolver().fetch("S3://b/k", "csv");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "content resolve failed for S3://b/k: invalid s3 URI");
}

TEST(ResolverRegistry, DispatchesByExactScheme) {
  auto registry = ResolverRegistry::with_file_allowlist({});
  // The resolvers are kept in the order file, HTTP(S), s3, which tests here and in the reader test
  // reach by index.
  ASSERT_EQ(registry.resolvers().size(), 3u);
  EXPECT_TRUE(registry.resolvers()[0]->supports("file:///x"));
  EXPECT_TRUE(registry.resolvers()[1]->supports("https://x"));
  EXPECT_TRUE(registry.resolvers()[2]->supports("s3://x"));
  EXPECT_FALSE(registry.resolvers()[2]->supports("S3://x"));
  // gs has no resolver, S3 differs from s3 in case, data/t.csv has no scheme, and file:/x lacks
  // the double slash, so none of them reaches a resolver.
  for (const char* uri : {"gs://bucket/t.csv", "S3://bucket/k", "data/t.csv", "file:/x"}) {
    auto r = registry.fetch(uri, "csv");
    ASSERT_FALSE(r.has_value()) << uri;
    EXPECT_EQ(r.error().message(), std::string("content resolve failed for ") + uri + ": no resolver registered for URI scheme");
  }
}

}  // namespace
}  // namespace nimbrook::lakehouse::resolver
