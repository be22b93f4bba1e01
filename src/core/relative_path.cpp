#include "relative_path.h"

#include <functional>

namespace nimbrook::index {

namespace {

// The path with its components joined by single separators: a leading
// separator run stands for the root directory ("/"), a trailing one for the
// empty last component that std::filesystem::path gives it ("a/" is "a" and
// ""). Components never hold a separator, so two texts have equal component
// lists exactly when their normal forms are equal.
bool is_normal(std::string_view text) { return text.find("//") == std::string_view::npos; }

std::string normal_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

}  // namespace

bool RelativePath::same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (is_normal(a) && is_normal(b)) return false;
  return normal_form(a) == normal_form(b);
}

std::size_t RelativePath::path_hash(std::string_view text) {
  if (is_normal(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string_view>{}(normal_form(text));
}

}  // namespace nimbrook::index
