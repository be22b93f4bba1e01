// Traversal from Python: GraphIndex.traverse, the parsing of its order text,
// and the result classes TraversalResult and TraversalNode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame.h"
#include "graph.h"

namespace nimbrook::python {

struct PyTraversalResult {
  graph::TraversalResult result;
};

struct PyTraversalNode {
  graph::TraversalNode node;
};

// The arguments of GraphIndex.traverse and traverse_async: from_id, depth
// (2 when not given) and order, "bfs" (the default) or "dfs" in any ASCII
// case.
struct TraverseArgs {
  std::string from_id;
  std::uint32_t depth = 2;
  graph::TraversalOrder order = graph::TraversalOrder::Bfs;
};
// Null with the Python error set; an unknown order is ValueError
// "order must be 'bfs' or 'dfs', got {:?}" with the lower-cased text.
std::optional<TraverseArgs> read_traverse_args(const Args& args);

PyObject* make_traversal_node_class();
PyObject* make_traversal_result_class();

}  // namespace nimbrook::python
