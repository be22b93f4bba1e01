// The text rules for content URIs: finding a scheme, the schemes the system
// accepts, turning a node's `source` into the URI to fetch (joining a relative
// source onto a configured remote source) and guessing its format. Pure
// functions: no file system, no network, no name lookups. URIs are never
// parsed, normalised, case-folded or percent-decoded; every rule works on the
// text exactly as given.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/schema.h"
#include "error.h"

namespace nimbrook::lakehouse::uri {

using config::schema::RemoteSource;

// The text before a "://" that follows the first ':', when it is non-empty
// ASCII letters and digits; a view into `uri`, case kept.
std::optional<std::string_view> uri_scheme(std::string_view uri);

// "file", "http", "https" or "s3", exactly; otherwise ContentSchemeNotAllowed.
Status validate_scheme(std::string_view scheme);

// The URI to fetch for a node's source: an absolute source (one with a
// scheme) unchanged once trimmed, a relative one joined onto the remote
// source that pick_remote_base chooses. Errors: LakehouseError,
// ContentSchemeNotAllowed, and validate_http_uri_host's refusals.
Result<std::string> resolve_source_uri(std::string_view source, std::span<const RemoteSource> remote_sources);

// The remote source a relative source is joined onto: the longest configured
// uri (ties to the later one) that, without its trailing '/', prefixes the
// source byte-wise; the first one when none does. `remote_sources` must not
// be empty.
const RemoteSource& pick_remote_base(std::string_view source, std::span<const RemoteSource> remote_sources);

// "parquet", "json" or "csv" from the path's extension; else the format of
// the first remote source whose uri prefixes the URI; else "unknown".
std::string infer_format(std::string_view uri, std::span<const RemoteSource> remote_sources);

}  // namespace nimbrook::lakehouse::uri
