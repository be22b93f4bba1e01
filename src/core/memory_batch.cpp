#include "memory_batch.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "batch.h"
#include "overloaded.h"
#include "text.h"

namespace nimbrook::batch {

namespace fs = std::filesystem;

namespace {

using Op = MemoryBatchOperation;

// Applies one operation through the index's own mutations, leaving the
// directories it changes in `syncs`.
Status apply_one(index::GraphIndex& index, const MemoryBatchOperation& operation, confined::DirectorySyncs& syncs) {
  return std::visit(
      Overloaded{
          [&](const Op::Update& update) -> Status {
            // Read again from the file: frontmatter that earlier operations
            // of the batch wrote must survive the new body.
            auto node = index.read_node(update.id);
            if (!node) return fail(std::move(node.error()));
            node->body = update.body;
            return index.update_node(*node, syncs);
          },
          [&](const Op::Suppress& suppress) { return index.suppress_node(suppress.id, suppress.reason, syncs); },
          [&](const Op::Unsuppress& unsuppress) { return index.unsuppress_node(unsuppress.id, syncs); },
          [&](const Op::Merge& merge) { return index.merge_nodes(merge.target_id, merge.source_id, syncs); },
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
  if (Status finished = index.finish_unfinished_journal(); !finished) return fail(std::move(finished.error()));
  if (auto checked = validate_memory_batch(index, operations); !checked) return fail(std::move(checked.error()));

  // Each touched file as it lies on disk, so that a rollback puts back the
  // very bytes, mode and modification time; reading it as a node checks it.
  std::vector<NodeBackup> snapshot;
  for (const std::string& id : touched_ids(operations)) {
    NodeBackup backup;
    auto node = index.read_node(id, &backup.image);
    if (!node) return fail(std::move(node.error()));
    backup.relative_path = std::move(node->relative_path);
    snapshot.push_back(std::move(backup));
  }

  auto journal = prepare_journal(index.root_path(), snapshot);
  if (!journal) return fail(std::move(journal.error()));
  const fs::path& batch_dir = journal->dir;

  // The files go back as snapshotted and the index is rebuilt from them;
  // operations are never undone one by one.
  auto roll_back = [&](Error cause) -> Result<std::vector<std::string>> {
    if (Status restored = restore_journal(index.root_path(), batch_dir); !restored) {
      // The index keeps what the operations did; the journal would undo
      // any later change at the next open, so none may run before it is
      // rolled back.
      index.hold_unfinished_journal(batch_dir, false, std::move(journal->lock));
      return fail(std::move(restored.error()));
    }
    if (Status rescanned = index.rescan(); !rescanned) return fail(std::move(rescanned.error()));
    return fail(std::move(cause));
  };

  // Each directory the operations change names in is flushed once, after the
  // last of them and before the journal goes: the journal must outlive every
  // change it protects. A flush that fails fails the batch as the operation
  // that changed the directory would have.
  confined::DirectorySyncs syncs;
  std::vector<std::string> descriptions;
  descriptions.reserve(operations.size());
  for (const auto& operation : operations) {
    if (Status applied = apply_one(index, operation, syncs); !applied) return roll_back(std::move(applied.error()));
    descriptions.push_back(describe(operation));
  }
  if (Status synced = syncs.flush(); !synced) return roll_back(std::move(synced.error()));

  if (Status removed = remove_completed_journal(index.root_path(), batch_dir); !removed) {
    // A manifest left behind would undo this batch, and every later change
    // with it, at the next open; so may one that cannot even be looked at,
    // or one whose removal was not made to last (its directory is flushed
    // once more here).
    const bool unfinished = may_hold_manifest(journal->lock) || !confined::sync_dir(journal->lock.dir());
    if (unfinished) index.hold_unfinished_journal(batch_dir, true, std::move(journal->lock));
    return fail(std::move(removed.error()));
  }
  return descriptions;
}

Status remove_completed_journal(const fs::path& root, const fs::path& batch_dir) {
  return remove_journal(root, batch_dir, "failed to remove completed batch journal: {}");
}

}  // namespace nimbrook::batch

namespace nimbrook::index {

void GraphIndex::hold_unfinished_journal(std::filesystem::path batch_dir, bool took_effect, batch::JournalLock lock) {
  unfinished_journal_ = UnfinishedJournal{std::move(batch_dir), took_effect, std::move(lock)};
}

Status GraphIndex::finish_unfinished_journal() {
  if (!unfinished_journal_) return {};
  const UnfinishedJournal& journal = *unfinished_journal_;
  if (Status finished = batch::finish_journal(root_path_, journal.dir, journal.lock, journal.took_effect); !finished) {
    // The cause's own sentence: a sentence of the generic kind without its
    // prefix, any other kind's whole message (they carry no generic prefix).
    const Error& cause = finished.error();
    const std::string sentence = cause.kind() == ErrorKind::GraphIndexError ? cause.text() : cause.message();
    return fail(Error::graph_index(
        text::fill("the graph cannot change until an earlier batch's journal is cleared: {}", sentence)));
  }
  const bool rolled_back = !journal.took_effect;
  unfinished_journal_.reset();
  // The operations the batch ran before it failed are still in the index.
  if (rolled_back) return rescan();
  return {};
}

}  // namespace nimbrook::index
