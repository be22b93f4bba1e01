#include "wikilink.h"

#include <gtest/gtest.h>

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
