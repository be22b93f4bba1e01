// The gate for relative node paths: every write, refresh and journal step
// passes its path through here before touching the file system.
#pragma once

#include <filesystem>

#include "error.h"

namespace nimbrook::security {

// The name of the hidden data directory, refused as any path component.
inline constexpr const char* kHiddenDirName = ".nimbrook";

// Returns the path unchanged when it is non-empty, relative, free of ".."
// and of any `.nimbrook` component; otherwise a GraphIndexError.
Result<std::filesystem::path> validate_relative_node_path(const std::filesystem::path& path);

}  // namespace nimbrook::security
