#include "wikilink.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "text.h"

namespace nimbrook::wikilink {

namespace {

// The body with every closed "```" fence removed, delimiters included. An
// unclosed fence keeps its first backtick and the scan moves on by one.
std::string strip_fenced_code(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  for (auto open = body.find("```"); open != std::string_view::npos; open = body.find("```", i)) {
    const auto close = body.find("```", open + 3);
    if (close == std::string_view::npos) break;  // an unclosed fence hides nothing
    out.append(body, i, open - i);
    i = close + 3;
  }
  out.append(body, i);
  return out;
}

// Printable ASCII other than the space: no white space starts or ends with
// such a byte, so a target between two of them needs no trimming.
bool is_plain_ascii(char c) { return c > 0x20 && c < 0x7F; }

}  // namespace

std::vector<std::string> extract_wikilink_targets(std::string_view body) {
  std::vector<std::string> targets;
  // Most bodies have no fence: scan them in place instead of copying. With a
  // fence, the brackets of a link may only meet once the fence is removed.
  std::string stripped;
  std::string_view s = body;
  if (body.find("```") != std::string_view::npos) s = stripped = strip_fenced_code(body);
  // Targets in order, each once. A body holds a handful, so the first ones
  // are kept on the stack and duplicates found by a scan; a hash set takes
  // over only for bodies with many more.
  constexpr std::size_t kLinearLimit = 16;
  std::array<std::string_view, kLinearLimit> first;
  std::size_t first_count = 0;
  std::vector<std::string_view> later;
  std::unordered_set<std::string_view> seen;
  const auto add = [&](std::string_view target) {
    if (first_count < kLinearLimit) {
      if (std::find(first.begin(), first.begin() + first_count, target) == first.begin() + first_count) {
        first[first_count++] = target;
      }
      return;
    }
    if (seen.empty()) seen.insert(first.begin(), first.end());
    if (seen.insert(target).second) later.push_back(target);
  };
  std::size_t i = 0;
  while (i + 4 <= s.size()) {
    const auto open = s.find("[[", i);
    if (open == std::string_view::npos || open + 4 > s.size()) break;
    // No "]]" after this "[[" means none after any later one either: stop
    // rather than search the rest of the body again for each of them.
    const auto close = s.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    // The target ends at the label or the heading, whichever comes first.
    std::size_t end = open + 2;
    while (end < close && s[end] != '|' && s[end] != '#') ++end;
    std::string_view inner = s.substr(open + 2, end - open - 2);
    if (!inner.empty() && !(is_plain_ascii(inner.front()) && is_plain_ascii(inner.back()))) inner = text::trim(inner);
    if (!inner.empty()) add(inner);
    i = close + 2;
  }
  // Exactly sized: the list is kept for the life of the index entry.
  targets.reserve(first_count + later.size());
  targets.insert(targets.end(), first.begin(), first.begin() + first_count);
  targets.insert(targets.end(), later.begin(), later.end());
  return targets;
}

}  // namespace nimbrook::wikilink
