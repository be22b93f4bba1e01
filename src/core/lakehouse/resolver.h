// Content resolvers: each serves a fixed set of URI schemes and turns a
// resolved URI into a ResolvedContent. Local files ("file", only inside an
// allow-list built from the configured remote sources), HTTP(S) (host checked,
// recorded, never fetched) and S3 (bucket and key recorded, never fetched).
// The registry hands a URI to the first resolver that serves its scheme. No
// resolver opens a network connection or keeps mutable state.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "lakehouse/content.h"

namespace nimbrook::lakehouse::resolver {

using content::ResolvedContent;

class ContentResolver {
 public:
  virtual ~ContentResolver() = default;
  virtual std::span<const std::string_view> schemes() const = 0;
  // Whether the URI has a scheme and it is one of schemes(), exactly.
  bool supports(std::string_view uri) const;
  virtual Result<ResolvedContent> fetch(std::string_view uri, std::string_view format) const = 0;
};

// "file" URIs, read only when their canonical path lies inside an allow-list
// entry (component-wise). Parquet files are described, not read whole; other
// files are read whole as UTF-8 text.
class FileResolver final : public ContentResolver {
 public:
  explicit FileResolver(std::vector<std::filesystem::path> file_allowlist)
      : file_allowlist_(std::move(file_allowlist)) {}
  std::span<const std::string_view> schemes() const override;
  Result<ResolvedContent> fetch(std::string_view uri, std::string_view format) const override;
  const std::vector<std::filesystem::path>& file_allowlist() const { return file_allowlist_; }

 private:
  std::vector<std::filesystem::path> file_allowlist_;  // canonical, in the order built
};

class HttpResolver final : public ContentResolver {
 public:
  std::span<const std::string_view> schemes() const override;
  Result<ResolvedContent> fetch(std::string_view uri, std::string_view format) const override;
};

class S3StubResolver final : public ContentResolver {
 public:
  std::span<const std::string_view> schemes() const override;
  Result<ResolvedContent> fetch(std::string_view uri, std::string_view format) const override;
};

// The canonical paths named by the "file://" URIs among `remote_uris`, in
// order; other URIs and paths that cannot be canonicalised are left out.
std::vector<std::filesystem::path> file_allowlist_from_remotes(std::span<const std::string> remote_uris);

class ResolverRegistry {
 public:
  // A FileResolver over `file_allowlist`, then an HttpResolver, then an
  // S3StubResolver.
  static ResolverRegistry with_file_allowlist(std::vector<std::filesystem::path> file_allowlist);

  // The first resolver that supports the URI fetches it; without one,
  // ContentResolveFailed "no resolver registered for URI scheme".
  Result<ResolvedContent> fetch(std::string_view uri, std::string_view format) const;

  std::span<const std::unique_ptr<ContentResolver>> resolvers() const { return resolvers_; }

 private:
  std::vector<std::unique_ptr<ContentResolver>> resolvers_;
};

namespace detail {

// Opens a canonical path for FileResolver without following any symbolic
// link on the way (-1 and errno when it cannot). The allow-list is checked on
// a path free of links; a link swapped in between the check and the open
// could otherwise lead outside the allow-list.
int open_without_links(const std::filesystem::path& path, int flags);

}  // namespace detail

}  // namespace nimbrook::lakehouse::resolver
