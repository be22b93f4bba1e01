// Binding a parsed configuration document to NimBrookConfig: which keys each
// table reads, their value forms and the descriptions of binding failures.
// Validation and root resolution are schema.cpp's.
#pragma once

#include <toml++/toml.h>

#include "config/schema.h"
#include "toml_binding.h"

namespace nimbrook::config::schema {

// The first failure comes back with its position for the error report.
toml_binding::Bound<NimBrookConfig> bind_config(const toml::table& document);

}  // namespace nimbrook::config::schema
