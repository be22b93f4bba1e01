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

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

struct RemoteSource {
  std::string uri;
  std::string format;

  friend bool operator==(const RemoteSource&, const RemoteSource&) = default;
};

struct LakehouseCacheConfig {
  std::uint64_t ttl_secs = 300;
  std::size_t max_bytes = 10 * 1024 * 1024;

  friend bool operator==(const LakehouseCacheConfig&, const LakehouseCacheConfig&) = default;
};

struct LakehouseConfig {
  std::vector<RemoteSource> remote_sources;  // file order
  LakehouseCacheConfig cache;

  friend bool operator==(const LakehouseConfig&, const LakehouseConfig&) = default;
};

enum class SyncRole { Leader, Follower };

// Parsed and validated; nothing else reads it.
struct SyncConfig {
  SyncRole role = SyncRole::Leader;
  std::string remote_url;

  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

struct ResolvedConfig;

struct NimBrookConfig {
  StorageConfig storage;
  std::optional<LakehouseConfig> lakehouse;
  std::optional<SyncConfig> sync;

  // Reads, binds and validates the file at `path` and resolves the graph
  // root. Errors: ConfigRead, ConfigParse, ConfigValidation.
  static Result<ResolvedConfig> load(std::string_view path);

  friend bool operator==(const NimBrookConfig&, const NimBrookConfig&) = default;
};

struct ResolvedConfig {
  NimBrookConfig config;
  std::filesystem::path config_path;  // as the caller passed it
  std::filesystem::path root_path;    // resolved against the file's directory

  friend bool operator==(const ResolvedConfig&, const ResolvedConfig&) = default;
};

// The graph root named in the file at `config_path`: an absolute
// `root_path` as it is, a relative one joined onto the file's directory.
// Neither normalised nor made absolute nor checked for existence.
std::filesystem::path resolve_root(std::string_view config_path, std::string_view root_path);

}  // namespace nimbrook::config::schema
