// The frontmatter reader that works without libyaml must either decline or
// give exactly what libyaml gives: on real frontmatter, on near misses of the
// shape it takes, and on thousands of random mutations of both.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "node/frontmatter.h"
#include "yaml/reader.h"

namespace nimbrook::yaml {
namespace {

// Equal trees, doubles compared bit for bit (NaN and the sign of zero count).
bool identical(const Value& a, const Value& b) {
  // Trees holding different alternatives of the value variant differ at once, so each branch below
  // can dereference b's get<> of the same type without a null check.
  if (a.data().index() != b.data().index()) return false;
  if (const auto* x = a.get<double>()) {
    const double y = *b.get<double>();
    // Comparing the bytes makes a NaN equal to a NaN with the same bits and tells -0.0 from 0.0,
    // where == would call NaN unequal to itself and 0.0 equal to -0.0.
    return std::memcmp(x, &y, sizeof y) == 0;
  }
  // Sequences match only with the same length and each element identical in order, recursing so
  // doubles nested anywhere keep the bitwise rule.
  if (const auto* x = a.get<Sequence>()) {
    const auto& y = *b.get<Sequence>();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!identical((*x)[i], y[i])) return false;
    }
    return true;
  }
  // Mappings are compared pair by pair in stored order, keys as well as values, so the same
  // entries in another order count as different trees.
  if (const auto* x = a.get<Mapping>()) {
    const auto& y = *b.get<Mapping>();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!identical((*x)[i].first, y[i].first) || !identical((*x)[i].second, y[i].second)) return false;
    }
    return true;
  }
  if (const auto* x = a.get<Tagged>()) {
    const auto& y = *b.get<Tagged>();
    // Tag and value are reached through pointers and their contents are compared, not the
    // addresses.
    return *x->tag == *y.tag && identical(*x->value, *y.value);
  }
  // Any other alternative falls back on Value's own equality.
  return a == b;
}

// Escapes newline, tab and carriage return so a failing text prints on one line of the message;
// for example "a:\n- x" prints with a backslash and n in place of the line break. All other bytes
// pass unchanged.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// True when the simple reader took the text; a failure when it took it and
// libyaml reads it otherwise or refuses it.
bool agrees(std::string_view text) {
  // A decline returns false before libyaml is consulted, so declining is never a failure here;
  // callers that require the text to be taken wrap the result in EXPECT_TRUE.
  const auto simple = parse_simple(text);
  if (!simple) return false;
  const auto full = parse_full(text);
  // error() is only read when libyaml failed; the ternary keeps it from being called on a success.
  EXPECT_TRUE(full) << "simple reader took text libyaml refuses (" << (full ? "" : full.error()) << "): "
                    << shown(text);
  // The values are compared only when libyaml read the text, so a refusal reports one failure
  // rather than two.
  if (full) {
    EXPECT_TRUE(identical(*simple, *full)) << "different values for: " << shown(text);
  }
  return true;
}

// Frontmatter as graphs hold it (generated vaults, the system's own writer).
const std::vector<std::string>& samples() {
  // Built once on first call and returned by reference; the mutation tests copy it into their list
  // of bases.
  static const std::vector<std::string> texts = {
      "id: note-002725\ntype: note\nlinks:\n- note-002685\n- note-001769\ntags:\n- security",
      "id: note-004856\ntype: note\nlinks:\n- note-004866\n- note-013078\n- note-002886\ntags: [Design]",
      "id: note-005615\ntype: note\nlinks:\n- note-008470\n- note-019331\ntags: [UX, IDEA, Bug, BACKLOG]",
      "id: note-009597\ntype: note\nproject: alpha\nreview:\n  owner: fatima\n  rounds: 5\nstatus: archived\n"
      "tags:\n- search\n- Python\n- bug",
      "id: projects/ember/session-summary-01508\ntype: session_summary\nlinks:\n- projects/cedar/preference-11312\n"
      "confidence: 0.71\nextraction_method: llm-summary\nproject: ember\nsource_tool: cargo\nstatus: active\n"
      "supersedes: projects/ember/session-summary-01421\ntags: [memory, Rust]\nvalid_from: \"2025-08-31T17:55:49Z\"\n"
      "valid_until: \"2025-11-16T17:55:49-05:00\"",
      "id: projects/alpha/bookmark-00677\ntype: bookmark\nsource: \"https://docs.example.org/agent/call\"\n"
      "suppressed: true\nsuppressed_reason: duplicate of beta\nstatus: draft",
      "id: alpha\ntype: note\nsource: data/a.parquet\nlinks:\n- beta\n- gamma\nconfidence: 0.8\nsuppressed: true\n"
      "suppressed_reason: duplicate of beta\ntags:\n- x\n- y",
      "id: '42'\ntype: note\ncount: 3\nempty: ''\nflag: 'true'\nzip: '007'\nratio: 1.0\nnothing: null\n"
      "merged_from:\n- s\n- t\nnested:\n  inner:\n  - x\n  deeper:\n    leaf: -7\nwhen: 2025-01-02",
      "id: café\ntype: nöte\ntitle: It's a plan, not [yet] done; see (notes) & more!\nlist: []\npath: a/b.md\n"
      "neg: -0.25\nhex: 0x1F\ninf: .inf\nnan: .nan\ntilde: ~\nurl: http://x.org/a?b=c",
  };
  return texts;
}

TEST(YamlSimpleReader, ReadsFrontmatterAsLibyamlDoes) {
  // Every sample must be taken by the simple reader, not merely left to libyaml.
  for (const auto& text : samples()) EXPECT_TRUE(agrees(text)) << "declined: " << shown(text);
}

TEST(YamlSimpleReader, TakesTheCommonShapes) {
  const char* taken[] = {
      "",
      "\n\na: b\n\n",
      "a: b   c  ",
      "a:\n",
      "a:\nb:",
      "a:\n\n- x\n\n- y\n",
      "a:\n  - x\n  - y\nb: z",
      "a:\n  b:\n  c: 1",
      // a sequence that stops being flat part way is read again as a tree
      "a:\n- x\n- [y, z]\nb: c",
      "a: ['x''y', z]\nb:\n- 'p''q'\n- [r]",
      "a: [ ]",
      "a: [a b , c,d]",
      "a: ['x, y', \"z\"]",
      "a: 'it''s'",
      "a: b#c",
      "a: x,y]z{w}!&*|>%@`'\"\\",
      "a:b: c",
      "-a: b",
      "😀: a",
      // words that start like a null or a boolean but are longer
      "a: nulls\nb: falsey\nc: Truth\nd: ~~\nnote-1: n\nt: f\nFALSEY: False",
  };
  for (const char* text : taken) EXPECT_TRUE(agrees(text)) << "declined: " << shown(text);
}

// Near misses: each either declined or read exactly as libyaml reads it.
const std::vector<std::string>& near_misses() {
  // The lambda runs once to fill the static list, so later calls return the same vector without
  // rebuilding it.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {
        "a: b # c", "a: b #c", "# c\na: b", "a: b\n# c", "a:  # c\n  - x", "a: 'x' # c", "a: \"x\\ty\"",
        "a: \"x\"", "a: \"\"", "a: ''", "a: '", "a: \"x", "a: 'x'y", "a: 'x\ny'", "a: [x, y", "a: [x, y]]",
        "a: [x, [y]]", "a: [x, {y: z}]", "a: [x: y]", "a: [x:y]", "a: [x, ]", "a: [, x]", "a: [x,,y]", "a: []",
        "a: [x]  ", "a: [x] y", "a: [x #y]", "a: [x#y]", "a: [x,\n y]", "a: [-x, -1, .5, ~, 'q']", "a: b: c",
        "a: b:", "a: b :c", "a: b:c", "a:b", "a :b", "a : b", "a  : b", "a: {b: c}", "a: &x b", "a: *x",
        "a: &x b\nc: *x", "a: !t b", "a: !!str 1", "a: |\n  x", "a: >\n  x", "a: |", "? a\n: b", "a: b\n  c",
        "a:\n  b\n  c", "a: b\n\n  c", "a:\n- x\n  y", "a:\n  - x\n  b: 1", "a:\n  b: 1\n c: 2",
        "a:\n  b: 1\n   c: 2", "a:\n    b: 1\n  c: 2", "a:\n- x\n- y\nb: z", "a:\n  -x", "a:\n-", "a:\n- ",
        "a:\n-\n  x", "a:\n- - x", "a:\n- x: 1", "a:\n- [x]", "a:\n- 'x'", "a:\n- 'x': y", "a:\n - x\n- y",
        "a: 1\na: 2", "a: 1\nb:\n  a: 1", "a:\n  x: 1\n  x: 2", "1: a", "true: a", "null: a", "~: a", "'a': b",
        "\"a\": b", "a\tb: c", "a:\tb", "a: b\t", "\ta: b", "a: b\n\t", "a: b\r\nc: d", "a: b\rc", "---\na: b",
        "a: b\n---\nc: d", "a: b\n...", "...: b", "--- a", "%YAML 1.1\n---\na: b", "a: -", "a: - x", "a: -x",
        "a: -1", "a: -.5", "a: .5", "a: .inf", "a: -.inf", "a: .nan", "a: +1", "a: 0x1F", "a: 007", "a: 1e3",
        "a: 1e400", "a: ~", "a: null", "a: Null", "a: TRUE", "a: yes", "a: 2025-08-31T17:55:49Z",
        "a: http://x.org/a?b=c#d", "a: @x", "a: `x", "a: %x", "a: ,x", "a: ]x", "a: }x", "a: |x", "a: >x",
        "a: !x", "a: &x", "a: ?x", "a: ? x", "a: :x", "a: #x", "a: 'x\\y'", "a: \"x'y\"", "a: café",
        "a: \u00a0x", "a: x\u00a0", "a: \u0085x", "a: x\u0085y", "a: x\u2028y", "a: x\u2029y", "a: \uFEFFx",
        "\uFEFFa: b", "a: x\uFFFEy", "a: x\uFFFDy", "a: 😀", "a: x\x7fy", "a: x\x01y", "a: e\u0301",
        "a: 'x\u2028y'", "a: \"x\u0085y\"", "a: 'x\x7fy'", "a: x\xFFy", "a: 'x\xC3'", "a: \xED\xA0\x80",
        "a: \n  ", "a:\n  \n  b: 1", "  a: 1", "a: 1\n  ", "- a", "a", "[a]", "{a: b}", "   ", "a: b\n c",
        "a:\n  b: [x]\n  c: 'y'\nd: e", "a: x  y", "a: 'x' ", "a: ''''", "a: ''''''", "a: '''", "<<: x",
        "a: (x)", "a: $x", "a: ^x", "a: =x", "a: <x", "a: ;x", "a: _x", "a: /x", "a: +", "a: ~x", "a: .",
        "a.b: c", "a/b: c", "a-b: c", "a b: c", "a  b: c", "a #b: c", "a#b: c", "a,b: c", "a[b]: c", "a'b: c",
    };
    // Special characters in the last sixteen bytes of texts about that long,
    // where the scans look at the text's end rather than byte by byte.
    for (const char* tail : {"#q", " #q", ": q", ":", ",q]", "\x01", "\x7f", "\xC3\xA9", "\t", "{q}"}) {
      // "a: bcdefghijklmn" is sixteen bytes, so the tail starts right after them; the three forms
      // put the same tail in a plain value, in a key, and inside a flow sequence item.
      t.push_back("a: bcdefghijklmn" + std::string(tail));
      t.push_back("abcdefghijklmno" + std::string(tail) + ": x");
      t.push_back("a: [bcdefghijk, lmn" + std::string(tail) + "]");
    }
    // Plain keys of 999, 1001 and 1030 bytes; like every near miss they need only be declined or
    // read as libyaml reads them.
    t.push_back(std::string(999, 'k') + ": v");
    t.push_back(std::string(1001, 'k') + ": v");
    t.push_back(std::string(1030, 'k') + ": v");
    std::string deep;
    // Line i is indented 2*i spaces and opens an empty mapping key, so k0 sits at column 0 and k19
    // at 38 spaces; the leaf at 40 spaces is nested under k19, twenty levels down.
    for (int i = 0; i < 20; ++i) deep += std::string(static_cast<std::size_t>(2 * i), ' ') + "k" + std::to_string(i) + ":\n";
    t.push_back(deep + std::string(40, ' ') + "leaf: 1");
    std::string wide;
    // Seventy entries, key0: 0 through key69: 69, each ending in a newline.
    for (int i = 0; i < 70; ++i) wide += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    t.push_back(wide);
    // The same text with key3 repeated after sixty-seven other entries, a duplicate far from its
    // first use.
    t.push_back(wide + "key3: again");
    return t;
  }();
  return texts;
}

TEST(YamlSimpleReader, NearMissesAreDeclinedOrReadAlike) {
  // The result of agrees is ignored because declining is allowed here; failures come only from the
  // checks inside agrees.
  for (const auto& text : near_misses()) agrees(text);
}

// A small deterministic generator, the same on every platform.
struct SplitMix {
  // Any seed works; the tests fix theirs so every run and every platform sees the same inputs.
  std::uint64_t state;
  std::uint64_t next() {
    // The state advances by a fixed step on each call and the output mixes it with shifts and
    // multiplies, all in unsigned 64-bit arithmetic that wraps the same way everywhere.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // n must not be zero; the callers pass a size plus one or a count of lines, which lines_of keeps
  // at one or more.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Keeps every piece between newlines, empty ones included: "" gives one empty line and "a\n" gives
// {"a", ""}, so joined rebuilds the text exactly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Puts a newline between lines and none after the last, undoing lines_of.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string mutate(std::string text, SplitMix& rng) {
  static const char* const kPieces[] = {
      " ", "  ", "\n", "\n  ", "\n- ", ":", ": ", "-", "- ", "#", " #", "'", "''", "\"", "[", "]", ",", ", ", "{",
      "}", "\t", "\r", "!", "&", "*", "|", ">", "?", "%", "@", "`", "\\", ".", "0", "1", "e", "x", "~", "---",
      "...", "é", "\u00a0", "\u0085", "\u2028", "\uFEFF", "😀", "\x7f", "\x01", "\xFF", "null", "true", "0x",
      "key: v\n", "k:\n  - a\n", "[a, b]", "'q'", "\"q\"",
  };
  // One to four edits per text, each chosen from seven cases; cases 0 and 1 both insert, so an
  // insertion is twice as likely as any other edit.
  const std::size_t rounds = 1 + rng.below(4);
  for (std::size_t r = 0; r < rounds; ++r) {
    switch (rng.below(7)) {
      case 0:
      case 1: {
        // The position may equal the size, so a piece can also be appended at the end.
        const std::size_t at = rng.below(text.size() + 1);
        text.insert(at, kPieces[rng.below(std::size(kPieces))]);
        break;
      }
      case 2:
        // Removes one to three bytes; std::string::erase stops at the end of the text, and a cut
        // through a multibyte character leaves broken UTF-8 for the readers to face.
        if (!text.empty()) text.erase(rng.below(text.size()), 1 + rng.below(3));
        break;
      case 3: {
        auto lines = lines_of(text);
        const std::size_t i = rng.below(lines.size());
        // Duplicates line i in place, which can create repeated keys or repeated sequence items.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), lines[i]);
        text = joined(lines);
        break;
      }
      case 4: {
        auto lines = lines_of(text);
        // A single remaining line is kept, so the text never loses its last line through this
        // case.
        if (lines.size() > 1) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(rng.below(lines.size())));
        text = joined(lines);
        break;
      }
      case 5: {
        auto lines = lines_of(text);
        auto& line = lines[rng.below(lines.size())];
        // Half the time the line gains one or two leading spaces; otherwise it loses one if it has
        // one, shifting indentation in both directions.
        if (rng.below(2) == 0) line.insert(0, std::string(1 + rng.below(2), ' '));
        else if (!line.empty() && line[0] == ' ') line.erase(0, 1);
        text = joined(lines);
        break;
      }
      case 6: {
        auto lines = lines_of(text);
        // The two indices may coincide, in which case the text stays as it was.
        std::swap(lines[rng.below(lines.size())], lines[rng.below(lines.size())]);
        text = joined(lines);
        break;
      }
    }
  }
  return text;
}

TEST(YamlSimpleReader, RandomMutationsAreDeclinedOrReadAlike) {
  std::vector<std::string> bases = samples();
  // Mutating near misses as well as samples reaches shapes further from real frontmatter.
  bases.insert(bases.end(), near_misses().begin(), near_misses().end());
  SplitMix rng{20261212};
  std::size_t taken = 0;
  constexpr std::size_t kInputs = 5000;
  for (std::size_t i = 0; i < kInputs; ++i) {
    const std::string text = mutate(bases[rng.below(bases.size())], rng);
    if (agrees(text)) ++taken;
    // Stops at the first failure so one broken case does not repeat across thousands of inputs.
    if (::testing::Test::HasFailure()) break;
  }
  // Enough of the inputs stay within the simple shape for the comparison to
  // mean something.
  EXPECT_GT(taken, kInputs / 10);
}

// parse is the entry point that chooses its reader; its result must match libyaml on every sample.
TEST(YamlSimpleReader, FrontmatterBindsTheSameEitherWay) {
  // The whole node parse over the sample frontmatter: the reader behind it
  // makes no difference to the metadata or the messages.
  for (const auto& yaml_text : samples()) {
    const auto full = parse_full(yaml_text);
    ASSERT_TRUE(full);
    const auto simple = parse(yaml_text);
    ASSERT_TRUE(simple);
    EXPECT_TRUE(identical(*simple, *full));
  }
  auto parsed = node::frontmatter::parse_markdown_node("---\nid: a\ntype: note\nid: b\n---\n", "g/a.md");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "invalid YAML frontmatter in g/a.md: duplicate entry with key \"id\" at line 3 column 1");
}

// Binding the common shape straight to the record, with no value tree, must
// either decline or give the record that binding the tree gives.

bool same_record(const node::NodeMetadata& a, const node::NodeMetadata& b) {
  // The declared fields are compared directly; the remaining entries go through identical so
  // numbers in them are compared bit for bit.
  if (a.id != b.id || a.node_type != b.node_type || a.source != b.source || a.links != b.links) return false;
  // Checking the sizes first makes walking both maps in step stay within both.
  if (a.extra.size() != b.extra.size()) return false;
  for (auto x = a.extra.begin(), y = b.extra.begin(); x != a.extra.end(); ++x, ++y) {
    if (x->first != y->first || !identical(x->second, y->second)) return false;
  }
  return true;
}

// True when the direct binding took the text.
bool binds_alike(std::string_view text) {
  // Works like agrees: a decline returns false without consulting the reference binding.
  const auto direct = node::frontmatter::bind_simple_frontmatter(text);
  if (!direct) return false;
  const auto reference = node::frontmatter::bind_frontmatter(text);
  EXPECT_TRUE(reference) << "bound directly, refused by the reference (" << (reference ? "" : reference.error())
                         << "): " << shown(text);
  if (reference) {
    EXPECT_TRUE(same_record(*direct, *reference)) << "different records for: " << shown(text);
  }
  return true;
}

// Frontmatter around the declared fields: each binds alike, or is declined
// and left to the reference (which may refuse it).
const std::vector<std::string>& field_cases() {
  static const std::vector<std::string> texts = [] {
    // The head supplies both declared fields, so each tail is tried with them either before or
    // after it.
    const std::string head = "id: a\ntype: note\n";
    std::vector<std::string> t = {
        "id: a\ntype: note", "type: note\nid: a", "id: a", "type: note", "id: a\ntype: note\nid: b",
        "id: 7\ntype: note", "id: a\ntype: true", "id: ~\ntype: note", "id: ''\ntype: ' '", "id: 'x'\ntype: \"y\"",
        "id:\n  x: 1\ntype: note", "id: [a]\ntype: note", "id:\n- a\ntype: note", "ID: a\nid: b\ntype: note",
        "id: 'it''s'\ntype: 'a''b'", "id: a\ntype:", "id: null\ntype: note", "id: a\ntype: ~\nsource: x",
    };
    const char* const tails[] = {
        "links:\n- b\n- c", "links:\n  - b\n  - c", "links:\n- b\n- [c]", "links:\n- b\n- c: d", "links: [b, 'c', \"d\"]", "links: []", "links:", "links: ~",
        "links: null", "links: b", "links: ''", "links:\n- 1\n- b", "links:\n- b\n- true", "links: [b, 2]",
        "links:\n- [b]", "links:\n- b\n-", "links:\n  b: c", "links:\n- b\nlinks:\n- c", "links: [b]\nx: 1",
        "links:\n- b\nx:\n- y", "links:\n- b\n  - c", "links:\n- b\n- 'c'\n- \"d\"\n- ~", "links: [~]",
        "source: s", "source: ~", "source:", "source: 1", "source: [s]", "source_uri: s", "source_uri: ~",
        "source: s\nsource_uri: t", "source_uri: s\nsource: ~", "source: ''", "source: 'it''s'", "source: null",
        "source_uri:\nsource:", "tags:\n- x\n- [y]\nzeta:\n  k: v\nalpha: ~", "b: 1\na: 2\nc:\nab: [x, 'y''z']",
        "tags: [x, y]\nstatus: draft\nconfidence: 0.5", "zeta: 1\nalpha: 2\nmid: [a]", "extraction_method: llm-summary",
        "review:\n  owner: b\n  rounds: 5", "nested:\n  links:\n  - b", "type_of: x\nidentity: y", "links_more: [b]",
        // Link texts are taken as they stand in the line, or built when
        // quotes are doubled.
        "links:\n- 'it''s'\n- 'a''''b'", "links: ['it''s', 'x''', \"q\"]", "links: ['a'' b', c]", "links:\n- 'x' y",
        "links:\n- 'x'  \n- 'y''' ", "links:\n- projects/ember/session-summary-06843\n- 'projects/ember/session-summary-6'",
        "links:\n- ''\n- \"\"", "links: ['', \"\"]", "links:\n- b   \n- c", "links: [0x1f, b]", "links:\n- 007\n- -1",
        "links:\n- 'caf\xC3\xA9'''\n- \xC3\xA9t\xC3\xA9", "links:\n- 'open", "links: ['a''", "links: ['a''\x01']",
        "links:\n- 'a''\x7F'", "links: [b c , ' d ']", "links:\n- \"a\\\"b\"", "links: [b]   ", "links: [b] x",
    };
    for (const char* tail : tails) {
      t.push_back(head + tail);
      // In this form the head comes last and ends in a newline, while head plus tail ends without
      // one, so both text endings are tried.
      t.push_back(std::string(tail) + "\n" + head);
    }
    return t;
  }();
  return texts;
}

TEST(YamlSimpleReader, DirectBindingGivesTheSameRecords) {
  for (const auto& text : samples()) EXPECT_TRUE(binds_alike(text)) << "declined: " << shown(text);
  // Field cases need only agree with the reference, since many are declined on purpose.
  for (const auto& text : field_cases()) binds_alike(text);
  // Many of those are declined on purpose; the common ones must not be.
  for (const char* text : {"id: a\ntype: note\nlinks: []", "id: a\ntype: note\nlinks:", "id: a\ntype: note\nsource: ~",
                           "links:\n- b\nid: a\ntype: note\nsource_uri: s", "id: a\ntype: note\nlinks:\n- 'it''s'\n- b",
                           "id: a\ntype: note\nlinks: ['it''s', \"c\", d, '']"}) {
    // These common shapes must be taken by the direct binding and give the same record.
    EXPECT_TRUE(binds_alike(text)) << "declined: " << shown(text);
  }
  std::vector<std::string> bases = samples();
  bases.insert(bases.end(), field_cases().begin(), field_cases().end());
  // A different seed from the other mutation test, so the two draw different sequences.
  SplitMix rng{20261213};
  std::size_t taken = 0;
  constexpr std::size_t kInputs = 5000;
  for (std::size_t i = 0; i < kInputs; ++i) {
    if (binds_alike(mutate(bases[rng.below(bases.size())], rng))) ++taken;
    if (::testing::Test::HasFailure()) break;
  }
  // More than 500 of the 5000 mutated texts must bind directly, or the comparison would rest on
  // too few inputs.
  EXPECT_GT(taken, kInputs / 10);
}

}  // namespace
}  // namespace nimbrook::yaml
