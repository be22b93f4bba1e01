// GraphIndex members that query the index: the text search, the change list
// and recall bundles. Each holds the object shared for the whole call and
// returns new lists and dicts whose keys come in a fixed order.
#include "graph_index.h"
#include "node_class.h"
#include "query.h"
#include "recall.h"
#include "result_rows.h"

namespace nimbrook::python {

namespace {

// --- GraphIndex.search -----------------------------------------------------

RowKeys<7> search_row_keys({"id", "type", "relative_path", "score", "matched", "summary", "modified_unix"});

// Each put fills the next key of search_row_keys, so the puts must stay in the key list's order;
// adding or moving a field means changing both. A null from creating the dict or from any
// converter stops at that step and returns null.
PyObject* search_result_to_dict(const query::SearchResult& result) {
  RowDict row(search_row_keys);
  if (!row || !row.put(to_py(result.id)) || !row.put(to_py(result.type)) || !row.put(to_py(result.relative_path)) ||
      !row.put(to_py_i64(result.score)) || !row.put(to_py_list(result.matched)) || !row.put(to_py(result.summary)) ||
      !row.put(to_py_optional_i64(result.modified_unix))) {
    return nullptr;
  }
  return row.release();
}

constexpr Signature kSearch = signature(
    "GraphIndex.search()", 0, {"query", "node_type", "tags", "include_suppressed", "limit", "modified_since_unix"});
PyObject* search(const PyGraphIndex& self, const Args& args) {
  std::string text;
  query::QueryOptions options;
  // Preset to 50, the limit default shown in the docstring.
  std::uint64_t limit = 50;
  if (!args.text(0, text) || !args.optional_text(1, options.node_type) || !args.text_list(2, options.tags) ||
      !args.boolean(3, options.include_suppressed) || !args.u64(4, limit) ||
      !args.optional_i64(5, options.modified_since_unix)) {
    return nullptr;
  }
  // An empty query string leaves options.query unset rather than setting it to "", so the default
  // query="" is passed on as no query text.
  if (!text.empty()) options.query = std::move(text);
  options.limit = limit;
  // A failed search raises; otherwise each result becomes one dict in a new list.
  Result<std::vector<query::SearchResult>> results = query::search_index(self.index, options);
  if (!results) return raise(std::move(results.error()));
  // to_py_rows calls search_result_to_dict once for each result, in the order search_index
  // returned them.
  return to_py_rows(std::span<const query::SearchResult>(*results), search_result_to_dict);
}

// --- GraphIndex.changed_since ----------------------------------------------

RowKeys<3> change_row_keys({"id", "relative_path", "modified_unix"});

// The puts follow change_row_keys in order: id, relative_path, modified_unix.
PyObject* graph_change_to_dict(const query::GraphChange& change) {
  RowDict row(change_row_keys);
  if (!row || !row.put(to_py(change.id)) || !row.put(to_py(change.relative_path)) ||
      !row.put(to_py_i64(change.modified_unix))) {
    return nullptr;
  }
  return row.release();
}

constexpr Signature kChangedSince = signature("GraphIndex.changed_since()", 1, {"since_unix"});
PyObject* changed_since(const PyGraphIndex& self, const Args& args) {
  std::int64_t since = 0;
  if (!args.i64(0, since)) return nullptr;
  // This query returns a plain vector, not a Result, so the only failure this call can report is a
  // conversion failure.
  std::vector<query::GraphChange> changes = query::changed_since(self.index, since);
  return to_py_rows(std::span<const query::GraphChange>(changes), graph_change_to_dict);
}

// --- GraphIndex.recall_bundle ----------------------------------------------

RowKeys<9> recall_keys(
    {"id", "type", "summary", "body_excerpt", "links", "backlinks", "relevance_reason", "metadata", "markdown"});

// Metadata values go through yaml_value_to_py, and the markdown text is built by to_markdown at
// conversion time. Each put must keep the order of recall_keys.
PyObject* recall_bundle_to_dict(const recall::RecallBundle& bundle) {
  RowDict row(recall_keys);
  if (!row || !row.put(to_py(bundle.id)) || !row.put(to_py(bundle.type)) || !row.put(to_py(bundle.summary)) ||
      !row.put(to_py(bundle.body_excerpt)) || !row.put(to_py_list(bundle.links)) ||
      !row.put(to_py_list(bundle.backlinks)) || !row.put(to_py(bundle.relevance_reason)) ||
      !row.put(map_to_dict(bundle.metadata, yaml_value_to_py)) || !row.put(to_py(bundle.to_markdown()))) {
    return nullptr;
  }
  return row.release();
}

constexpr Signature kRecallBundle = signature("GraphIndex.recall_bundle()", 1, {"node_id", "reason", "body_chars"});
PyObject* recall_bundle(const PyGraphIndex& self, const Args& args) {
  std::string id;
  std::string reason;
  // Preset to 1200, the body_chars default shown in the docstring.
  std::uint64_t body_chars = 1200;
  if (!args.text(0, id) || !args.text(1, reason) || !args.u64(2, body_chars)) return nullptr;
  Result<recall::RecallBundle> bundle = recall::recall_bundle(self.index, id, reason, body_chars);
  if (!bundle) return raise(std::move(bundle.error()));
  return recall_bundle_to_dict(*bundle);
}

}  // namespace

std::vector<PyMethodDef> graph_index_query_methods() {
  using G = PyGraphIndex;
  // Every query method here is registered with a shared borrow and takes self as const.
  constexpr Borrow S = Borrow::Shared;
  return {
      method<G, S, kSearch, search>("search",
                                    "search($self, query=\"\", node_type=None, tags=None, include_suppressed=False, "
                                    "limit=50, modified_since_unix=None)\n--\n\n"),
      method<G, S, kChangedSince, changed_since>("changed_since", "changed_since($self, since_unix)\n--\n\n"),
      method<G, S, kRecallBundle, recall_bundle>(
          "recall_bundle", "recall_bundle($self, node_id, reason=\"\", body_chars=1200)\n--\n\n"),
  };
}

}  // namespace nimbrook::python
