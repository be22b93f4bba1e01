/*
 * Binds a parsed TOML document to NimBrookConfig one table at a time. bind_config hands each
 * top-level key it finds, by its position in a field list, to a binder for that table. Each binder
 * fills its own struct the same way, through the record, sequence, enum, string and unsigned
 * helpers of toml_binding. A binder writes straight into its output and returns the first
 * BindError, or nothing when all went well.
 */
#include "config/binding.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace nimbrook::config::schema {

namespace {

namespace tb = toml_binding;
using MaybeError = std::optional<tb::BindError>;

// The file holds TOML integers, so no value above the signed maximum can be
// written; the unsigned fields take every value from 0 up.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The bound for max_bytes, so that the value fits std::size_t before the cast below; on a 64-bit
// target it equals kU64Max.
constexpr std::uint64_t kUsizeMax = std::numeric_limits<std::size_t>::max();

// bind_unit_enum yields the position of the matched name, and 0 is mapped to Local, so this order
// must follow the mapping in bind_storage.
constexpr std::array<std::string_view, 2> kStorageModes = {"local", "lakehouse"};
// Position 0 is mapped to Leader in bind_sync, so the order of the names carries their meaning.
constexpr std::array<std::string_view, 2> kSyncRoles = {"leader", "follower"};

MaybeError bind_text(const toml::node& value, std::string_view expected, std::string& out) {
  auto text = tb::bind_string(value, expected);
  if (!text) return text.error();
  out = std::move(*text);
  return std::nullopt;
}

MaybeError bind_storage(const toml::node& node, StorageConfig& out) {
  // The callback receives a field's position in this array, not its name, so reordering the
  // entries changes which branch binds which key.
  static constexpr tb::Field kFields[] = {{"mode", true}, {"root_path", true}};
  return tb::bind_record(node, "StorageConfig", kFields, [&](std::size_t field, const toml::node& value) -> MaybeError {
    if (field == 0) {
      auto mode = tb::bind_unit_enum(value, kStorageModes);
      if (!mode) return mode.error();
      out.mode = *mode == 0 ? StorageMode::Local : StorageMode::Lakehouse;
      return std::nullopt;
    }
    return bind_text(value, "path string", out.root_path);
  });
}

MaybeError bind_remote_source(const toml::node& node, RemoteSource& out) {
  static constexpr tb::Field kFields[] = {{"uri", true}, {"format", true}};
  return tb::bind_record(node, "RemoteSource", kFields, [&](std::size_t field, const toml::node& value) -> MaybeError {
    return bind_text(value, "a string", field == 0 ? out.uri : out.format);
  });
}

MaybeError bind_cache(const toml::node& node, LakehouseCacheConfig& out) {
  static constexpr tb::Field kFields[] = {{"ttl_secs", false}, {"max_bytes", false}};
  return tb::bind_record(node, "LakehouseCacheConfig", kFields, [&](std::size_t field, const toml::node& value) -> MaybeError {
    if (field == 0) {
      auto ttl = tb::bind_unsigned(value, kU64Max, "u64");
      if (!ttl) return ttl.error();
      out.ttl_secs = *ttl;
      return std::nullopt;
    }
    auto bytes = tb::bind_unsigned(value, kUsizeMax, "usize");
    if (!bytes) return bytes.error();
    out.max_bytes = static_cast<std::size_t>(*bytes);
    return std::nullopt;
  });
}

MaybeError bind_lakehouse(const toml::node& node, LakehouseConfig& out) {
  static constexpr tb::Field kFields[] = {{"remote_sources", true}, {"cache", false}};
  return tb::bind_record(node, "LakehouseConfig", kFields, [&](std::size_t field, const toml::node& value) -> MaybeError {
    if (field == 1) return bind_cache(value, out.cache);
    // Cleared before appending, so the list holds exactly the entries of this array, in file
    // order, even if `out` already had some.
    out.remote_sources.clear();
    return tb::bind_sequence(value, [&](const toml::node& element) -> MaybeError {
      RemoteSource source;
      if (auto error = bind_remote_source(element, source)) return error;
      out.remote_sources.push_back(std::move(source));
      return std::nullopt;
    });
  });
}

MaybeError bind_sync(const toml::node& node, SyncConfig& out) {
  static constexpr tb::Field kFields[] = {{"role", true}, {"remote_url", true}};
  return tb::bind_record(node, "SyncConfig", kFields, [&](std::size_t field, const toml::node& value) -> MaybeError {
    if (field == 0) {
      auto role = tb::bind_unit_enum(value, kSyncRoles);
      if (!role) return role.error();
      out.role = *role == 0 ? SyncRole::Leader : SyncRole::Follower;
      return std::nullopt;
    }
    return bind_text(value, "a string", out.remote_url);
  });
}

}  // namespace

tb::Bound<NimBrookConfig> bind_config(const toml::table& document) {
  static constexpr tb::Field kFields[] = {{"storage", true}, {"lakehouse", false}, {"sync", false}};
  NimBrookConfig config;
  auto error = tb::bind_record(
      document, "NimBrookConfig", kFields,
      [&](std::size_t field, const toml::node& value) -> MaybeError {
        switch (field) {
          case 0: return bind_storage(value, config.storage);
          // emplace gives a fresh LakehouseConfig with the default cache bounds (300 seconds, 10
          // MiB), so keys that [lakehouse.cache] leaves out keep those values.
          case 1: return bind_lakehouse(value, config.lakehouse.emplace());
          default: return bind_sync(value, config.sync.emplace());
        }
      },
      tb::kDocumentStart);
  // The partly bound config is dropped, and only the first failure goes back to the caller with
  // its position for the report.
  if (error) return std::unexpected(std::move(*error));
  return config;
}

}  // namespace nimbrook::config::schema
