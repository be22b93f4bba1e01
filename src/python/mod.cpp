// Module entry: creates the exception type and publishes the module's names.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_nimbrook", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__nimbrook() {
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  PyObject* error = PyErr_NewException("_nimbrook.PyNimBrookError", PyExc_Exception, nullptr);
  if (!error || PyModule_AddObject(module, "NimBrookError", error) < 0) {
    Py_XDECREF(error);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
