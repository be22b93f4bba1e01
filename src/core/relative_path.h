// The path of an indexed node file below the graph root, held as its text
// alone. A std::filesystem::path also keeps a heap list of its components,
// which over tens of thousands of index entries costs more than the text.
// Paths compare and hash by their components: "a//b.md", "a/./b.md" and
// "a/b.md/" all name "a/b.md"; only a leading "." counts, so "./a.md" is
// another path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrook::index {

class RelativePath {
 public:
  RelativePath() = default;
  // Keeps the path's text as spelled.
  RelativePath(const std::filesystem::path& path) : RelativePath(std::string_view(path.native())) {}
  RelativePath(const char* text) : RelativePath(std::string_view(text)) {}
  explicit RelativePath(std::string_view text);
  explicit RelativePath(const std::string& text) : RelativePath(std::string_view(text)) {}
  RelativePath(const RelativePath& other) : RelativePath(other.native()) {}
  RelativePath(RelativePath&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  RelativePath& operator=(const RelativePath& other);
  RelativePath& operator=(RelativePath&& other) noexcept;
  ~RelativePath();

  std::string_view native() const {
    if (block_ == nullptr) return {};
    std::uint32_t size;
    std::memcpy(&size, block_, sizeof size);
    return std::string_view(block_ + sizeof size, size);
  }
  // Always terminated by a NUL.
  const char* c_str() const { return block_ ? block_ + sizeof(std::uint32_t) : ""; }
  std::string string() const { return std::string(native()); }
  bool empty() const { return native().empty(); }
  // As a std::filesystem::path. Deliberately not implicit: a function that
  // takes a path and returns a view into it would be handed a temporary.
  std::filesystem::path path() const { return std::filesystem::path(native()); }

  // By components (see above).
  friend bool operator==(const RelativePath& a, const RelativePath& b) { return same_path(a.native(), b.native()); }
  friend bool operator==(const RelativePath& a, const std::filesystem::path& b) { return same_path(a.native(), b.native()); }
  // Consistent with ==.
  std::size_t hash() const { return path_hash(native()); }

  // The component rules on path text: equal component lists, and a hash
  // that equal lists share.
  static bool same_path(std::string_view a, std::string_view b);
  static std::size_t path_hash(std::string_view text);
  // The text without its leading "." components ("./a.md" -> "a.md"): the
  // name the walk and the file system give the file, which the component
  // rules keep apart from "./a.md".
  static std::string_view without_leading_dots(std::string_view text);
  // Whether two paths name one file: by components, once their leading "."
  // components are gone (an id such as "./a" gives the path "./a.md").
  static bool same_file(std::string_view a, std::string_view b) {
    return same_path(without_leading_dots(a), without_leading_dots(b));
  }

 private:
  // One block: the text's length (32 bits), the text, a NUL. Null for the
  // empty path. One pointer in the entry instead of a string's 32 bytes.
  char* block_ = nullptr;
};

}  // namespace nimbrook::index
