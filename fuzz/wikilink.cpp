// Wiki-link extraction against a plain reading of its rule, written here
// apart from the optimised scanner: remove fenced code, find "[[...]]"
// occurrences, cut at "|" and "#", trim Unicode white space, keep each
// non-empty target once, in order of first appearance.
#include <string>
#include <unordered_set>
#include <vector>

#include "check.h"
#include "text.h"
#include "wikilink.h"

using namespace nimbrook;

namespace {

// Unicode White_Space, listed.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(text::decode(s, i));
  return out;
}

std::string trim_spaces(std::string_view s) {
  std::vector<char32_t> chars = decode_all(s);
  std::size_t first = 0, last = chars.size();
  while (first < last && is_space(chars[first])) ++first;
  while (last > first && is_space(chars[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) text::append_utf8(out, chars[i]);
  return out;
}

std::vector<std::string> reference_targets(std::string_view body) {
  // 1. Fenced code: from "```" to the next "```", wherever they stand.
  std::string kept;
  for (std::size_t i = 0; i < body.size();) {
    if (body.substr(i, 3) == "```") {
      const std::size_t close = body.find("```", i + 3);
      if (close != std::string_view::npos) {
        i = close + 3;
        continue;
      }
    }
    kept += body[i++];
  }
  // 2. Occurrences: "[[" to the first "]]" after it, while four bytes remain.
  std::vector<std::string> occurrences;
  for (std::size_t i = 0; i + 4 <= kept.size();) {
    if (kept.compare(i, 2, "[[") == 0) {
      const std::size_t close = kept.find("]]", i + 2);
      if (close != std::string::npos) {
        occurrences.push_back(kept.substr(i + 2, close - i - 2));
        i = close + 2;
        continue;
      }
    }
    ++i;
  }
  // 3. Targets.
  std::vector<std::string> targets;
  std::unordered_set<std::string> seen;
  for (const std::string& occurrence : occurrences) {
    std::string target = occurrence.substr(0, occurrence.find('|'));
    target = target.substr(0, target.find('#'));
    target = trim_spaces(target);
    if (!target.empty() && seen.insert(target).second) targets.push_back(target);
  }
  return targets;
}

std::string shown(const std::vector<std::string>& targets) {
  std::string out;
  for (const auto& t : targets) out += "[" + t + "] ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  // Bodies are read as valid UTF-8 only.
  if (!text::is_valid_utf8(body)) return 0;
  const std::vector<std::string> expected = reference_targets(body);
  const std::vector<std::string> found = wikilink::extract_wikilink_targets(body);
  fuzz::check(found == expected, "the targets differ from the plain reading",
              "found: " + shown(found) + "\nexpected: " + shown(expected));
  fuzz::check(wikilink::extract_target_list(body) == expected, "the target list differs from the plain reading");
  return 0;
}
