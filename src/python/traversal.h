// Traversal from Python: GraphIndex.traverse, the parsing of its order text,
// and the result classes TraversalResult and TraversalNode.
#pragma once

#include <expected>
#include <string_view>

#include "frame.h"
#include "graph.h"

namespace nimbrook::python {

struct PyTraversalResult {
  graph::TraversalResult result;
};

struct PyTraversalNode {
  graph::TraversalNode node;
};

// "bfs" or "dfs" in any ASCII case; otherwise ValueError
// "order must be 'bfs' or 'dfs', got {:?}" with the lower-cased text.
std::expected<graph::TraversalOrder, PendingError> parse_order(std::string_view text);

PyObject* make_traversal_node_class();
PyObject* make_traversal_result_class();

}  // namespace nimbrook::python
