/*
 * Checks that each Error factory renders one fixed English sentence and that rendering can be
 * repeated, then checks the helpers in text.h: lossy UTF-8 decoding with U+FFFD replacement,
 * trimming of Unicode white space, counting and cutting by code points, and filling of {}
 * placeholders. Every test is a table or a list of asserts that pairs an input with its exact
 * expected string, so any change to a message's wording must be copied here.
 */
#include "error.h"

#include <gtest/gtest.h>

#include "text.h"

using nimbrook::Error;
using nimbrook::IoError;

// An IoError built from an errno ends in the system's description plus "(os error N)", so these
// strings expect ENOENT to be 2 and EISDIR to be 21. config_parse keeps the parser's text as
// given, its embedded line feeds included.
TEST(Error, RendersEachKind) {
  const struct {
    Error error;
    const char* message;
  } cases[] = {
      {Error::config_read("c.toml", IoError::from_errno(ENOENT)),
       "failed to read config at c.toml: No such file or directory (os error 2)"},
      {Error::config_parse("c.toml", "TOML parse error at line 1, column 1\n  |\n"),
       "failed to parse config at c.toml: TOML parse error at line 1, column 1\n  |\n"},
      {Error::config_validation("bad"), "config validation failed: bad"},
      {Error::node_read("g/a.md", IoError::invalid_utf8()), "failed to read node at g/a.md: stream did not contain valid UTF-8"},
      {Error::node_write("g/a.md", IoError::from_errno(EISDIR)), "failed to write node at g/a.md: Is a directory (os error 21)"},
      {Error::node_delete("g/a.md", IoError::from_errno(ENOENT)), "failed to delete node at g/a.md: No such file or directory (os error 2)"},
      {Error::node_parse("g/a.md", "why"), "node parse error at g/a.md: why"},
      {Error::node_not_found("n1"), "node n1 not found"},
      {Error::node_already_exists("n1", "a.md"), "node n1 already exists at a.md"},
      {Error::duplicate_node_id("n1", "a.md", "b/c.md"), "duplicate node id n1: a.md and b/c.md"},
      {Error::graph_index("node relative_path must not be empty"), "graph index error: node relative_path must not be empty"},
      {Error::lakehouse("x"), "lakehouse error: x"},
      {Error::content_resolve_failed("s3://b/k", "why"), "content resolve failed for s3://b/k: why"},
      {Error::content_scheme_not_allowed("ftp"), "content scheme ftp is not allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // Rendering twice must give equal text, so message() must not consume or change the error it
    // is called on.
    EXPECT_EQ(c.error.message(), c.error.message());
  }
}

TEST(Error, PathsShowInvalidUtf8AsReplacement) {
  // Each of the two invalid bytes becomes its own U+FFFD, so the path shows two replacement
  // characters, not one.
  EXPECT_EQ(Error::node_parse("a\xff\xfe.md", "x").message(), "node parse error at a\uFFFD\uFFFD.md: x");
}

// A truncated but otherwise well-formed start of a multi-byte sequence becomes one U+FFFD, even
// when a valid byte follows it. Bytes that no valid sequence could begin with become one U+FFFD
// each.
TEST(Text, LossyReplacesEachMaximalInvalidSubpart) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "café"},
      {"\xe2\x82", "\uFFFD"},                  // truncated 3-byte sequence: one subpart
      {"\xe2\x82x", "\uFFFDx"},
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong lead is never valid
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(nimbrook::text::lossy(c.in), c.out);
}

TEST(Text, TrimAndCount) {
  using namespace nimbrook::text;
  // Every Unicode White_Space character is stripped from both ends, the no-break and ideographic
  // spaces as well as ASCII blanks. The space between x and y stays.
  EXPECT_EQ(trim("\u00a0\t x y \u3000\n"), "x y");
  EXPECT_EQ(trim("\u200b"), "\u200b");  // zero-width space is not White_Space
  EXPECT_TRUE(is_blank(" \u2028 "));
  // Counts code points, not bytes: characters one, two, three and four bytes long give 4.
  EXPECT_EQ(char_count("aé€😀"), 4u);
  // Cuts after whole code points, so the two-byte é is kept whole.
  EXPECT_EQ(prefix_chars("aé€😀", 2), "aé");
  // Asking for more characters than the string has returns the whole string.
  EXPECT_EQ(prefix_chars("ab", 5), "ab");
  // Each {} takes the next argument in order, and arguments may mix C strings, std::string and
  // integers.
  EXPECT_EQ(fill("{} and {}: {}", "a", std::string("b"), 7), "a and b: 7");
}
