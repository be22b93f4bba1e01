/*
 * Builds a recall bundle from a node and its backlinks read through the index, and renders a
 * bundle as a Markdown section. recall_bundle returns the first of the two read errors before
 * building anything.
 */
#include "recall.h"

#include <iterator>
#include <utility>

#include "index.h"
#include "query.h"
#include "text.h"

namespace nimbrook::recall {

namespace {

// The separator goes only between items, so an empty list gives an empty text and a single item
// comes back alone.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

Result<RecallBundle> recall_bundle(const index::GraphIndex& index, std::string_view id, std::string_view reason,
                                   std::size_t body_chars) {
  auto node = index.read_node(id);
  if (!node) return fail(std::move(node.error()));
  auto backlinks = index.backlinks(id);
  if (!backlinks) return fail(std::move(backlinks.error()));

  const std::string& body = node->body;
  RecallBundle bundle;
  // The node was read for this call alone, so its fields are moved out; the body stays in place
  // because the summary and the excerpt both read it.
  bundle.id = std::move(node->metadata.id);
  bundle.type = std::move(node->metadata.node_type);
  bundle.summary = query::summarize_text(body);
  bundle.body_excerpt = std::string(text::prefix_chars(body, body_chars == 0 ? 1 : body_chars));
  bundle.links = std::move(node->metadata.links);
  bundle.backlinks = std::move(*backlinks);
  bundle.relevance_reason = std::string(reason);
  auto& extra = node->metadata.extra;
  bundle.metadata = std::map<std::string, yaml::Value>(std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return bundle;
}

std::string RecallBundle::to_markdown() const {
  std::string out = text::fill("## `{}` ({})\n\n", id, type);
  if (!relevance_reason.empty()) out += text::fill("- **Reason:** {}\n", relevance_reason);
  if (!links.empty()) out += text::fill("- **Links:** {}\n", join(links, ", "));
  if (!backlinks.empty()) out += text::fill("- **Backlinks:** {}\n", join(backlinks, ", "));
  out += '\n';
  if (!summary.empty()) out += text::fill("**Summary:** {}\n\n", summary);
  if (!body_excerpt.empty()) {
    out += "```markdown\n";
    out += body_excerpt;
    // The closing fence must start a line of its own, so a line feed is added when the excerpt
    // does not end with one.
    if (!body_excerpt.ends_with('\n')) out += '\n';
    out += "```\n";
  }
  return out;
}

}  // namespace nimbrook::recall
