// The Python class Node: a read-only copy of one node, and the conversion of
// frontmatter values (YAML) into plain Python objects.
#pragma once

#include "frame.h"
#include "node/node.h"
#include "yaml/value.h"

namespace nimbrook::python {

struct PyNode {
  node::Node node;
};

// A new reference to the Node class, made on the first call.
PyObject* make_node_class();

// A new Python object for one YAML value: None, bool, int (the whole range
// from the signed 64-bit minimum to the unsigned 64-bit maximum), float, str,
// list, or dict with str keys (entries whose key is null, a sequence or a
// mapping are left out). Null with a Python error set on failure.
PyObject* yaml_value_to_py(const yaml::Value& value);

}  // namespace nimbrook::python
