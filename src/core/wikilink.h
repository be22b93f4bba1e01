// Wiki links: the targets written between double square brackets in a body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrook::wikilink {

// Targets in order of first appearance, each once. Fenced code ("```" to the
// next "```") is skipped; the heading ("#...") and label ("|...") are cut off
// and the rest trimmed of Unicode white space; empty targets are dropped.
std::vector<std::string> extract_wikilink_targets(std::string_view body);

}  // namespace nimbrook::wikilink
