#include "wikilink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "text.h"

using nimbrook::wikilink::extract_wikilink_targets;
using Targets = std::vector<std::string>;

TEST(Wikilink, ExtractsTargets) {
  const struct {
    std::string body;
    Targets expected;
  } cases[] = {
      {"no links here", {}},
      {"[[a", {}},
      {"[[]]", {}},
      {"[[Alpha]]", {"Alpha"}},
      {"[[Alpha|the first]]", {"Alpha"}},
      {"[[Alpha#History]] [[Alpha#History|see]]", {"Alpha"}},
      {"[[ Alpha ]]", {"Alpha"}},
      {"[[|label]] [[#Heading]] [[]]", {}},
      {"[[[Alpha]]]", {"[Alpha"}},
      {"[[Alpha]] and [[Beta]] and [[Alpha|again]]", {"Alpha", "Beta"}},
      {"```\n[[Hidden]]\n```\n[[Shown]]", {"Shown"}},
      {"`[[Inline]]`", {"Inline"}},
      {"```\n[[Open]] never closed", {"Open"}},
      {"[[Al```code```pha]]", {"Alpha"}},
      // Removing a fence can join single brackets into a link's delimiters.
      {"[```code```[Alpha]]", {"Alpha"}},
      {"[[Beta]```code```]", {"Beta"}},
      {"[[Café]]", {"Café"}},
      {"[[a\nb]]", {"a\nb"}},
      {"[[alpha]] [[Alpha]]", {"alpha", "Alpha"}},
      {"[[\u00a0Nbsp\u3000]]", {"Nbsp"}},
      {"~~~\n[[Tilde]]\n~~~", {"Tilde"}},
      {"[[x [[y]] z]]", {"x [[y"}},
      {"[[a#h|l]] [[b|l#h]] [[ c #h]]", {"a", "b", "c"}},
      {"[[\tTab\n]] [[\u00a0]] [[x\u00a0y]]", {"Tab", "x\u00a0y"}},
      {"[[a]] [[b [[c", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_wikilink_targets(c.body), c.expected) << c.body;
}

TEST(Wikilink, UnclosedOpeningsTakeLinearTime) {
  // Each "[[" without a "]]" after it once searched the rest of the body.
  const std::string body = "[[a]] " + std::string(4'000'000, '[');
  EXPECT_EQ(extract_wikilink_targets(body), Targets{"a"});
}

TEST(Wikilink, ManyTargetsStayUniqueInOrder) {
  std::string body;
  Targets expected;
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < 40; ++n) {
      body += "[[t" + std::to_string(n) + "]] ";
      if (round == 0) expected.push_back("t" + std::to_string(n));
    }
  }
  EXPECT_EQ(extract_wikilink_targets(body), expected);
}

// The extraction as its contract reads, byte by byte: fences removed first,
// then every "[[" to the next "]]", cut at '|' and '#', trimmed, each target
// once in order of first appearance.
Targets reference_targets(std::string_view body) {
  std::string s;
  for (std::size_t i = 0; i < body.size();) {
    const auto open = body.find("```", i);
    const auto close = open == std::string_view::npos ? open : body.find("```", open + 3);
    if (close == std::string_view::npos) {
      s += body.substr(i);
      break;
    }
    s += body.substr(i, open - i);
    i = close + 3;
  }
  Targets out;
  for (std::size_t i = 0; i + 4 <= s.size();) {
    const auto open = s.find("[[", i);
    if (open == std::string::npos || open + 4 > s.size()) break;
    const auto close = s.find("]]", open + 2);
    if (close == std::string::npos) break;
    std::string_view inner = std::string_view(s).substr(open + 2, close - open - 2);
    inner = inner.substr(0, std::min(inner.find('|'), inner.find('#')));
    inner = nimbrook::text::trim(inner);
    if (!inner.empty() && std::find(out.begin(), out.end(), inner) == out.end()) out.emplace_back(inner);
    i = close + 2;
  }
  return out;
}

TEST(Wikilink, RandomBodiesReadAsTheContractSays) {
  // Bodies of brackets, backticks, labels and letters, long enough for the
  // wide scan and with a fence now and then.
  static const char* const kPieces[] = {"[", "]", "[[", "]]", "`", "```", "|", "#", " ", "\n", "a", "b", "ab",
                                        "\u00a0", "\xc3\xa9", "[[a]]", "[[b|x]]", "0123456789abcdef"};
  std::uint64_t state = 20261212;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    // Now and then a long body, for links and fences at every place in a
    // block of the wide scan.
    const std::size_t pieces = next() % (round % 8 == 0 ? 400 : 40);
    for (std::size_t k = 0; k < pieces; ++k) body += kPieces[next() % std::size(kPieces)];
    ASSERT_EQ(extract_wikilink_targets(body), reference_targets(body)) << body;
  }
}

TEST(Wikilink, TargetListHoldsTextsInOneBlock) {
  using nimbrook::wikilink::TargetList;
  const TargetList none = nimbrook::wikilink::extract_target_list("no links");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none.data(), nullptr);

  const std::string long_target(40, 'x');
  TargetList list = nimbrook::wikilink::extract_target_list("[[a]] [[]] [[" + long_target + "]] [[Café|c]] [[a]]");
  const Targets expected{"a", long_target, "Café"};
  EXPECT_EQ(list, expected);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], long_target);
  EXPECT_EQ(list.end() - list.begin(), 3);

  // Copies stand on their own; a move leaves the source empty.
  TargetList copy = list;
  EXPECT_NE(copy.data(), list.data());
  EXPECT_EQ(copy, list);
  TargetList moved = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved, expected);
  moved = none;
  EXPECT_TRUE(moved.empty());
  copy = copy;
  EXPECT_EQ(copy, expected);

  // Empty texts given directly are kept in place.
  const std::vector<std::string_view> texts{"", "b", ""};
  EXPECT_EQ(TargetList::of(texts), (Targets{"", "b", ""}));
}
