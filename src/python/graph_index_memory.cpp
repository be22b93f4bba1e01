// GraphIndex.create_memory_node and GraphIndex.apply_memory_batch: agent
// memory from Python. Both hold the object exclusively, since both may
// change the index.
#include <map>

#include "graph_index.h"
#include "memory.h"
#include "memory_batch.h"
#include "node_class.h"
#include "result_rows.h"
#include "text.h"

namespace nimbrook::python {

namespace {

// Raises ValueError with the given message and returns raise's result, so callers can return it
// directly.
PyObject* raise_value_error(std::string message) {
  return raise(PendingError{PendingError::Type::Value, std::move(message)});
}

constexpr Signature kCreateMemoryNode =
    signature("GraphIndex.create_memory_node()", 2,
              {"node_id", "kind", "body", "links", "project", "source_task", "source_session", "source_tool",
               "extraction_method", "confidence", "valid_from", "valid_until", "supersedes", "canonical_id"});
// node_id and kind are required; everything else is optional. The kind is checked only after all
// arguments convert, and an unknown kind raises ValueError before any node is built.
PyObject* create_memory_node(PyGraphIndex& self, const Args& args) {
  std::string id;
  std::string kind_name;
  std::string body;
  std::vector<std::string> links;
  memory::MemoryContext context;
  if (!args.text(0, id) || !args.text(1, kind_name) || !args.text(2, body) || !args.text_list(3, links) ||
      !args.optional_text(4, context.project) || !args.optional_text(5, context.source_task) ||
      !args.optional_text(6, context.source_session) || !args.optional_text(7, context.source_tool) ||
      !args.optional_text(8, context.extraction_method) || !args.optional_real(9, context.confidence) ||
      !args.optional_text(10, context.valid_from) || !args.optional_text(11, context.valid_until) ||
      !args.optional_text(12, context.supersedes) || !args.optional_text(13, context.canonical_id)) {
    return nullptr;
  }
  std::optional<memory::MemoryKind> kind = memory::parse_memory_kind(kind_name);
  if (!kind) return raise_value_error(text::fill("unsupported memory kind: {}", kind_name));
  // A node file with a blank id cannot be read back, and one such file makes
  // every later open of the graph fail: refuse it before writing.
  if (text::is_blank(id)) return raise(Error::graph_index("node id must not be blank"));
  // All the optional provenance fields travel in context; create_node then writes the node, and
  // its error, if any, is raised.
  node::Node node =
      memory::new_memory_node_with_context(std::move(id), *kind, std::move(body), std::move(links), context);
  Result<node::Node> created = self.index.create_node(std::move(node));
  if (!created) return raise(std::move(created.error()));
  return wrap(PyNode{std::move(*created)});
}

// One operation dictionary, its keys and values as text.
using OperationDict = std::map<std::string, std::string, std::less<>>;

// A non-dict raises TypeError. Every key and value must convert to text, and if two keys convert
// to the same text, the later pair in the items list wins. On failure out may already hold some
// pairs.
bool to_operation_dict(PyObject* obj, OperationDict& out) {
  if (!PyDict_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'dict'", type_name(obj).c_str());
    return false;
  }
  // A snapshot: converting a key may run Python code that changes the dict.
  Ref items(PyDict_Items(obj));
  if (!items) return false;
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    std::string key;
    std::string value;
    // PyList_GetItem and PyTuple_GetItem return borrowed references, which stay valid because
    // items holds the snapshot.
    if (!to_text(PyTuple_GetItem(pair, 0), key) || !to_text(PyTuple_GetItem(pair, 1), value)) return false;
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return true;
}

// A sequence of operation dictionaries; a str is never read as one.
bool to_operation_dicts(PyObject* obj, std::vector<OperationDict>& out) {
  // A str is itself a sequence and would otherwise be iterated one character at a time.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a list of dict, got a single 'str'");
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'Sequence'", type_name(obj).c_str());
    return false;
  }
  Ref iter(PyObject_GetIter(obj));
  if (!iter) return false;
  // Items are collected locally, so out is assigned only when every item converted.
  std::vector<OperationDict> dicts;
  while (Ref item{PyIter_Next(iter.get())}) {
    OperationDict dict;
    if (!to_operation_dict(item.get(), dict)) return false;
    dicts.push_back(std::move(dict));
  }
  // PyIter_Next returns null both at the end and on error, so only a set error tells them apart.
  if (PyErr_Occurred()) return false;
  out = std::move(dicts);
  return true;
}

// The first dictionary that names no known operation, or lacks a required
// key, ends the parse: nothing of the batch is checked or applied.
std::optional<std::vector<batch::MemoryBatchOperation>> parse_memory_batch(const std::vector<OperationDict>& dicts) {
  std::vector<batch::MemoryBatchOperation> operations;
  operations.reserve(dicts.size());
  for (const OperationDict& dict : dicts) {
    auto op_at = dict.find("op");
    // A dict without "op" gets empty text, which matches no operation and ends in the
    // unknown-operation error.
    const std::string op = op_at == dict.end() ? std::string() : op_at->second;
    const char* missing = nullptr;
    // Records only the first missing key and returns empty text so the operation can still be
    // built; the check after the branches then rejects it. For example, {"op": "merge",
    // "source_id": "b"} fails with target_id as the required key.
    auto required = [&](const char* key) -> std::string {
      auto at = dict.find(key);
      if (at != dict.end()) return at->second;
      if (!missing) missing = key;
      return {};
    };
    if (op == "update") {
      std::string id = required("id");
      std::string body = required("body");
      operations.emplace_back(batch::MemoryBatchOperation::Update{std::move(id), std::move(body)});
    } else if (op == "suppress") {
      std::string id = required("id");
      // reason is optional: an absent key gives nullopt.
      auto reason = dict.find("reason");
      operations.emplace_back(batch::MemoryBatchOperation::Suppress{
          std::move(id), reason == dict.end() ? std::nullopt : std::optional<std::string>(reason->second)});
    } else if (op == "unsuppress") {
      operations.emplace_back(batch::MemoryBatchOperation::Unsuppress{required("id")});
    } else if (op == "merge") {
      std::string target = required("target_id");
      std::string source = required("source_id");
      operations.emplace_back(batch::MemoryBatchOperation::Merge{std::move(target), std::move(source)});
    } else {
      raise_value_error(text::fill("unknown memory batch operation {}", quote(op)));
      return std::nullopt;
    }
    if (missing) {
      raise_value_error(text::fill("memory batch {} requires {}", quote(op), quote(missing)));
      return std::nullopt;
    }
  }
  return operations;
}

// The two result shapes differ in their last key: a preview reports how many operations were
// checked, and an applied batch lists the strings apply_memory_batch returns.
RowKeys<3> preview_keys({"ok", "preview", "operations"});
RowKeys<3> applied_keys({"ok", "preview", "applied"});

constexpr Signature kApplyMemoryBatch = signature("GraphIndex.apply_memory_batch()", 1, {"operations", "preview"});
// Parsing covers the whole batch before any operation is validated or applied, so a malformed dict
// leaves the index untouched.
PyObject* apply_memory_batch(PyGraphIndex& self, const Args& args) {
  std::vector<OperationDict> dicts;
  bool preview = false;
  if (!(to_operation_dicts(args.get(0), dicts) || args.argument_error(0)) || !args.boolean(1, preview)) return nullptr;
  auto operations = parse_memory_batch(dicts);
  if (!operations) return nullptr;

  // In preview mode the batch is only validated against the index. Three valid operations, for
  // example, give {"ok": True, "preview": True, "operations": 3}.
  if (preview) {
    if (Status checked = batch::validate_memory_batch(self.index, *operations); !checked)
      return raise(std::move(checked.error()));
    RowDict row(preview_keys);
    if (!row || !row.put(to_py_bool(true)) || !row.put(to_py_bool(true)) || !row.put(to_py_u64(operations->size())))
      return nullptr;
    return row.release();
  }
  Result<std::vector<std::string>> applied = batch::apply_memory_batch(self.index, *operations);
  if (!applied) return raise(std::move(applied.error()));
  RowDict row(applied_keys);
  if (!row || !row.put(to_py_bool(true)) || !row.put(to_py_bool(false)) || !row.put(to_py_list(*applied)))
    return nullptr;
  return row.release();
}

}  // namespace

// Both methods borrow exclusively because either may change the index.
std::vector<PyMethodDef> graph_index_memory_methods() {
  using G = PyGraphIndex;
  constexpr Borrow X = Borrow::Exclusive;
  return {
      method<G, X, kCreateMemoryNode, create_memory_node>(
          "create_memory_node",
          "create_memory_node($self, node_id, kind, body=\"\", links=None, project=None, source_task=None, "
          "source_session=None, source_tool=None, extraction_method=None, confidence=None, valid_from=None, "
          "valid_until=None, supersedes=None, canonical_id=None)\n--\n\n"),
      method<G, X, kApplyMemoryBatch, apply_memory_batch>(
          "apply_memory_batch", "apply_memory_batch($self, operations, preview=False)\n--\n\n"),
  };
}

}  // namespace nimbrook::python
