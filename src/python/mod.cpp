// The module's entry point: made once per process, in the main interpreter
// only, publishing its names in one fixed order, each also appended to
// __all__. Nothing else happens at import: no thread, no file, no
// environment variable.
#include <cstdint>

#include "config_class.h"
#include "frame.h"
#include "graph_index.h"
#include "lakehouse_classes.h"
#include "node_class.h"
#include "traversal.h"

namespace nimbrook::python {

namespace {

// No per-module state and no method table: the two functions are added by
// the module body so that they take their place in the published order.
// A size of 0 (not -1) makes a re-import call PyInit__nimbrook again, which
// hands back the one module object instead of a copy of its dict.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_nimbrook", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// The main interpreter's ID, the same in every process. The module object
// and its type objects are made once per process and belong to the
// interpreter that made them: only the main interpreter, which every process
// has and which outlives every sub-interpreter, may make and use them,
// whichever interpreter tries to import the module first.
constexpr std::int64_t kMainInterpreterId = 0;
PyObject* module_object = nullptr;  // the one module of the process, once made

PyObject* new_ref(PyObject* borrowed) {
  Py_XINCREF(borrowed);
  return borrowed;
}

PyObject* make_function(PyObject* module, PyMethodDef* def) {
  Ref name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(def, module, name.get());
}

struct Export {
  const char* name;
  PyObject* (*make)(PyObject* module);  // a new reference, or null with an error set
};

// The published names, in order. The configuration and lakehouse classes and
// load_config take the places marked for them.
const Export kExports[] = {
    {"NimBrookError", [](PyObject*) { return new_ref(nimbrook_error_type()); }},
    {"ResolvedConfig", [](PyObject*) { return make_resolved_config_class(); }},
    {"GraphIndex", [](PyObject*) { return make_graph_index_class(); }},
    {"Node", [](PyObject*) { return make_node_class(); }},
    {"TraversalNode", [](PyObject*) { return make_traversal_node_class(); }},
    {"TraversalResult", [](PyObject*) { return make_traversal_result_class(); }},
    {"ResolvedContent", [](PyObject*) { return make_resolved_content_class(); }},
    {"NodeWithContent", [](PyObject*) { return make_node_with_content_class(); }},
    {"LakehouseReader", [](PyObject*) { return make_lakehouse_reader_class(); }},
    {"load_config", [](PyObject* module) { return make_function(module, load_config_def()); }},
    {"open_index", [](PyObject* module) { return make_function(module, open_index_def()); }},
};

// Runs the module body on a new module object; null with an error set when a
// step fails.
PyObject* make_module() {
  Ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  Ref all(PyList_New(0));
  if (!all) return nullptr;
  Py_INCREF(all.get());
  if (PyModule_AddObject(module.get(), "__all__", all.get()) < 0) {
    Py_DECREF(all.get());
    return nullptr;
  }
  for (const Export& e : kExports) {
    Ref value(e.make(module.get()));
    if (!value) return nullptr;
    Ref name(PyUnicode_FromString(e.name));
    if (!name || PyList_Append(all.get(), name.get()) < 0) return nullptr;
    if (PyModule_AddObject(module.get(), e.name, value.get()) < 0) return nullptr;
    value.release();  // PyModule_AddObject took it
  }
  return module.release();
}

PyObject* init() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  // A refusal records nothing, so a sub-interpreter that tries first does not
  // keep the main interpreter from importing the module afterwards.
  if (id != kMainInterpreterId) {
    PyErr_SetString(PyExc_ImportError,
                    "nimbrook._nimbrook cannot be imported into a sub-interpreter: only the main interpreter of "
                    "a process can import it");
    return nullptr;
  }
  if (!module_object) {
    module_object = make_module();
    if (!module_object) return nullptr;
  }
  Py_INCREF(module_object);
  return module_object;
}

}  // namespace

}  // namespace nimbrook::python

PyMODINIT_FUNC PyInit__nimbrook() {
  return nimbrook::python::guarded([] { return nimbrook::python::init(); }, static_cast<PyObject*>(nullptr));
}
