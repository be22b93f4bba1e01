#include "graph.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "index.h"
#include "text.h"

namespace nimbrook::graph {

namespace {

// The file name of `path` without its last extension, with the rules of
// std::filesystem::path::stem, as a view into the path's own text: the
// adjacency is rebuilt on every request, so a string per entry would cost.
std::string_view stem_view(const std::filesystem::path& path) {
  const std::string_view full = path.native();
  const auto slash = full.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
  if (name.size() <= 2 && name.starts_with('.')) return name;  // "", ".", "..", ".x"
  const auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return name;
  return name.substr(0, dot);
}

// A stem that is not valid UTF-8 names no node.
std::optional<std::string_view> link_stem(const std::filesystem::path& path) {
  const std::string_view stem = stem_view(path);
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

// Above this many targets, membership is checked in a hash set instead of
// by scanning the list, so a node with thousands of links stays linear.
constexpr std::size_t kLinearScanLimit = 16;

}  // namespace

LinkResolver::LinkResolver(const index::GraphIndex& index) : index_(index) {
  ids_by_stem_.reserve(index.size());
  for (const auto& [id, entry] : index.iter()) {
    if (const auto stem = link_stem(entry.relative_path)) ids_by_stem_.try_emplace(*stem, id);
  }
}

std::string_view LinkResolver::resolve(std::string_view text) const {
  if (const auto it = index_.iter().find(text); it != index_.iter().end()) return it->first;
  if (const auto it = ids_by_stem_.find(text); it != ids_by_stem_.end()) return it->second;
  return {};
}

std::vector<std::string_view> collect_outgoing_targets(const LinkResolver& resolver,
                                                       std::span<const std::string> links,
                                                       std::span<const std::string> wikilinks) {
  std::vector<std::string_view> targets;
  std::unordered_set<std::string_view> taken;  // filled only past kLinearScanLimit
  auto take = [&](const std::string& raw) {
    if (raw.empty()) return;
    const std::string_view trimmed = text::trim(raw);
    if (trimmed.empty()) return;
    const std::string_view id = resolver.resolve(trimmed);
    if (id.empty()) return;
    if (targets.size() < kLinearScanLimit) {
      if (std::find(targets.begin(), targets.end(), id) != targets.end()) return;
      targets.push_back(id);
      if (targets.size() == kLinearScanLimit) taken.insert(targets.begin(), targets.end());
    } else if (taken.insert(id).second) {
      targets.push_back(id);
    }
  };
  for (const auto& raw : links) take(raw);
  for (const auto& raw : wikilinks) take(raw);
  return targets;
}

GraphAdjacency GraphAdjacency::from_index(const index::GraphIndex& index) {
  const LinkResolver resolver(index);
  GraphAdjacency adjacency;
  adjacency.outgoing.reserve(index.size());
  // Sources are gathered as views into the index and turned into strings
  // once, after sorting.
  std::unordered_map<std::string_view, std::vector<std::string_view>> incoming;
  incoming.reserve(index.size());
  for (const auto& [id, entry] : index.iter()) {
    const auto targets = collect_outgoing_targets(resolver, entry.metadata.links, entry.wikilinks);
    if (targets.empty()) continue;
    for (const std::string_view target : targets) incoming[target].push_back(id);
    adjacency.outgoing.try_emplace(id, targets.begin(), targets.end());
  }
  adjacency.incoming.reserve(incoming.size());
  for (auto& [target, sources] : incoming) {
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    adjacency.incoming.try_emplace(std::string(target), sources.begin(), sources.end());
  }
  return adjacency;
}

// --- Traversal ---------------------------------------------------------------

std::size_t TraversalPath::size() const { return steps_ ? (*steps_)[last_].depth + std::size_t{1} : 0; }

std::vector<std::string> TraversalPath::ids() const {
  std::vector<std::string> out;
  if (!steps_) return out;
  const Steps& steps = *steps_;
  out.reserve(size());
  for (std::size_t i = last_;; i = steps[i].parent) {
    out.push_back(steps[i].id);
    if (i == 0) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Records reached nodes as steps that point back to the step they came from,
// and turns them into the result once the walk is over.
class TraversalBuilder {
 public:
  TraversalBuilder(const GraphAdjacency& adjacency, std::string_view start, std::uint32_t max_depth)
      : adjacency_(adjacency), max_depth_(max_depth) {
    steps_.push_back({std::string(start), 0, 0});
    visited_.insert(start);
  }

  std::size_t size() const { return steps_.size(); }

  // Marks `target` visited and records it as reached from step `parent`;
  // false when it was reached before. `target` must outlive the walk.
  bool reach(std::string_view target, std::size_t parent) {
    if (!visited_.insert(target).second) return false;
    steps_.push_back({std::string(target), parent, steps_[parent].depth + 1});
    return true;
  }

  // The links to follow from step `i`, or null when it lies at the depth
  // limit or has no resolved links.
  const std::vector<std::string>* targets_of(std::size_t i) const {
    if (steps_[i].depth >= max_depth_) return nullptr;
    const auto it = adjacency_.outgoing.find(steps_[i].id);
    return it == adjacency_.outgoing.end() ? nullptr : &it->second;
  }

  std::vector<TraversalNode> finish() && {
    auto steps = std::make_shared<const TraversalPath::Steps>(std::move(steps_));
    std::vector<TraversalNode> nodes;
    nodes.reserve(steps->size());
    for (std::size_t i = 0; i < steps->size(); ++i) {
      nodes.push_back({(*steps)[i].id, (*steps)[i].depth, TraversalPath(steps, i)});
    }
    return nodes;
  }

 private:
  const GraphAdjacency& adjacency_;
  const std::uint32_t max_depth_;
  TraversalPath::Steps steps_;
  // Views into the adjacency's lists and the caller's start id.
  std::unordered_set<std::string_view> visited_;
};

namespace {

// A breadth-first walk reaches nodes in the order it expands them, so the
// recorded steps are the queue itself.
void visit_breadth_first(TraversalBuilder& walk) {
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const auto* targets = walk.targets_of(i);
    if (targets == nullptr) continue;
    for (const std::string& target : *targets) walk.reach(target, i);
  }
}

}  // namespace

namespace dfs {
namespace {

// Pre-order: a node's links are followed to the end, each before the next
// sibling. The stack is kept here rather than on the call stack, so a chain of
// any length cannot overflow it.
void visit(TraversalBuilder& walk) {
  struct Frame {
    std::size_t step;
    const std::vector<std::string>* targets;
    std::size_t next;
  };
  std::vector<Frame> stack;
  if (const auto* targets = walk.targets_of(0)) stack.push_back({0, targets, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.targets->size()) {
      stack.pop_back();
      continue;
    }
    const std::string& target = (*top.targets)[top.next++];
    if (!walk.reach(target, top.step)) continue;
    const std::size_t reached = walk.size() - 1;
    if (const auto* targets = walk.targets_of(reached)) stack.push_back({reached, targets, 0});
  }
}

}  // namespace
}  // namespace dfs

Result<TraversalResult> traverse(const GraphAdjacency& adjacency, const index::GraphIndex& index,
                                 std::string_view start, std::uint32_t max_depth, TraversalOrder order) {
  if (!index.contains(start)) return fail(Error::node_not_found(std::string(start)));
  TraversalBuilder walk(adjacency, start, max_depth);
  if (order == TraversalOrder::Bfs) {
    visit_breadth_first(walk);
  } else {
    dfs::visit(walk);
  }
  return TraversalResult{std::string(start), std::move(walk).finish(), max_depth, order};
}

std::string TraversalResult::to_markdown(const index::GraphIndex& index) const {
  std::string out = "# NimBrook Traversal Report\n\n";
  out += text::fill("- **Start:** `{}`\n", start);
  out += text::fill("- **Max depth:** {}\n", max_depth);
  out += text::fill("- **Order:** {}\n", order == TraversalOrder::Bfs ? "BFS" : "DFS");
  out += text::fill("- **Nodes reached:** {}\n\n", nodes.size());
  out += "## Nodes\n\n";
  for (const TraversalNode& node : nodes) {
    const index::NodeIndexEntry* entry = index.find(node.id);
    out += text::fill("### {} (depth {})\n\n", node.id, node.depth);
    out += text::fill("- **Type:** {}\n", entry ? std::string_view(entry->metadata.node_type) : "unknown");
    out += "- **Path:** ";
    bool first = true;
    for (const std::string& id : node.path.ids()) {
      if (!first) out += " \u2192 ";
      out += id;
      first = false;
    }
    out += "\n";
    if (entry) out += text::fill("- **File:** `{}`\n", text::lossy(entry->relative_path.native()));
    out += "\n";
  }
  return out;
}

}  // namespace nimbrook::graph

// --- The index's link queries --------------------------------------------------

namespace nimbrook::index {

graph::GraphAdjacency GraphIndex::adjacency() const { return graph::GraphAdjacency::from_index(*this); }

Result<std::vector<std::string>> GraphIndex::backlinks(std::string_view id) const {
  const auto found = nodes_.find(id);
  if (found == nodes_.end()) return fail(Error::node_not_found(std::string(id)));
  // The answer equals adjacency().incoming[id], found without building every
  // other node's lists: a link reaches `id` when its trimmed text is `id`, or
  // is the file stem that the stem map gives to `id` and no node's id.
  const std::string_view target = found->first;
  std::string_view alias;
  if (const auto stem = graph::link_stem(found->second.relative_path); stem && !nodes_.contains(*stem)) {
    // The stem map keeps the first entry met with a stem, in this same order.
    for (const auto& [other_id, entry] : nodes_) {
      if (graph::stem_view(entry.relative_path) != *stem) continue;
      if (other_id == target) alias = *stem;
      break;
    }
  }
  auto reaches = [&](const std::string& raw) {
    const std::string_view text = text::trim(raw);
    return !text.empty() && (text == target || text == alias);
  };
  std::vector<std::string> sources;
  for (const auto& [source_id, entry] : nodes_) {
    if (std::any_of(entry.metadata.links.begin(), entry.metadata.links.end(), reaches) ||
        std::any_of(entry.wikilinks.begin(), entry.wikilinks.end(), reaches)) {
      sources.push_back(source_id);
    }
  }
  std::sort(sources.begin(), sources.end());
  return sources;
}

}  // namespace nimbrook::index
