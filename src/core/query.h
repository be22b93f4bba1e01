// Queries over the graph index. For now: the body summary stored in every
// index entry and shown in recall bundles.
#pragma once

#include <string>
#include <string_view>

namespace nimbrook::query {

// The first three non-blank lines of `text`, joined by line feeds and cut to
// 280 characters (Unicode scalar values). Line ends are "\n" or "\r\n".
std::string summarize_text(std::string_view text);

}  // namespace nimbrook::query
