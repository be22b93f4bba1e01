// Recall bundles: what a caller needs to recall one node (its id, type,
// summary, the start of its body, its links and backlinks, the caller's
// reason and its other frontmatter), read from the node file at the moment
// of the call, and their rendering as a short Markdown section.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "yaml/value.h"

namespace nimbrook::index {
class GraphIndex;
}

namespace nimbrook::recall {

struct RecallBundle {
  std::string id;
  std::string type;
  std::string summary;       // query::summarize_text of the body read now
  std::string body_excerpt;  // its first characters
  std::vector<std::string> links;      // frontmatter `links`, as written
  std::vector<std::string> backlinks;  // ascending, each once
  std::string relevance_reason;        // the caller's, unchanged
  std::map<std::string, yaml::Value> metadata;  // every other frontmatter key

  // A "## `id` (type)" section with the reason, links, backlinks, summary
  // and the excerpt in a fenced block. Nothing is escaped.
  std::string to_markdown() const;
};

// Reads the node `id` from its file and gathers its bundle. The excerpt is
// the first `body_chars` characters (Unicode scalar values; 0 counts as 1).
// Fails with the error of reading the node (NodeNotFound, NodeRead,
// NodeParse).
Result<RecallBundle> recall_bundle(const index::GraphIndex& index, std::string_view id, std::string_view reason,
                                   std::size_t body_chars);

}  // namespace nimbrook::recall
