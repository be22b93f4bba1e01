/*
 * Tests the YAML reader and writer: how plain scalars resolve to typed values, how parse handles
 * quoting, tags, aliases and duplicate keys, the exact errors it returns, how emit picks scalar
 * styles, how doubles are formatted, and how describe names values. The small helpers at the top
 * build expected values and print them. Most tests are tables: each row pairs an input with an
 * expected Value or message, and a loop reports the input of any failing row. Writer tests feed
 * emit's output back to parse, so a change to either side shows up in both sections.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "text.h"
#include "yaml/reader.h"
#include "yaml/writer.h"

namespace nimbrook::yaml {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Builders that keep table rows short; map takes its entries in the order given, which the
// order-sensitive mapping tests rely on.
Value seq(std::initializer_list<Value> items) { return Value(Sequence(items)); }
Value map(std::initializer_list<std::pair<Value, Value>> entries) { return Value(Mapping(entries)); }
Value str(const char* s) { return Value(std::string(s)); }

// Equality in which NaN equals NaN and the sign of zero counts.
bool same(const Value& a, const Value& b) {
  // Comparing the variant index first makes u64 1, i64 1 and double 1.0 all different, so each row
  // pins the exact alternative the resolver chose.
  if (a.data().index() != b.data().index()) return false;
  if (const auto* x = a.get<double>()) {
    // The index check above guarantees b also holds a double, so this pointer is not null.
    const double y = *b.get<double>();
    // NaN never compares equal under ==, so two NaNs are matched by isnan instead.
    if (std::isnan(*x)) return std::isnan(y);
    // 0.0 == -0.0 is true, so signbit is added; this is what tells "-0.0" (double -0.0) apart from
    // "-0" (u64 0).
    return *x == y && std::signbit(*x) == std::signbit(y);
  }
  // Every other alternative, collections and tagged values included, falls back to Value's own
  // equality.
  return a == b;
}

// Puts the alternative's name before the value in failure messages, so "u64 42" against "i64 42"
// is visible where the bare numbers would look the same.
std::string show(const Value& v) {
  if (v.is_null()) return "null";
  if (const auto* b = v.get<bool>()) return *b ? "bool true" : "bool false";
  if (const auto* u = v.get<u64>()) return "u64 " + std::to_string(*u);
  if (const auto* i = v.get<i64>()) return "i64 " + std::to_string(*i);
  if (const auto* d = v.get<double>()) return "double " + format_double(*d);
  if (const auto* s = v.get<std::string>()) return "string '" + *s + "'";
  return "collection or tagged";
}

// Worked cases from the table: "-0" gives u64 0 because a non-negative result is stored unsigned.
// "-0x8000000000000000" fits i64 exactly. "18446744073709551616" exceeds u64 and becomes a double,
// but the same overflow in hex stays a string. "1e400" overflows and stays text, while "1e-400"
// underflows to a signed zero.
TEST(YamlPlainScalar, ResolvesByTheFrontmatterRules) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* text;
    Value expected;
  } cases[] = {
      // null and booleans: these spellings only
      {"", Value()}, {"~", Value()}, {"null", Value()}, {"Null", Value()}, {"NULL", Value()}, {"nULL", str("nULL")},
      {"true", Value(true)}, {"True", Value(true)}, {"TRUE", Value(true)}, {"false", Value(false)},
      {"False", Value(false)}, {"FALSE", Value(false)}, {"tRUE", str("tRUE")}, {"yes", str("yes")},
      {"no", str("no")}, {"on", str("on")}, {"off", str("off")},
      // integers: non-negative unsigned, negative signed
      {"0", Value(u64{0})}, {"42", Value(u64{42})}, {"+42", Value(u64{42})}, {"-42", Value(i64{-42})},
      {"-0", Value(u64{0})}, {"0x1F", Value(u64{31})}, {"0x1f", Value(u64{31})}, {"+0x10", Value(u64{16})},
      {"-0x10", Value(i64{-16})}, {"0o17", Value(u64{15})}, {"0b101", Value(u64{5})}, {"-0b1", Value(i64{-1})},
      {"18446744073709551615", Value(std::numeric_limits<u64>::max())},
      {"0xFFFFFFFFFFFFFFFF", Value(std::numeric_limits<u64>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<i64>::min())},
      {"-0x8000000000000000", Value(std::numeric_limits<i64>::min())},
      // beyond 64 bits: a decimal reads as a double, other bases stay text
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"0x10000000000000000", str("0x10000000000000000")}, {"-0x8000000000000001", str("-0x8000000000000001")},
      {"0X10", str("0X10")}, {"0x", str("0x")}, {"0x+1", str("0x+1")}, {"0x-1", str("0x-1")}, {"-0x-1", str("-0x-1")},
      {"0b102", str("0b102")}, {"1_000", str("1_000")}, {"--1", str("--1")}, {"+-1", str("+-1")},
      // leading zeros keep digit strings as text
      {"007", str("007")}, {"-007", str("-007")}, {"+00", str("+00")}, {"00", str("00")}, {"08", str("08")},
      // doubles
      {"1.5", Value(1.5)}, {"-0.25", Value(-0.25)}, {"1e3", Value(1000.0)}, {"1E3", Value(1000.0)},
      {"1e+3", Value(1000.0)}, {"2.5e-3", Value(0.0025)}, {"1.", Value(1.0)}, {".5", Value(0.5)},
      {"-.5", Value(-0.5)}, {"+1.5", Value(1.5)}, {"00.5", Value(0.5)}, {"0.0", Value(0.0)}, {"-0.0", Value(-0.0)},
      {"1e-400", Value(0.0)}, {"-1e-400", Value(-0.0)},
      {".inf", Value(inf)}, {".Inf", Value(inf)}, {".INF", Value(inf)}, {"+.inf", Value(inf)},
      {"-.inf", Value(-inf)}, {"-.Inf", Value(-inf)}, {"-.INF", Value(-inf)},
      {".nan", Value(nan)}, {".NaN", Value(nan)}, {".NAN", Value(nan)},
      // what a general-purpose float parser accepts but YAML text does not
      {"1e400", str("1e400")}, {"inf", str("inf")}, {"-inf", str("-inf")}, {"nan", str("nan")}, {"NaN", str("NaN")},
      {"infinity", str("infinity")}, {"+.nan", str("+.nan")}, {"-.nan", str("-.nan")}, {".iNf", str(".iNf")},
      {"0x1p3", str("0x1p3")}, {" 1", str(" 1")}, {"1 ", str("1 ")}, {".", str(".")}, {"1e", str("1e")},
      {"e5", str("e5")}, {"1e+", str("1e+")}, {"1,5", str("1,5")}, {"1.5.2", str("1.5.2")},
  };
  for (const auto& c : cases) {
    // The text is passed as is, with no trimming, which is why " 1" and "1 " stay strings.
    const Value got = resolve_plain_scalar(c.text);
    EXPECT_TRUE(same(got, c.expected)) << "'" << c.text << "' gave " << show(got) << ", want " << show(c.expected);
  }
}

TEST(YamlParse, QuotedAndBlockScalarsAreStrings) {
  // "c: |" keeps the block's final line feed, giving "7\n". "d: >-" strips it, giving "null" as
  // text. "f:" with nothing after it is null, and "e: ''" is an empty string.
  auto v = parse("a: '1'\nb: \"true\"\nc: |\n  7\nd: >-\n  null\ne: ''\nf:\n");
  // ASSERT stops the test on a parse error, so *v is never dereferenced on failure.
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, map({{"a", "1"}, {"b", "true"}, {"c", "7\n"}, {"d", "null"}, {"e", ""}, {"f", Value()}}));
}

TEST(YamlParse, EmptyOrCommentOnlyTextIsNull) {
  // Empty, comment-only and whitespace-only text each parse to null rather than an error.
  for (const char* text : {"", "# only a comment\n# and another", "   \n"}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(v->is_null()) << text;
  }
}

TEST(YamlParse, MappingsKeepFileOrderAndAnyKeyType) {
  // "? [p, q]" followed by ": pair" is the explicit-key form for a sequence key. 1 and '1' are
  // separate keys because one is u64 and the other a string.
  auto v = parse("z: 1\na: [x, {k: v}]\n1: one\n'1': text one\n? [p, q]\n: pair\nnull: n\n");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, map({{"z", Value(u64{1})},
                     {"a", seq({"x", map({{"k", "v"}})})},
                     {Value(u64{1}), "one"},
                     {"1", "text one"},
                     {seq({"p", "q"}), "pair"},
                     {Value(), "n"}}));
}

TEST(YamlParse, TagsOutsideTheCoreSchemaBecomeTaggedValues) {
  const struct {
    const char* text;
    Value expected;
  } cases[] = {
      {"!custom 5", Value(Tagged("!custom", Value(u64{5})))},
      {"!custom '5'", Value(Tagged("!custom", "5"))},
      {"!custom [1]", Value(Tagged("!custom", seq({Value(u64{1})})))},
      {"!!binary aGk=", Value(Tagged("!!binary", "aGk="))},
      {"!<tag:example.com,2000:x> a", Value(Tagged("!<tag:example.com,2000:x>", "a"))},
      // core-schema tags choose the type
      {"!!str 5", str("5")},
      {"!!int '0x10'", Value(u64{16})},
      {"!!int -3", Value(i64{-3})},
      {"!!float 1", Value(1.0)},
      {"!!bool 'TRUE'", Value(true)},
      {"!!null ''", Value()},
      {"!!seq [a]", seq({"a"})},
      {"!!map {a: b}", map({{"a", "b"}})},
      {"! 5", str("5")},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // The tag text is printed with any error so the failing row can be found.
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.expected) << c.text;
  }
}

// Column 4 is the 1-based column of the tag, just after "k: ". "!!int 007" fails because leading
// zeros keep "007" from resolving as an integer.
TEST(YamlParse, CoreTagsRefuseTextOfAnotherType) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"k: !!int abc", "invalid value: string \"abc\", expected an integer at line 1 column 4"},
      {"k: !!int 007", "invalid value: string \"007\", expected an integer at line 1 column 4"},
      {"k: !!float x", "invalid value: string \"x\", expected a float at line 1 column 4"},
      {"k: !!bool yes", "invalid value: string \"yes\", expected a boolean at line 1 column 4"},
      {"k: !!null 0", "invalid value: string \"0\", expected null at line 1 column 4"},
      {"k: !!map x", "invalid value: string \"x\", expected a map at line 1 column 4"},
      {"k: !!str [1]", "invalid type: sequence, expected a string at line 1 column 4"},
      {"k: !!seq {a: 1}", "invalid type: map, expected a sequence at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.message);
  }
}

TEST(YamlParse, AliasesRepeatTheAnchoredValue) {
  // &b anchors a mapping and *b repeats it; &n anchors a plain scalar, so "again" repeats the
  // string "x".
  auto v = parse("base: &b {k: [1, 2]}\ncopy: *b\nname: &n x\nagain: *n\n");
  ASSERT_TRUE(v) << v.error();
  const Value inner = map({{"k", seq({Value(u64{1}), Value(u64{2})})}});
  EXPECT_EQ(*v, map({{"base", inner}, {"copy", inner}, {"name", "x"}, {"again", "x"}}));
}

// depth opening brackets then depth closing ones; nested(2) is "[[]]".
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(YamlParse, RefusesWhatCannotBeOneBoundedDocument) {
  // Each level repeats the previous one nine times: 9^9 strings if expanded.
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Adds nine levels, b through j; each is a sequence of nine aliases of the level before, so b
  // alone expands to 81 strings.
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [";
    // Only the first alias has no leading comma, giving for example "b: &b [*a, *a, ...]".
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  // Rows give message prefixes, because some messages go on with positions or context. nested(129)
  // fails at column 129, the bracket past the limit. The 128-deep sequence under key b also fails,
  // because the mapping adds one more level.
  const struct {
    std::string text;
    std::string prefix;
  } cases[] = {
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"a: 1\n...\n---\n", "deserializing from YAML containing more than one document is not supported"},
      {"a: 1\n---\n]\n", "deserializing from YAML containing more than one document is not supported"},
      {"a: 1\na: 2\n", "duplicate entry with key \"a\" at line 2 column 1"},
      {"k:\n  x: 1\n  x: 2\n", "duplicate entry with key \"x\" at line 3 column 3"},
      {"1: a\n0x1: b\n", "duplicate entry with key 1"},
      {".nan: a\n.NaN: b\n", "duplicate entry with key .nan"},
      {"1.5: a\n15e-1: b\n", "duplicate entry with key 1.5"},
      {"~: a\nnull: b\n", "duplicate entry with null key"},
      {"true: a\nTrue: b\n", "duplicate entry with key `true`"},
      {"[a]: 1\n[a]: 2\n", "duplicate entry in YAML map"},
      {nested(129), "recursion limit exceeded at line 1 column 129"},
      {"a: &x [1]\nb: " + nested(128), "recursion limit exceeded"},
      {"k: &x [*x]", "recursion limit exceeded"},
      {"a: *nowhere", "unknown anchor at line 1 column 4"},
      {laughs, "repetition limit exceeded"},
      {"a: [", "did not find expected node content at line 2 column 1, while parsing a flow node"},
      {"a: 'open", "found unexpected end of stream"},
      {"a: b: c", "mapping values are not allowed in this context at line 1 column 5"},
      {nested(100000), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // substr keeps the failure output short for the long inputs such as laughs and nested(100000).
    ASSERT_FALSE(v) << c.text.substr(0, 60);
    // starts_with is the C++20 std::string member; a prefix match lets each row leave out trailing
    // positions.
    EXPECT_TRUE(v.error().starts_with(c.prefix)) << c.text.substr(0, 60) << "\n  gave: " << v.error();
  }
}

TEST(YamlParse, FindsRepeatedKeysAmongManyKeysOfAnyKind) {
  // Past a few keys, repeats are found by hash: equal keys must still meet.
  const auto many = [](const std::string& key_of_i) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += text::fill(key_of_i, i) + ": v\n";
    return text;
  };
  const struct {
    std::string text;
    // Matches must hold across spellings: "-0o5" meets -5, "7.50" meets 7.5, "[3, x]" meets a
    // sequence key. "0.0" is new beside u64 0, but "-0.0" then repeats it, so key equality treats
    // the two zeros as one. Likewise ".NAN" repeats ".nan".
    std::string error;
  } cases[] = {
      {many("{}") + "0x1F: again\n", "duplicate entry with key 31 at line 41 column 1"},
      {many("-{}") + "-0o5: again\n", "duplicate entry with key -5 at line 41 column 1"},
      {many("{}.5") + "7.50: again\n", "duplicate entry with key 7.5 at line 41 column 1"},
      {many("[{}, x]") + "[3, x]: again\n", "duplicate entry in YAML map at line 41 column 6"},
      {many("{k: {}}") + "{k: 0x9}: again\n", "duplicate entry in YAML map at line 41 column 8"},
      {many("{}") + "0.0: zero\n-0.0: again\n", "duplicate entry with key -0.0 at line 42 column 1"},
      {many("{}") + ".nan: nan\n.NAN: again\n", "duplicate entry with key .nan at line 42 column 1"},
      {many("{}") + "~: null\nnull: again\n", "duplicate entry with null key at line 42 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error);
  }
  // A string '1', a double 1.0 and a sequence [1] are each distinct from u64 1, giving 40 + 3 = 43
  // entries.
  auto distinct = parse(many("{}") + "'1': string\n1.0: double\n[1]: sequence\n");
  ASSERT_TRUE(distinct) << distinct.error();
  EXPECT_EQ(distinct->get<Mapping>()->size(), 43u);

  // A scan of the earlier keys for each key took minutes here.
  std::string numbers;
  // 200000 distinct numeric keys; a scan of all earlier keys for each new key would go past the
  // time bound below.
  for (int i = 0; i < 200000; ++i) numbers += text::fill("{}: v\n", i);
  // steady_clock is monotonic, so a change to the wall clock cannot distort the measurement.
  const auto start = std::chrono::steady_clock::now();
  auto read = parse(numbers);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->get<Mapping>()->size(), 200000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(YamlParse, AcceptsTheDeepestAllowedNestingAndMaximalAliasing) {
  // 128 levels is the deepest nesting that is accepted; 129 is refused in the test above.
  auto deep = parse(nested(128));
  ASSERT_TRUE(deep) << deep.error();
  // An alias may sit right at the nesting limit.
  auto at_limit = parse("a: &x [1]\nb: " + nested(127));
  EXPECT_TRUE(at_limit) << at_limit.error();
  // Aliases whose expansion stays within the document's own size are fine.
  std::string text = "a: &a [1, 2, 3]\nb: [";
  // Twenty aliases of a three-element sequence expand to 60 scalars, which stays within the limit.
  for (int i = 0; i < 20; ++i) text += std::string(i ? ", " : "") + "*a";
  auto v = parse(text + "]\n");
  ASSERT_TRUE(v) << v.error();
  // at(1) is the second entry, "b", in file order; each alias counts as one element.
  EXPECT_EQ(v->get<Mapping>()->at(1).second.get<Sequence>()->size(), 20u);
}

// ---------------------------------------------------------------------------
// Writing

std::string emit_entry(const Value& v) {
  // Wraps the value under key "k" so every row expects "k: ..." text, and turns an emit error into
  // a string that EXPECT_EQ will print.
  auto out = emit(map({{"k", v}}));
  return out ? *out : "error: " + out.error();
}

// Examples: "yes" and "1e400" stay plain because the resolver keeps them as strings. "it's" and
// "a#b" also stay plain, while "#x" and "x:" are quoted. "a\nb\n" as the final value is
// double-quoted so its trailing line feed survives.
TEST(YamlEmit, ChoosesScalarStylesThatReadBackAsWritten) {
  const struct {
    Value value;
    std::string text;
  } cases[] = {
      // strings that would read back as another type are single-quoted
      {str("007"), "k: '007'\n"}, {str(""), "k: ''\n"}, {str("true"), "k: 'true'\n"}, {str("False"), "k: 'False'\n"},
      {str("null"), "k: 'null'\n"}, {str("~"), "k: '~'\n"}, {str("7"), "k: '7'\n"}, {str("-7"), "k: '-7'\n"},
      {str("1.5"), "k: '1.5'\n"}, {str("1e3"), "k: '1e3'\n"}, {str(".inf"), "k: '.inf'\n"}, {str(".nan"), "k: '.nan'\n"},
      {str("0x1F"), "k: '0x1F'\n"}, {str("+00"), "k: '+00'\n"},
      {str("1.0"), "k: '1.0'\n"}, {str("0x10"), "k: '0x10'\n"}, {str("+1"), "k: '+1'\n"}, {str("Null"), "k: 'Null'\n"},
      {str("-007"), "k: '-007'\n"},
      // other strings take the emitter's choice
      {str("yes"), "k: yes\n"}, {str("hello world"), "k: hello world\n"}, {str("1e400"), "k: 1e400\n"},
      {str("café ü"), "k: café ü\n"}, {str("a: b"), "k: 'a: b'\n"}, {str("- x"), "k: '- x'\n"},
      {str(" lead"), "k: ' lead'\n"}, {str("#x"), "k: '#x'\n"}, {str("it's"), "k: it's\n"},
      {str("trail "), "k: 'trail '\n"}, {str("a#b"), "k: a#b\n"}, {str("-x"), "k: -x\n"}, {str("x:"), "k: 'x:'\n"},
      {str("[x"), "k: '[x'\n"}, {str("{x"), "k: '{x'\n"}, {str("'q'"), "k: '''q'''\n"}, {str("\"dq\""), "k: '\"dq\"'\n"},
      {str("tab\there"), "k: \"tab\\there\"\n"},
      // outside the Basic Multilingual Plane: as the emitter treats other
      // printable characters; U+FEFF keeps its escape
      {str("\U0001F600"), "k: \U0001F600\n"}, {str("- \U0001F600"), "k: '- \U0001F600'\n"},
      {str("\U0001F600\tx"), "k: \"\U0001F600\\tx\"\n"}, {str("\xEF\xBB\xBF\U0001F600"), "k: \"\\uFEFF\U0001F600\"\n"},
      {str("\\U0001F600 \U0001F600"), "k: \\U0001F600 \U0001F600\n"},
      {Value(std::string(300, 'w')), "k: " + std::string(300, 'w') + "\n"},
      // line feeds: literal block
      {str("a\nb"), "k: |-\n  a\n  b\n"}, {seq({"a\nb\n", "x"}), "k:\n- |\n  a\n  b\n- x\n"},
      // a string the document ends in keeps trailing white space in quotes
      {str("a\nb\n"), "k: \"a\\nb\\n\"\n"}, {str("a\nb\t"), "k: \"a\\nb\\t\"\n"}, {str("trail "), "k: 'trail '\n"},
      // other scalars
      {Value(), "k: null\n"}, {Value(true), "k: true\n"}, {Value(false), "k: false\n"},
      {Value(u64{7}), "k: 7\n"}, {Value(i64{-7}), "k: -7\n"},
      {Value(std::numeric_limits<u64>::max()), "k: 18446744073709551615\n"},
      {Value(1.0), "k: 1.0\n"}, {Value(0.8), "k: 0.8\n"},
      // collections
      {seq({}), "k: []\n"}, {map({}), "k: {}\n"}, {seq({"x", "y"}), "k:\n- x\n- y\n"},
      {seq({map({{"a", Value(u64{1})}, {"b", seq({})}})}), "k:\n- a: 1\n  b: []\n"},
      {map({{"inner", seq({"x"})}}), "k:\n  inner:\n  - x\n"},
      {Value(Tagged("!custom", "x")), "k: !custom x\n"},
      {Value(Tagged("!custom", "true")), "k: !custom 'true'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(emit_entry(c.value), c.text);
}

// The positional column gives format_double_positional; nullptr rows skip that check.
// format_double switches to exponent form below 1e-5 and from 1e16 up. For example, 0.00001 stays
// positional while 9.99e-6 does not, and 1e15 is positional while 1e16 is written "1e16".
TEST(YamlEmit, DoublesInShortestRoundTripForm) {
  const struct {
    double value;
    const char* text;
    const char* positional;
  } cases[] = {
      {0.8, "0.8", "0.8"},
      {1.0, "1.0", "1.0"},
      {12.5, "12.5", "12.5"},
      {0.00001, "0.00001", "0.00001"},
      {0.000012, "0.000012", "0.000012"},
      {9.99e-6, "9.99e-6", "0.00000999"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {1e16, "1e16", "10000000000000000.0"},
      {1.2345e20, "1.2345e20", "123450000000000000000.0"},
      {-2.5e-300, "-2.5e-300", nullptr},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {123456789.125, "123456789.125", "123456789.125"},
      {std::numeric_limits<double>::infinity(), ".inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), ".nan", "NaN"},
      {5e-324, "5e-324", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    // The positional form spells the specials "inf", "-inf" and "NaN", not the YAML spellings.
    if (c.positional) {
      EXPECT_EQ(format_double_positional(c.value), c.positional);
    }
    // Every form reads back as the same double.
    auto back = parse(format_double(c.value));
    // A whole double such as 1.0 is written "1.0"; without the ".0" it would read back as u64 and
    // fail this check.
    ASSERT_TRUE(back && back->is<double>()) << c.text;
    EXPECT_TRUE(same(*back, Value(c.value))) << c.text;
  }
}

TEST(YamlEmit, WhatIsWrittenReadsBackEqual) {
  // Awkward strings: an embedded NUL, DEL, U+2028, a leading BOM, indicator characters and edge
  // white space. The keys cover an integer, an empty string, a multi-line string, a long string, a
  // complex sequence key and a tagged value. The NUL string is built with an explicit length of 6,
  // since a const char* alone would stop at the NUL.
  const Value doc = map({
      {"strings", seq({"", "007", "true", "a\nb", "a\nb\n\n", "  lead and trail  ", "x: y", "'q'", "\"dq\"", "#c",
                       "ünï\tcode", Value(std::string("nul\0in", 6)), "\x7f", "[x]", "{y}", "*a", "&b", "!c", "%d", "@e",
                       "`f", "? g", "|", ">", "- ", "-", "---", "...", "a #b", "\u2028sep", "\xEF\xBB\xBF" "bom"})},
      {"numbers", seq({Value(u64{0}), Value(i64{-1}), Value(3.25), Value(1e300), Value(-0.0)})},
      {Value(u64{5}), "integer key"},
      {"", "empty key"},
      {"multi\nline key", "v"},
      {Value(std::string(200, 'k')), "long key"},
      {seq({"complex", "key"}), map({{"nested", map({{"deeper", seq({seq({})})}})}})},
      {"tagged", Value(Tagged("!t", seq({"a"})))},
  });
  auto text = emit(doc);
  ASSERT_TRUE(text) << text.error();
  auto back = parse(*text);
  // The emitted text is printed with the error so the offending output is visible.
  ASSERT_TRUE(back) << back.error() << "\n" << *text;
  EXPECT_EQ(*back, doc) << *text;
}

TEST(YamlEmit, RefusesWhatCannotBeReadBack) {
  Value deep = seq({});
  // The loop starts at 1, so deep ends up kMaxDepth sequences deep, the most emit accepts.
  for (int i = 1; i < kMaxDepth; ++i) deep = seq({deep});
  auto ok = emit(deep);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(parse(*ok));

  // One more wrapping level goes past kMaxDepth, and emit refuses it rather than writing text that
  // parse would reject.
  auto too_deep = emit(seq({deep}));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded");

  // 0xFF never occurs in well-formed UTF-8, so emit refuses the whole document.
  auto bad_utf8 = emit(map({{"k", "bad \xFF byte"}}));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error(), "string is not valid UTF-8");
}

TEST(YamlDescribe, NamesValuesAsMessagesShowThem) {
  // Null is named "unit value" and a tagged value "enum", so describe's wording matches the
  // messages seen above.
  EXPECT_EQ(describe(Value()), "unit value");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(u64{42})), "integer `42`");
  EXPECT_EQ(describe(Value(i64{-3})), "integer `-3`");
  EXPECT_EQ(describe(Value(1.0)), "floating point `1.0`");
  // 1e20 is shown in positional form with ".0", not the "1e20" that format_double would give.
  EXPECT_EQ(describe(Value(1e20)), "floating point `100000000000000000000.0`");
  EXPECT_EQ(describe(str("a \"b\"\n\u0301")), "string \"a \\\"b\\\"\\n\\u{301}\"");
  EXPECT_EQ(describe(seq({})), "sequence");
  EXPECT_EQ(describe(map({})), "map");
  EXPECT_EQ(describe(Value(Tagged("!t", Value()))), "enum");
}

}  // namespace
}  // namespace nimbrook::yaml
