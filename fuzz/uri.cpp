// Content URIs and the HTTP host check. The first line of the input is a
// node's source, each further line a remote source's URI. Beyond not
// crashing: a scheme is what precedes "://", the host check answers as a
// plain reading of its rule does, a relative source lands on a remote
// source, and every message is valid UTF-8.
#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "lakehouse/uri.h"
#include "security.h"
#include "text.h"

using namespace nimbrook;
namespace uri = lakehouse::uri;

namespace {

// Every refusal message must be valid UTF-8; a failing one is shown in its lossy form so the
// report itself can be printed.
void check_message(const Error& error) {
  const std::string message = error.message();
  fuzz::check(text::is_valid_utf8(message), "a message is not valid UTF-8", text::lossy(message));
}

void check_scheme(std::string_view text) {
  const auto scheme = uri::uri_scheme(text);
  if (!scheme) return;
  // The scheme must be a view into the input itself, starting at its first byte, not merely equal
  // text found elsewhere.
  fuzz::check(!scheme->empty() && scheme->data() == text.data(), "a scheme that does not start the URI");
  fuzz::check(text.substr(scheme->size()).starts_with("://"), "a scheme not followed by ://");
  for (const char c : *scheme) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    fuzz::check(alnum, "a scheme with a character other than ASCII letters and digits");
  }
  // Only a scheme that uri_scheme found is validated, so validate_scheme is fed schemes that
  // already passed the three checks above.
  if (const auto valid = uri::validate_scheme(*scheme); !valid) check_message(valid.error());
}

// The host rule read plainly, with the C library's address parsers (which
// take dotted decimal without leading zeros, and RFC 4291 text): the
// message a URI is refused with, or nothing when it passes.
std::optional<std::string> reference_host_refusal(std::string_view uri) {
  std::string_view rest;
  if (uri.starts_with("http://")) {
    rest = uri.substr(7);
  } else if (uri.starts_with("https://")) {
    rest = uri.substr(8);
  } else {
    return "lakehouse error: invalid HTTP URI (missing host): " + std::string(uri);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // A bracketed host runs to the first ']' and any port after it is ignored ("[::1]:8080" gives
  // "::1"); otherwise the host ends at the first ':' and stray brackets are stripped from both
  // ends.
  if (authority.starts_with('[') && authority.find(']') != std::string_view::npos) {
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  }
  if (host.empty()) return "lakehouse error: invalid HTTP URI (missing host): " + std::string(uri);
  std::string lower;
  // Only ASCII letters are lowered, and only for the localhost test; every message repeats the
  // host as written.
  for (const char c : host) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "localhost") return "lakehouse error: HTTP URI host `" + std::string(host) + "` is not allowed (loopback)";
  const std::string h(host);
  const std::string refused = "lakehouse error: HTTP URI host `" + h + "` is not allowed (private or loopback address)";
  // A host holding a NUL would be cut short by c_str(), so address parsing is skipped and only the
  // suffix test applies.
  if (h.find('\0') == std::string::npos) {
    unsigned char a[16];
    if (inet_pton(AF_INET, h.c_str(), a) == 1) {
      const bool bad = a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
                       (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
                       (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
      if (bad) return refused;
      // A host that parses as an address is decided here and never reaches the suffix test.
      return std::nullopt;
    }
    if (inet_pton(AF_INET6, h.c_str(), a) == 1) {
      bool zero_to_14 = true;
      // The loop covers bytes 0 to 14, so only :: and ::1 fall in the first case; the others test
      // the fc00::/7 and fe80::/10 prefixes.
      for (int i = 0; i < 15; ++i) zero_to_14 = zero_to_14 && a[i] == 0;
      const bool bad = (zero_to_14 && (a[15] == 0 || a[15] == 1)) || (a[0] & 0xFE) == 0xFC ||
                       (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
      if (bad) return refused;
      return std::nullopt;
    }
  }
  // The suffixes are tested on the host as written, not on its lowered form.
  if (host.ends_with(".local") || host.ends_with(".localhost")) {
    return "lakehouse error: HTTP URI host `" + h + "` is not allowed";
  }
  return std::nullopt;
}

void check_host(std::string_view text) {
  const auto host = security::validate_http_uri_host(text);
  const auto expected = reference_host_refusal(text);
  // A pass is rendered as "passes" so that both outcomes compare as plain strings.
  const std::string found = host ? "passes" : host.error().message();
  fuzz::check(found == expected.value_or("passes"), "the host check differs from the plain reading",
              "found: " + found + "\nexpected: " + expected.value_or("passes"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Sources and configured URIs come from YAML and TOML strings.
  if (!text::is_valid_utf8(text)) return 0;
  std::vector<std::string_view> lines;
  // Empty lines are kept, so even empty input gives one line and lines[0] always exists; a
  // trailing line feed adds a final empty line.
  for (std::size_t start = 0;;) {
    const std::size_t feed = text.find('\n', start);
    lines.push_back(text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  std::vector<uri::RemoteSource> remotes;
  // Each line after the first becomes a remote source, paired with "f" and its line number.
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
  // When resolution fails, the raw source stands in for the resolved URI, and a format must still
  // be inferred.
  const std::string format = uri::infer_format(resolved ? *resolved : std::string(source), remotes);
  fuzz::check(!format.empty(), "an empty format");
  return 0;
}
