// Memory batches: lists of node operations (update, suppress, unsuppress,
// merge) applied all-or-nothing. Every node a batch touches is backed up into
// a journal (batch.h) before the first change; the first failing operation
// puts every backed-up file back and rebuilds the index from disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "index.h"

namespace nimbrook::batch {

// One operation of a batch, of one of four kinds.
struct MemoryBatchOperation {
  // Replaces the body of node `id`.
  struct Update {
    std::string id;
    std::string body;
  };
  // Suppresses node `id`; an empty reason is still a reason.
  struct Suppress {
    std::string id;
    std::optional<std::string> reason;
  };
  // Lifts the suppression of node `id`.
  struct Unsuppress {
    std::string id;
  };
  // Folds node `source_id` into node `target_id`.
  struct Merge {
    std::string target_id;
    std::string source_id;
  };

  MemoryBatchOperation(Update op) : value(std::move(op)) {}
  MemoryBatchOperation(Suppress op) : value(std::move(op)) {}
  MemoryBatchOperation(Unsuppress op) : value(std::move(op)) {}
  MemoryBatchOperation(Merge op) : value(std::move(op)) {}

  std::variant<Update, Suppress, Unsuppress, Merge> value;
};

// "update:{id}", "suppress:{id}", "unsuppress:{id}", "merge:{source}->{target}".
std::string describe(const MemoryBatchOperation& operation);

// Every id the batch names, once each, ascending byte-wise.
std::vector<std::string> touched_ids(const std::vector<MemoryBatchOperation>& operations);

// Whether the batch can be applied as far as the index can tell: every id is
// indexed and not merged away earlier in the batch, and no merge names one
// node twice. Reads no file. The first problem is the error.
Status validate_memory_batch(const index::GraphIndex& index, const std::vector<MemoryBatchOperation>& operations);

// Checks the batch, backs up every touched node, then applies the operations
// in order. Returns one description per operation. When an operation fails,
// the node files are rewritten from their backups and the index is rescanned;
// the operation's error is returned, or the rollback's when that fails too
// (then the journal stays for the next open).
Result<std::vector<std::string>> apply_memory_batch(index::GraphIndex& index,
                                                    const std::vector<MemoryBatchOperation>& operations);

// Deletes the journal of a batch that took effect. The manifest goes first:
// a journal without one is only ever deleted, never rolled back, so a
// deletion that stops half way cannot leave a manifest naming backups that
// are gone.
Status remove_completed_journal(const std::filesystem::path& root, const std::filesystem::path& batch_dir);

}  // namespace nimbrook::batch
