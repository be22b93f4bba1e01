// Agent memory nodes: the seven memory kinds and the provenance a memory
// carries. A memory node is an ordinary node whose type is a kind's name and
// whose frontmatter holds the provenance; building one writes nothing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/node.h"

namespace nimbrook::memory {

enum class MemoryKind {
  Preference,
  ProjectFact,
  Decision,
  Task,
  SessionSummary,
  Bookmark,
  ToolFailure,
};

// The names, in the enumeration's order; a kind's name is its node's type.
inline constexpr std::array<std::string_view, 7> kMemoryKindNames = {
    "preference", "project_fact", "decision", "task", "session_summary", "bookmark", "tool_failure",
};

std::string_view memory_kind_name(MemoryKind kind);

// The kind named exactly `name` (case-sensitive, untrimmed), or nullopt.
std::optional<MemoryKind> parse_memory_kind(std::string_view name);

// Where a memory came from. Every field is optional; texts are kept as given.
struct MemoryContext {
  std::optional<std::string> project;
  std::optional<std::string> source_task;
  std::optional<std::string> source_session;
  std::optional<std::string> source_tool;
  std::optional<std::string> extraction_method;
  std::optional<double> confidence;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
  std::optional<std::string> supersedes;
  std::optional<std::string> canonical_id;
};

// True when `node_type` is exactly one of the seven kind names.
bool validate_memory_type(std::string_view node_type);

// Sets `key` to `value` as a YAML string, replacing an earlier value; an
// absent or blank value (Unicode white space only) adds nothing. The value
// is stored untrimmed.
void insert_string(node::ExtraMap& extra, std::string_view key, const std::optional<std::string>& value);

// The memory node "{id}.md" with the kind as its type, the links as given and
// the context as frontmatter (confidence clamped to [0, 1], NaN kept). The
// path is not validated here: node creation does that.
node::Node new_memory_node_with_context(std::string id, MemoryKind kind, std::string body,
                                        std::vector<std::string> links, const MemoryContext& context);

}  // namespace nimbrook::memory
