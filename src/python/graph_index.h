// The Python class GraphIndex, which owns one index::GraphIndex for its whole
// life, and the module function open_index.
//
// The class's members are implemented in several files, one per group
// (graph_index.cpp, graph_index_mutations.cpp, traversal.cpp, ...). Each
// group hands its PyMethodDefs to make_graph_index_class, which publishes
// them in the class's fixed member order (kGraphIndexMemberOrder in
// graph_index.cpp, which already names the members still to come). A new
// group is one function declared below and one line in
// graph_index_method_groups().
#pragma once

#include <vector>

#include "frame.h"
#include "index.h"

namespace nimbrook::python {

struct PyGraphIndex {
  index::GraphIndex index;
};

// A new reference to the GraphIndex class, made on the first call.
PyObject* make_graph_index_class();

// The module function open_index(root_path).
PyMethodDef* open_index_def();

// --- Member groups, each defined in its own file. ---------------------------
std::vector<PyMethodDef> graph_index_core_methods();       // graph_index.cpp
std::vector<PyMethodDef> graph_index_mutation_methods();   // graph_index_mutations.cpp
std::vector<PyMethodDef> graph_index_traversal_methods();  // traversal.cpp
std::vector<PyMethodDef> graph_index_query_methods();      // graph_index_query.cpp
std::vector<PyMethodDef> graph_index_hybrid_methods();     // graph_index_hybrid.cpp
std::vector<PyMethodDef> graph_index_memory_methods();     // graph_index_memory.cpp
std::vector<PyMethodDef> graph_index_content_methods();    // lakehouse_classes.cpp
std::vector<PyMethodDef> graph_index_async_methods();      // async_methods.cpp

}  // namespace nimbrook::python
