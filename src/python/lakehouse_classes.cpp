// LakehouseReader, ResolvedContent, NodeWithContent, ResolvedConfig's
// open_lakehouse_reader and GraphIndex.read_node_with_content.
#include "lakehouse_classes.h"

#include <variant>

#include "async_methods.h"
#include "config_class.h"
#include "graph_index.h"
#include "node_class.h"

namespace nimbrook::python {

namespace content = lakehouse::content;

// The failure from read_node is turned into a PendingError by map_err while the lock is still
// held, so the caller gets a value it can pass on without the reader.
std::expected<lakehouse::NodeWithContent, PendingError> read_under_lock(SharedReader& shared,
                                                                         const index::GraphIndex& index,
                                                                         std::string_view node_id) {
  // An exception escaping the read (memory running out) ends the call, and
  // the lock is given back: the reader's cache keeps its entries consistent
  // through one, so the reader stays usable.
  std::lock_guard<std::mutex> lock(shared.mutex);
  // The lock covers the whole read, so synchronous and awaitable reads through one shared reader
  // run one at a time.
  Result<lakehouse::NodeWithContent> result = shared.reader.read_node(index, node_id);
  if (!result) return std::unexpected(map_err(std::move(result.error())));
  // The node and content are moved out of the Result; the lock is released only when this function
  // returns.
  return std::move(*result);
}

// The value is moved into the new object, so the caller's copy is left moved-from.
PyObject* wrap_node_with_content(lakehouse::NodeWithContent value) { return wrap(PyNodeWithContent{std::move(value)}); }

namespace {

// --- The reader's lock around the counters --------------------------------------

template <class F>
PyObject* with_cache(const PyLakehouseReader& self, F read) {
  // The counters are read under the same mutex as reads, so they are never taken while a read is
  // changing the cache.
  std::lock_guard<std::mutex> lock(self.shared->mutex);
  return read(self.shared->reader.cache());
}

// --- LakehouseReader -------------------------------------------------------------

PyObject* read_and_wrap(SharedReader& shared, const index::GraphIndex& index, const std::string& node_id) {
  // Both synchronous read paths come through here. Because read_under_lock releases the mutex
  // before returning, the Python objects are created with the mutex no longer held.
  auto result = read_under_lock(shared, index, node_id);
  // The PendingError is raised as the Python exception for this call.
  if (!result) return raise(result.error());
  return wrap_node_with_content(std::move(*result));
}

constexpr Signature kReadNode = signature("LakehouseReader.read_node()", 2, {"index", "node_id"});
// The index is passed in as an argument; read_node_with_content below takes the opposite
// arrangement, and both end in read_and_wrap.
PyObject* read_node(const PyLakehouseReader& self, const Args& args) {
  std::optional<Shared<PyGraphIndex>> index;
  std::string node_id;
  // The index is dereferenced only after args.object succeeded, because a failure returns first.
  if (!args.object(0, index) || !args.text(1, node_id)) return nullptr;
  return read_and_wrap(*self.shared, (*index)->index, node_id);
}

constexpr Signature kCacheLen = signature("LakehouseReader.cache_len()", 0, {});
PyObject* cache_len(const PyLakehouseReader& self, const Args&) {
  // The entry count is read under the reader's mutex via with_cache; cache_bytes below does the
  // same for the byte total.
  return with_cache(self, [](const lakehouse::cache::ContentCache& cache) { return to_py_u64(cache.len()); });
}

constexpr Signature kCacheBytes = signature("LakehouseReader.cache_bytes()", 0, {});
PyObject* cache_bytes(const PyLakehouseReader& self, const Args&) {
  return with_cache(self, [](const lakehouse::cache::ContentCache& cache) { return to_py_u64(cache.current_bytes()); });
}

// Touches no lock.
PyObject* reader_repr(const PyLakehouseReader&) { return to_py(std::string_view("LakehouseReader()")); }

// --- GraphIndex.read_node_with_content ---------------------------------------------

constexpr Signature kReadNodeWithContent =
    signature("GraphIndex.read_node_with_content()", 2, {"reader", "node_id"});
// This mirrors LakehouseReader.read_node: it is the same read, with the reader as the argument and
// this index as self.
PyObject* read_node_with_content(const PyGraphIndex& self, const Args& args) {
  std::optional<Shared<PyLakehouseReader>> reader;
  std::string node_id;
  if (!args.object(0, reader) || !args.text(1, node_id)) return nullptr;
  return read_and_wrap(*(*reader)->shared, self.index, node_id);
}

// --- ResolvedConfig.open_lakehouse_reader ------------------------------------------

constexpr Signature kOpenLakehouseReader = signature("ResolvedConfig.open_lakehouse_reader()", 0, {});
PyObject* open_lakehouse_reader(const PyResolvedConfig& self, const Args&) {
  // Each call builds a separate reader with its own cache and mutex, so two readers opened from
  // one config share neither.
  auto reader = lakehouse::LakehouseReader::from_config(self.resolved.config);
  return wrap(PyLakehouseReader{std::make_shared<SharedReader>(std::move(reader))});
}

// --- ResolvedContent ---------------------------------------------------------------

const content::Local* as_local(const PyResolvedContent& self) { return std::get_if<content::Local>(&self.content.value); }
// Each as_ helper returns null when the variant holds another alternative, and the getters below
// test them one after another.
const content::Text* as_text(const PyResolvedContent& self) { return std::get_if<content::Text>(&self.content.value); }
const content::ExternalAsset* as_asset(const PyResolvedContent& self) {
  return std::get_if<content::ExternalAsset>(&self.content.value);
}

PyObject* content_kind(const PyResolvedContent& self) { return to_py(self.content.kind_name()); }

PyObject* content_body(const PyResolvedContent& self) {
  // Local and text content both have a body; an external asset gives None.
  if (auto* local = as_local(self)) return to_py(local->body);
  if (auto* text = as_text(self)) return to_py(text->body);
  return none();
}

PyObject* content_uri(const PyResolvedContent& self) {
  // Text and external-asset content carry a URI; local content gives None.
  if (auto* text = as_text(self)) return to_py(text->uri);
  if (auto* asset = as_asset(self)) return to_py(asset->uri);
  return none();
}

PyObject* content_format(const PyResolvedContent& self) {
  // Only external assets have a format; every other kind gives None.
  auto* asset = as_asset(self);
  return asset ? to_py(asset->format) : none();
}

PyObject* content_size_bytes(const PyResolvedContent& self) {
  auto* asset = as_asset(self);
  // Both a non-asset and an asset with an unknown size give None.
  return asset && asset->size_bytes ? to_py_u64(*asset->size_bytes) : none();
}

PyObject* content_parquet_magic_valid(const PyResolvedContent& self) {
  auto* asset = as_asset(self);
  // The stored flag itself is returned, so a known false comes back as False; only an unknown flag
  // or a non-asset gives None.
  return asset && asset->parquet_magic_valid ? to_py_bool(*asset->parquet_magic_valid) : none();
}

PyObject* content_snippet(const PyResolvedContent& self) {
  auto* asset = as_asset(self);
  // The snippet is optional even on an asset, so this can also give None.
  return asset ? to_py_optional(asset->snippet) : none();
}

constexpr Signature kToMarkdown = signature("ResolvedContent.to_markdown()", 0, {});
// to_markdown works for every kind, so callers need not check kind first.
PyObject* content_to_markdown(const PyResolvedContent& self, const Args&) { return to_py(self.content.to_markdown()); }

PyObject* content_repr(const PyResolvedContent& self) {
  std::string text;
  // body_len is the size in bytes: a local body of 12 bytes gives ResolvedContent(kind='local',
  // body_len=12). If no branch matches, the repr is the empty string.
  if (auto* local = as_local(self)) {
    text = "ResolvedContent(kind='local', body_len=" + std::to_string(local->body.size()) + ")";
  } else if (auto* t = as_text(self)) {
    text = "ResolvedContent(kind='text', uri=" + quote(t->uri) + ", body_len=" + std::to_string(t->body.size()) + ")";
  } else if (auto* asset = as_asset(self)) {
    text = "ResolvedContent(kind='external_asset', uri=" + quote(asset->uri) + ", format=" + quote(asset->format) + ")";
  }
  return to_py(text);
}

// --- NodeWithContent ---------------------------------------------------------------

PyObject* pair_node(const PyNodeWithContent& self) { return wrap(PyNode{self.value.node}); }
// The content is also copied into a new ResolvedContent on each access.
PyObject* pair_content(const PyNodeWithContent& self) { return wrap(PyResolvedContent{self.value.content}); }

// Only the id and the content kind appear in the repr.
PyObject* pair_repr(const PyNodeWithContent& self) {
  std::string text = "NodeWithContent(id=" + quote(self.value.node.metadata.id) +
                     ", kind=" + quote(self.value.content.kind_name()) + ")";
  return to_py(text);
}

// --- Docstrings ---------------------------------------------------------------------

constexpr const char* kReaderDoc =
    "Reads node content according to the configured storage mode.\n"
    "\n"
    "In ``\"local\"`` mode, returns the markdown body from disk.\n"
    "In ``\"lakehouse\"`` mode, resolves the ``source`` / ``source_uri`` field\n"
    "against the configured remote sources and returns the external content.\n"
    "\n"
    "Construct via :meth:`ResolvedConfig.open_lakehouse_reader`.\n"
    "\n"
    "Example::\n"
    "\n"
    "    config = nimbrook.load_config(\"nimbrook.toml\")\n"
    "    index  = config.open_index()\n"
    "    reader = config.open_lakehouse_reader()\n"
    "\n"
    "    result = reader.read_node(index, \"my_asset\")\n"
    "    print(result.content.to_markdown())";

constexpr const char* kContentDoc =
    "Content returned when reading a node in Python.\n"
    "\n"
    "`kind` is one of ``\"local\"``, ``\"text\"``, or ``\"external_asset\"``.\n"
    "Use `.to_markdown()` to get a human/agent-friendly string regardless of kind.";

constexpr const char* kPairDoc =
    "A graph node paired with its resolved external content.\n"
    "\n"
    "Access the raw node via `.node` and the resolved content via `.content`.";

}  // namespace

// Shared borrow: reading content does not change the index.
std::vector<PyMethodDef> graph_index_content_methods() {
  return {
      method<PyGraphIndex, Borrow::Shared, kReadNodeWithContent, read_node_with_content>(
          "read_node_with_content",
          "read_node_with_content($self, reader, node_id)\n--\n\n"
          "Read a node with external content resolution via a :class:`LakehouseReader`.\n"
          "\n"
          "Equivalent to ``reader.read_node(index, node_id)`` but callable directly\n"
          "on the index. Useful when you already have a reader open."),
  };
}

std::vector<PyMethodDef> resolved_config_reader_methods() {
  return {
      method<PyResolvedConfig, Borrow::Shared, kOpenLakehouseReader, open_lakehouse_reader>(
          "open_lakehouse_reader",
          "open_lakehouse_reader($self)\n--\n\n"
          "Open a :class:`LakehouseReader` configured from this config.\n"
          "\n"
          "In ``\"local\"`` mode the reader simply returns markdown bodies.\n"
          "In ``\"lakehouse\"`` mode it resolves ``source`` URIs against remote sources."),
  };
}

// The method table is built on the first call only and kept in a static, so later calls reuse the
// same pointer.
PyObject* make_lakehouse_reader_class() {
  static PyMethodDef* methods = [] {
    std::vector<PyMethodDef> all = {
        method<PyLakehouseReader, Borrow::Shared, kReadNode, read_node>(
            "read_node",
            "read_node($self, index, node_id)\n--\n\n"
            "Read a node and resolve its external content synchronously.\n"
            "\n"
            "Returns a :class:`NodeWithContent` with both the node metadata/body\n"
            "and the resolved content (local or external)."),
    };
    // The awaitable methods are placed after read_node and before the two cache counters, which
    // sets their order in the class.
    for (const PyMethodDef& m : lakehouse_reader_async_methods()) all.push_back(m);
    all.push_back(method<PyLakehouseReader, Borrow::Shared, kCacheLen, cache_len>(
        "cache_len", "cache_len($self)\n--\n\nNumber of entries currently in the in-memory content cache."));
    all.push_back(method<PyLakehouseReader, Borrow::Shared, kCacheBytes, cache_bytes>(
        "cache_bytes", "cache_bytes($self)\n--\n\nTotal bytes currently held in the in-memory content cache."));
    // method_table turns the vector into the array the class keeps; it is built once because it
    // sits inside the static's initializer.
    return method_table(std::move(all));
  }();
  return make_class<PyLakehouseReader>(
      "builtins.LakehouseReader", {
                                      {Py_tp_doc, const_cast<char*>(kReaderDoc)},
                                      {Py_tp_methods, methods},
                                      {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<PyLakehouseReader, reader_repr>)},
                                  });
}

PyObject* make_resolved_content_class() {
  // Like the method tables, the getter table is static and built on the first call only.
  static PyGetSetDef* getters = getset_table({
      getter<PyResolvedContent, content_kind>(
          "kind", "One of ``\"local\"``, ``\"text\"``, or ``\"external_asset\"``."),
      getter<PyResolvedContent, content_body>(
          "body", "The markdown body for ``\"local\"`` and ``\"text\"`` content; ``None`` for external assets."),
      getter<PyResolvedContent, content_uri>(
          "uri", "The external URI for ``\"text\"`` and ``\"external_asset\"`` content; ``None`` for local."),
      getter<PyResolvedContent, content_format>(
          "format", "The detected format for ``\"external_asset\"`` content (e.g. ``\"parquet\"``); ``None`` otherwise."),
      getter<PyResolvedContent, content_size_bytes>("size_bytes", "Size in bytes of the external asset, if known."),
      getter<PyResolvedContent, content_parquet_magic_valid>(
          "parquet_magic_valid", "Whether the Parquet magic header is valid (external Parquet assets only)."),
      getter<PyResolvedContent, content_snippet>("snippet", "Optional text snippet for external assets."),
  });
  // This class has a single method; every other field is exposed as a read-only getter.
  static PyMethodDef* methods = method_table({
      method<PyResolvedContent, Borrow::Shared, kToMarkdown, content_to_markdown>(
          "to_markdown", "to_markdown($self)\n--\n\nMarkdown-friendly summary suitable for agent consumption."),
  });
  return make_class<PyResolvedContent>(
      "builtins.ResolvedContent", {
                                      {Py_tp_doc, const_cast<char*>(kContentDoc)},
                                      {Py_tp_getset, getters},
                                      {Py_tp_methods, methods},
                                      {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<PyResolvedContent, content_repr>)},
                                  });
}

// NodeWithContent has getters and a repr but no methods.
PyObject* make_node_with_content_class() {
  static PyGetSetDef* getters = getset_table({
      getter<PyNodeWithContent, pair_node>("node", "The graph node (metadata + markdown body)."),
      getter<PyNodeWithContent, pair_content>("content", "The resolved content (local markdown or external asset)."),
  });
  return make_class<PyNodeWithContent>(
      "builtins.NodeWithContent", {
                                      {Py_tp_doc, const_cast<char*>(kPairDoc)},
                                      {Py_tp_getset, getters},
                                      {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<PyNodeWithContent, pair_repr>)},
                                  });
}

}  // namespace nimbrook::python
