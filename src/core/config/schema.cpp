#include "config/schema.h"

#include <utility>

#include "config/binding.h"
#include "file_read.h"
#include "text.h"
#include "toml_binding.h"

namespace nimbrook::config::schema {

namespace {

// The first failing check's sentence, in the order the checks run.
std::optional<std::string> validation_failure(const NimBrookConfig& config) {
  // A length test only: a root of spaces names a directory like any other.
  if (config.storage.root_path.empty()) return "[storage].root_path must not be empty";
  if (config.storage.mode == StorageMode::Lakehouse && !config.lakehouse)
    return "[lakehouse] section is required when [storage].mode = \"lakehouse\"";
  // A [lakehouse] table is checked in either mode: a local configuration
  // that names broken sources is broken all the same.
  if (config.lakehouse) {
    const auto& sources = config.lakehouse->remote_sources;
    if (sources.empty()) return "[lakehouse].remote_sources must contain at least one entry";
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (text::is_blank(sources[i].uri)) return text::fill("[lakehouse].remote_sources[{}].uri must not be empty", i);
      if (text::is_blank(sources[i].format))
        return text::fill("[lakehouse].remote_sources[{}].format must not be empty", i);
    }
  }
  if (config.sync && text::is_blank(config.sync->remote_url))
    return "[sync].remote_url must not be empty when [sync] is present";
  return std::nullopt;
}

// Drops trailing separators and "." components, keeping a leading "/" and
// a leading ".".
std::string_view trim_trailing(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      return path;
    }
  }
}

// The directory the root is resolved against: the path without its last
// component and the separators before it. Without a component to remove
// (the empty path, "/") the working directory "." stands in.
std::string base_directory(std::string_view config_path) {
  const std::string_view path = trim_trailing(config_path);
  if (path.empty() || path == "/") return ".";
  if (path == ".") return "";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(trim_trailing(path.substr(0, slash + 1)));
}

}  // namespace

// Used as written: opening the graph is what checks the directory, against
// the working directory of that moment when the result is relative.
std::filesystem::path resolve_root(std::string_view config_path, std::string_view root_path) {
  if (root_path.starts_with('/')) return std::filesystem::path(std::string(root_path));
  std::string resolved = base_directory(config_path);
  if (!resolved.empty() && resolved.back() != '/') resolved += '/';
  resolved += root_path;
  return std::filesystem::path(std::move(resolved));
}

std::string_view storage_mode_name(StorageMode mode) {
  return mode == StorageMode::Lakehouse ? "lakehouse" : "local";
}

Result<ResolvedConfig> NimBrookConfig::load(std::string_view path) {
  const std::filesystem::path config_path{std::string(path)};
  // A NUL would cut the name short at the system call and read another file.
  if (path.find('\0') != std::string_view::npos)
    return fail(Error::config_read(config_path, IoError::nul_in_name()));

  // A configuration may come through a pipe (a shell's process
  // substitution), so pipes and devices are read; the size bound holds.
  auto text = file_read::read_text_file(config_path, file_read::Accepts::AnyFile);
  if (!text) return fail(Error::config_read(config_path, std::move(text.error())));

  auto document = toml_binding::parse(*text);
  if (!document) return fail(Error::config_parse(config_path, std::move(document.error())));
  auto config = bind_config(*document);
  if (!config) return fail(Error::config_parse(config_path, toml_binding::render_report(*text, config.error())));

  if (auto sentence = validation_failure(*config)) return fail(Error::config_validation(std::move(*sentence)));

  std::filesystem::path root_path = resolve_root(path, config->storage.root_path);
  return ResolvedConfig{std::move(*config), config_path, std::move(root_path)};
}

}  // namespace nimbrook::config::schema
