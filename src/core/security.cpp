/*
 * Checks two kinds of input before use. A node path must be non-empty and relative, with no root,
 * no ".." and no hidden directory component. An HTTP or HTTPS URI must name a host that is not
 * localhost and not a name ending in .local or .localhost. Its host also must not be an IPv4 or
 * IPv6 literal in the unspecified, loopback, private, unique local, link-local or broadcast
 * ranges. The URI check takes the host out of the authority, then tries it as IPv4, then as IPv6,
 * and only then as a name; each refusal returns an error naming the cause.
 */
#include "security.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "text.h"

namespace nimbrook::security {

// The root and ".." checks run over every component before the hidden directory check, so their
// errors win when a path breaks both rules; "." components pass, and a path that passes is
// returned unchanged.
Result<std::filesystem::path> validate_relative_node_path(const std::filesystem::path& path) {
  if (path.empty()) return fail(Error::graph_index("node relative_path must not be empty"));
  if (path.is_absolute()) return fail(Error::graph_index("node relative_path must be relative to the graph root"));
  for (const auto& component : path) {
    if (component.has_root_name() || component.has_root_directory())
      return fail(Error::graph_index("node relative_path must not be absolute"));
    if (component == "..") return fail(Error::graph_index("node relative_path must not contain '..' components"));
  }
  for (const auto& component : path) {
    if (component == kHiddenDirName) return fail(Error::graph_index("node paths must not live under `.nimbrook/`"));
  }
  return path;
}

}  // namespace nimbrook::security

// --- HTTP hosts -----------------------------------------------------------------

namespace nimbrook::security {

namespace {

// Dotted decimal, four numbers 0..255 without leading zeros (a leading zero
// reads as octal to some resolvers, so such text is not taken as an address).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s.front() == '0')) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of one to four hex digits separated by ':', the last of which may
// be a dotted IPv4 address standing for two groups. Appends to `out`; false
// when the text is not such a list or holds more than `limit` groups. An
// empty text is an empty list.
bool parse_ipv6_groups(std::string_view s, std::size_t limit, std::vector<std::uint16_t>& out, bool ipv4_allowed) {
  // Splitting on every ':' makes an empty group from a doubled or trailing colon fail. The dotted
  // form is tried only for the final group and only when the caller allows it; for example
  // "1:abcd" appends 0x0001 and 0xabcd.
  if (s.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(':', start);
    std::string_view group = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos && ipv4_allowed && group.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(group);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
    } else {
      if (group.empty() || group.size() > 4) return false;
      unsigned value = 0;
      for (char c : group) {
        int h = hex_value(c);
        if (h < 0) return false;
        value = value * 16 + static_cast<unsigned>(h);
      }
      out.push_back(static_cast<std::uint16_t>(value));
    }
    // Checked after each group, so a dotted tail that pushes two groups past the limit is refused
    // too.
    if (out.size() > limit) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The text forms of RFC 4291: eight groups, or fewer around one "::" that
// stands for at least one zero group; a trailing dotted IPv4 part allowed.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> out{};
  std::size_t gap = s.find("::");
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  // Without "::" exactly eight groups are needed. With it, the part before may hold no dotted
  // form, and the two sides together hold at most seven groups, so the gap stands for at least one
  // zero.
  if (gap == std::string_view::npos) {
    if (!parse_ipv6_groups(s, 8, head, true) || head.size() != 8) return std::nullopt;
  } else {
    std::string_view before = s.substr(0, gap);
    std::string_view after = s.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!parse_ipv6_groups(before, 7, head, false) || !parse_ipv6_groups(after, 7, tail, true)) return std::nullopt;
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  // Head groups fill from the front and tail groups from the back, leaving zeros between:
  // "fe80::1" gives fe80, six zeros, then 1.
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return out;
}

bool refused_ipv4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
}

bool refused_ipv6(const std::array<std::uint16_t, 8>& g) {
  bool zero_prefix = std::all_of(g.begin(), g.end() - 1, [](std::uint16_t v) { return v == 0; });
  if (zero_prefix && (g[7] == 0 || g[7] == 1)) return true;  // :: and ::1
  // Both fc and fd prefixes pass the mask, for example 0xfd12 & 0xfe00 is 0xfc00.
  if ((g[0] & 0xfe00) == 0xfc00) return true;                 // fc00::/7, unique local
  return (g[0] & 0xffc0) == 0xfe80;                           // fe80::/10, link-local
}

// Only the first text is lowered, so the second must already be lower case.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Drops everything through the first '@', takes a bracketed literal whole, and otherwise cuts at
// the first ':' and trims stray brackets: "u@[::1]:80/x" gives "::1", "example.org:443/" gives
// "example.org".
std::string_view host_of(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (std::size_t at = authority.find('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    if (std::size_t close = authority.find(']'); close != std::string_view::npos) return authority.substr(1, close - 1);
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

}  // namespace

Status validate_http_uri_host(std::string_view uri) {
  std::string_view rest;
  // The scheme match is case-sensitive; any other scheme is reported as a missing host.
  if (uri.starts_with("http://")) {
    rest = uri.substr(7);
  } else if (uri.starts_with("https://")) {
    rest = uri.substr(8);
  } else {
    return fail(Error::lakehouse(text::fill("invalid HTTP URI (missing host): {}", uri)));
  }
  std::string_view host = host_of(rest);
  if (host.empty()) return fail(Error::lakehouse(text::fill("invalid HTTP URI (missing host): {}", uri)));
  if (equals_ascii_ci(host, "localhost"))
    return fail(Error::lakehouse(text::fill("HTTP URI host `{}` is not allowed (loopback)", host)));
  bool refused_address = false;
  // An address that is not refused passes without the name suffix checks, which apply only to
  // hosts that are neither kind of literal.
  if (auto v4 = parse_ipv4(host)) {
    refused_address = refused_ipv4(*v4);
  } else if (auto v6 = parse_ipv6(host)) {
    refused_address = refused_ipv6(*v6);
  } else if (host.ends_with(".local") || host.ends_with(".localhost")) {
    return fail(Error::lakehouse(text::fill("HTTP URI host `{}` is not allowed", host)));
  }
  if (refused_address)
    return fail(Error::lakehouse(text::fill("HTTP URI host `{}` is not allowed (private or loopback address)", host)));
  return {};
}

}  // namespace nimbrook::security
