#include "async_methods.h"

#include "graph_index.h"

namespace nimbrook::python {

std::vector<PyMethodDef> graph_index_async_methods() { return {}; }
std::vector<PyMethodDef> lakehouse_reader_async_methods() { return {}; }

}  // namespace nimbrook::python
