// ResolvedConfig, LakehouseReader, ResolvedContent, NodeWithContent and
// GraphIndex.read_node_with_content.
#include "graph_index.h"

namespace nimbrook::python {

std::vector<PyMethodDef> graph_index_content_methods() { return {}; }

}  // namespace nimbrook::python
