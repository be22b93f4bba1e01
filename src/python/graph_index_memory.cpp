// GraphIndex.create_memory_node and GraphIndex.apply_memory_batch.
#include "graph_index.h"

namespace nimbrook::python {

std::vector<PyMethodDef> graph_index_memory_methods() { return {}; }

}  // namespace nimbrook::python
