// The batch journal: before a batch changes any node file, every node it will
// touch is backed up under <root>/.nimbrook/transactions/<uuid>/ and a
// manifest names the backups. A failed batch, or one a crash interrupted, is
// rolled back from its journal; a batch is never completed forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "node/node.h"

namespace nimbrook::batch {

// One touched node: where it lives under the root, and where its backup lives
// relative to the batch directory ("backups/0000.md").
struct JournalSnapshot {
  std::filesystem::path relative_path;
  std::filesystem::path backup;
};

// The manifest record, `manifest.toml` in the batch directory.
struct BatchJournal {
  std::uint8_t version = 1;
  std::vector<JournalSnapshot> snapshots;
};

inline constexpr std::uint8_t kJournalVersion = 1;
inline constexpr const char* kManifestName = "manifest.toml";
inline constexpr const char* kBackupsDirName = "backups";

// <root>/.nimbrook/transactions
std::filesystem::path transactions_dir(const std::filesystem::path& root);

// "{:04}.md" of the position: 0000.md, 0012.md, 10000.md.
std::string backup_name(std::size_t position);

// The manifest text, written by hand in the one layout readers of older
// journals expect. Fails only for a path that is not valid UTF-8.
Result<std::string> serialize_journal(const BatchJournal& journal);

// Reads a manifest from any valid TOML form; the error is the TOML report.
Result<BatchJournal> parse_journal(std::string_view text);

// Writes `bytes` as the whole content of `path` (created 0666 & ~umask, or
// truncated) and flushes data and metadata to stable storage before returning.
Status sync_write(const std::filesystem::path& path, std::string_view bytes);

// Backs up every node of `nodes` (ascending id) into a fresh batch directory
// and writes the manifest last. Returns the batch directory. On failure,
// whatever was created stays for the next recovery to clear.
Result<std::filesystem::path> prepare_journal(const std::filesystem::path& root,
                                              const std::map<std::string, node::Node>& nodes);

// Rewrites every node file the journal names from its backup, then deletes
// the batch directory. Does not touch any index.
Status restore_journal(const std::filesystem::path& root, const std::filesystem::path& batch_dir);

// Clears every journal under the root: deletes those without a manifest,
// rolls back those with one. Returns how many were rolled back.
Result<std::size_t> recover_incomplete_batches(const std::filesystem::path& root);

}  // namespace nimbrook::batch
