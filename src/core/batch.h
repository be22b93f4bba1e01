// The batch journal: before a batch changes any node file, every node it will
// touch is backed up under <root>/.nimbrook/transactions/<uuid>/ and a
// manifest names the backups. A failed batch, or one a crash interrupted, is
// rolled back from its journal; a batch is never completed forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "confined.h"
#include "error.h"
#include "node/node.h"

namespace nimbrook::batch {

// One touched node: where it lives under the root, and where its backup lives
// relative to the batch directory ("backups/0000.md"). The stamp (manifest
// keys `mode` and `modified_ns`, which older readers ignore) marks a backup
// that holds the file's own bytes, put back exactly with its mode and
// modification time; a journal written before stamps were kept has none, and
// its backups are rendered nodes, rewritten as nodes.
struct JournalSnapshot {
  std::filesystem::path relative_path;
  std::filesystem::path backup;
  std::optional<node::FileStamp> stamp;
};

// One touched node file as the batch found it.
struct NodeBackup {
  std::filesystem::path relative_path;
  node::FileImage image;
};

// An advisory lock (flock) on a batch directory, held by the process that
// applies the batch from before its first backup until its journal is gone
// (a journal the batch could not clear stays locked for as long as the index
// holds it), so that recovery in another process leaves a live batch alone.
// The lock belongs to this open of the directory: the journal is finished
// through it, never through a second open, which would find it taken.
// Released when its descriptor closes, as the lock is dropped.
class JournalLock {
 public:
  JournalLock() = default;
  explicit JournalLock(confined::Fd fd) : fd_(std::move(fd)) {}

  // The locked batch directory, through which its files are reached.
  const confined::Fd& dir() const { return fd_; }

 private:
  confined::Fd fd_;
};

// A journal ready for the batch: its directory, locked.
struct PreparedJournal {
  std::filesystem::path dir;
  JournalLock lock;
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
// A stamp that is not what the writer writes (permission bits as an integer
// from 0 to 07777, a time as an integer) is ignored, leaving the snapshot
// without one.
Result<BatchJournal> parse_journal(std::string_view text);

// Writes `bytes` as the whole content of `path` (created readable and
// writable by its owner only, like node files, or truncated) and flushes data
// and metadata to stable storage before returning.
Status sync_write(const std::filesystem::path& path, std::string_view bytes);

// Backs up every file of `files` (in ascending id order) into a fresh,
// locked batch directory and writes the manifest last. On failure, whatever
// was created stays for the next recovery to clear.
Result<PreparedJournal> prepare_journal(const std::filesystem::path& root, const std::vector<NodeBackup>& files);

// Puts back every node file the journal names as its backup holds it, then
// deletes the batch directory. A stamped backup is written only where the
// file's bytes or mode differ from it, and then with its mode and
// modification time; an unstamped one is rewritten as a node, as older
// journals expect. Does not touch any index. The caller holds the journal's
// lock or knows that nobody does.
Status restore_journal(const std::filesystem::path& root, const std::filesystem::path& batch_dir);

// Deletes a batch directory, its manifest first, so that a deletion stopped
// part way leaves a journal that is only ever cleared, never rolled back from
// backups that are gone. The directory is reached below the root without
// following links. A failure is `failure_template` filled with the I/O error,
// as a GraphIndexError.
Status remove_journal(const std::filesystem::path& root, const std::filesystem::path& batch_dir,
                      std::string_view failure_template);

// Whether the manifest may still be in the locked batch directory: it is
// there, or whether it is cannot be told.
bool may_hold_manifest(const JournalLock& lock);

// Finishes a journal that a batch of this process left behind and still
// holds locked: rolls it back (`took_effect` false) or deletes it. A journal
// whose manifest is gone, or that no longer lies at `batch_dir`, was cleared
// by hand and needs nothing more, but for the flush of its directory after a
// batch that took effect: the manifest's removal must last.
Status finish_journal(const std::filesystem::path& root, const std::filesystem::path& batch_dir,
                      const JournalLock& lock, bool took_effect);

// Clears every journal under the root that no live process holds locked:
// deletes those without a manifest, rolls back those with one. A journal
// directory that this process may not open for reading cannot be locked: it
// is cleared unlocked, as far as its permissions let it be (a live batch's
// directory is readable by the process that applies it, and its files by
// nobody else). Returns how many were rolled back. A hidden data directory
// or transactions directory that is a symbolic link holds no journals; an
// entry that is a link to a directory is removed as a link. Only what does
// not exist (ENOENT, ENOTDIR) is taken for absent: a directory, an entry, a
// lock or a manifest that cannot be looked at fails the recovery and leaves
// every journal as it is.
Result<std::size_t> recover_incomplete_batches(const std::filesystem::path& root);

}  // namespace nimbrook::batch
