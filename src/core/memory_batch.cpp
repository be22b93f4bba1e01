#include "memory_batch.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "batch.h"
#include "text.h"

namespace nimbrook::batch {

namespace fs = std::filesystem;

namespace {

using Op = MemoryBatchOperation;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Applies one operation through the index's own mutations.
Status apply_one(index::GraphIndex& index, const MemoryBatchOperation& operation) {
  return std::visit(
      Overloaded{
          [&](const Op::Update& update) -> Status {
            // Read again from the file: frontmatter that earlier operations
            // of the batch wrote must survive the new body.
            auto node = index.read_node(update.id);
            if (!node) return fail(std::move(node.error()));
            node->body = update.body;
            return index.update_node(*node);
          },
          [&](const Op::Suppress& suppress) { return index.suppress_node(suppress.id, suppress.reason); },
          [&](const Op::Unsuppress& unsuppress) { return index.unsuppress_node(unsuppress.id); },
          [&](const Op::Merge& merge) { return index.merge_nodes(merge.target_id, merge.source_id); },
      },
      operation.value);
}

}  // namespace

std::string describe(const MemoryBatchOperation& operation) {
  return std::visit(
      Overloaded{
          [](const Op::Update& update) { return text::fill("update:{}", update.id); },
          [](const Op::Suppress& suppress) { return text::fill("suppress:{}", suppress.id); },
          [](const Op::Unsuppress& unsuppress) { return text::fill("unsuppress:{}", unsuppress.id); },
          [](const Op::Merge& merge) { return text::fill("merge:{}->{}", merge.source_id, merge.target_id); },
      },
      operation.value);
}

std::vector<std::string> touched_ids(const std::vector<MemoryBatchOperation>& operations) {
  std::set<std::string> ids;
  for (const auto& operation : operations) {
    std::visit(Overloaded{
                   [&](const Op::Update& update) { ids.insert(update.id); },
                   [&](const Op::Suppress& suppress) { ids.insert(suppress.id); },
                   [&](const Op::Unsuppress& unsuppress) { ids.insert(unsuppress.id); },
                   [&](const Op::Merge& merge) {
                     ids.insert(merge.target_id);
                     ids.insert(merge.source_id);
                   },
               },
               operation.value);
  }
  return {ids.begin(), ids.end()};
}

Status validate_memory_batch(const index::GraphIndex& index, const std::vector<MemoryBatchOperation>& operations) {
  // Ids that earlier merges of the batch take away as their source.
  std::set<std::string, std::less<>> removed;
  auto require = [&](const std::string& id) -> Status {
    if (removed.contains(id) || !index.contains(id)) return fail(Error::node_not_found(id));
    return {};
  };
  for (const auto& operation : operations) {
    Status checked = std::visit(
        Overloaded{
            [&](const Op::Update& update) { return require(update.id); },
            [&](const Op::Suppress& suppress) { return require(suppress.id); },
            [&](const Op::Unsuppress& unsuppress) { return require(unsuppress.id); },
            [&](const Op::Merge& merge) -> Status {
              if (merge.target_id == merge.source_id)
                return fail(Error::graph_index("cannot merge a node into itself"));
              if (auto target = require(merge.target_id); !target) return target;
              if (auto source = require(merge.source_id); !source) return source;
              removed.insert(merge.source_id);
              return {};
            },
        },
        operation.value);
    if (!checked) return checked;
  }
  return {};
}

Result<std::vector<std::string>> apply_memory_batch(index::GraphIndex& index,
                                                    const std::vector<MemoryBatchOperation>& operations) {
  if (auto checked = validate_memory_batch(index, operations); !checked) return fail(std::move(checked.error()));

  std::map<std::string, node::Node> snapshot;
  for (std::string& id : touched_ids(operations)) {
    auto node = index.read_node(id);
    if (!node) return fail(std::move(node.error()));
    snapshot.emplace(std::move(id), std::move(*node));
  }

  auto batch_dir = prepare_journal(index.root_path(), snapshot);
  if (!batch_dir) return fail(std::move(batch_dir.error()));

  std::vector<std::string> descriptions;
  descriptions.reserve(operations.size());
  for (const auto& operation : operations) {
    if (Status applied = apply_one(index, operation); !applied) {
      // The files go back as snapshotted and the index is rebuilt from them;
      // operations are never undone one by one.
      if (Status restored = restore_journal(index.root_path(), *batch_dir); !restored)
        return fail(std::move(restored.error()));
      if (Status rescanned = index.rescan(); !rescanned) return fail(std::move(rescanned.error()));
      return fail(std::move(applied.error()));
    }
    descriptions.push_back(describe(operation));
  }

  if (Status removed = remove_completed_journal(*batch_dir); !removed) return fail(std::move(removed.error()));
  return descriptions;
}

Status remove_completed_journal(const fs::path& batch_dir) {
  std::error_code ec;
  fs::remove(batch_dir / kManifestName, ec);
  if (!ec) fs::remove_all(batch_dir, ec);
  if (ec) {
    return fail(Error::graph_index(text::fill("failed to remove completed batch journal: {}",
                                              IoError::from_errno(ec.value()).to_string())));
  }
  return {};
}

}  // namespace nimbrook::batch
