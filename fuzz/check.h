// What every fuzz target shares: the input as text, a check that stops the
// run with the failing input shown, and the exact comparison of YAML values
// and frontmatter records (doubles by their bits, so NaN equals NaN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "node/node.h"
#include "yaml/value.h"

namespace nimbrook::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken rule: libFuzzer keeps the input that reached it as a crash.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline bool identical(const yaml::Value& a, const yaml::Value& b) {
  if (a.data().index() != b.data().index()) return false;
  if (const auto* x = a.get<double>()) {
    const double y = *b.get<double>();
    return std::memcmp(x, &y, sizeof y) == 0;
  }
  if (const auto* x = a.get<yaml::Sequence>()) {
    const auto& y = *b.get<yaml::Sequence>();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!identical((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const auto* x = a.get<yaml::Mapping>()) {
    const auto& y = *b.get<yaml::Mapping>();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!identical((*x)[i].first, y[i].first) || !identical((*x)[i].second, y[i].second)) return false;
    }
    return true;
  }
  if (const auto* x = a.get<yaml::Tagged>()) {
    const auto& y = *b.get<yaml::Tagged>();
    return *x->tag == *y.tag && identical(*x->value, *y.value);
  }
  return a == b;
}

inline bool same_record(const node::NodeMetadata& a, const node::NodeMetadata& b) {
  if (a.id != b.id || a.node_type != b.node_type || a.source != b.source || a.links != b.links) return false;
  if (a.extra.size() != b.extra.size()) return false;
  for (auto x = a.extra.begin(), y = b.extra.begin(); x != a.extra.end(); ++x, ++y) {
    if (x->first != y->first || !identical(x->second, y->second)) return false;
  }
  return true;
}

}  // namespace nimbrook::fuzz
