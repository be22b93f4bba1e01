/*
 * Maps memory kinds to their names and back, and builds a memory node from an id, kind, body,
 * links and provenance. Each provenance text goes into the frontmatter map through insert_string,
 * which skips absent or blank values. Confidence is clamped before it is stored. The node is only
 * built in memory; nothing is written.
 */
#include "memory.h"

#include <cmath>
#include <utility>

#include "text.h"

namespace nimbrook::memory {

// The kind must be one of the enumerators, because its value indexes the name table directly.
std::string_view memory_kind_name(MemoryKind kind) { return kMemoryKindNames[static_cast<std::size_t>(kind)]; }

std::optional<MemoryKind> parse_memory_kind(std::string_view name) {
  for (std::size_t i = 0; i < kMemoryKindNames.size(); ++i) {
    // The match's position is the enumerator, since the table follows the enumeration's order.
    if (kMemoryKindNames[i] == name) return static_cast<MemoryKind>(i);
  }
  return std::nullopt;
}

bool validate_memory_type(std::string_view node_type) { return parse_memory_kind(node_type).has_value(); }

void insert_string(node::ExtraMap& extra, std::string_view key, const std::optional<std::string>& value) {
  if (!value || text::is_blank(*value)) return;
  extra.insert_or_assign(std::string(key), yaml::Value(yaml::Value::Data(std::in_place_type<std::string>, *value)));
}

node::Node new_memory_node_with_context(std::string id, MemoryKind kind, std::string body,
                                        std::vector<std::string> links, const MemoryContext& context) {
  node::ExtraMap extra;
  insert_string(extra, "project", context.project);
  insert_string(extra, "source_task", context.source_task);
  insert_string(extra, "source_session", context.source_session);
  insert_string(extra, "source_tool", context.source_tool);
  insert_string(extra, "extraction_method", context.extraction_method);
  if (context.confidence) {
    // Comparisons leave a NaN as it is.
    double confidence = *context.confidence;
    // A confidence of 1.7 is stored as 1.0, and -0.2 as 0.0.
    if (confidence < 0.0) confidence = 0.0;
    if (confidence > 1.0) confidence = 1.0;
    extra.insert_or_assign("confidence", yaml::Value(yaml::Value::Data(std::in_place_type<double>, confidence)));
  }
  insert_string(extra, "valid_from", context.valid_from);
  insert_string(extra, "valid_until", context.valid_until);
  insert_string(extra, "supersedes", context.supersedes);
  insert_string(extra, "canonical_id", context.canonical_id);

  node::Node node;
  // The path is built before the id is moved from. An id "notes/a" gives "notes/a.md".
  node.relative_path = std::filesystem::path(id + ".md");
  node.metadata.id = std::move(id);
  node.metadata.node_type = std::string(memory_kind_name(kind));
  // Links are kept as given, with duplicates and order unchanged.
  node.metadata.links = std::move(links);
  node.metadata.extra = std::move(extra);
  node.body = std::move(body);
  return node;
}

}  // namespace nimbrook::memory
