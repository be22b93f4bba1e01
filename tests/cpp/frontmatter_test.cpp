/*
 * Tests the reading and writing of Markdown nodes whose YAML frontmatter sits between --- lines.
 * parse_markdown_node returns the metadata with the body, or an error string.
 * serialize_markdown_node writes id, type, source and links, then the extras in byte order of
 * their keys, then the body. The tables fix the exact error sentences and which error wins, where
 * the frontmatter ends, how keys bind to named fields or to extras, which quoting and block styles
 * are chosen on output, and that what is written parses back to equal metadata. Small helpers turn
 * results into strings so that whole tables can be checked in one loop.
 */
#include "node/frontmatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace nimbrook::node::frontmatter {
namespace {

using yaml::Value;

// This is the exact text that serialize produces for example_metadata with the body "Hello world":
// the body gains one trailing line feed.
constexpr const char* kExample =
    "---\n"
    "id: alpha\n"
    "type: note\n"
    "source: data/a.parquet\n"
    "links:\n"
    "- beta\n"
    "- gamma\n"
    "confidence: 0.8\n"
    "suppressed: true\n"
    "suppressed_reason: duplicate of beta\n"
    "tags:\n"
    "- x\n"
    "- y\n"
    "---\n"
    "Hello world\n";

NodeMetadata example_metadata() {
  // The fields are set by position as id, type, source, links and extra; the keys without a named
  // field go into extra.
  NodeMetadata m{"alpha", "note", "data/a.parquet", {"beta", "gamma"}, {}};
  m.extra.emplace("confidence", Value(0.8));
  m.extra.emplace("suppressed", Value(true));
  m.extra.emplace("suppressed_reason", Value("duplicate of beta"));
  m.extra.emplace("tags", Value(yaml::Sequence{Value("x"), Value("y")}));
  return m;
}

// Compares field by field, so a failure names the field that differs.
void expect_same(const NodeMetadata& a, const NodeMetadata& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.node_type, b.node_type);
  EXPECT_EQ(a.source, b.source);
  EXPECT_EQ(a.links, b.links);
  EXPECT_EQ(a.extra, b.extra);
}

TEST(Frontmatter, ExampleFileByteForByte) {
  auto text = serialize_markdown_node(example_metadata(), "Hello world");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kExample);

  // The path is used only in error text. Parsing the written example must give back the same
  // metadata.
  auto parsed = parse_markdown_node(kExample, "g/alpha.md");
  ASSERT_TRUE(parsed) << parsed.error();
  expect_same(parsed->first, example_metadata());
  // The body keeps the line feed that followed it in the file.
  EXPECT_EQ(parsed->second, "Hello world\n");
}

std::string parse_error(const std::string& text) {
  auto parsed = parse_markdown_node(text, "g/a.md");
  // Success is returned as the word "parsed", so that an input which unexpectedly parses shows up
  // as a readable mismatch in the table.
  return parsed ? "parsed" : parsed.error();
}

// Errors fall into tiers with different prefixes. A missing opening delimiter names the path, but
// a missing closing one does not. Broken YAML says "invalid YAML frontmatter", a wrong type or a
// missing field says "invalid node frontmatter schema", and an id or type that is blank after
// trimming gets its own "missing required" sentence.
TEST(Frontmatter, RefusesWithTheParsersSentence) {
  const struct {
    // source_uri binds to the same field as source, so a file with both reports a duplicate
    // `source`. A tag on a key does not make the key distinct, so "!t id" repeats id. A tag on a
    // value anywhere inside an extra, even nested, is refused.
    std::string text;
    // Key errors are reported in file order, and missing fields are reported only after every key
    // has been read. A plain repeated key is caught earlier by the YAML reader itself, which gives
    // its line and column.
    std::string message;
  } cases[] = {
      {"", "node at g/a.md must start with YAML frontmatter delimited by ---"},
      {"id: a\n---\n", "node at g/a.md must start with YAML frontmatter delimited by ---"},
      {"\n---\nid: a\n---\n", "node at g/a.md must start with YAML frontmatter delimited by ---"},
      {"---\nid: a\ntype: note\n", "markdown file is missing closing frontmatter delimiter (---)"},
      {"---", "markdown file is missing closing frontmatter delimiter (---)"},
      {"---\n---\n", "invalid node frontmatter schema in g/a.md: missing field `id`"},
      {"---\nid: a\n---\n", "invalid node frontmatter schema in g/a.md: missing field `type`"},
      {"---\nid:\ntype: note\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: unit value, expected a string"},
      {"---\nid: 42\ntype: note\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: integer `42`, expected a string"},
      {"---\nid: a\ntype: 1.0\n---\n",
       "invalid node frontmatter schema in g/a.md: invalid type: floating point `1.0`, expected a string"},
      {"---\nid: [a]\ntype: note\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: sequence, expected a string"},
      {"---\nid: '  '\ntype: note\n---\n", "node at g/a.md is missing required frontmatter field `id`"},
      {"---\nid: a\ntype: \"\\t\"\n---\n", "node at g/a.md is missing required frontmatter field `type`"},
      {"---\nid: ''\ntype: ''\n---\n", "node at g/a.md is missing required frontmatter field `id`"},
      {"---\nid: a\ntype: note\nlinks: beta\n---\n",
       "invalid node frontmatter schema in g/a.md: invalid type: string \"beta\", expected a sequence"},
      {"---\nid: a\ntype: note\nlinks: [b, 5]\n---\n",
       "invalid node frontmatter schema in g/a.md: invalid type: integer `5`, expected a string"},
      {"---\nid: a\ntype: note\nlinks: {b: c}\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: map, expected a sequence"},
      {"---\nid: a\ntype: note\nsource: s\nsource_uri: t\n---\n", "invalid node frontmatter schema in g/a.md: duplicate field `source`"},
      {"---\nsource_uri: ~\nid: a\nsource: s\n---\n", "invalid node frontmatter schema in g/a.md: duplicate field `source`"},
      {"---\nid: a\n!t id: b\n---\n", "invalid node frontmatter schema in g/a.md: duplicate field `id`"},
      {"---\nsource: !t ~\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: unit value, expected a string"},
      // a tagged key repeating another key, among few keys or many
      {"---\nk: 1\n!t k: 2\nid: 5\n---\n", "invalid node frontmatter schema in g/a.md: duplicate field `k`"},
      {"---\nk0: 0\nk1: 1\nk2: 2\nk3: 3\nk4: 4\nk5: 5\nk6: 6\nk7: 7\nk8: 8\nk9: 9\nk10: 10\nk11: 11\nk12: 12\n"
       "k13: 13\nk14: 14\nk15: 15\nk16: 16\nk17: 17\n!t k3: again\nid: 5\n---\n",
       "invalid node frontmatter schema in g/a.md: duplicate field `k3`"},
      {"---\nid: a\ntype: note\nmeta: !custom x\n---\n",
       "invalid node frontmatter schema in g/a.md: untagged and internally tagged enums do not support enum input"},
      {"---\nid: a\ntype: note\nmeta: {deep: [1, {k: !custom x}]}\n---\n",
       "invalid node frontmatter schema in g/a.md: untagged and internally tagged enums do not support enum input"},
      {"---\nid: a\ntype: note\nmeta: {!custom k: v}\n---\n",
       "invalid node frontmatter schema in g/a.md: untagged and internally tagged enums do not support enum input"},
      // the first failing key wins; missing fields come after every key
      {"---\nlinks: beta\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: string \"beta\", expected a sequence"},
      {"---\nid: 1\nlinks: beta\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: integer `1`, expected a string"},
      {"---\n5: x\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: integer `5`, expected field identifier"},
      {"---\n~: x\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: unit value, expected field identifier"},
      {"---\n- a\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: sequence, expected struct NodeMetadata"},
      {"---\nhello\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: string \"hello\", expected struct NodeMetadata"},
      {"---\n!t 3\n---\n", "invalid node frontmatter schema in g/a.md: invalid type: integer `3`, expected struct NodeMetadata"},
      {"---\nid: a\nid: b\n---\n", "invalid YAML frontmatter in g/a.md: duplicate entry with key \"id\" at line 2 column 1"},
      // the frontmatter ends at the first closing line
      {"---\na: 1\n---\nid: a\ntype: t\n---\n", "invalid node frontmatter schema in g/a.md: missing field `id`"},
      {"---\na: [\n---\n",
       "invalid YAML frontmatter in g/a.md: did not find expected node content at line 2 column 1, while parsing a flow node"},
      {"---\na: 1\n...\nb: 2\n---\n",
       "invalid YAML frontmatter in g/a.md: deserializing from YAML containing more than one document is not supported"},
      {"---\nid: a\ntype: b\n---\n\xFF", "stream did not contain valid UTF-8"},
  };
  // Invalid UTF-8 in the body fails with the bare I/O sentence and no path.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// The first closing dashes end the frontmatter, and only a line feed directly after them is
// dropped. So a fourth dash or trailing text on the closing line begins the body, and a CRLF
// file's body begins with its carriage return. Blank lines and trailing spaces inside the
// frontmatter are allowed.
TEST(Frontmatter, SplitsDelimitersAndBody) {
  const struct {
    std::string text;
    std::string body;
  } cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nid: a\ntype: t\n---\nbody\n", "body\n"},
      {"---\nid: a\ntype: t\n---", ""},
      {"---\nid: a\ntype: t\n---\n", ""},
      {"---\nid: a\ntype: t\n---\n\nafter blank\n", "\nafter blank\n"},
      {"---\r\nid: a\r\ntype: t\r\n---\r\nline\r\n", "\r\nline\r\n"},
      {"---\nid: a\ntype: t\n----\nx", "-\nx"},
      {"---\nid: a\ntype: t\n--- trailing\nx", " trailing\nx"},
      {"---\nid: a\ntype: t\n---\nbody\n---\nmore\n", "body\n---\nmore\n"},
      {"---  \n\n  id: a\n  \ntype: t\n\n---\nx", "x"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_markdown_node(c.text, "a.md");
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->first.id, "a");
    EXPECT_EQ(parsed->first.node_type, "t");
    EXPECT_EQ(parsed->second, c.body) << c.text;
  }
}

// The delimiter and line searches take the text in blocks: every offset of
// the closing line, near misses before it and ends of text right after it,
// against the plain search's split.
TEST(Frontmatter, SplitsAtTheFirstClosingLineAtAnyOffset) {
  // The decoys are near misses of a closing line. Inside a quoted title they must not end the
  // frontmatter.
  const std::string decoys[] = {"", "\n--x", "\n-", "\n--", "-\n", "\n-- -"};
  // The ends test the text stopping right after the dashes, a line feed, an extra dash, and a
  // second closing line whose content must stay in the body.
  const std::string ends[] = {"", "\n", "-", "x\n---\ny"};
  // Padding of 0 to 39 bytes moves the closing line through every offset within a block, so a
  // match split across block edges is exercised.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    for (const auto& decoy : decoys) {
      for (const auto& end : ends) {
        const std::string title(pad, 'v');
        // Inside quotes a decoy continues the title on the next line.
        const std::string text = "---\nid: a\ntype: t\ntitle: \"" + title + decoy + "\"\n---" + end;
        // The expected body comes from the plain search: the first "\n---" after the opening
        // dashes, then one dropped line feed.
        const std::string_view rest = std::string_view(text).substr(3);
        std::string_view body = rest.substr(rest.find("\n---") + 4);
        if (body.starts_with('\n')) body.remove_prefix(1);
        auto parsed = parse_markdown_node(text, "a.md");
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(parsed->second, body) << text;
        // The title must parse, which proves that no decoy ended the frontmatter early.
        ASSERT_TRUE(parsed->first.extra.contains("title")) << text;
      }
    }
  }
  // Without a full "\n---", the text fails with the missing closing delimiter message even when it
  // ends in partial dashes. Adding three dashes at the very end succeeds with an empty body.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string text = "---\nid: " + std::string(pad + 1, 'i') + "\ntype: t";
    for (const std::string& tail : {std::string(""), std::string("\n--"), std::string("\n-- ")}) {
      auto parsed = parse_markdown_node(text + tail, "a.md");
      ASSERT_FALSE(parsed) << text + tail;
      EXPECT_EQ(parsed.error(), "markdown file is missing closing frontmatter delimiter (---)");
    }
    auto parsed = parse_markdown_node(text + "\n---", "a.md");
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->first.id, std::string(pad + 1, 'i'));
    EXPECT_EQ(parsed->second, "");
  }
}

TEST(Frontmatter, BindsKeysByTheirRules) {
  // Field names match case-sensitively, so ID, Links and Tags go to extras. The tag on id is
  // dropped and '42' stays a string. type keeps its spaces, source_uri fills source, and an empty
  // links value means no links. The tag on the count key is removed, leaving the key count.
  auto parsed = parse_markdown_node(
      "---\n"
      "id: !t '42'\n"
      "type: \" note \"\n"
      "source_uri: s3://b/k\n"
      "links:\n"
      "tags: [x]\n"
      "Tags: X\n"
      "ID: upper\n"
      "Links: [not, links]\n"
      "!local count: 3\n"
      "nested: {b: 1, a: [~, -2, 2.5]}\n"
      "---\n",
      "g/a.md");
  ASSERT_TRUE(parsed) << parsed.error();
  const NodeMetadata& m = parsed->first;
  EXPECT_EQ(m.id, "42");
  EXPECT_EQ(m.node_type, " note ");  // kept untrimmed
  EXPECT_EQ(m.source, "s3://b/k");
  EXPECT_TRUE(m.links.empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.extra) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Links", "Tags", "count", "nested", "tags"}));
  // In these cases a non-negative integer is read as uint64 and a negative one as int64.
  EXPECT_EQ(m.extra.at("count"), Value(std::uint64_t{3}));
  // Nested mappings keep the file's order.
  EXPECT_EQ(m.extra.at("nested"),
            Value(yaml::Mapping{{Value("b"), Value(std::uint64_t{1})},
                                {Value("a"), Value(yaml::Sequence{Value(), Value(std::int64_t{-2}), Value(2.5)})}}));

  // An explicit null leaves source unset and gives an empty links list.
  auto null_source = parse_markdown_node("---\nid: a\ntype: t\nsource: null\nlinks: null\n---\n", "a.md");
  ASSERT_TRUE(null_source) << null_source.error();
  EXPECT_FALSE(null_source->first.source);
  EXPECT_TRUE(null_source->first.links.empty());
}

std::string serialized(const NodeMetadata& m, std::string_view body = "") {
  auto text = serialize_markdown_node(m, body);
  // Returns the written text, or the error prefixed with "error: ", so one string comparison
  // checks either outcome.
  return text ? *text : "error: " + text.error();
}

// The named fields come first, then extras in byte order. An unset source and empty links are left
// out, but an empty source is written as ''. Strings that YAML would read as another type, such as
// leading-zero numbers, booleans, null or empty, are single-quoted. A multi-line string is written
// as a |- block, and a whole-number double keeps its .0.
TEST(Frontmatter, WritesKeysInOrderAndValuesByStyle) {
  NodeMetadata m{"a", "t", std::nullopt, {}, {}};
  for (const char* key : {"b", "a", "B", "tags", "Tags", "\xC3\xA9", "z"}) m.extra.emplace(key, Value(key));
  EXPECT_EQ(serialized(m), "---\nid: a\ntype: t\nB: B\nTags: Tags\na: a\nb: b\ntags: tags\nz: z\n\xC3\xA9: \xC3\xA9\n---\n");

  NodeMetadata v{"007", "true", "", {"", "x"}, {}};
  v.extra.emplace("int", Value(std::uint64_t{7}));
  v.extra.emplace("neg", Value(std::int64_t{-7}));
  v.extra.emplace("one", Value(1.0));
  v.extra.emplace("null", Value());
  v.extra.emplace("text", Value(std::string("line one\nline two")));
  EXPECT_EQ(serialized(v, "x"),
            "---\nid: '007'\ntype: 'true'\nsource: ''\nlinks:\n- ''\n- x\nint: 7\nneg: -7\n'null': null\none: 1.0\n"
            "text: |-\n  line one\n  line two\n---\nx\n");
}

// One line feed is added only when the body lacks a final one. Existing line feeds are kept, even
// several, and a carriage return does not count as a line ending.
TEST(Frontmatter, BodyGetsOneFinalLineFeedWhenMissing) {
  const NodeMetadata m{"a", "t", std::nullopt, {}, {}};
  EXPECT_EQ(serialized(m, ""), "---\nid: a\ntype: t\n---\n");
  EXPECT_EQ(serialized(m, "x"), "---\nid: a\ntype: t\n---\nx\n");
  EXPECT_EQ(serialized(m, "x\n"), "---\nid: a\ntype: t\n---\nx\n");
  EXPECT_EQ(serialized(m, "\n\n"), "---\nid: a\ntype: t\n---\n\n\n");
  EXPECT_EQ(serialized(m, "x\r"), "---\nid: a\ntype: t\n---\nx\r\n");
}

TEST(Frontmatter, WhatIsWrittenReadsBack) {
  // The round trip covers an id with edge spaces, a type containing a colon, repeated links kept
  // in order, the largest uint64, a tiny double, negative zero and strings needing quotes.
  NodeMetadata m{" id with spaces ", "type: colon", "s", {"a", "007", "a"}, {}};
  m.extra.emplace("multi", Value(std::string("one\ntwo\n")));
  m.extra.emplace("quoted", Value(std::string("'\"#")));
  m.extra.emplace("list", Value(yaml::Sequence{Value(yaml::Mapping{{Value("k"), Value(yaml::Sequence{})}})}));
  m.extra.emplace("numbers", Value(yaml::Sequence{Value(std::uint64_t{18446744073709551615u}), Value(1e-7), Value(-0.0)}));
  m.extra.emplace("zzz", Value(std::string("last ends in line feeds\n\n")));
  const std::string body = "# Title\n\n[[beta]] and more\n";
  auto text = serialize_markdown_node(m, body);
  ASSERT_TRUE(text) << text.error();
  auto back = parse_markdown_node(*text, "a.md");
  ASSERT_TRUE(back) << back.error() << "\n" << *text;
  EXPECT_EQ(back->second, body);
  expect_same(back->first, m);
}

TEST(Frontmatter, LastStringKeepsTrailingWhiteSpace) {
  // The file's YAML is cut of trailing white space: the string written last
  // must not end in any that YAML leaves unquoted.
  for (const std::string s : {"a\u00A0", "\u00A0", "1e3\u3000", "a\nb ", "a \n", "x\u2009\n\n", "why\n", "\n", "\n\n",
                              "a\nb\t", "a\nb\u00A0", "a\r", "a\t", "\U0001F600\n", "trail ", "a\u2028"}) {
    // Each string is tried both as the last link and inside the last extra, because either can end
    // the YAML and lose trailing white space that is left unquoted.
    NodeMetadata as_link{"a", "t", std::nullopt, {"b", s}, {}};
    NodeMetadata as_extra{"a", "t", std::nullopt, {}, {{"k", Value(yaml::Sequence{Value(s)})}}};
    for (const NodeMetadata& m : {as_link, as_extra}) {
      auto text = serialize_markdown_node(m, "");
      ASSERT_TRUE(text) << text.error();
      auto back = parse_markdown_node(*text, "a.md");
      ASSERT_TRUE(back) << back.error() << "\n" << *text;
      expect_same(back->first, m);
    }
  }
}

TEST(Frontmatter, TypeOrReasonWrittenLastKeepsItsLineFeeds) {
  // A type ending in a line feed is written double-quoted with a \n escape, so its line feed
  // survives the trimming of the YAML's end.
  NodeMetadata note{"a", "note\n", std::nullopt, {}, {}};
  EXPECT_EQ(serialized(note), "---\nid: a\ntype: \"note\\n\"\n---\n");
  // Here the suppressed_reason is the last extra written, so its final line feed is at the same
  // risk.
  NodeMetadata reason{"n", "t", std::nullopt, {}, {{"suppressed", Value(true)}, {"suppressed_reason", Value("why\n")}}};
  for (const NodeMetadata& m : {note, reason}) {
    auto back = parse_markdown_node(serialized(m), "a.md");
    ASSERT_TRUE(back) << back.error();
    expect_same(back->first, m);
  }
}

TEST(Frontmatter, CharactersBeyondTheBasicPlaneAreWrittenAsTheyAre) {
  // Characters outside the basic plane, in keys and in values, are written as raw UTF-8 and not as
  // escapes. Multi-line values still use the |- block.
  NodeMetadata m{"smile\U0001F600", "t", std::nullopt, {"\U0001F600"}, {}};
  m.extra.emplace("\U0001F600 key", Value(yaml::Sequence{Value("a\U0001F600\U00010348\nb"), Value("\uE000\U0001F600")}));
  EXPECT_EQ(serialized(m), "---\nid: smile\U0001F600\ntype: t\nlinks:\n- \U0001F600\n\U0001F600 key:\n"
                           "- |-\n  a\U0001F600\U00010348\n  b\n- \uE000\U0001F600\n---\n");
  auto back = parse_markdown_node(serialized(m), "a.md");
  ASSERT_TRUE(back) << back.error();
  expect_same(back->first, m);
}

TEST(Frontmatter, ReportsWhatCannotBeWritten) {
  NodeMetadata m{"a", "t", std::nullopt, {}, {}};
  m.extra.emplace("bad", Value(std::string("\xFF")));
  // Invalid UTF-8 in any value stops serialization with an error; no partial text is returned.
  EXPECT_EQ(serialized(m), "error: failed to serialize frontmatter: string is not valid UTF-8");

  // Nesting the reader would refuse is refused when writing.
  Value deep = Value(yaml::Sequence{});
  // With the top-level mapping: 128 collections, the most the reader takes.
  for (int i = 0; i < 126; ++i) deep = Value(yaml::Sequence{deep});
  NodeMetadata ok{"a", "t", std::nullopt, {}, {{"deep", deep}}};
  auto text = serialize_markdown_node(ok, "");
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(parse_markdown_node(*text, "a.md"));
  // One more nesting level, 129 collections in all, makes the writer fail with "recursion limit
  // exceeded" instead of producing a file the reader would refuse.
  NodeMetadata too_deep{"a", "t", std::nullopt, {}, {{"deep", Value(yaml::Sequence{deep})}}};
  EXPECT_EQ(serialized(too_deep), "error: failed to serialize frontmatter: recursion limit exceeded");
}

}  // namespace
}  // namespace nimbrook::node::frontmatter
