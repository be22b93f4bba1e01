#include "config_class.h"

namespace nimbrook::python {

std::vector<PyMethodDef> resolved_config_core_methods() { return {}; }

PyObject* make_resolved_config_class() {
  return make_class<PyResolvedConfig>("builtins.ResolvedConfig", {});
}

PyMethodDef* load_config_def() {
  static PyMethodDef def = {"load_config", nullptr, METH_VARARGS | METH_KEYWORDS, "load_config(path)\n--\n\n"};
  return &def;
}

}  // namespace nimbrook::python
