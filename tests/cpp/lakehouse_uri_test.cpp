/*
 * Tests the URI helpers used before any content is fetched. These extract a scheme, check it
 * against the allowed set and turn a node's source into an absolute URI by joining it onto a
 * configured remote source. They also infer a format from an extension or a remote source, and the
 * tests cover the HTTP host check from security.h too. Each test is a table of inputs and expected
 * results, so adding a case means adding a row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lakehouse/uri.h"
#include "security.h"

namespace nimbrook::lakehouse::uri {
namespace {

using Sources = std::vector<RemoteSource>;

// Builds remote sources for a table row, all with one format, csv unless another is given.
Sources sources(std::initializer_list<const char*> uris, const char* format = "csv") {
  Sources out;
  for (const char* u : uris) out.push_back({u, format});
  return out;
}

TEST(LakehouseUri, SchemeIsLettersAndDigitsBeforeTheFirstColonSlashSlash) {
  const struct {
    const char* uri;
    const char* scheme;  // null: none
  } cases[] = {
      {"s3://bucket/key", "s3"},
      {"HTTPS://host", "HTTPS"},
      {"file:///data/x.csv", "file"},
      {"x9://", "x9"},
      {"file:/x", nullptr},
      {"mailto:a", nullptr},
      {"c:\\data", nullptr},
      {"://x", nullptr},
      {"git+ssh://host/repo", nullptr},
      {"a:b://c", nullptr},
      {"h ttp://x", nullptr},
      {"data/t.csv", nullptr},
      {"sch\xc3\xa9ma://x", nullptr},
  };
  // A scheme is the letters and digits before the first :// and keeps its case; a colon, plus
  // sign, space or non-ASCII byte before it, or nothing at all before it, means there is no
  // scheme.
  for (const auto& c : cases) {
    auto scheme = uri_scheme(c.uri);
    if (c.scheme) {
      ASSERT_TRUE(scheme.has_value()) << c.uri;
      EXPECT_EQ(*scheme, c.scheme) << c.uri;
    } else {
      EXPECT_FALSE(scheme.has_value()) << c.uri;
    }
  }
}

TEST(LakehouseUri, OnlyFourSchemesExactlyAreAllowed) {
  // Only the lowercase spellings file, http, https and s3 pass; case variants and the empty scheme
  // fail with ContentSchemeNotAllowed.
  for (const char* ok : {"file", "http", "https", "s3"}) EXPECT_TRUE(validate_scheme(ok).has_value()) << ok;
  for (const char* refused : {"ftp", "HTTP", "S3", "File", ""}) {
    auto r = validate_scheme(refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error().kind(), ErrorKind::ContentSchemeNotAllowed);
    EXPECT_EQ(r.error().message(), std::string("content scheme ") + refused + " is not allowed");
  }
}

TEST(LakehouseUri, ResolvesSources) {
  const struct {
    const char* source;
    Sources remotes;
    const char* expected;
  } cases[] = {
      {"  data/t.csv\n", sources({"s3://bucket/root/"}), "s3://bucket/root/data/t.csv"},
      {"/data/t.csv", sources({"s3://bucket/root/"}), "s3://bucket/root/data/t.csv"},
      {"///data/t.csv", sources({"s3://bucket/root///"}), "s3://bucket/root/data/t.csv"},
      // The longest candidate wins; the matched prefix stays in the source.
      {"lake/raw/t.csv", sources({"lake", "lake/raw/"}), "lake/raw/lake/raw/t.csv"},
      // Equal lengths: the later one wins.
      {"lake/raw/t.csv", sources({"lake//", "lake/r"}), "lake/r/lake/raw/t.csv"},
      {"lake/raw/t.csv", sources({"lake/r", "lake//"}), "lake/lake/raw/t.csv"},
      // No candidate: the first one.
      {"t.csv", sources({"s3://a", "s3://b"}), "s3://a/t.csv"},
      // A uri of only '/' prefixes everything.
      {"t.csv", sources({"s3://a", "//"}), "/t.csv"},
      // No scheme, so relative; nothing else is normalised.
      {"file:relative.csv", sources({"s3://a/"}), "s3://a/file:relative.csv"},
      {"./x/../y", sources({"s3://a/"}), "s3://a/./x/../y"},
      // Absolute sources stay as they are, trimmed.
      {" file:///d/t.csv ", {}, "file:///d/t.csv"},
      {"s3://b/k", sources({"s3://other/"}), "s3://b/k"},
      {"https://datahost/x", {}, "https://datahost/x"},
      // A joined URI gets no host test here.
      {"x", sources({"http://10.0.0.1/"}), "http://10.0.0.1/x"},
  };
  for (const auto& c : cases) {
    auto r = resolve_source_uri(c.source, c.remotes);
    ASSERT_TRUE(r.has_value()) << c.source << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.source;
  }
}

TEST(LakehouseUri, RefusesSources) {
  const struct {
    const char* source;
    Sources remotes;
    const char* message;
  } cases[] = {
      {" \t\u3000", sources({"s3://a/"}), "lakehouse error: source must not be empty"},
      {"", {}, "lakehouse error: source must not be empty"},
      {"data/t.csv", {}, "lakehouse error: relative source requires at least one [lakehouse].remote_sources entry"},
      {"S3://bucket/k", sources({"s3://a/"}), "content scheme S3 is not allowed"},
      {"ftp://h/x", {}, "content scheme ftp is not allowed"},
      {"http://127.0.0.1/x", {}, "lakehouse error: HTTP URI host `127.0.0.1` is not allowed (private or loopback address)"},
      {"https://localhost/x", {}, "lakehouse error: HTTP URI host `localhost` is not allowed (loopback)"},
  };
  // Whitespace of any kind counts as empty, a relative source needs a remote source, and an
  // absolute source with a disallowed scheme or a loopback or private HTTP host is refused instead
  // of being joined.
  for (const auto& c : cases) {
    auto r = resolve_source_uri(c.source, c.remotes);
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_EQ(r.error().message(), c.message) << c.source;
  }
}

TEST(LakehouseUri, InfersFormat) {
  Sources remotes = {{"s3://b/", "parquet"}, {"s3://", "json"}, {"data.csv", "delta"}};
  const struct {
    const char* uri;
    Sources remotes;
    const char* format;
  } cases[] = {
      {"s3://b/t.parquet", {}, "parquet"},
      {"s3://b/t.json", {}, "json"},
      {"file:///d/t.csv", {}, "csv"},
      {"s3://b/t.PARQUET", {}, "unknown"},
      {"s3://b/t.csv?x=1", {}, "unknown"},
      {"s3://b/t.PARQUET", remotes, "parquet"},  // the first prefixing remote source
      {"s3://c/t", remotes, "json"},
      {"data.csv/readme", remotes, "delta"},
      {"gs://x/y", remotes, "unknown"},
      // The extension is read after "://" only when there is a scheme.
      {"x.csv", {}, "csv"},
  };
  // The extension must be lowercase and end the URI, so PARQUET and csv?x=1 give unknown without
  // remotes. With remotes, the first one whose URI prefixes the URI supplies the format, and a URI
  // matching none stays unknown.
  for (const auto& c : cases) EXPECT_EQ(infer_format(c.uri, c.remotes), c.format) << c.uri;
}

TEST(HttpHostCheck, PassesPublicHosts) {
  for (const char* uri : {
           "http://datahost:8080/x",
           "https://user@datahost/x",
           "http://[2001:db8::1]:8080/x",
           "http://printer.LOCAL/x",
           "http://127.1/",
           "http://0177.0.0.1/",
           "http://8.8.8.8",
           "http://172.32.0.1/",
           "http://172.15.255.255/",
           "http://169.255.0.1/",
           "http://[::ffff:127.0.0.1]/",
           "http://[fec0::1]/",
           "http://[fe80::1%25eth0]/",
           "https://example.com?q=localhost",
           "http://256.1.1.1/",
       }) {
    auto r = security::validate_http_uri_host(uri);
    EXPECT_TRUE(r.has_value()) << uri << ": " << r.error().message();
  }
}

TEST(HttpHostCheck, RefusesWithMessage) {
  // A URI with reversed brackets around an IPv4 address has the brackets stripped and is judged by
  // the address inside.
  const std::string missing = "lakehouse error: invalid HTTP URI (missing host): ";
  auto loopback = [](const char* host) { return std::string("lakehouse error: HTTP URI host `") + host + "` is not allowed (loopback)"; };
  auto address = [](const char* host) {
    return std::string("lakehouse error: HTTP URI host `") + host + "` is not allowed (private or loopback address)";
  };
  auto name = [](const char* host) { return std::string("lakehouse error: HTTP URI host `") + host + "` is not allowed"; };
  const struct {
    const char* uri;
    std::string message;
  } cases[] = {
      {"http://LocalHost/x", loopback("LocalHost")},
      {"http://user:pw@localhost:80", loopback("localhost")},
      {"http://[::1]:8080/x", address("::1")},
      {"http://[::]/", address("::")},
      {"http://[fc00::5]/", address("fc00::5")},
      {"http://[FDFF::1]/", address("FDFF::1")},
      {"http://[fe80::1]/", address("fe80::1")},
      {"http://[febf:0:0:0:0:0:0:1]/", address("febf:0:0:0:0:0:0:1")},
      {"http://[0:0:0:0:0:0:0:1]/", address("0:0:0:0:0:0:0:1")},
      {"http://[::0.0.0.1]/", address("::0.0.0.1")},
      {"http://10.1.2.3/x", address("10.1.2.3")},
      {"http://a@127.0.0.1/", address("127.0.0.1")},
      {"http://0.0.0.0/", address("0.0.0.0")},
      {"http://169.254.1.1/", address("169.254.1.1")},
      {"http://172.16.0.1/", address("172.16.0.1")},
      {"http://172.31.255.255/", address("172.31.255.255")},
      {"http://192.168.0.10/", address("192.168.0.10")},
      {"http://255.255.255.255/", address("255.255.255.255")},
      {"http://]10.0.0.1[:80/", address("10.0.0.1")},
      {"http://printer.local/x", name("printer.local")},
      {"http://app.localhost/", name("app.localhost")},
      {"http://:80/x", missing + "http://:80/x"},
      {"http:///x", missing + "http:///x"},
      {"http://[]/x", missing + "http://[]/x"},
      {"http://user@/x", missing + "http://user@/x"},
      {"ftp://h/x", missing + "ftp://h/x"},
      {"HTTP://h/x", missing + "HTTP://h/x"},
  };
  // localhost matches in any case once userinfo and port are dropped. IPv6 loopback, unspecified,
  // fc00 to fdff and fe80 to febf addresses are refused in short or expanded form. So are IPv4 10,
  // 127, 0, 169.254, 172.16 to 172.31 and 192.168 addresses and the broadcast address. Names
  // ending in .local or .localhost get the message without a reason, and any URI whose scheme is
  // not lowercase http or https, or whose host is empty, reports a missing host.
  for (const auto& c : cases) {
    auto r = security::validate_http_uri_host(c.uri);
    ASSERT_FALSE(r.has_value()) << c.uri;
    EXPECT_EQ(r.error().kind(), ErrorKind::LakehouseError) << c.uri;
    EXPECT_EQ(r.error().message(), c.message) << c.uri;
  }
}

}  // namespace
}  // namespace nimbrook::lakehouse::uri
