#include "config/schema.h"

namespace nimbrook::config::schema {

std::string_view storage_mode_name(StorageMode mode) {
  return mode == StorageMode::Lakehouse ? "lakehouse" : "local";
}

Result<ResolvedConfig> NimBrookConfig::load(std::string_view path) {
  return fail(Error::config_validation(std::string("not built yet: ") + std::string(path)));
}

}  // namespace nimbrook::config::schema
