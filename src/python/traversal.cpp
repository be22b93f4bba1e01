/*
 * Exposes graph traversal to Python. traverse reads from_id, depth and order, builds the index's
 * adjacency, runs graph::traverse and wraps the outcome as a TraversalResult. Its getters convert
 * fields on every access: nodes wraps each node in a new TraversalNode, and to_markdown renders
 * with a GraphIndex the caller passes in. Each make_ function builds its class from getter and
 * method tables made on the first call and kept in statics.
 */
#include "traversal.h"

#include "graph_index.h"

namespace nimbrook::python {

// order starts as "bfs", matching the default order in TraverseArgs, and depth keeps its default
// of 2 when no value is read. Each reader returns false with the Python error already set.
std::optional<TraverseArgs> read_traverse_args(const Args& args) {
  TraverseArgs out;
  std::string order = "bfs";
  if (!args.text(0, out.from_id) || !args.u32(1, out.depth) || !args.text(2, order)) return std::nullopt;
  // Only A to Z are lowered, one byte at a time. "DFS" or "Dfs" therefore match, while non-ASCII
  // text is kept as given and then refused.
  for (char& c : order) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "bfs" leaves the default order set in TraverseArgs. Any text that is neither "dfs" nor "bfs"
  // falls through to the ValueError.
  if (order == "dfs") {
    out.order = graph::TraversalOrder::Dfs;
  } else if (order != "bfs") {
    // The lower-cased text is quoted, so "XYZ" is reported as its lower-case form. A trailing
    // space or an invisible character stays visible in the message.
    raise(PendingError{PendingError::Type::Value, "order must be 'bfs' or 'dfs', got " + quote(order)});
    return std::nullopt;
  }
  return out;
}

namespace {

// --- GraphIndex.traverse -----------------------------------------------------

constexpr Signature kTraverse = signature("GraphIndex.traverse()", 1, {"from_id", "depth", "order"});
// The adjacency is built again on each call and passed with the index itself. A failure from
// graph::traverse comes back as the Result's error and is raised as a Python exception.
PyObject* traverse(const PyGraphIndex& self, const Args& args) {
  auto request = read_traverse_args(args);
  if (!request) return nullptr;
  graph::GraphAdjacency adjacency = self.index.adjacency();
  Result<graph::TraversalResult> result =
      graph::traverse(adjacency, self.index, request->from_id, request->depth, request->order);
  if (!result) return raise(std::move(result.error()));
  return wrap(PyTraversalResult{std::move(*result)});
}

// --- TraversalNode -------------------------------------------------------------

PyObject* node_id(const PyTraversalNode& self) { return to_py(self.node.id); }
PyObject* node_depth(const PyTraversalNode& self) { return PyLong_FromUnsignedLong(self.node.depth); }
PyObject* node_path(const PyTraversalNode& self) {
  // The path's ids are copied into a vector and then into a new list of str, in path order.
  std::vector<std::string> ids = self.node.path.ids();
  return to_py_list(ids);
}

// --- TraversalResult -----------------------------------------------------------

PyObject* result_start(const PyTraversalResult& self) { return to_py(self.result.start); }
PyObject* result_max_depth(const PyTraversalResult& self) { return PyLong_FromUnsignedLong(self.result.max_depth); }
PyObject* result_order(const PyTraversalResult& self) {
  // Any order other than Bfs shows as "dfs". The two strings are the ones read_traverse_args
  // accepts.
  return to_py(std::string_view(self.result.order == graph::TraversalOrder::Bfs ? "bfs" : "dfs"));
}
// Builds a new list on each access, copying each traversal node into its own TraversalNode object.
// If a wrap fails, the Ref drops the partly filled list, which releases the items already set.
PyObject* result_nodes(const PyTraversalResult& self) {
  const auto& nodes = self.result.nodes;
  Ref list(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    PyObject* item = wrap(PyTraversalNode{nodes[i]});
    if (!item) return nullptr;
    // PyList_SetItem steals item, so it is not released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

constexpr Signature kToMarkdown = signature("TraversalResult.to_markdown()", 1, {"index"});
PyObject* to_markdown(const PyTraversalResult& self, const Args& args) {
  std::optional<Shared<PyGraphIndex>> index;
  // The result is rendered with the index given here. Nothing ties that index to the one the
  // traversal ran on.
  if (!args.object(0, index)) return nullptr;
  return to_py(self.result.to_markdown((*index)->index));
}

// The start is shown quoted so that look-alike ids differ. Only the number of nodes is shown, not
// the nodes themselves.
PyObject* result_repr(const PyTraversalResult& self) {
  std::string text = "TraversalResult(start=" + quote(self.result.start) +
                     ", nodes=" + std::to_string(self.result.nodes.size()) + ")";
  return to_py(text);
}

}  // namespace

// The docstring starts with a text signature ending in "--\n\n". Python reads the parameter names
// and defaults that help() shows from it.
std::vector<PyMethodDef> graph_index_traversal_methods() {
  return {
      method<PyGraphIndex, Borrow::Shared, kTraverse, traverse>(
          "traverse", "traverse($self, from_id, depth=2, order=\"bfs\")\n--\n\n"),
  };
}

// The getter table is built once and kept in a static, since the class keeps pointing at it for
// the life of the process.
PyObject* make_traversal_node_class() {
  static PyGetSetDef* getters = getset_table({
      getter<PyTraversalNode, node_id>("id"),
      getter<PyTraversalNode, node_depth>("depth"),
      getter<PyTraversalNode, node_path>("path"),
  });
  return make_class<PyTraversalNode>("builtins.TraversalNode", {{Py_tp_getset, getters}});
}

PyObject* make_traversal_result_class() {
  static PyGetSetDef* getters = getset_table({
      getter<PyTraversalResult, result_start>("start"),
      getter<PyTraversalResult, result_max_depth>("max_depth"),
      getter<PyTraversalResult, result_order>("order"),
      getter<PyTraversalResult, result_nodes>("nodes"),
  });
  static PyMethodDef* methods = method_table({
      method<PyTraversalResult, Borrow::Shared, kToMarkdown, to_markdown>("to_markdown",
                                                                            "to_markdown($self, index)\n--\n\n"),
  });
  // repr goes through unary_slot, which adapts result_repr to the tp_repr slot signature.
  return make_class<PyTraversalResult>(
      "builtins.TraversalResult", {
                                      {Py_tp_getset, getters},
                                      {Py_tp_methods, methods},
                                      {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<PyTraversalResult, result_repr>)},
                                  });
}

}  // namespace nimbrook::python
