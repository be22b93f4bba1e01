// The six node mutations of GraphIndex. Each changes the node file first and
// the index after, so a failed file operation leaves the index as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "confined.h"
#include "index.h"
#include "security.h"
#include "text.h"

namespace nimbrook::index {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSuppressedKey = "suppressed";
constexpr const char* kSuppressedReasonKey = "suppressed_reason";
constexpr const char* kMergedFromKey = "merged_from";

std::string display(const fs::path& path) { return text::lossy(path.native()); }

yaml::Value yaml_string(std::string_view s) { return yaml::Value(yaml::Value::Data(std::in_place_type<std::string>, s)); }
yaml::Value yaml_bool(bool b) { return yaml::Value(yaml::Value::Data(std::in_place_type<bool>, b)); }

bool holds_string(const yaml::Sequence& sequence, std::string_view s) {
  return std::any_of(sequence.begin(), sequence.end(), [&](const yaml::Value& item) {
    const std::string* text = item.get<std::string>();
    return text != nullptr && *text == s;
  });
}

// Runs `change` and flushes the directories it changed before returning.
// A change that failed part way (a merge whose delete failed) keeps what it
// did durable too, as the index shows it; its own error is the one reported.
template <class Change>
Status flushed(Change&& change) {
  confined::DirectorySyncs syncs;
  Status changed = change(syncs);
  Status synced = syncs.flush();
  if (!changed) return changed;
  return synced;
}

}  // namespace

Result<node::Node> GraphIndex::create_node(node::Node node) {
  if (Status finished = finish_unfinished_journal(); !finished) return fail(std::move(finished.error()));
  auto relative = security::validate_relative_node_path(node.relative_path);
  if (!relative) return fail(std::move(relative.error()));
  if (nodes_.contains(node.metadata.id)) {
    return fail(Error::node_already_exists(node.metadata.id, *relative));
  }
  if (ids_by_path_.find(relative->native()) != nullptr) {
    return fail(Error::graph_index(text::fill("a node already exists at path {}", display(*relative))));
  }
  // A file nobody indexed yet (another program wrote it after the scan) is
  // not ours to overwrite. Nothing is looked up through a directory link:
  // the write refuses such a path, and tells nothing of what lies there.
  if (confined::exists_below(root_path_, *relative)) {
    return fail(Error::node_already_exists(node.metadata.id, *relative));
  }
  // A file the scan would not take for a node ("x/.md" from the id "x/", or
  // any other extension) would be lost at the next open: refused once
  // the checks every node creation makes have passed.
  if (!security::is_node_file_name(relative->filename().native())) {
    return fail(Error::graph_index("node relative_path must name a file with the extension md"));
  }
  node.relative_path = std::move(*relative);
  Status created = flushed([&](confined::DirectorySyncs& syncs) -> Status {
    if (auto written = node.write_to(root_path_, syncs); !written) return written;
    return insert_entry(node.metadata, node.relative_path, node.body);
  });
  if (!created) return fail(std::move(created.error()));
  return node;
}

Status GraphIndex::update_node(const node::Node& node) {
  return flushed([&](confined::DirectorySyncs& syncs) { return update_node(node, syncs); });
}

Status GraphIndex::update_node(const node::Node& node, confined::DirectorySyncs& syncs) {
  if (Status finished = finish_unfinished_journal(); !finished) return finished;
  auto it = nodes_.find(node.metadata.id);
  if (it == nodes_.end()) return fail(Error::node_not_found(node.metadata.id));
  // A node read back names its file without the leading "." an id such as
  // "./a" put in the indexed path: the same file, not a move.
  const RelativePath& indexed = it->second.relative_path;
  const bool same_path = indexed == node.relative_path;
  if (!same_path && !RelativePath::same_file(indexed.native(), node.relative_path.native())) {
    return fail(Error::graph_index(text::fill("cannot change node path for id {} from {} to {}", node.metadata.id,
                                              display(indexed.path()), display(node.relative_path))));
  }
  if (auto written = node.write_to(root_path_, syncs); !written) return written;
  // The reverse map hashed the entry in place by its path's components: the
  // node's spelling may replace the indexed one only when those are equal.
  NodeIndexEntry replacement = make_entry(node.metadata, same_path ? RelativePath(node.relative_path) : indexed, node.body);
  it->second = std::move(replacement);
  return {};
}

Status GraphIndex::delete_node(std::string_view id) {
  return flushed([&](confined::DirectorySyncs& syncs) { return delete_node(id, syncs); });
}

Status GraphIndex::delete_node(std::string_view id, confined::DirectorySyncs& syncs) {
  if (Status finished = finish_unfinished_journal(); !finished) return finished;
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return fail(Error::node_not_found(std::string(id)));
  const fs::path& relative = it->second.relative_path.path();
  const fs::path full = root_path_ / relative;
  // Only a file that does not exist (nor a directory on its way) is already
  // deleted: one that cannot be looked at (a directory that may not be
  // searched, an I/O error) may still be there, and would come back at the
  // next open, so the node stays known.
  // The file's directory is reached below the root without following links:
  // a node indexed through a linked directory is not deleted there.
  auto dir = confined::open_dir(root_path_, relative.parent_path(), confined::Missing::fail);
  if (!dir && !confined::found_nothing(dir.error().os_errno)) return fail(Error::node_delete(full, dir.error()));
  // unlink, not remove: a directory that took the node file's place is
  // refused instead of deleted.
  const std::string name = relative.filename().native();
  struct stat st;
  if (dir && !node::has_nul(full)) {
    if (::fstatat(dir->get(), name.c_str(), &st, 0) == 0) {
      confined::durable_step(confined::DurableStep::kRemove);
      if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return fail(Error::node_delete(full, IoError::last()));
      syncs.add(*dir, [full](const IoError& io) { return Error::node_delete(full, io); });
    } else if (const IoError looked = IoError::last(); !confined::found_nothing(looked.os_errno)) {
      return fail(Error::node_delete(full, looked));
    }
  }
  ids_by_path_.erase(&*it);
  nodes_.erase(it);
  return {};
}

Status GraphIndex::suppress_node(std::string_view id, std::optional<std::string> reason) {
  return flushed([&](confined::DirectorySyncs& syncs) { return suppress_node(id, std::move(reason), syncs); });
}

Status GraphIndex::suppress_node(std::string_view id, std::optional<std::string> reason,
                                 confined::DirectorySyncs& syncs) {
  if (Status finished = finish_unfinished_journal(); !finished) return finished;
  auto node = read_node(id);
  if (!node) return fail(std::move(node.error()));
  auto& extra = node->metadata.extra;
  extra.insert_or_assign(kSuppressedKey, yaml_bool(true));
  if (reason) extra.insert_or_assign(kSuppressedReasonKey, yaml_string(*reason));
  return update_node(*node, syncs);
}

Status GraphIndex::unsuppress_node(std::string_view id) {
  return flushed([&](confined::DirectorySyncs& syncs) { return unsuppress_node(id, syncs); });
}

Status GraphIndex::unsuppress_node(std::string_view id, confined::DirectorySyncs& syncs) {
  if (Status finished = finish_unfinished_journal(); !finished) return finished;
  auto node = read_node(id);
  if (!node) return fail(std::move(node.error()));
  node->metadata.extra.erase(kSuppressedKey);
  node->metadata.extra.erase(kSuppressedReasonKey);
  return update_node(*node, syncs);
}

Status GraphIndex::merge_nodes(std::string_view target_id, std::string_view source_id) {
  return flushed([&](confined::DirectorySyncs& syncs) { return merge_nodes(target_id, source_id, syncs); });
}

Status GraphIndex::merge_nodes(std::string_view target_id, std::string_view source_id,
                               confined::DirectorySyncs& syncs) {
  if (Status finished = finish_unfinished_journal(); !finished) return finished;
  if (target_id == source_id) return fail(Error::graph_index("cannot merge a node into itself"));
  auto target = read_node(target_id);
  if (!target) return fail(std::move(target.error()));
  auto source = read_node(source_id);
  if (!source) return fail(std::move(source.error()));

  auto& extra = target->metadata.extra;
  auto merged_from = extra.find(kMergedFromKey);
  const yaml::Sequence* earlier = merged_from == extra.end() ? nullptr : merged_from->second.get<yaml::Sequence>();
  // A merge whose final delete failed is repeated without folding the source
  // in a second time.
  const bool already_merged = earlier != nullptr && holds_string(*earlier, source_id);

  if (!already_merged) {
    std::string& body = target->body;
    if (body.empty() || body.back() != '\n') body += '\n';
    body += text::fill("\n---\n\n## Merged from `{}`\n\n{}", source_id, source->body);

    auto& links = target->metadata.links;
    for (const std::string& link : source->metadata.links) {
      if (link == target_id || std::find(links.begin(), links.end(), link) != links.end()) continue;
      links.push_back(link);
    }
  }

  yaml::Value& merged = extra[kMergedFromKey];
  if (!merged.is<yaml::Sequence>()) merged = yaml::Value(yaml::Value::Data(std::in_place_type<yaml::Sequence>));
  yaml::Sequence& sources = *merged.get<yaml::Sequence>();
  if (!holds_string(sources, source_id)) sources.push_back(yaml_string(source_id));

  if (auto updated = update_node(*target, syncs); !updated) return updated;
  return delete_node(source_id, syncs);
}

}  // namespace nimbrook::index
