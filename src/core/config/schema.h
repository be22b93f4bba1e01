// The configuration file: a TOML document naming the graph root and its
// storage mode and, for lakehouse mode, the remote sources and the bounds of
// the content cache. Loading binds, validates and resolves the root against
// the file's directory; nothing here writes the file or looks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace nimbrook::config::schema {

enum class StorageMode { Local, Lakehouse };

// "local" or "lakehouse".
std::string_view storage_mode_name(StorageMode mode);

struct StorageConfig {
  StorageMode mode = StorageMode::Local;
  std::string root_path;  // exactly as written in the file
};

struct RemoteSource {
  std::string uri;
  std::string format;
};

struct LakehouseCacheConfig {
  std::uint64_t ttl_secs = 300;
  std::size_t max_bytes = 10 * 1024 * 1024;
};

struct LakehouseConfig {
  std::vector<RemoteSource> remote_sources;  // file order
  LakehouseCacheConfig cache;
};

enum class SyncRole { Leader, Follower };

// Parsed and validated; nothing else reads it.
struct SyncConfig {
  SyncRole role = SyncRole::Leader;
  std::string remote_url;
};

struct ResolvedConfig;

struct NimBrookConfig {
  StorageConfig storage;
  std::optional<LakehouseConfig> lakehouse;
  std::optional<SyncConfig> sync;

  // Reads, binds and validates the file at `path` and resolves the graph
  // root. Errors: ConfigRead, ConfigParse, ConfigValidation.
  static Result<ResolvedConfig> load(std::string_view path);
};

struct ResolvedConfig {
  NimBrookConfig config;
  std::filesystem::path config_path;  // as the caller passed it
  std::filesystem::path root_path;    // resolved against the file's directory
};

}  // namespace nimbrook::config::schema
