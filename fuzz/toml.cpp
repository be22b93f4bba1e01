// The two TOML readers on the same text: the configuration loader (syntax,
// binding, validation, root resolution) and the batch manifest reader. Every
// message must be valid UTF-8 (it becomes a Python str), a key refused as
// redefined is named as written, and a manifest that is read, written again
// and read back must give the same journal.
#include <sys/mman.h>

#include <fstream>
#include <string>
#include <vector>

#include "batch.h"
#include "check.h"
#include "config/schema.h"
#include "text.h"

using namespace nimbrook;

namespace {

// The loader reads a file: an in-memory one per process, named through
// /proc, rewritten for each input and gone with the process, even one that a
// failed check ends.
const std::string& config_path() {
  static const std::string path = [] {
    const int fd = memfd_create("main.toml", 0);
    if (fd < 0) fuzz::fail("cannot create an in-memory file");
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

std::string without_blanks(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != ' ' && c != '\t') out += c;
  }
  return out;
}

// A key that a report says cannot be redefined is named as the reported
// line writes it (blanks aside: toml++ joins bare parts without them).
void check_named_key(const std::string& message) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < message.size();) {
    const std::size_t feed = message.find('\n', start);
    lines.push_back(std::string_view(message).substr(start, feed - start));
    start = feed + 1;
  }
  if (lines.size() < 5) return;
  const std::string_view description = lines.back();
  if (!description.starts_with("Error while parsing table header: ") &&
      !description.starts_with("Error while parsing key-value pair: ")) {
    return;
  }
  const std::string_view what = description.substr(description.find(": ") + 2);
  if (!what.starts_with("cannot redefine existing ") && !what.starts_with("cannot insert '")) return;
  const std::size_t open = description.find('\'');
  const std::size_t close = description.rfind('\'');
  if (open == std::string_view::npos || close <= open) return;
  const std::string_view source_line = lines[2].substr(lines[2].find(" | ") + 3);
  const std::string name = without_blanks(description.substr(open + 1, close - open - 1));
  fuzz::check(without_blanks(source_line).find(name) != std::string::npos,
              "a redefined key named otherwise than the file writes it", message);
}

void check_config(std::string_view text) {
  {
    std::ofstream out(config_path(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) fuzz::fail("cannot write the configuration file");
  }
  const auto loaded = config::schema::NimBrookConfig::load(config_path());
  if (loaded) return;
  const std::string message = loaded.error().message();
  fuzz::check(text::is_valid_utf8(message), "a configuration message is not valid UTF-8", text::lossy(message));
  if (message.starts_with("failed to parse config at ")) {
    fuzz::check(message.ends_with("\n"), "a configuration parse report does not end in a line feed", message);
    check_named_key(message);
  }
}

void check_journal(std::string_view text) {
  const auto journal = batch::parse_journal(text);
  if (!journal) {
    const std::string message = journal.error().message();
    fuzz::check(text::is_valid_utf8(message), "a manifest message is not valid UTF-8", text::lossy(message));
    return;
  }
  const auto written = batch::serialize_journal(*journal);
  fuzz::check(written.has_value(), "a manifest that was read cannot be written",
              written ? "" : written.error().message());
  const auto back = batch::parse_journal(*written);
  fuzz::check(back.has_value(), "the written manifest cannot be read", back ? *written : back.error().message());
  bool same = back->version == journal->version && back->snapshots.size() == journal->snapshots.size();
  for (std::size_t i = 0; same && i < back->snapshots.size(); ++i) {
    same = back->snapshots[i].relative_path == journal->snapshots[i].relative_path &&
           back->snapshots[i].backup == journal->snapshots[i].backup;
  }
  fuzz::check(same, "the manifest read back differs", *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_config(text);
  check_journal(text);
  return 0;
}
