// LakehouseReader, ResolvedContent, NodeWithContent, ResolvedConfig's
// open_lakehouse_reader and GraphIndex.read_node_with_content.
#include "lakehouse_classes.h"

#include "graph_index.h"

namespace nimbrook::python {

std::expected<lakehouse::NodeWithContent, PendingError> read_under_lock(SharedReader& shared,
                                                                         const index::GraphIndex& index,
                                                                         std::string_view node_id) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.poisoned) return std::unexpected(PendingError{PendingError::Type::NimBrook, std::string(kReaderPoisonedMessage)});
  try {
    Result<lakehouse::NodeWithContent> result = shared.reader.read_node(index, node_id);
    if (!result) return std::unexpected(map_err(std::move(result.error())));
    return std::move(*result);
  } catch (...) {
    shared.poisoned = true;
    throw;
  }
}

PyObject* wrap_node_with_content(lakehouse::NodeWithContent value) { return wrap(PyNodeWithContent{std::move(value)}); }

std::vector<PyMethodDef> graph_index_content_methods() { return {}; }

}  // namespace nimbrook::python
