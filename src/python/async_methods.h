// The awaitable reads: GraphIndex.traverse_async, GraphIndex.read_node_async
// and LakehouseReader.read_node_async.
#pragma once

#include <vector>

#include "frame.h"

namespace nimbrook::python {

// LakehouseReader.read_node_async, in the reader class's member order.
std::vector<PyMethodDef> lakehouse_reader_async_methods();

}  // namespace nimbrook::python
