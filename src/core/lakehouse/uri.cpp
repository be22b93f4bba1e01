/*
 * Turns a node's source text into the URI to fetch and guesses a URI's format, working only on the
 * text as given. resolve_source_uri trims the source and looks for a scheme with uri_scheme. A
 * source with an allowed scheme is returned as it is. Any other source is joined onto the remote
 * source that pick_remote_base chooses. infer_format reads the path's extension first and falls
 * back on the remote sources' formats.
 */
#include "lakehouse/uri.h"

#include "security.h"
#include "text.h"

namespace nimbrook::lakehouse::uri {

namespace {

// This check is ASCII-only and does not depend on the locale. A scheme containing '+', '-' or '.'
// is therefore not taken for one.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view without_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> uri_scheme(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // The two characters after the colon must be "//". So "c:/dir" and "mailto:x" have no scheme
  // here, and resolve_source_uri treats them as relative.
  if (uri.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view scheme = uri.substr(0, colon);
  for (char c : scheme) {
    if (!is_ascii_alnum(c)) return std::nullopt;
  }
  return scheme;
}

Status validate_scheme(std::string_view scheme) {
  if (scheme == "file" || scheme == "http" || scheme == "https" || scheme == "s3") return {};
  return fail(Error::content_scheme_not_allowed(std::string(scheme)));
}

Result<std::string> resolve_source_uri(std::string_view source, std::span<const RemoteSource> remote_sources) {
  std::string_view trimmed = text::trim(source);
  if (trimmed.empty()) return fail(Error::lakehouse("source must not be empty"));
  if (auto scheme = uri_scheme(trimmed)) {
    // Only http(s) sources go through the host check. "file" and "s3" URIs are returned as they
    // are once trimmed.
    if (*scheme == "file" || *scheme == "s3") return std::string(trimmed);
    if (*scheme == "http" || *scheme == "https") {
      if (Status host = security::validate_http_uri_host(trimmed); !host) return fail(std::move(host.error()));
      return std::string(trimmed);
    }
    return fail(Error::content_scheme_not_allowed(std::string(*scheme)));
  }
  if (remote_sources.empty())
    return fail(Error::lakehouse("relative source requires at least one [lakehouse].remote_sources entry"));
  const RemoteSource& base = pick_remote_base(trimmed, remote_sources);
  return text::fill("{}/{}", without_trailing_slashes(base.uri), without_leading_slashes(trimmed));
}

const RemoteSource& pick_remote_base(std::string_view source, std::span<const RemoteSource> remote_sources) {
  const RemoteSource* best = nullptr;
  for (const RemoteSource& remote : remote_sources) {
    if (!source.starts_with(without_trailing_slashes(remote.uri))) continue;
    // `>=`: of equally long candidates the later one wins.
    if (!best || remote.uri.size() >= best->uri.size()) best = &remote;
  }
  return best ? *best : remote_sources.front();
}

std::string infer_format(std::string_view uri, std::span<const RemoteSource> remote_sources) {
  std::string_view path = uri;
  // For a URI with a scheme, only the text after "://" is checked. A URI without a scheme is
  // checked whole.
  if (uri_scheme(uri)) path = uri.substr(uri.find("://") + 3);
  // Extensions match case-sensitively, so "x.CSV" is not taken for csv.
  if (path.ends_with(".parquet")) return "parquet";
  if (path.ends_with(".json")) return "json";
  if (path.ends_with(".csv")) return "csv";
  for (const RemoteSource& remote : remote_sources) {
    // This compares the configured uri as written, trailing '/' included. The first match wins,
    // unlike the longest match in pick_remote_base.
    if (uri.starts_with(remote.uri)) return remote.format;
  }
  return "unknown";
}

}  // namespace nimbrook::lakehouse::uri
