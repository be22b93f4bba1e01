#include "lakehouse/resolver.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <system_error>

#include "confined.h"
#include "file_read.h"
#include "lakehouse/uri.h"
#include "security.h"
#include "text.h"

namespace nimbrook::lakehouse::resolver {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kS3Scheme = "s3://";

std::string shown(const fs::path& path) { return text::lossy(path.native()); }

// Component-wise, so that /data/lake2 is not inside /data/lake.
bool is_inside(const fs::path& path, const fs::path& entry) {
  return std::mismatch(entry.begin(), entry.end(), path.begin(), path.end()).first == entry.end();
}

// The canonical form of a path that must exist. A NUL byte would cut the
// path short at the system call, so that a different file than the one named
// would be checked and read: such a path is refused instead.
std::expected<fs::path, IoError> canonical(std::string_view written) {
  if (written.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::nul_in_name());
  // The empty path names no file; the library would call it an invalid
  // argument rather than missing, as realpath(3) does.
  if (written.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  std::error_code ec;
  fs::path path = fs::canonical(fs::path(written), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return path;
}

using detail::open_without_links;

std::expected<struct stat, IoError> metadata(const fs::path& path) {
  const confined::Fd file(open_without_links(path, O_PATH));
  if (file.get() < 0) return std::unexpected(IoError::last());
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(IoError::last());
  return st;
}

// A file opened for reading without following links, with its status as
// checked through the descriptor.
struct OpenedFile {
  confined::Fd fd;
  struct stat st;
};

// The file opened for reading without following links, `seen` being its
// metadata as looked at before. A pipe, socket or device in the allowed
// directories is refused by that look, before it is opened, and again
// through the descriptor: opening a pipe would wait for a writer forever, a
// socket cannot be opened, and a device may act on being opened and never
// reach an end.
std::expected<OpenedFile, IoError> open_for_reading(const fs::path& path, const struct stat& seen) {
  if (auto checked = file_read::check_status(seen, file_read::Accepts::RegularFiles); !checked)
    return std::unexpected(std::move(checked.error()));
  confined::Fd file(open_without_links(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return std::unexpected(IoError::last());
  auto st = file_read::check_descriptor(file.get(), file_read::Accepts::RegularFiles);
  if (!st) return std::unexpected(std::move(st.error()));
  return OpenedFile{std::move(file), *st};
}

// The whole file as UTF-8 text, refused as open_for_reading refuses.
std::expected<std::string, IoError> read_text(const fs::path& path, const struct stat& seen) {
  auto file = open_for_reading(path, seen);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string out;
  if (auto read = file_read::read_checked_descriptor(file->fd.get(), out, file->st); !read)
    return std::unexpected(std::move(read.error()));
  if (!text::is_valid_utf8(out)) return std::unexpected(IoError::invalid_utf8());
  return out;
}

// Up to `size` bytes from the file's start, read until that many or the end;
// nullopt when the file cannot be opened or read.
std::optional<std::string> read_prefix(const fs::path& path, const struct stat& seen, std::size_t size,
                                       bool single_read) {
  auto file = open_for_reading(path, seen);
  if (!file) return std::nullopt;
  std::string out(size, '\0');
  std::size_t length = 0;
  while (length < size) {
    ssize_t n = ::read(file->fd.get(), out.data() + length, size - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    length += static_cast<std::size_t>(n);
    if (n == 0 || single_read) break;
  }
  out.resize(length);
  return out;
}

Result<ResolvedContent> describe_parquet(std::string_view uri, const fs::path& path, const struct stat& seen) {
  content::ExternalAsset asset{std::string(uri), "parquet", static_cast<std::uint64_t>(seen.st_size), false,
                               std::nullopt};
  if (auto magic = read_prefix(path, seen, 4, false)) asset.parquet_magic_valid = *magic == "PAR1";
  // One read, as the snippet is a glance at the file, never more of it.
  if (auto head = read_prefix(path, seen, 256, true)) asset.snippet = text::lossy(*head);
  return ResolvedContent{std::move(asset)};
}

}  // namespace

namespace detail {

int open_without_links(const fs::path& path, int flags) {
  int fd = confined::open_resolved(AT_FDCWD, path.c_str(), flags, RESOLVE_NO_SYMLINKS);
  // Kernels before 5.6, and sandboxes that filter the call: the last
  // component at least is not followed.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
  }
  return fd;
}

}  // namespace detail

bool ContentResolver::supports(std::string_view uri) const {
  auto scheme = uri::uri_scheme(uri);
  if (!scheme) return false;
  auto served = schemes();
  return std::find(served.begin(), served.end(), *scheme) != served.end();
}

// --- FileResolver -------------------------------------------------------------

std::span<const std::string_view> FileResolver::schemes() const {
  static constexpr std::array<std::string_view, 1> kSchemes{"file"};
  return kSchemes;
}

Result<ResolvedContent> FileResolver::fetch(std::string_view uri, std::string_view format) const {
  auto fail_with = [&](std::string message) { return fail(Error::content_resolve_failed(std::string(uri), std::move(message))); };
  std::string_view written = uri.starts_with(kFileScheme) ? uri.substr(kFileScheme.size()) : uri;
  auto canonical_path = canonical(written);
  if (!canonical_path) {
    return fail_with(text::fill("failed to read file {}: {}", text::lossy(written), canonical_path.error().to_string()));
  }
  const fs::path& path = *canonical_path;
  if (file_allowlist_.empty()) return fail_with("file:// reads require a configured file allowlist");
  bool allowed = std::any_of(file_allowlist_.begin(), file_allowlist_.end(),
                             [&](const fs::path& entry) { return is_inside(path, entry); });
  if (!allowed) return fail_with(text::fill("path {} is outside configured file allowlist", shown(path)));
  auto st = metadata(path);
  if (!st) return fail_with(text::fill("metadata: {}", st.error().to_string()));
  std::string effective = format == "unknown" ? uri::infer_format(uri, {}) : std::string(format);
  if (effective == "parquet" || path.extension() == ".parquet") {
    return describe_parquet(uri, path, *st);
  }
  auto body = read_text(path, *st);
  if (!body) return fail_with(text::fill("read: {}", body.error().to_string()));
  return ResolvedContent{content::Text{std::string(uri), std::move(*body)}};
}

// --- HttpResolver -------------------------------------------------------------

std::span<const std::string_view> HttpResolver::schemes() const {
  static constexpr std::array<std::string_view, 2> kSchemes{"http", "https"};
  return kSchemes;
}

Result<ResolvedContent> HttpResolver::fetch(std::string_view uri, std::string_view format) const {
  if (Status scheme = uri::validate_scheme(uri::uri_scheme(uri).value_or("http")); !scheme)
    return fail(std::move(scheme.error()));
  if (Status host = security::validate_http_uri_host(uri); !host) return fail(std::move(host.error()));
  return ResolvedContent{content::ExternalAsset{std::string(uri), std::string(format), std::nullopt, std::nullopt,
                                                "HTTP fetch is not enabled in MVP; URI recorded for agent follow-up."}};
}

// --- S3StubResolver -----------------------------------------------------------

std::span<const std::string_view> S3StubResolver::schemes() const {
  static constexpr std::array<std::string_view, 1> kSchemes{"s3"};
  return kSchemes;
}

Result<ResolvedContent> S3StubResolver::fetch(std::string_view uri, std::string_view format) const {
  auto fail_with = [&](const char* message) { return fail(Error::content_resolve_failed(std::string(uri), message)); };
  std::string effective = format == "unknown" ? uri::infer_format(uri, {}) : std::string(format);
  if (!uri.starts_with(kS3Scheme)) return fail_with("invalid s3 URI");
  std::string_view rest = uri.substr(kS3Scheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail_with("s3 URI must be s3://bucket/key");
  std::string_view bucket = rest.substr(0, slash);
  std::string_view key = rest.substr(slash + 1);
  if (bucket.empty() || key.empty()) return fail_with("s3 bucket and key must not be empty");
  std::optional<bool> magic;
  // No object is read, so the magic bytes of a Parquet object are never seen.
  if (effective == "parquet") magic = false;
  std::string snippet = text::fill("s3://{}/{} (stub resolver \u2014 metadata only)", bucket, key);
  return ResolvedContent{content::ExternalAsset{std::string(uri), std::move(effective), std::nullopt, magic, std::move(snippet)}};
}

// --- Allow-list and registry --------------------------------------------------

std::vector<fs::path> file_allowlist_from_remotes(std::span<const std::string> remote_uris) {
  std::vector<fs::path> allowlist;
  for (const std::string& remote : remote_uris) {
    std::string_view uri = remote;
    if (!uri.starts_with(kFileScheme)) continue;
    if (auto path = canonical(uri.substr(kFileScheme.size()))) allowlist.push_back(std::move(*path));
  }
  return allowlist;
}

ResolverRegistry ResolverRegistry::with_file_allowlist(std::vector<fs::path> file_allowlist) {
  ResolverRegistry registry;
  registry.resolvers_.push_back(std::make_unique<FileResolver>(std::move(file_allowlist)));
  registry.resolvers_.push_back(std::make_unique<HttpResolver>());
  registry.resolvers_.push_back(std::make_unique<S3StubResolver>());
  return registry;
}

Result<ResolvedContent> ResolverRegistry::fetch(std::string_view uri, std::string_view format) const {
  for (const auto& resolver : resolvers_) {
    if (resolver->supports(uri)) return resolver->fetch(uri, format);
  }
  return fail(Error::content_resolve_failed(std::string(uri), "no resolver registered for URI scheme"));
}

}  // namespace nimbrook::lakehouse::resolver
