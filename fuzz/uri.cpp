// Content URIs and the HTTP host check. The first line of the input is a
// node's source, each further line a remote source's URI. Beyond not
// crashing: a scheme is what precedes "://", a host that passes is an
// HTTP(S) URI's, a relative source lands on a remote source, and every
// message is valid UTF-8.
#include <string>
#include <vector>

#include "check.h"
#include "lakehouse/uri.h"
#include "security.h"
#include "text.h"

using namespace nimbrook;
namespace uri = lakehouse::uri;

namespace {

void check_message(const Error& error) {
  const std::string message = error.message();
  fuzz::check(text::is_valid_utf8(message), "a message is not valid UTF-8", text::lossy(message));
}

void check_scheme(std::string_view text) {
  const auto scheme = uri::uri_scheme(text);
  if (!scheme) return;
  fuzz::check(!scheme->empty() && scheme->data() == text.data(), "a scheme that does not start the URI");
  fuzz::check(text.substr(scheme->size()).starts_with("://"), "a scheme not followed by ://");
  for (const char c : *scheme) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    fuzz::check(alnum, "a scheme with a character other than ASCII letters and digits");
  }
  if (const auto valid = uri::validate_scheme(*scheme); !valid) check_message(valid.error());
}

void check_host(std::string_view text) {
  const auto host = security::validate_http_uri_host(text);
  if (!host) {
    check_message(host.error());
    return;
  }
  fuzz::check(text.starts_with("http://") || text.starts_with("https://"), "a host passed without an HTTP scheme");
  const std::string_view rest = text.substr(text.find("//") + 2);
  fuzz::check(!rest.empty() && rest.front() != '/', "a host passed that is empty");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Sources and configured URIs come from YAML and TOML strings.
  if (!text::is_valid_utf8(text)) return 0;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t feed = text.find('\n', start);
    lines.push_back(text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  std::vector<uri::RemoteSource> remotes;
  for (std::size_t i = 1; i < lines.size(); ++i) remotes.push_back({std::string(lines[i]), "f" + std::to_string(i)});

  for (const std::string_view line : lines) {
    check_scheme(line);
    check_host(line);
  }
  const std::string_view source = lines[0];
  const auto resolved = uri::resolve_source_uri(source, remotes);
  if (!resolved) {
    check_message(resolved.error());
  } else if (!uri::uri_scheme(text::trim(source))) {
    // Joined onto the remote source pick_remote_base chose.
    fuzz::check(!remotes.empty(), "a relative source resolved without remote sources");
    const auto& base = uri::pick_remote_base(text::trim(source), remotes);
    std::string_view base_uri = base.uri;
    while (base_uri.ends_with('/')) base_uri.remove_suffix(1);
    fuzz::check(resolved->starts_with(std::string(base_uri) + "/"), "a relative source not joined onto its base",
                *resolved);
  } else {
    fuzz::check(*resolved == text::trim(source), "an absolute source not kept as trimmed", *resolved);
  }
  const std::string format = uri::infer_format(resolved ? *resolved : std::string(source), remotes);
  fuzz::check(!format.empty(), "an empty format");
  return 0;
}
