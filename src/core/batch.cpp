#include "batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "node/frontmatter.h"
#include "security.h"
#include "text.h"
#include "toml_binding.h"

namespace nimbrook::batch {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return text::lossy(path.native()); }

IoError io_from(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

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

// The whole file as UTF-8 text.
std::expected<std::string, IoError> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const IoError error = IoError::last();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(content)) return std::unexpected(IoError::invalid_utf8());
  return content;
}

// stat(2), following symbolic links.
bool metadata_readable(const fs::path& path) {
  struct stat info;
  return node::stat_path(path, info);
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
  }
  return out;
}

Result<BatchJournal> parse_journal(std::string_view text) {
  namespace tb = toml_binding;
  auto document = tb::parse(text);
  if (!document) return fail(parse_failure(document.error()));

  BatchJournal journal;
  static constexpr tb::Field kJournalFields[] = {{"version", true}, {"snapshots", true}};
  static constexpr tb::Field kSnapshotFields[] = {{"relative_path", true}, {"backup", true}};

  auto bind_snapshot = [&](const toml::node& node) -> std::optional<tb::BindError> {
    JournalSnapshot snapshot;
    auto error = tb::bind_record(node, "JournalSnapshot", kSnapshotFields,
                                 [&](std::size_t field, const toml::node& value) -> std::optional<tb::BindError> {
                                   auto path = tb::bind_string(value, "path string");
                                   if (!path) return path.error();
                                   (field == 0 ? snapshot.relative_path : snapshot.backup) = fs::path(std::move(*path));
                                   return std::nullopt;
                                 });
    if (error) return error;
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

// sync_write of `path`, with messages that name `shown_as`.
Status sync_write_shown_as(const fs::path& path, const fs::path& shown_as, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const IoError io = IoError::last();  // before anything else can touch errno
    return fail(Error::graph_index(text::fill("failed to create {}: {}", shown(shown_as), io.to_string())));
  }
  auto sync_failure = [&](const IoError& io) {
    ::close(fd);
    return fail(Error::graph_index(text::fill("failed to sync {}: {}", shown(shown_as), io.to_string())));
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sync_failure(IoError::last());
    }
    if (n == 0) return sync_failure(IoError::custom("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
#if defined(__APPLE__)
  // fsync on macOS stops at the drive's cache; only F_FULLFSYNC drains it.
  if (::fcntl(fd, F_FULLFSYNC) != 0) return sync_failure(IoError::last());
#else
  if (::fsync(fd) != 0) return sync_failure(IoError::last());
#endif
  ::close(fd);
  return {};
}

}  // namespace

Status sync_write(const fs::path& path, std::string_view bytes) { return sync_write_shown_as(path, path, bytes); }

Result<fs::path> prepare_journal(const fs::path& root, const std::map<std::string, node::Node>& nodes) {
  const fs::path batch_dir = transactions_dir(root) / new_batch_id();
  std::error_code ec;
  fs::create_directories(batch_dir / kBackupsDirName, ec);
  if (ec) return fail(journal_error("failed to create batch journal: {}", io_from(ec)));

  BatchJournal journal;
  journal.snapshots.reserve(nodes.size());
  std::size_t position = 0;
  for (const auto& [id, node] : nodes) {
    if (auto checked = security::validate_relative_node_path(node.relative_path); !checked) return fail(checked.error());
    fs::path backup = fs::path(kBackupsDirName) / backup_name(position++);
    auto markdown = node.to_markdown();
    if (!markdown) return fail(markdown.error());
    if (auto written = sync_write(batch_dir / backup, *markdown); !written) return fail(written.error());
    journal.snapshots.push_back(JournalSnapshot{node.relative_path, std::move(backup)});
  }

  // Written last: a manifest on disk means every backup it names is complete.
  auto manifest = serialize_journal(journal);
  if (!manifest) return fail(manifest.error());
  // The manifest takes its name only once it is whole and flushed: a crash
  // while it is written must leave a journal without one, which the next open
  // deletes, and not an empty manifest that would fail every open after it.
  const fs::path manifest_path = batch_dir / kManifestName;
  const fs::path pending = batch_dir / (std::string(kManifestName) + ".pending");
  if (auto written = sync_write_shown_as(pending, manifest_path, *manifest); !written) return fail(written.error());
  if (::rename(pending.c_str(), manifest_path.c_str()) != 0) {
    const IoError io = IoError::last();
    return fail(Error::graph_index(text::fill("failed to create {}: {}", shown(manifest_path), io.to_string())));
  }
  return batch_dir;
}

Status restore_journal(const fs::path& root, const fs::path& batch_dir) {
  const fs::path manifest_path = batch_dir / kManifestName;
  auto manifest = read_text(manifest_path);
  if (!manifest)
    return fail(Error::graph_index(
        text::fill("failed to read batch journal {}: {}", shown(manifest_path), manifest.error().to_string())));
  auto journal = parse_journal(*manifest);
  if (!journal) return fail(journal.error());
  if (journal->version != kJournalVersion)
    return fail(Error::graph_index(
        text::fill("unsupported batch journal version {}", static_cast<unsigned>(journal->version))));

  for (const auto& snapshot : journal->snapshots) {
    // The manifest is input from disk: both paths must stay inside their directories.
    if (auto checked = security::validate_relative_node_path(snapshot.relative_path); !checked)
      return fail(checked.error());
    if (auto checked = security::validate_relative_node_path(snapshot.backup); !checked) return fail(checked.error());

    // The OS would silently cut a path at its first NUL byte.
    if (node::has_nul(snapshot.backup)) {
      return fail(journal_error("failed to read batch backup: {}", IoError::nul_in_name()));
    }
    auto backup = read_text(batch_dir / snapshot.backup);
    if (!backup) return fail(journal_error("failed to read batch backup: {}", backup.error()));

    auto parsed = node::frontmatter::parse_markdown_node(*backup, snapshot.relative_path);
    if (!parsed) return fail(Error::node_parse(snapshot.relative_path, std::move(parsed.error())));

    node::Node restored{std::move(parsed->first), std::move(parsed->second), snapshot.relative_path};
    if (node::has_nul(snapshot.relative_path)) {
      return fail(Error::node_write(root / snapshot.relative_path, IoError::nul_in_name()));
    }
    if (auto written = restored.write_to(root); !written) return fail(written.error());
  }

  // The manifest goes first: a deletion stopped part way (a crash, or an
  // entry that cannot be removed) must not leave it naming backups that are
  // gone, which would fail every later open; without it, what is left is
  // cleared as a journal that was never prepared.
  std::error_code ec;
  fs::remove(batch_dir / kManifestName, ec);
  if (!ec) fs::remove_all(batch_dir, ec);
  if (ec) return fail(journal_error("failed to clear recovered batch journal: {}", io_from(ec)));
  return {};
}

Result<std::size_t> recover_incomplete_batches(const fs::path& root) {
  const fs::path transactions = transactions_dir(root);
  if (!metadata_readable(transactions)) return std::size_t{0};

  std::error_code ec;
  fs::directory_iterator entries(transactions, ec);
  if (ec) return fail(journal_error("failed to inspect batch journals: {}", io_from(ec)));

  std::size_t rolled_back = 0;
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) return fail(journal_error("failed to read batch journal: {}", io_from(ec)));
    const fs::path entry = entries->path();
    std::error_code kind_ec;
    if (!fs::is_directory(entry, kind_ec)) continue;

    if (!metadata_readable(entry / kManifestName)) {
      // Never prepared: nothing of the graph changed under this batch.
      std::error_code remove_ec;
      fs::remove_all(entry, remove_ec);
      if (remove_ec) return fail(journal_error("failed to remove unprepared batch journal: {}", io_from(remove_ec)));
      continue;
    }
    if (auto restored = restore_journal(root, entry); !restored) return fail(restored.error());
    ++rolled_back;
  }
  if (ec) return fail(journal_error("failed to read batch journal: {}", io_from(ec)));
  return rolled_back;
}

}  // namespace nimbrook::batch
