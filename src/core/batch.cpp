#include "batch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>

#include "confined.h"
#include "file_read.h"
#include "node/frontmatter.h"
#include "security.h"
#include "text.h"
#include "toml_binding.h"

namespace nimbrook::batch {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return text::lossy(path.native()); }

Error journal_error(std::string_view templ, const IoError& io) {
  return Error::graph_index(text::fill(templ, io.to_string()));
}

std::string new_batch_id() {
  uuid_t id;
  uuid_generate_random(id);
  char textual[37];
  uuid_unparse_lower(id, textual);
  return std::string(textual, 36);
}

// The whole file `relative` below the journal directory open as `dir`, as
// UTF-8 text, read without following a link. The journal writes its manifest
// and its backups as files of their own, with one name: one with another
// name was planted, as a link would be, and is refused before it is read.
std::expected<std::string, IoError> read_journal_file(const confined::Fd& dir, const fs::path& shown_dir,
                                                      const fs::path& relative) {
  auto content = confined::read_file(dir, shown_dir, relative, confined::HardLinks::refused);
  if (content && !text::is_valid_utf8(*content)) return std::unexpected(IoError::invalid_utf8());
  return content;
}

// A TOML basic string. Control characters are escaped; everything else,
// non-ASCII text included, is written as it is.
void append_toml_string(std::string& out, std::string_view value) {
  out += '"';
  for (const char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          const auto byte = static_cast<unsigned char>(c);
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

Error parse_failure(std::string_view report) {
  return Error::graph_index(text::fill("failed to parse batch journal: {}", report));
}

}  // namespace

fs::path transactions_dir(const fs::path& root) { return root / security::kHiddenDirName / "transactions"; }

std::string backup_name(std::size_t position) {
  std::string digits = std::to_string(position);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits + ".md";
}

Result<std::string> serialize_journal(const BatchJournal& journal) {
  std::string out = text::fill("version = {}\n", static_cast<unsigned>(journal.version));
  if (journal.snapshots.empty()) {
    out += "snapshots = []\n";
    return out;
  }
  for (const auto& snapshot : journal.snapshots) {
    const std::string& relative = snapshot.relative_path.native();
    const std::string& backup = snapshot.backup.native();
    if (!text::is_valid_utf8(relative) || !text::is_valid_utf8(backup))
      return fail(Error::graph_index("failed to serialize batch journal: path contains invalid UTF-8 characters"));
    out += "\n[[snapshots]]\nrelative_path = ";
    append_toml_string(out, relative);
    out += "\nbackup = ";
    append_toml_string(out, backup);
    out += "\n";
    if (snapshot.stamp) {
      out += text::fill("mode = {}\nmodified_ns = {}\n", snapshot.stamp->mode, snapshot.stamp->modified_ns);
    }
  }
  return out;
}

Result<BatchJournal> parse_journal(std::string_view text) {
  namespace tb = toml_binding;
  auto document = tb::parse(text);
  if (!document) return fail(parse_failure(document.error()));

  BatchJournal journal;
  static constexpr tb::Field kJournalFields[] = {{"version", true}, {"snapshots", true}};
  // The stamp is read from a snapshot written as a table only: a snapshot
  // written as an array holds the two paths, and what follows them is ignored.
  static constexpr tb::Field kSnapshotFields[] = {
      {"relative_path", true}, {"backup", true}, {"mode", false}, {"modified_ns", false}};
  static constexpr std::size_t kPathFields = 2;

  auto bind_snapshot = [&](const toml::node& node) -> std::optional<tb::BindError> {
    JournalSnapshot snapshot;
    std::optional<unsigned> mode;
    std::optional<std::int64_t> modified_ns;
    const std::span<const tb::Field> fields(kSnapshotFields, node.is_table() ? std::size(kSnapshotFields) : kPathFields);
    auto error = tb::bind_record(node, "JournalSnapshot", fields,
                                 [&](std::size_t field, const toml::node& value) -> std::optional<tb::BindError> {
                                   // A stamp that is not what the writer writes (an integer of
                                   // permission bits, an integer time) is ignored, as any other
                                   // key: the snapshot is restored as an unstamped one is.
                                   if (field == 2) {
                                     const auto* bits = value.as_integer();
                                     if (bits != nullptr && bits->get() >= 0 && bits->get() <= 07777) {
                                       // A manifest may come with a graph someone else prepared:
                                       // set-user-ID, set-group-ID and sticky bits are never put back.
                                       mode = static_cast<unsigned>(bits->get()) & 0777u;
                                     }
                                     return std::nullopt;
                                   }
                                   if (field == 3) {
                                     if (const auto* time = value.as_integer()) modified_ns = time->get();
                                     return std::nullopt;
                                   }
                                   auto path = tb::bind_string(value, "path string");
                                   if (!path) return path.error();
                                   (field == 0 ? snapshot.relative_path : snapshot.backup) = fs::path(std::move(*path));
                                   return std::nullopt;
                                 });
    if (error) return error;
    // Only a whole stamp makes an exact copy.
    if (mode && modified_ns) snapshot.stamp = node::FileStamp{*mode, *modified_ns};
    journal.snapshots.push_back(std::move(snapshot));
    return std::nullopt;
  };

  auto bind_field = [&](std::size_t field, const toml::node& value) -> std::optional<tb::BindError> {
    if (field == 0) {
      auto version = tb::bind_unsigned(value, 255, "u8");
      if (!version) return version.error();
      journal.version = static_cast<std::uint8_t>(*version);
      return std::nullopt;
    }
    const auto* array = value.as_array();
    if (array == nullptr) return tb::invalid_type(value, "a sequence");
    journal.snapshots.clear();
    for (const auto& element : *array) {
      if (auto error = bind_snapshot(element)) return error;
    }
    return std::nullopt;
  };

  if (auto error = tb::bind_record(*document, "BatchJournal", kJournalFields, bind_field, tb::kDocumentStart))
    return fail(parse_failure(tb::render_report(text, *error)));
  return journal;
}

namespace {

const fs::path kTransactionsBelowRoot = fs::path(security::kHiddenDirName) / "transactions";

// sync_write of `name` in the directory open as `dir`, never through a link
// at `name`, with messages that name `shown_as`. Owner only: a backup is a
// node file's text, as private as the node file.
Status sync_write_at(const confined::Fd& dir, const std::string& name, const fs::path& shown_as,
                     std::string_view bytes) {
  auto file = confined::create_file(dir, name, 0600, shown_as);
  if (!file) return fail(Error::graph_index(text::fill("failed to create {}: {}", shown(shown_as), file.error().to_string())));
  confined::durable_step(confined::DurableStep::kWrite);
  auto written = confined::write_all(file->get(), bytes);
  if (written) {
    confined::durable_step(confined::DurableStep::kSync);
    written = confined::full_sync(file->get());
  }
  if (!written) return fail(Error::graph_index(text::fill("failed to sync {}: {}", shown(shown_as), written.error().to_string())));
  return {};
}

// What taking the lock of a batch directory without waiting found: the lock,
// another open description holding it (a live batch, or another recovery),
// or a directory removed since it was opened.
enum class Lock { taken, busy, gone };

// The batch directory `name` in `parent`, opened on a descriptor of its own
// (flock needs one opened for reading) without following a link.
std::expected<confined::Fd, IoError> open_batch_dir(const confined::Fd& parent, const std::string& name) {
  const int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  return confined::Fd(fd);
}

// The lock of the batch directory open as `dir`, tried without waiting. A
// failure other than "held by another" (ENOLCK, EIO, ...) tells nothing of
// whether a live batch holds it, and is returned.
std::expected<Lock, IoError> try_lock(const confined::Fd& dir) {
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Lock::busy;
    return std::unexpected(IoError::last());
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(IoError::last());
  return st.st_nlink > 0 ? Lock::taken : Lock::gone;
}

// open_batch_dir, then try_lock on the descriptor returned. A failure is that
// step's error.
std::expected<std::pair<Lock, confined::Fd>, IoError> open_and_lock(const confined::Fd& parent, const std::string& name) {
  auto dir = open_batch_dir(parent, name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto lock = try_lock(*dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::pair{*lock, std::move(*dir)};
}

// A new batch directory under the transactions directory, locked. A recovery elsewhere
// may take an empty directory for a journal that was never prepared and
// remove it between its creation and its lock: then another name is drawn.
// The directories whose names it changed are given in `changed` (the
// root's and the hidden data directory's when it made what was missing, and
// the transactions directory, which takes the new batch directory).
std::expected<PreparedJournal, IoError> create_locked_batch_dir(const fs::path& root,
                                                                std::vector<confined::Fd>& changed) {
  auto transactions = confined::open_dir(root, kTransactionsBelowRoot, changed);
  // The directories made lead on below the transactions directory, to the
  // batch's backups: anything but a directory there lies on their way.
  if (!transactions && transactions.error().os_errno == EEXIST) return std::unexpected(IoError::from_errno(ENOTDIR));
  if (!transactions) return std::unexpected(transactions.error());
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    const std::string name = new_batch_id();
    if (::mkdirat(transactions->get(), name.c_str(), 0777) != 0) return std::unexpected(IoError::last());
    fs::path dir = transactions_dir(root) / name;
    auto opened = open_and_lock(*transactions, name);
    if (!opened && (opened.error().os_errno != ENOENT || attempt == kAttempts)) return std::unexpected(opened.error());
    if (opened) {
      if (opened->first == Lock::taken) {
        changed.push_back(std::move(*transactions));
        return PreparedJournal{std::move(dir), JournalLock(std::move(opened->second))};
      }
      if (attempt == kAttempts) return std::unexpected(IoError::from_errno(EWOULDBLOCK));
    }
  }
}

// Whether `batch_dir` lies directly in the root's transactions directory.
bool in_transactions(const fs::path& root, const fs::path& batch_dir) {
  return batch_dir.has_filename() && batch_dir.parent_path() == transactions_dir(root);
}

// The directory that holds the journal `batch_dir`: the root's transactions
// directory opened below the root without following links, or, for a
// journal the caller keeps elsewhere, its parent as the caller names it.
std::expected<confined::Fd, IoError> open_journal_parent(const fs::path& root, const fs::path& batch_dir) {
  if (in_transactions(root, batch_dir)) return confined::open_dir(root, kTransactionsBelowRoot, confined::Missing::fail);
  return confined::open_root(batch_dir.parent_path());
}

// Removes the journal `name` in `parent`. The manifest goes first: a deletion
// stopped part way (a crash, or an entry that cannot be removed) must not
// leave it naming backups that are gone, which would fail every later open;
// without it, what is left is cleared as a journal that was never prepared.
std::expected<void, IoError> remove_journal_at(const confined::Fd& parent, const fs::path& shown_parent,
                                               const std::string& name) {
  auto batch = confined::open_dir_at(parent, shown_parent, name, confined::Missing::fail);
  if (!batch) return std::unexpected(std::move(batch.error()));
  confined::durable_step(confined::DurableStep::kRemove);
  if (::unlinkat(batch->get(), kManifestName, 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
  // The manifest's removal lasts before any backup's does.
  if (auto synced = confined::sync_dir(*batch); !synced) return synced;
  confined::durable_step(confined::DurableStep::kRemove);
  if (auto removed = confined::remove_tree(parent, name); !removed) return removed;
  // A journal that came back after a crash would undo its batch.
  return confined::sync_dir(parent);
}

// Whether the file open as `fd` is a regular file holding exactly `bytes`
// with `mode`; `st` receives its status when it is a regular file.
bool holds_exactly(int fd, struct stat& st, std::string_view bytes, unsigned mode) {
  auto checked = file_read::check_descriptor(fd, file_read::Accepts::RegularFiles);
  if (!checked) return false;
  st = *checked;
  if ((st.st_mode & 07777) != mode || static_cast<std::size_t>(st.st_size) != bytes.size()) return false;
  std::string current;
  return file_read::read_descriptor(fd, current, file_read::Accepts::RegularFiles) && current == bytes;
}

// Whether `name` in `dir`, a symbolic link, leads to a regular file holding
// exactly `bytes` with `mode`. It is read as a node file is, looked at before
// it is opened, so that no device acts on being opened by a rollback; nothing
// is changed through the link.
bool link_holds_exactly(const confined::Fd& dir, const std::string& name, std::string_view bytes, unsigned mode) {
  std::string current;
  struct stat st;
  return file_read::read_file_at(dir.get(), name.c_str(), current, file_read::Accepts::RegularFiles, &st) &&
         (st.st_mode & 07777) == mode && current == bytes;
}

// Puts a stamped backup back at root/relative_path. A file that already
// holds its bytes and mode is left alone, but for its modification time, so
// that a node the batch never changed in the end shows no change. The time is
// set only on the node file itself, opened without following a link, and
// only when it has no other name: a hard link shares its time with a file
// that may lie outside the root, so such a file is rewritten (the rename
// breaks the link). A node file that is a link to a file holding the bytes
// and mode stays a link, and nothing is touched through it.
// The directories whose names it changes are left in `syncs`.
Status restore_exact(const fs::path& root, const fs::path& relative_path, std::string_view bytes,
                     const node::FileStamp& stamp, confined::DirectorySyncs& syncs) {
  const fs::path target = root / relative_path;
  if (node::has_nul(target)) return fail(Error::node_write(target, IoError::nul_in_name()));
  const auto failure = [target](const IoError& io) { return Error::node_write(target, io); };
  const std::string name = relative_path.filename().native();
  // Below the root without following links, made when missing (a merge may
  // have deleted the last node of a directory, never the directory).
  std::vector<confined::Fd> made_in;
  auto dir = confined::open_dir(root, relative_path.parent_path(), made_in);
  syncs.add(made_in, failure);
  if (!dir) return fail(Error::node_write(target, dir.error()));

  // Only a regular file is opened to be compared, and without waiting: a
  // pipe, socket or device that took the node file's place is replaced
  // without being opened, so that none acts on it.
  struct stat seen;
  const bool found = ::fstatat(dir->get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = found && S_ISREG(seen.st_mode)
                     ? ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                     : -1;
  if (fd >= 0) {
    const confined::Fd file(fd);
    struct stat st;
    if (holds_exactly(fd, st, bytes, stamp.mode) && st.st_nlink == 1) {
      if (node::stamp_of(st).modified_ns != stamp.modified_ns) {
        if (auto stamped = node::set_modified(fd, stamp.modified_ns); !stamped)
          return fail(Error::node_write(target, stamped.error()));
      }
      return {};
    }
  } else if (found && S_ISLNK(seen.st_mode) && link_holds_exactly(*dir, name, bytes, stamp.mode)) {
    return {};
  }
  auto finish = [&](int written) -> std::expected<void, IoError> {
    // The time last: writing the bytes moved it.
    if (::fchmod(written, stamp.mode) != 0) return std::unexpected(IoError::last());
    return node::set_modified(written, stamp.modified_ns);
  };
  if (auto written = confined::replace_file(*dir, target.parent_path(), name, bytes, finish); !written)
    return fail(Error::node_write(target, written.error()));
  syncs.add(*dir, failure);
  return {};
}

// A node whose directory is reached through a symbolic link (indexed by a
// refresh through it, or a directory replaced by a link since) cannot be
// written, nor written back by a rollback that would then stay stuck: the
// batch is refused before its journal exists. A path the check refuses is
// reported by the preparation itself, in its order.
Status check_writable_below_root(const fs::path& root, const fs::path& relative_path) {
  if (!security::validate_relative_node_path(relative_path)) return {};
  auto dir = confined::open_dir(root, relative_path.parent_path(), confined::Missing::fail);
  if (!dir && confined::is_refusal(dir.error())) return fail(Error::node_write(root / relative_path, dir.error()));
  return {};
}

}  // namespace

Status sync_write(const fs::path& path, std::string_view bytes) {
  // The caller names the directory; only the file itself is not followed.
  auto dir = confined::open_root(path.parent_path());
  if (!dir) return fail(Error::graph_index(text::fill("failed to create {}: {}", shown(path), dir.error().to_string())));
  return sync_write_at(*dir, path.filename().native(), path, bytes);
}

Result<PreparedJournal> prepare_journal(const fs::path& root, const std::vector<NodeBackup>& files) {
  for (const NodeBackup& file : files) {
    if (auto writable = check_writable_below_root(root, file.relative_path); !writable) return fail(writable.error());
  }
  // Locked before the first backup is written, until the journal is gone.
  // Every name the preparation makes is flushed before the manifest takes
  // its name, and the manifest's before the first node file changes: a
  // crash must never keep a manifest whose backups it lost, nor a changed
  // node file whose journal it lost.
  const auto failure = [](const IoError& io) { return journal_error("failed to create batch journal: {}", io); };
  confined::DirectorySyncs syncs;
  std::vector<confined::Fd> changed;
  auto prepared = create_locked_batch_dir(root, changed);
  if (!prepared) return fail(failure(prepared.error()));
  syncs.add(changed, failure);
  changed.clear();
  const fs::path& batch_dir = prepared->dir;
  // Every directory is reached below the root without following links (the
  // batch directory is the one locked): a journal never sends the node
  // copies anywhere else.
  const confined::Fd& batch = prepared->lock.dir();
  auto backups = confined::open_dir_at(batch, batch_dir, kBackupsDirName, changed);
  if (!backups) return fail(failure(backups.error()));
  syncs.add(changed, failure);
  syncs.add(*backups, failure);

  BatchJournal journal;
  journal.snapshots.reserve(files.size());
  std::size_t position = 0;
  for (const NodeBackup& file : files) {
    if (auto checked = security::validate_relative_node_path(file.relative_path); !checked) return fail(checked.error());
    const std::string name = backup_name(position++);
    fs::path backup = fs::path(kBackupsDirName) / name;
    // The file's own bytes: a node file's text, which older readers of the
    // journal can still parse and rewrite as a node.
    if (auto written = sync_write_at(*backups, name, batch_dir / backup, file.image.bytes); !written)
      return fail(written.error());
    journal.snapshots.push_back(JournalSnapshot{file.relative_path, std::move(backup), file.image.stamp});
  }

  // Written last: a manifest on disk means every backup it names is complete.
  auto manifest = serialize_journal(journal);
  if (!manifest) return fail(manifest.error());
  // The manifest takes its name only once it is whole and flushed: a crash
  // while it is written must leave a journal without one, which the next open
  // deletes, and not an empty manifest that would fail every open after it.
  const fs::path manifest_path = batch_dir / kManifestName;
  const std::string pending = std::string(kManifestName) + ".pending";
  if (auto written = sync_write_at(batch, pending, manifest_path, *manifest); !written) return fail(written.error());
  if (Status synced = syncs.flush(); !synced) return fail(synced.error());
  confined::durable_step(confined::DurableStep::kRename);
  if (::renameat(batch.get(), pending.c_str(), batch.get(), kManifestName) != 0) {
    const IoError io = IoError::last();
    return fail(Error::graph_index(text::fill("failed to create {}: {}", shown(manifest_path), io.to_string())));
  }
  if (auto synced = confined::sync_dir(batch); !synced) {
    // A manifest that may not last must not outlive the failed batch: the
    // next change would have it rolled back at the next open. Without it, the
    // journal is one never prepared.
    ::unlinkat(batch.get(), kManifestName, 0);
    return fail(failure(synced.error()));
  }
  return std::move(*prepared);
}

namespace {

// Rolls back the journal `name` in the transactions directory open as
// `parent` (shown as `shown_parent`): restore_journal for a directory reached
// without following links.
Status restore_journal_at(const fs::path& root, const confined::Fd& parent, const fs::path& shown_parent,
                          const std::string& name) {
  const fs::path batch_dir = shown_parent / name;
  const fs::path manifest_path = batch_dir / kManifestName;
  auto batch = confined::open_dir_at(parent, shown_parent, name, confined::Missing::fail);
  std::expected<std::string, IoError> manifest =
      batch ? read_journal_file(*batch, batch_dir, kManifestName) : std::unexpected(std::move(batch.error()));
  if (!manifest)
    return fail(Error::graph_index(
        text::fill("failed to read batch journal {}: {}", shown(manifest_path), manifest.error().to_string())));
  auto journal = parse_journal(*manifest);
  if (!journal) return fail(journal.error());
  if (journal->version != kJournalVersion)
    return fail(Error::graph_index(
        text::fill("unsupported batch journal version {}", static_cast<unsigned>(journal->version))));

  // The manifest is input from disk: both paths of every snapshot must stay
  // inside their directories before anything is read or put back.
  for (const auto& snapshot : journal->snapshots) {
    if (auto checked = security::validate_relative_node_path(snapshot.relative_path); !checked)
      return fail(checked.error());
    if (auto checked = security::validate_relative_node_path(snapshot.backup); !checked) return fail(checked.error());
  }
  // The system journals node files only. A manifest naming any other file (a
  // script, a repository's hook) was not written by it, and nothing of it is
  // put back: it would plant that file, with the mode the manifest gives.
  for (const auto& snapshot : journal->snapshots) {
    if (!security::is_node_file_name(snapshot.relative_path.filename().native()))
      return fail(Error::graph_index(text::fill("batch journal names {}, which is not a node file",
                                                shown(snapshot.relative_path))));
  }
  // The directories the rollback changes names in, flushed before the
  // manifest goes: the journal must outlive every file it puts back.
  confined::DirectorySyncs syncs;
  for (const auto& snapshot : journal->snapshots) {
    // Read without following links: a backup that is a link, lies below
    // one or has a second name is refused instead of being put back as a node.
    auto backup = read_journal_file(*batch, batch_dir, snapshot.backup);
    if (!backup) return fail(journal_error("failed to read batch backup: {}", backup.error()));

    // Even an exact copy must be a node file: nothing else is put under the root.
    auto parsed = node::frontmatter::parse_markdown_node(*backup, snapshot.relative_path);
    if (!parsed) return fail(Error::node_parse(snapshot.relative_path, std::move(parsed.error())));

    // Both ways write below the root without following links: a manifest
    // that names a path through a link fails here, and nothing is written
    // outside.
    if (snapshot.stamp) {
      if (auto restored = restore_exact(root, snapshot.relative_path, *backup, *snapshot.stamp, syncs); !restored)
        return restored;
      continue;
    }
    node::Node restored{std::move(parsed->first), std::move(parsed->second), snapshot.relative_path};
    if (node::has_nul(snapshot.relative_path)) {
      return fail(Error::node_write(root / snapshot.relative_path, IoError::nul_in_name()));
    }
    if (auto written = restored.write_to(root, syncs); !written) return fail(written.error());
  }
  if (Status synced = syncs.flush(); !synced) return synced;

  if (auto removed = remove_journal_at(parent, shown_parent, name); !removed)
    return fail(journal_error("failed to clear recovered batch journal: {}", removed.error()));
  return {};
}

// The journal `name` in `parent` as recovery enters it: the descriptor of
// its directory, holding its lock; nothing when a live batch holds the lock
// or the journal is gone. A directory that this process may not open for
// reading cannot be locked: it is reached with O_PATH, which needs search
// permission on `parent` only, and cleared without the lock (a live batch's
// directory is readable by the process that applies it). Any other failure
// to open it or to take its lock is returned: the journal may be a live
// batch's.
std::expected<std::optional<confined::Fd>, IoError> enter_journal(const confined::Fd& parent, const std::string& name) {
  auto dir = open_batch_dir(parent, name);
  if (!dir) {
    if (confined::found_nothing(dir.error().os_errno)) return std::nullopt;
    if (dir.error().os_errno != EACCES) return std::unexpected(std::move(dir.error()));
    const int fd = ::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (confined::found_nothing(errno)) return std::nullopt;
      return std::unexpected(IoError::last());
    }
    return std::optional<confined::Fd>(confined::Fd(fd));
  }
  auto lock = try_lock(*dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (*lock != Lock::taken) return std::nullopt;
  return std::optional<confined::Fd>(std::move(*dir));
}

// Whether the journal open as `journal` holds a manifest, following a link
// at its name as the rollback's read does. A manifest that cannot be looked
// at is an error: the journal may be prepared.
std::expected<bool, IoError> holds_manifest(const confined::Fd& journal) {
  struct stat st;
  if (::fstatat(journal.get(), kManifestName, &st, 0) == 0) return true;
  if (confined::found_nothing(errno)) return false;
  return std::unexpected(IoError::last());
}

// What recovery finds at `name`, without following a link.
enum class Found { nothing, link, directory, other };

std::expected<Found, IoError> lookup(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (confined::found_nothing(errno)) return Found::nothing;
    return std::unexpected(IoError::last());
  }
  if (S_ISLNK(st.st_mode)) return Found::link;
  return S_ISDIR(st.st_mode) ? Found::directory : Found::other;
}

}  // namespace

Status restore_journal(const fs::path& root, const fs::path& batch_dir) {
  auto parent = open_journal_parent(root, batch_dir);
  if (!parent)
    return fail(Error::graph_index(text::fill("failed to read batch journal {}: {}", shown(batch_dir / kManifestName),
                                              parent.error().to_string())));
  return restore_journal_at(root, *parent, batch_dir.parent_path(), batch_dir.filename().native());
}

Status remove_journal(const fs::path& root, const fs::path& batch_dir, std::string_view failure_template) {
  auto parent = open_journal_parent(root, batch_dir);
  std::expected<void, IoError> removed =
      parent ? remove_journal_at(*parent, batch_dir.parent_path(), batch_dir.filename().native())
             : std::unexpected(std::move(parent.error()));
  if (!removed) return fail(journal_error(failure_template, removed.error()));
  return {};
}

bool may_hold_manifest(const JournalLock& lock) {
  struct stat st;
  return ::fstatat(lock.dir().get(), kManifestName, &st, 0) == 0 || errno != ENOENT;
}

Status finish_journal(const fs::path& root, const fs::path& batch_dir, const JournalLock& lock, bool took_effect) {
  // Nobody else clears a journal this process holds locked: a manifest that
  // is gone was removed by hand, and so was a directory that left its name.
  // After a batch that took effect, the manifest's removal may not have
  // lasted: it is made to, or the journal is still unfinished.
  if (!may_hold_manifest(lock)) {
    if (!took_effect) return {};
    if (auto synced = confined::sync_dir(lock.dir()); !synced)
      return fail(journal_error("failed to remove completed batch journal: {}", synced.error()));
    return {};
  }
  auto failure = [&](const IoError& io) {
    if (took_effect) return journal_error("failed to remove completed batch journal: {}", io);
    return Error::graph_index(text::fill("failed to read batch journal {}: {}", shown(batch_dir / kManifestName), io.to_string()));
  };
  auto parent = open_journal_parent(root, batch_dir);
  if (!parent) {
    if (parent.error().os_errno == ENOENT) return {};
    return fail(failure(parent.error()));
  }
  // The removal and the rollback reach the journal by its name.
  const std::string name = batch_dir.filename().native();
  struct stat held, named;
  if (::fstat(lock.dir().get(), &held) != 0) return fail(failure(IoError::last()));
  if (::fstatat(parent->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(failure(IoError::last()));
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return {};
  if (took_effect) {
    if (auto removed = remove_journal_at(*parent, batch_dir.parent_path(), name); !removed)
      return fail(failure(removed.error()));
    return {};
  }
  return restore_journal_at(root, *parent, batch_dir.parent_path(), name);
}

Result<std::size_t> recover_incomplete_batches(const fs::path& root) {
  // Only what does not exist holds no journal. A directory that cannot be
  // looked at may hold a crashed batch's: the graph is not opened on that
  // batch half applied, to have its journal roll back later writes.
  const auto inspect_failure = [](const IoError& io) { return fail(journal_error("failed to inspect batch journals: {}", io)); };
  const auto read_failure = [](const IoError& io) { return fail(journal_error("failed to read batch journal: {}", io)); };
  const auto unprepared_failure = [](const IoError& io) {
    return fail(journal_error("failed to remove unprepared batch journal: {}", io));
  };
  auto root_dir = confined::open_root(root);
  if (!root_dir) {
    if (confined::found_nothing(root_dir.error().os_errno)) return std::size_t{0};
    return inspect_failure(root_dir.error());
  }
  // A hidden data directory or a transactions directory that is a symbolic
  // link holds no journal of this root: nothing is read, rolled back or
  // deleted through it.
  const auto hidden_found = lookup(root_dir->get(), security::kHiddenDirName);
  if (!hidden_found) return inspect_failure(hidden_found.error());
  if (*hidden_found != Found::directory) return std::size_t{0};
  auto hidden = confined::open_dir_at(*root_dir, root, security::kHiddenDirName, confined::Missing::fail);
  if (!hidden) {
    // Gone, or replaced by a file or a link, since it was looked at.
    if (confined::found_nothing(hidden.error().os_errno) || confined::is_refusal(hidden.error())) return std::size_t{0};
    return inspect_failure(hidden.error());
  }
  const auto found = lookup(hidden->get(), "transactions");
  if (!found) return inspect_failure(found.error());
  if (*found == Found::nothing || *found == Found::link) return std::size_t{0};
  const fs::path transactions_path = transactions_dir(root);
  auto transactions = confined::open_dir_at(*hidden, root / security::kHiddenDirName, "transactions", confined::Missing::fail);
  if (!transactions) return inspect_failure(transactions.error());

  auto names = confined::list_dir(*transactions);
  if (!names) return inspect_failure(names.error());

  std::size_t rolled_back = 0;
  for (const std::string& name : *names) {
    const auto entry = lookup(transactions->get(), name.c_str());
    if (!entry) return read_failure(entry.error());
    switch (*entry) {
      case Found::nothing:
      case Found::other:
        continue;
      case Found::link: {
        // A link to a directory is no journal of ours: it goes as a link,
        // and whatever it points to stays as it is. One that leads nowhere
        // (broken, or round in a loop) is skipped as any other non-directory.
        struct stat target;
        if (::fstatat(transactions->get(), name.c_str(), &target, 0) != 0) {
          if (confined::found_nothing(errno) || errno == ELOOP) continue;
          return read_failure(IoError::last());
        }
        if (!S_ISDIR(target.st_mode)) continue;
        confined::durable_step(confined::DurableStep::kRemove);
        if (auto removed = confined::remove_tree(*transactions, name); !removed && removed.error().os_errno != ENOENT)
          return unprepared_failure(removed.error());
        if (auto synced = confined::sync_dir(*transactions); !synced) return unprepared_failure(synced.error());
        continue;
      }
      case Found::directory:
        break;
    }

    // A journal that a live process holds is its batch, still running: left
    // alone. Gone since the listing: nothing to clear.
    auto journal = enter_journal(*transactions, name);
    if (!journal) return read_failure(journal.error());
    if (!*journal) continue;

    auto manifest = holds_manifest(**journal);
    if (!manifest) return read_failure(manifest.error());
    if (!*manifest) {
      // Never prepared: nothing of the graph changed under this batch.
      confined::durable_step(confined::DurableStep::kRemove);
      if (auto removed = confined::remove_tree(*transactions, name); !removed) return unprepared_failure(removed.error());
      if (auto synced = confined::sync_dir(*transactions); !synced) return unprepared_failure(synced.error());
      continue;
    }
    if (auto restored = restore_journal_at(root, *transactions, transactions_path, name); !restored)
      return fail(restored.error());
    ++rolled_back;
  }
  return rolled_back;
}

}  // namespace nimbrook::batch
