#include "index.h"

#include <algorithm>

namespace nimbrook::index {

namespace detail {
std::size_t IdHash::operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
std::size_t PathHash::operator()(const std::filesystem::path& path) const noexcept {
  return std::filesystem::hash_value(path);
}
}  // namespace detail

namespace {
Error not_built() { return Error::graph_index("graph index is not built yet"); }
}  // namespace

Result<GraphIndex> GraphIndex::open(std::filesystem::path) { return fail(not_built()); }
Status GraphIndex::rescan() { return fail(not_built()); }
Status GraphIndex::insert_entry(node::NodeMetadata, std::filesystem::path, std::string) { return fail(not_built()); }
Result<std::optional<std::string>> GraphIndex::update_file(const std::filesystem::path&) { return fail(not_built()); }
Result<node::Node> GraphIndex::read_node(std::string_view) const { return fail(not_built()); }
Result<node::Node> GraphIndex::create_node(node::Node) { return fail(not_built()); }
Status GraphIndex::update_node(const node::Node&) { return fail(not_built()); }
Status GraphIndex::delete_node(std::string_view) { return fail(not_built()); }
Status GraphIndex::merge_nodes(std::string_view, std::string_view) { return fail(not_built()); }
Status GraphIndex::suppress_node(std::string_view, std::optional<std::string>) { return fail(not_built()); }
Status GraphIndex::unsuppress_node(std::string_view) { return fail(not_built()); }

const NodeIndexEntry* GraphIndex::find(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const std::string* GraphIndex::id_for_path(const std::filesystem::path& relative_path) const {
  auto it = ids_by_path_.find(relative_path);
  return it == ids_by_path_.end() ? nullptr : &it->second;
}

std::vector<std::string> GraphIndex::sorted_ids() const {
  std::vector<std::string> ids;
  ids.reserve(nodes_.size());
  for (const auto& [id, entry] : nodes_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace nimbrook::index
