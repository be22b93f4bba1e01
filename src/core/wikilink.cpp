#include "wikilink.h"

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
  while (i < body.size()) {
    if (body.compare(i, 3, "```") == 0) {
      const auto close = body.find("```", i + 3);
      if (close != std::string_view::npos) {
        i = close + 3;
        continue;
      }
    }
    out += body[i++];
  }
  return out;
}

}  // namespace

std::vector<std::string> extract_wikilink_targets(std::string_view body) {
  std::vector<std::string> targets;
  if (body.find("[[") == std::string_view::npos) return targets;
  const std::string stripped = strip_fenced_code(body);
  const std::string_view s = stripped;
  std::unordered_set<std::string_view> seen;
  std::size_t i = 0;
  while (i + 4 <= s.size()) {
    const auto open = s.find("[[", i);
    if (open == std::string_view::npos || open + 4 > s.size()) break;
    const auto close = s.find("]]", open + 2);
    if (close == std::string_view::npos) {
      i = open + 1;
      continue;
    }
    std::string_view inner = s.substr(open + 2, close - open - 2);
    inner = inner.substr(0, inner.find('|'));
    inner = inner.substr(0, inner.find('#'));
    inner = text::trim(inner);
    if (!inner.empty() && seen.insert(inner).second) targets.emplace_back(inner);
    i = close + 2;
  }
  return targets;
}

}  // namespace nimbrook::wikilink
