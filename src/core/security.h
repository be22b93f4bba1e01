// The gates for untrusted paths and hosts: every write, refresh and journal
// step passes its relative node path through here before touching the file
// system, and every HTTP(S) content URI its host before it is recorded.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"

namespace nimbrook::security {

// The name of the hidden data directory, refused as any path component.
inline constexpr const char* kHiddenDirName = ".nimbrook";

// Whether a file of this name can be a node: the extension "md" exactly, and
// more to the name than ".md" alone.
inline bool is_node_file_name(std::string_view name) { return name.size() > 3 && name.ends_with(".md"); }

// Returns the path unchanged when it is non-empty, relative, free of ".."
// and of any `.nimbrook` component; otherwise a GraphIndexError.
Result<std::filesystem::path> validate_relative_node_path(const std::filesystem::path& path);

// Refuses, with a LakehouseError, an "http://" or "https://" URI whose host is
// missing, is localhost (any ASCII case) or a name under ".local" or
// ".localhost", or is an IPv4 or IPv6 literal in a private, loopback,
// link-local, unspecified or broadcast range. Looks no name up: a name that
// resolves to a private address passes.
Status validate_http_uri_host(std::string_view uri);

}  // namespace nimbrook::security
