/*
 * Builds the Python ResolvedConfig class and the module function load_config. load_config reads
 * one required path, loads it through NimBrookConfig::load and wraps the result, so each
 * ResolvedConfig object holds one loaded configuration. Getters and the repr read that
 * configuration under a shared borrow. The class's methods come from two groups, which
 * methods_in_order merges into kResolvedConfigMemberOrder. The method and getter tables are
 * function statics: they are built on the first call and kept for the process.
 */
#include "config_class.h"

#include "graph_index.h"

namespace nimbrook::python {

namespace {

namespace schema = config::schema;

// Every method of the class, in the order the class defines them.
constexpr const char* kResolvedConfigMemberOrder[] = {
    "open_index",
    "open_lakehouse_reader",
};

// The order of the groups here has no effect, because methods_in_order puts the methods in the
// member order by name.
std::vector<std::vector<PyMethodDef>> resolved_config_method_groups() {
  return {resolved_config_core_methods(), resolved_config_reader_methods()};
}

constexpr Signature kLoadConfig = signature("load_config()", 1, {"path"});
PyObject* load_config(const Args& args) {
  std::string path;
  // The signature marks path as required, so bind has already refused a call without it. text
  // fails only when the argument is not a str or cannot be encoded.
  if (!args.text(0, path)) return nullptr;
  Result<schema::ResolvedConfig> loaded = schema::NimBrookConfig::load(path);
  if (!loaded) return raise(std::move(loaded.error()));
  return wrap(PyResolvedConfig{std::move(*loaded)});
}

PyObject* get_root_path(const PyResolvedConfig& self) { return to_py_path(self.resolved.root_path); }
PyObject* get_config_path(const PyResolvedConfig& self) { return to_py_path(self.resolved.config_path); }
PyObject* get_storage_mode(const PyResolvedConfig& self) {
  return to_py(schema::storage_mode_name(self.resolved.config.storage.mode));
}

// Each call opens the graph afresh, so two indexes from one configuration
// are independent.
constexpr Signature kOpenIndex = signature("ResolvedConfig.open_index()", 0, {});
PyObject* open_index(const PyResolvedConfig& self, const Args&) {
  Result<index::GraphIndex> opened = index::GraphIndex::open(self.resolved.root_path);
  if (!opened) return raise(std::move(opened.error()));
  return wrap(PyGraphIndex{std::move(*opened)});
}

PyObject* repr(const PyResolvedConfig& self) {
  std::string text = "ResolvedConfig(root_path=" + quote(display(self.resolved.root_path)) +
                     ", storage_mode=" + quote(schema::storage_mode_name(self.resolved.config.storage.mode)) + ")";
  return to_py(text);
}

}  // namespace

std::vector<PyMethodDef> resolved_config_core_methods() {
  return {
      method<PyResolvedConfig, Borrow::Shared, kOpenIndex, open_index>("open_index", "open_index($self)\n--\n\n"),
  };
}

PyObject* make_resolved_config_class() {
  // Runs once. If it yields nullopt, the static stays empty, so every later call takes the panic
  // path below again.
  static std::optional<std::vector<PyMethodDef>> methods =
      methods_in_order(resolved_config_method_groups(), kResolvedConfigMemberOrder);
  if (!methods) return panic("a ResolvedConfig method is missing from the member order");
  // method_table allocates a sentinel-terminated copy that is never freed, which the type needs
  // for as long as it lives.
  static PyMethodDef* method_defs = method_table(*methods);
  static PyGetSetDef* getters = getset_table({
      getter<PyResolvedConfig, get_root_path>("root_path"),
      getter<PyResolvedConfig, get_config_path>("config_path"),
      getter<PyResolvedConfig, get_storage_mode>("storage_mode"),
  });
  // make_class builds the type only on the first call of the process; later calls return a new
  // reference to the same type, and the slots passed then are ignored.
  return make_class<PyResolvedConfig>("builtins.ResolvedConfig",
                                      {
                                          {Py_tp_methods, method_defs},
                                          {Py_tp_getset, getters},
                                          {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<PyResolvedConfig, repr>)},
                                      });
}

PyMethodDef* load_config_def() {
  static PyMethodDef def = function<kLoadConfig, load_config>("load_config", "load_config(path)\n--\n\n");
  return &def;
}

}  // namespace nimbrook::python
