#include "security.h"

namespace nimbrook::security {

Result<std::filesystem::path> validate_relative_node_path(const std::filesystem::path& path) {
  if (path.empty()) return fail(Error::graph_index("node relative_path must not be empty"));
  if (path.is_absolute()) return fail(Error::graph_index("node relative_path must be relative to the graph root"));
  for (const auto& component : path) {
    if (component.has_root_name() || component.has_root_directory())
      return fail(Error::graph_index("node relative_path must not be absolute"));
    if (component == "..") return fail(Error::graph_index("node relative_path must not contain '..' components"));
  }
  for (const auto& component : path) {
    if (component == kHiddenDirName) return fail(Error::graph_index("node paths must not live under `.nimbrook/`"));
  }
  return path;
}

}  // namespace nimbrook::security
