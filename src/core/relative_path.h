// The path of an indexed node file below the graph root, held as its text
// alone. A std::filesystem::path also keeps a heap list of its components,
// which over tens of thousands of index entries costs more than the text.
// Paths compare and hash by their components exactly as std::filesystem::path
// compares them: "a//b.md" equals "a/b.md", while "./a.md" and "a/b.md/" are
// other paths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrook::index {

class RelativePath {
 public:
  RelativePath() = default;
  // Keeps the path's text as spelled.
  RelativePath(const std::filesystem::path& path) : text_(path.native()) {}
  RelativePath(std::filesystem::path&& path) : text_(std::move(path).native()) {}
  RelativePath(const char* text) : text_(text) {}
  explicit RelativePath(std::string text) : text_(std::move(text)) {}

  const std::string& native() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::string string() const { return text_; }
  bool empty() const { return text_.empty(); }
  // As a std::filesystem::path. Deliberately not implicit: a function that
  // takes a path and returns a view into it would be handed a temporary.
  std::filesystem::path path() const { return std::filesystem::path(text_); }

  // By components, like std::filesystem::path equality.
  friend bool operator==(const RelativePath& a, const RelativePath& b) { return same_path(a.text_, b.text_); }
  friend bool operator==(const RelativePath& a, const std::filesystem::path& b) { return same_path(a.text_, b.native()); }
  // Consistent with ==.
  std::size_t hash() const { return path_hash(text_); }

  // The component rules on path text: equal component lists, and a hash
  // that equal lists share.
  static bool same_path(std::string_view a, std::string_view b);
  static std::size_t path_hash(std::string_view text);

 private:
  std::string text_;
};

}  // namespace nimbrook::index
