// Graph roots with chosen modification times, for the retrieval tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "index.h"
#include "index_fixture.h"

namespace nimbrook::testing {

// A node file of any type; `yaml` is extra frontmatter lines, each ending in
// a line feed.
inline std::string node_file(std::string_view id, std::string_view type, std::string_view body = "",
                             std::string_view yaml = "") {
  std::string out = "---\nid: \"" + std::string(id) + "\"\ntype: " + std::string(type) + "\n";
  out += yaml;
  out += "---\n";
  out += body;
  return out;
}

class RetrievalGraph : public TempGraph {
 public:
  // Writes a node file and gives it the modification time `mtime`.
  void add(const std::string& relative, std::string_view text, std::int64_t mtime) const {
    write(relative, text);
    set_mtime(relative, mtime);
  }

  void set_mtime(const std::string& relative, std::int64_t seconds) const {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(relative).c_str(), times, 0), 0) << relative;
  }

  index::GraphIndex open() const {
    auto opened = index::GraphIndex::open(root());
    if (!opened) throw std::runtime_error(opened.error().message());
    return std::move(*opened);
  }
};

}  // namespace nimbrook::testing
