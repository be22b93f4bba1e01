/*
 * Builds the Python GraphIndex class and the open_index module function around one
 * index::GraphIndex, and defines the core member group: open, list_nodes, read_node, backlinks and
 * update_file. Each method parses its arguments through Args, calls the index, and turns a failed
 * Result into a raised Python exception. Readers borrow the object shared and update_file borrows
 * it exclusively. make_graph_index_class gathers every group from graph_index_method_groups and
 * puts the members in the order of kGraphIndexMemberOrder. It keeps the method and getter tables
 * in statics, so they are computed only on its first call.
 */
#include "graph_index.h"

#include <climits>

#include "node_class.h"

namespace nimbrook::python {

namespace {

// Every method of the class, in the order the class defines them. A name
// whose group is not built yet is skipped.
constexpr const char* kGraphIndexMemberOrder[] = {
    "open",
    "list_nodes",
    "read_node",
    "search",
    "hybrid_search",
    "backlinks",
    "changed_since",
    "update_file",
    "create_node",
    "create_memory_node",
    "update_node",
    "delete_node",
    "suppress_node",
    "unsuppress_node",
    "merge_nodes",
    "apply_memory_batch",
    "recall_bundle",
    "read_node_async",
    "traverse",
    "traverse_async",
    "read_node_with_content",
};

// The order of groups in this list does not decide the published order; methods_in_order
// rearranges the combined members by kGraphIndexMemberOrder.
std::vector<std::vector<PyMethodDef>> graph_index_method_groups() {
  return {
      graph_index_core_methods(),
      graph_index_mutation_methods(),
      graph_index_traversal_methods(),
      graph_index_query_methods(),
      graph_index_hybrid_methods(),
      graph_index_memory_methods(),
      graph_index_content_methods(),
      graph_index_async_methods(),
  };
}

// Serves both the class method GraphIndex.open and the module function open_index. A non-text
// argument returns nullptr with the error left by args.text, and a failed open is raised from its
// error; otherwise the opened index is moved into a new Python object.
PyObject* open_graph(const Args& args) {
  std::string root;
  if (!args.text(0, root)) return nullptr;
  Result<index::GraphIndex> opened = index::GraphIndex::open(std::filesystem::path(root));
  if (!opened) return raise(std::move(opened.error()));
  return wrap(PyGraphIndex{std::move(*opened)});
}

// The two signatures differ only in the callable name they carry; both require exactly one
// argument, root_path.
constexpr Signature kOpen = signature("GraphIndex.open()", 1, {"root_path"});
constexpr Signature kOpenIndex = signature("open_index()", 1, {"root_path"});

// Getter behind the read-only root_path attribute, returned as a Python path object.
PyObject* get_root_path(const PyGraphIndex& self) { return to_py_path(self.index.root_path()); }

constexpr Signature kListNodes = signature("GraphIndex.list_nodes()", 0, {});
// The list follows the order sorted_ids gives, so two calls on an unchanged index return the same
// list.
PyObject* list_nodes(const PyGraphIndex& self, const Args&) {
  std::vector<std::string> ids = self.index.sorted_ids();
  return to_py_list(ids);
}

constexpr Signature kReadNode = signature("GraphIndex.read_node()", 1, {"node_id"});
PyObject* read_node(const PyGraphIndex& self, const Args& args) {
  std::string id;
  if (!args.text(0, id)) return nullptr;
  Result<node::Node> node = self.index.read_node(id);
  if (!node) return raise(std::move(node.error()));
  return wrap(PyNode{std::move(*node)});
}

constexpr Signature kBacklinks = signature("GraphIndex.backlinks()", 1, {"node_id"});
PyObject* backlinks(const PyGraphIndex& self, const Args& args) {
  std::string id;
  if (!args.text(0, id)) return nullptr;
  Result<std::vector<std::string>> ids = self.index.backlinks(id);
  if (!ids) return raise(std::move(ids.error()));
  return to_py_list(*ids);
}

constexpr Signature kUpdateFile = signature("GraphIndex.update_file()", 1, {"path"});
// Needs an exclusive borrow because the index may change; an empty optional from the index becomes
// None, otherwise the id string is returned.
PyObject* update_file(PyGraphIndex& self, const Args& args) {
  std::string path;
  if (!args.text(0, path)) return nullptr;
  Result<std::optional<std::string>> id = self.index.update_file(std::filesystem::path(path));
  if (!id) return raise(std::move(id.error()));
  return to_py_optional(*id);
}

// The len() slot does not pass through the method wrapper, so it takes its own shared hold on the
// object and returns -1 if that fails. A count above PY_SSIZE_T_MAX raises OverflowError instead
// of being truncated, and -1 with an error set is the CPython failure value for a length slot.
Py_ssize_t length(PyObject* self) {
  return guarded(
      [&]() -> Py_ssize_t {
        auto held = Shared<PyGraphIndex>::take(self);
        if (!held) return -1;
        std::size_t n = (*held)->index.size();
        if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
          PyErr_SetNone(PyExc_OverflowError);
          return -1;
        }
        return static_cast<Py_ssize_t>(n);
      },
      static_cast<Py_ssize_t>(-1));
}

// For an index of three nodes this yields GraphIndex(root_path=<quoted path>, nodes=3), reading
// the same size() that len() reports.
PyObject* repr(const PyGraphIndex& self) {
  std::string text = "GraphIndex(root_path=" + quote(display(self.index.root_path())) +
                     ", nodes=" + std::to_string(self.index.size()) + ")";
  return to_py(text);
}

}  // namespace

// open is registered with METH_CLASS, so it is called on the class, not on an instance. The
// strings in the form "name(args)\n--\n\n" give inspect the text signature.
std::vector<PyMethodDef> graph_index_core_methods() {
  return {
      function<kOpen, open_graph>("open", "open($cls, root_path)\n--\n\n", METH_CLASS),
      method<PyGraphIndex, Borrow::Shared, kListNodes, list_nodes>("list_nodes", "list_nodes($self)\n--\n\n"),
      method<PyGraphIndex, Borrow::Shared, kReadNode, read_node>("read_node", "read_node($self, node_id)\n--\n\n"),
      method<PyGraphIndex, Borrow::Shared, kBacklinks, backlinks>("backlinks", "backlinks($self, node_id)\n--\n\n"),
      method<PyGraphIndex, Borrow::Exclusive, kUpdateFile, update_file>("update_file", "update_file($self, path)\n--\n\n"),
  };
}

PyObject* make_graph_index_class() {
  static std::optional<std::vector<PyMethodDef>> methods =
      methods_in_order(graph_index_method_groups(), kGraphIndexMemberOrder);
  // The static is computed once, so a failed ordering stays failed: every later call also returns
  // panic's result without building the class.
  if (!methods) return panic("a GraphIndex method is missing from the member order");
  // CPython keeps pointers to the method and getset tables for the life of the class, so they are
  // held in static storage.
  static PyMethodDef* method_defs = method_table(*methods);
  static PyGetSetDef* getters = getset_table({getter<PyGraphIndex, get_root_path>("root_path")});
  // Py_mp_length makes len(index) work through length, and Py_tp_repr routes repr through
  // unary_slot to repr.
  return make_class<PyGraphIndex>("builtins.GraphIndex",
                                  {
                                      {Py_tp_methods, method_defs},
                                      {Py_tp_getset, getters},
                                      {Py_mp_length, reinterpret_cast<void*>(&length)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<PyGraphIndex, repr>)},
                                  });
}

PyMethodDef* open_index_def() {
  // Static so the returned address stays valid for as long as the module keeps the definition.
  static PyMethodDef def = function<kOpenIndex, open_graph>("open_index", "open_index(root_path)\n--\n\n");
  return &def;
}

}  // namespace nimbrook::python
