#include "graph.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "index.h"
#include "text.h"

namespace nimbrook::graph {

namespace {

// The rules of std::filesystem::path::stem on a path's text.
std::string_view file_stem_of(std::string_view full) {
  const auto slash = full.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
  if (name.size() <= 2 && name.starts_with('.')) return name;  // "", ".", "..", ".x"
  const auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return name;
  return name.substr(0, dot);
}

// A stem that is not valid UTF-8 names no node.
std::optional<std::string_view> link_stem(const index::RelativePath& path) {
  const std::string_view stem = file_stem(path);
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

// Above this many targets, membership is checked in a hash set instead of
// by scanning the list, so a node with thousands of links stays linear.
constexpr std::size_t kLinearScanLimit = 16;

constexpr std::size_t kUnresolved = static_cast<std::size_t>(-1);

// Resolves link texts to indexed nodes, numbered in the index's iteration
// order: a text names a node by its id, or else by its file name without the
// last extension. The names are copied into one block and looked up in an
// open-addressing table beside it: the adjacency is rebuilt on every request,
// and chasing the index's own scattered strings and nodes for every link
// would cost several cache misses each.
class LinkResolver {
 public:
  explicit LinkResolver(const index::GraphIndex& index) {
    const std::size_t count = index.size();
    entries_.reserve(count);
    // Ids first, then the stems, each at an offset into one block of text.
    std::vector<std::pair<std::size_t, std::size_t>> id_spans, stem_spans;  // offset, size
    std::vector<std::size_t> stem_owners;
    id_spans.reserve(count);
    for (const auto& [id, entry] : index.iter()) {
      id_spans.emplace_back(names_.size(), id.size());
      names_ += id;
      entries_.push_back(&entry);
      if (const auto stem = link_stem(entry.relative_path)) {
        stem_spans.emplace_back(names_.size(), stem->size());
        stem_owners.push_back(entries_.size() - 1);
        names_ += *stem;
      }
    }
    std::size_t capacity = 16;
    while (capacity < 2 * (id_spans.size() + stem_spans.size())) capacity *= 2;
    slots_.assign(capacity, Slot{});
    ids_.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
      const std::string_view id(names_.data() + id_spans[n].first, id_spans[n].second);
      ids_.push_back(id);
      insert(id, n);
    }
    // Ids went in first, so a stem never hides an id; among nodes that share
    // a stem, the first one met keeps it.
    for (std::size_t i = 0; i < stem_spans.size(); ++i) {
      insert(std::string_view(names_.data() + stem_spans[i].first, stem_spans[i].second), stem_owners[i]);
    }
  }

  std::size_t size() const { return ids_.size(); }
  std::string_view id(std::size_t n) const { return ids_[n]; }
  const index::NodeIndexEntry& entry(std::size_t n) const { return *entries_[n]; }

  // The number of the node that an already trimmed text names, or kUnresolved.
  std::size_t resolve(std::string_view text) const {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.number == kUnresolved) return kUnresolved;
      if (slot.hash == hash && slot.name == text) return slot.number;
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string_view name;
    std::size_t number = kUnresolved;
  };

  // Keeps the first number given for a name.
  void insert(std::string_view name, std::size_t number) {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.number == kUnresolved) {
        slot = Slot{hash, name, number};
        return;
      }
      if (slot.hash == hash && slot.name == name) return;
    }
  }

  std::string names_;  // never grows after the views below were taken
  std::vector<std::string_view> ids_;
  std::vector<const index::NodeIndexEntry*> entries_;
  std::vector<Slot> slots_;  // at most half full
};

// Appends to `targets` the nodes that one entry's links resolve to: its
// frontmatter `links` in order, then its wiki-link targets in order, each node
// once, at its first occurrence.
void collect_outgoing_targets(const LinkResolver& resolver, const index::NodeIndexEntry& entry,
                              std::vector<std::size_t>& targets) {
  const std::size_t first = targets.size();
  std::unordered_set<std::size_t> taken;  // filled only past kLinearScanLimit
  auto take = [&](std::string_view raw) {
    if (raw.empty()) return;
    const std::string_view trimmed = trim_link(raw);
    if (trimmed.empty()) return;
    const std::size_t n = resolver.resolve(trimmed);
    if (n == kUnresolved) return;
    const std::size_t taken_so_far = targets.size() - first;
    if (taken_so_far < kLinearScanLimit) {
      if (std::find(targets.begin() + static_cast<std::ptrdiff_t>(first), targets.end(), n) != targets.end()) return;
      targets.push_back(n);
      if (taken_so_far + 1 == kLinearScanLimit) taken.insert(targets.begin() + static_cast<std::ptrdiff_t>(first), targets.end());
    } else if (taken.insert(n).second) {
      targets.push_back(n);
    }
  };
  for (const auto& raw : entry.metadata.links) take(raw);
  for (const auto& raw : entry.wikilinks) take(raw);
}

}  // namespace

std::string_view file_stem(const std::filesystem::path& path) { return file_stem_of(path.native()); }
std::string_view file_stem(const index::RelativePath& path) { return file_stem_of(path.native()); }

std::string_view trim_link(std::string_view raw) {
  // Every White_Space character is a byte below 0x21 or a multi-byte
  // sequence, so a printable ASCII byte at each end settles the usual case
  // without decoding.
  auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!raw.empty() && printable(raw.front()) && printable(raw.back())) return raw;
  return text::trim(raw);
}

// Links are resolved to node numbers first and kept in flat arrays; strings
// are made once, for the result.
GraphAdjacency GraphAdjacency::from_index(const index::GraphIndex& index) {
  const LinkResolver nodes(index);
  const std::size_t count = nodes.size();

  // Outgoing: node n's targets are targets[first_target[n] .. first_target[n + 1]).
  std::vector<std::size_t> first_target(count + 1, 0);
  std::vector<std::size_t> targets;
  std::vector<std::size_t> incoming_count(count, 0);
  for (std::size_t n = 0; n < count; ++n) {
    collect_outgoing_targets(nodes, nodes.entry(n), targets);
    first_target[n + 1] = targets.size();
    for (std::size_t i = first_target[n]; i < first_target[n + 1]; ++i) ++incoming_count[targets[i]];
  }

  // Incoming, in the same layout. Sources arrive in node order, each at most
  // once per target, so sorting by id is all that is left.
  std::vector<std::size_t> first_source(count + 1, 0);
  for (std::size_t n = 0; n < count; ++n) first_source[n + 1] = first_source[n] + incoming_count[n];
  std::vector<std::size_t> sources(targets.size());
  std::vector<std::size_t> filled(first_source.begin(), first_source.end() - 1);
  for (std::size_t n = 0; n < count; ++n) {
    for (std::size_t i = first_target[n]; i < first_target[n + 1]; ++i) sources[filled[targets[i]]++] = n;
  }

  GraphAdjacency adjacency;
  auto emit = [&](LinkMap& map, std::size_t n, auto begin, auto end) {
    if (begin == end) return;
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(end - begin));
    for (auto it = begin; it != end; ++it) ids.emplace_back(nodes.id(*it));
    map.emplace(std::string(nodes.id(n)), std::move(ids));
  };
  adjacency.outgoing.reserve(count);
  adjacency.incoming.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    emit(adjacency.outgoing, n, targets.begin() + first_target[n], targets.begin() + first_target[n + 1]);
    const auto begin = sources.begin() + first_source[n], end = sources.begin() + first_source[n + 1];
    std::sort(begin, end, [&](std::size_t a, std::size_t b) { return nodes.id(a) < nodes.id(b); });
    emit(adjacency.incoming, n, begin, end);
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
  // The answer equals adjacency().incoming[id], found in one pass without
  // building every other node's lists. A link reaches `id` when its trimmed
  // text is `id`, or is the stem of `id`'s file name while that stem is no
  // node's id and `id`'s file is the first with that stem met walking this
  // map (the stem map's rule).
  const std::string_view target = found->first;
  std::optional<std::string_view> stem = graph::link_stem(found->second.relative_path);
  if (stem && (stem->empty() || nodes_.contains(*stem))) stem.reset();
  // A text shorter than both names cannot be either, whatever trimming does:
  // most links are ruled out by their length alone, without reading them.
  const std::size_t shortest = stem ? std::min(target.size(), stem->size()) : target.size();

  std::vector<std::string> sources;
  std::vector<std::string_view> sources_by_stem;
  for (const auto& [source_id, entry] : nodes_) {
    bool by_stem = false;
    auto names_target = [&](std::string_view text) {
      if (stem && text == *stem) by_stem = true;
      return text == target;
    };
    auto link_names_target = [&](const std::string& raw) {
      return raw.size() >= shortest && names_target(graph::trim_link(raw));
    };
    // Wiki-link targets are stored trimmed and non-empty.
    auto wikilink_names_target = [&](std::string_view raw) { return names_target(raw); };
    if (std::any_of(entry.metadata.links.begin(), entry.metadata.links.end(), link_names_target) ||
        std::any_of(entry.wikilinks.begin(), entry.wikilinks.end(), wikilink_names_target)) {
      sources.push_back(source_id);
    } else if (by_stem) {
      sources_by_stem.push_back(source_id);
    }
  }
  if (!sources_by_stem.empty()) {
    const auto owner = std::find_if(nodes_.begin(), nodes_.end(),
                                    [&](const auto& slot) { return graph::file_stem(slot.second.relative_path) == *stem; });
    if (owner->first == target) sources.insert(sources.end(), sources_by_stem.begin(), sources_by_stem.end());
  }
  std::sort(sources.begin(), sources.end());
  return sources;
}

}  // namespace nimbrook::index
