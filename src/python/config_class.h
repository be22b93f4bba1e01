// The Python class ResolvedConfig, which holds one loaded configuration, and
// the module function load_config.
//
// The class's methods come in groups like GraphIndex's: the graph opener
// lives in config_class.cpp, the lakehouse reader's opener with the
// lakehouse classes. make_resolved_config_class publishes them in the
// class's fixed member order.
#pragma once

#include <vector>

#include "config/schema.h"
#include "frame.h"

namespace nimbrook::python {

struct PyResolvedConfig {
  config::schema::ResolvedConfig resolved;
};

// A new reference to the ResolvedConfig class, made on the first call.
PyObject* make_resolved_config_class();

// The module function load_config(path).
PyMethodDef* load_config_def();

// --- Member groups, each defined in its own file. ---------------------------
std::vector<PyMethodDef> resolved_config_core_methods();    // config_class.cpp
std::vector<PyMethodDef> resolved_config_reader_methods();  // lakehouse_classes.cpp

}  // namespace nimbrook::python
