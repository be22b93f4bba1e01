// The awaitable reads. Each checks its arguments and takes what its work
// needs while the caller waits (a copy of the index, a share of the reader),
// so that the work, on the blocking pool, touches no Python object and no
// data that Python code may change meanwhile.
#include "async_methods.h"

#include <memory>

#include "asyncio_bridge.h"
#include "graph.h"
#include "graph_index.h"
#include "lakehouse_classes.h"
#include "node_class.h"
#include "traversal.h"

namespace nimbrook::python {

namespace {

// --- GraphIndex.traverse_async ------------------------------------------------

constexpr Signature kTraverseAsync = signature("GraphIndex.traverse_async()", 1, {"from_id", "depth", "order"});
PyObject* traverse_async(const PyGraphIndex& self, const Args& args) {
  auto request = read_traverse_args(args);
  if (!request) return nullptr;
  return spawn_awaitable([copy = self.index, request = std::move(*request)]() -> WorkResult {
    graph::GraphAdjacency adjacency = copy.adjacency();
    Result<graph::TraversalResult> result =
        graph::traverse(adjacency, copy, request.from_id, request.depth, request.order);
    if (!result) return std::unexpected(map_err(std::move(result.error())));
    return [result = std::move(*result)]() mutable { return wrap(PyTraversalResult{std::move(result)}); };
  });
}

// --- GraphIndex.read_node_async -------------------------------------------------

constexpr Signature kReadNodeAsync = signature("GraphIndex.read_node_async()", 1, {"node_id"});
PyObject* graph_read_node_async(const PyGraphIndex& self, const Args& args) {
  std::string node_id;
  if (!args.text(0, node_id)) return nullptr;
  return spawn_awaitable([copy = self.index, node_id = std::move(node_id)]() -> WorkResult {
    Result<node::Node> node = copy.read_node(node_id);
    if (!node) return std::unexpected(map_err(std::move(node.error())));
    return [node = std::move(*node)]() mutable { return wrap(PyNode{std::move(node)}); };
  });
}

// --- LakehouseReader.read_node_async ----------------------------------------------

constexpr Signature kReaderReadNodeAsync = signature("LakehouseReader.read_node_async()", 2, {"index", "node_id"});
PyObject* reader_read_node_async(const PyLakehouseReader& self, const Args& args) {
  std::optional<Shared<PyGraphIndex>> index;
  std::string node_id;
  if (!args.object(0, index) || !args.text(1, node_id)) return nullptr;
  // The work waits for the reader's mutex without the interpreter lock and
  // gives the mutex up before the completion asks for the interpreter lock.
  return spawn_awaitable(
      [shared = self.shared, copy = (*index)->index, node_id = std::move(node_id)]() -> WorkResult {
        auto result = read_under_lock(*shared, copy, node_id);
        if (!result) return std::unexpected(std::move(result.error()));
        return [value = std::move(*result)]() mutable { return wrap_node_with_content(std::move(value)); };
      });
}

}  // namespace

std::vector<PyMethodDef> graph_index_async_methods() {
  return {
      method<PyGraphIndex, Borrow::Shared, kReadNodeAsync, graph_read_node_async>(
          "read_node_async", "read_node_async($self, node_id)\n--\n\n"),
      method<PyGraphIndex, Borrow::Shared, kTraverseAsync, traverse_async>(
          "traverse_async", "traverse_async($self, from_id, depth=2, order=\"bfs\")\n--\n\n"),
  };
}

std::vector<PyMethodDef> lakehouse_reader_async_methods() {
  return {
      method<PyLakehouseReader, Borrow::Shared, kReaderReadNodeAsync, reader_read_node_async>(
          "read_node_async",
          "read_node_async($self, index, node_id)\n--\n\n"
          "Read a node and resolve its external content asynchronously.\n"
          "\n"
          "Returns an awaitable :class:`NodeWithContent`. The blocking I/O runs on the asynchronous\n"
          "runtime's thread pool, so the Python event loop stays responsive."),
  };
}

}  // namespace nimbrook::python
