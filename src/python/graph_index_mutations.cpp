// GraphIndex members that change nodes. Each holds the object exclusively for
// the whole call; the graph store writes the node file first and updates the
// index after.
#include "graph_index.h"
#include "node_class.h"
#include "text.h"

namespace nimbrook::python {

namespace {

// The 1 is the number of leading arguments that have no default, matching the docstring where only
// node_id is required; the names give the order Args reads positions in.
constexpr Signature kCreateNode =
    signature("GraphIndex.create_node()", 1, {"node_id", "node_type", "body", "links"});
PyObject* create_node(PyGraphIndex& self, const Args& args) {
  std::string id;
  // Preset to "note", the node_type default the docstring advertises.
  std::string type = "note";
  std::string body;
  std::vector<std::string> links;
  // The reads stop at the first argument that fails, and the null goes back to Python as the
  // call's failure.
  if (!args.text(0, id) || !args.text(1, type) || !args.text(2, body) || !args.text_list(3, links)) return nullptr;
  // A node file with a blank id or type cannot be read back, and one such
  // file makes every later open of the graph fail: refuse it before writing.
  if (text::is_blank(id)) return raise(Error::graph_index("node id must not be blank"));
  if (text::is_blank(type)) return raise(Error::graph_index("node type must not be blank"));
  node::Node node;
  // The id is copied here, not moved, because it is used again below to build the file name.
  node.metadata.id = id;
  node.metadata.node_type = std::move(type);
  node.metadata.links = std::move(links);
  node.body = std::move(body);
  // The file name comes from the id, so id "alpha" is stored at the relative path "alpha.md".
  node.relative_path = std::filesystem::path(id + ".md");
  // The node is moved into the index; on success the node it returns, not the local one, is what
  // Python receives.
  Result<node::Node> created = self.index.create_node(std::move(node));
  if (!created) return raise(std::move(created.error()));
  return wrap(PyNode{std::move(*created)});
}

constexpr Signature kUpdateNode = signature("GraphIndex.update_node()", 2, {"node_id", "body"});
PyObject* update_node(PyGraphIndex& self, const Args& args) {
  std::string id;
  std::string body;
  if (!args.text(0, id) || !args.text(1, body)) return nullptr;
  // The frontmatter as the file holds it now, so nothing written to it from
  // outside is lost.
  Result<node::Node> node = self.index.read_node(id);
  if (!node) return raise(std::move(node.error()));
  // Only the body is replaced; the id, type, links and other frontmatter read above are written
  // back unchanged.
  node->body = std::move(body);
  // A failed write raises; on success the call returns None.
  if (Status done = self.index.update_node(*node); !done) return raise(std::move(done.error()));
  return none();
}

constexpr Signature kDeleteNode = signature("GraphIndex.delete_node()", 1, {"node_id"});
PyObject* delete_node(PyGraphIndex& self, const Args& args) {
  std::string id;
  if (!args.text(0, id)) return nullptr;
  if (Status done = self.index.delete_node(id); !done) return raise(std::move(done.error()));
  return none();
}

constexpr Signature kSuppressNode = signature("GraphIndex.suppress_node()", 1, {"node_id", "reason"});
PyObject* suppress_node(PyGraphIndex& self, const Args& args) {
  std::string id;
  std::optional<std::string> reason;
  // An omitted reason stays nullopt and is passed on as such, not as an empty string.
  if (!args.text(0, id) || !args.optional_text(1, reason)) return nullptr;
  if (Status done = self.index.suppress_node(id, std::move(reason)); !done) return raise(std::move(done.error()));
  return none();
}

constexpr Signature kUnsuppressNode = signature("GraphIndex.unsuppress_node()", 1, {"node_id"});
PyObject* unsuppress_node(PyGraphIndex& self, const Args& args) {
  std::string id;
  if (!args.text(0, id)) return nullptr;
  if (Status done = self.index.unsuppress_node(id); !done) return raise(std::move(done.error()));
  return none();
}

constexpr Signature kMergeNodes = signature("GraphIndex.merge_nodes()", 2, {"target_id", "source_id"});
PyObject* merge_nodes(PyGraphIndex& self, const Args& args) {
  std::string target;
  std::string source;
  if (!args.text(0, target) || !args.text(1, source)) return nullptr;
  // The order matters: the first argument is passed as the target and the second as the source.
  if (Status done = self.index.merge_nodes(target, source); !done) return raise(std::move(done.error()));
  return none();
}

}  // namespace

std::vector<PyMethodDef> graph_index_mutation_methods() {
  using G = PyGraphIndex;
  constexpr Borrow X = Borrow::Exclusive;
  // In each docstring, the text before "\n--\n\n" is the signature line Python shows for the
  // method, and the text after it is the doc body, empty here.
  return {
      method<G, X, kCreateNode, create_node>(
          "create_node", "create_node($self, node_id, node_type=\"note\", body=\"\", links=None)\n--\n\n"),
      method<G, X, kUpdateNode, update_node>("update_node", "update_node($self, node_id, body)\n--\n\n"),
      method<G, X, kDeleteNode, delete_node>("delete_node", "delete_node($self, node_id)\n--\n\n"),
      method<G, X, kSuppressNode, suppress_node>("suppress_node", "suppress_node($self, node_id, reason=None)\n--\n\n"),
      method<G, X, kUnsuppressNode, unsuppress_node>("unsuppress_node", "unsuppress_node($self, node_id)\n--\n\n"),
      method<G, X, kMergeNodes, merge_nodes>("merge_nodes", "merge_nodes($self, target_id, source_id)\n--\n\n"),
  };
}

}  // namespace nimbrook::python
