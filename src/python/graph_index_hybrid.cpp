// GraphIndex.hybrid_search: the hybrid ranking from Python. The weights of
// the four signals are not parameters; they keep the ranking's defaults.
#include "graph_index.h"
#include "query.h"
#include "result_rows.h"

namespace nimbrook::python {

namespace {

// Keys of each result dict; each put call consumes the next key, so this list and the nine puts
// below must stay in the same order.
RowKeys<9> hybrid_row_keys({"id", "type", "relative_path", "score", "signals", "reasons", "summary", "modified_unix",
                            "canonical_id"});

// The chain stops at the first failed conversion or put and returns nullptr with the Python error
// set. signals becomes a dict of floats and modified_unix may become None; release hands the
// finished dict to the caller.
PyObject* hybrid_search_result_to_dict(const query::HybridSearchResult& result) {
  RowDict row(hybrid_row_keys);
  if (!row || !row.put(to_py(result.id)) || !row.put(to_py(result.type)) || !row.put(to_py(result.relative_path)) ||
      !row.put(PyFloat_FromDouble(result.score)) || !row.put(map_to_dict(result.signals, PyFloat_FromDouble)) ||
      !row.put(to_py_list(result.reasons)) || !row.put(to_py(result.summary)) ||
      !row.put(to_py_optional_i64(result.modified_unix)) || !row.put(to_py(result.canonical_id))) {
    return nullptr;
  }
  return row.release();
}

// No argument is required; all eleven are optional, with the defaults shown in the text signature.
constexpr Signature kHybridSearch =
    signature("GraphIndex.hybrid_search()", 0,
              {"query", "node_types", "tags", "project", "seed_ids", "semantic_scores", "include_suppressed",
               "include_superseded", "limit", "as_of_unix", "recency_half_life_days"});
PyObject* hybrid_search(const PyGraphIndex& self, const Args& args) {
  std::string text;
  query::HybridQueryOptions options;
  // Starts from the options' own default, so an omitted limit keeps that default (20 in the text
  // signature).
  std::uint64_t limit = options.limit;
  if (!args.text(0, text) || !args.text_list(1, options.node_types) || !args.text_list(2, options.tags) ||
      !args.optional_text(3, options.project) || !args.text_list(4, options.seed_ids) ||
      !args.text_double_map(5, options.semantic_scores) || !args.boolean(6, options.include_suppressed) ||
      !args.boolean(7, options.include_superseded) || !args.u64(8, limit) || !args.optional_i64(9, options.as_of_unix) ||
      !args.real(10, options.recency_half_life_days)) {
    return nullptr;
  }
  // Only the empty query means "no query": white space is a query.
  if (!text.empty()) options.query = std::move(text);
  options.limit = limit;
  // The results keep the ranking's order and are converted into a list of dicts by
  // hybrid_search_result_to_dict.
  std::vector<query::HybridSearchResult> results = query::hybrid_search_index(self.index, options);
  return to_py_rows(std::span<const query::HybridSearchResult>(results), hybrid_search_result_to_dict);
}

}  // namespace

std::vector<PyMethodDef> graph_index_hybrid_methods() {
  return {
      method<PyGraphIndex, Borrow::Shared, kHybridSearch, hybrid_search>(
          "hybrid_search",
          "hybrid_search($self, query=\"\", node_types=None, tags=None, project=None, seed_ids=None, "
          "semantic_scores=None, include_suppressed=False, include_superseded=False, limit=20, as_of_unix=None, "
          "recency_half_life_days=30.0)\n--\n\n"),
  };
}

}  // namespace nimbrook::python
