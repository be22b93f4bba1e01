#include "relative_path.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

namespace nimbrook::index {

namespace {

// The path's components joined by single separators. Components follow the
// node path rules: empty ones (doubled or trailing separators) and "." count
// for nothing, except a "." that starts the path; a leading separator stands
// for the root directory. Components never hold a separator, so two texts
// have equal component lists exactly when their normal forms are equal.
std::string normal_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  if (text.starts_with('/')) {
    out += '/';
  } else if (text == "." || text.starts_with("./")) {
    out += '.';
    i = 1;
  }
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(i, end - i);
    if (!component.empty() && component != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += component;
    }
    i = end + 1;
  }
  return out;
}

// Most paths are already in normal form; this tells so without building it.
bool is_normal(std::string_view text) {
  if (text.find("//") != std::string_view::npos || text.find("/./") != std::string_view::npos) return false;
  if (text.size() > 1 && (text.ends_with('/') || text.ends_with("/."))) return false;
  return text != "./";
}

}  // namespace

RelativePath::RelativePath(std::string_view text) {
  if (text.empty()) return;
  // Longer paths than any file system takes are refused long before this.
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
  block_ = new char[sizeof size + size + 1];
  std::memcpy(block_, &size, sizeof size);
  std::memcpy(block_ + sizeof size, text.data(), size);
  block_[sizeof size + size] = '\0';
}

RelativePath& RelativePath::operator=(const RelativePath& other) {
  if (this != &other) *this = RelativePath(other.native());
  return *this;
}

RelativePath& RelativePath::operator=(RelativePath&& other) noexcept {
  if (this != &other) {
    delete[] block_;
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

RelativePath::~RelativePath() { delete[] block_; }

bool RelativePath::same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (is_normal(a) && is_normal(b)) return false;
  return normal_form(a) == normal_form(b);
}

std::string_view RelativePath::without_leading_dots(std::string_view text) {
  while (text.starts_with("./")) {
    text.remove_prefix(1);
    while (text.starts_with('/')) text.remove_prefix(1);
  }
  return text;
}

std::size_t RelativePath::path_hash(std::string_view text) {
  if (is_normal(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string_view>{}(normal_form(text));
}

}  // namespace nimbrook::index
