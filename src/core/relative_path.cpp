#include "relative_path.h"

#include <algorithm>
#include <climits>
#include <cstring>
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

std::size_t RelativePath::path_hash(std::string_view text) {
  if (is_normal(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string_view>{}(normal_form(text));
}

}  // namespace nimbrook::index
