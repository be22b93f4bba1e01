// The link graph, computed from the index on every request and never stored:
// outgoing and incoming links per node, breadth-first and depth-first
// traversal to a depth limit, and the Markdown report of a traversal.
// `index::GraphIndex::adjacency` and `backlinks` are defined in graph.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "relative_path.h"

namespace nimbrook::index {
class GraphIndex;
}

namespace nimbrook::graph {

// Lets the link maps be searched with a string_view without allocating. Not
// noexcept on purpose: libstdc++ then keeps each key's hash in its node, so a
// lookup never hashes the other keys of its bucket again.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};
using LinkMap = std::unordered_map<std::string, std::vector<std::string>, IdHash, std::equal_to<>>;

struct GraphAdjacency {
  // Only nodes with at least one resolved link have a key.
  LinkMap outgoing;
  // Only nodes that some resolved link reaches have a key; each list is
  // sorted ascending by bytes and holds each source once.
  LinkMap incoming;

  static GraphAdjacency from_index(const index::GraphIndex& index);
};

enum class TraversalOrder { Bfs, Dfs };

// The ids from a traversal's start to one reached node, both included. The
// paths of one traversal share their prefixes, so a long chain costs one
// step per node instead of a copy of every prefix.
class TraversalPath {
 public:
  TraversalPath() = default;

  // depth + 1 for a reached node.
  std::size_t size() const;
  // The ids in the order followed, start first.
  std::vector<std::string> ids() const;

  friend bool operator==(const TraversalPath& a, const TraversalPath& b) { return a.ids() == b.ids(); }
  friend bool operator==(const TraversalPath& a, const std::vector<std::string>& b) { return a.ids() == b; }

 private:
  friend class TraversalBuilder;

  // One reached node per step, in visit order; `parent` is the step it was
  // reached from (the start is its own parent).
  struct Step {
    std::string id;
    std::size_t parent;
    std::uint32_t depth;
  };
  using Steps = std::vector<Step>;

  TraversalPath(std::shared_ptr<const Steps> steps, std::size_t last) : steps_(std::move(steps)), last_(last) {}

  std::shared_ptr<const Steps> steps_;
  std::size_t last_ = 0;
};

struct TraversalNode {
  std::string id;
  std::uint32_t depth = 0;  // links followed from the start
  TraversalPath path;

  bool operator==(const TraversalNode&) const = default;
};

struct TraversalResult {
  std::string start;                 // as the caller passed it
  std::vector<TraversalNode> nodes;  // visit order, the start first
  std::uint32_t max_depth = 0;
  TraversalOrder order = TraversalOrder::Bfs;

  // The Markdown report, looking each reached id up in `index` (which may
  // differ from the one traversed).
  std::string to_markdown(const index::GraphIndex& index) const;
};

// How a link text names a node: trimmed of Unicode white space, it is an id,
// or else the file name without its last extension (the rules of
// std::filesystem::path::stem) of a node's relative path. Both return views
// into their argument.
std::string_view trim_link(std::string_view raw);
std::string_view file_stem(const std::filesystem::path& path);
std::string_view file_stem(const index::RelativePath& path);

// Follows `adjacency.outgoing` from `start` to at most `max_depth` links.
// Every node is listed once, with the depth and path of the branch that
// reached it first. NodeNotFound when `start` is not indexed in `index`.
Result<TraversalResult> traverse(const GraphAdjacency& adjacency, const index::GraphIndex& index,
                                 std::string_view start, std::uint32_t max_depth, TraversalOrder order);

}  // namespace nimbrook::graph
