#include "relative_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "index.h"
#include "index_fixture.h"

namespace nimbrook::index {
namespace {

namespace fs = std::filesystem;

// The components of a path under the node path rules, written plainly: a
// root, a leading ".", then every component that is neither empty nor ".".
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (text.starts_with('/')) out.push_back("/");
  else if (text == "." || text.starts_with("./")) out.push_back(".");
  while (i <= text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    std::string c = text.substr(i, end - i);
    if (!c.empty() && c != "." && !(out.size() == 1 && out[0] == "." && i == 0)) out.push_back(c);
    i = end + 1;
  }
  return out;
}

// Paths held as text compare by their components, and equal paths hash alike.
TEST(RelativePath, ComparesByComponents) {
  EXPECT_EQ(components("./a//./b/"), (std::vector<std::string>{".", "a", "b"}));
  std::vector<std::string> texts = {"", "/", "//", "a", "a/", "a//", "/a", "//a", "a/b", "a//b", "a/./b", "./a",
                                    ".", "..", "a/..", "a/b/", "a/b//", "a//b/", "/a/b", "a/b/c.md", "a/b//c.md"};
  // Every short text over these characters.
  const char alphabet[] = {'a', '/', '.'};
  for (int length = 1; length <= 5; ++length) {
    int combos = 1;
    for (int i = 0; i < length; ++i) combos *= 3;
    for (int n = 0; n < combos; ++n) {
      std::string t;
      for (int i = 0, k = n; i < length; ++i, k /= 3) t += alphabet[k % 3];
      texts.push_back(t);
    }
  }
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      const bool equal = components(a) == components(b);
      ASSERT_EQ(RelativePath(a) == RelativePath(b), equal) << "'" << a << "' and '" << b << "'";
      ASSERT_EQ(RelativePath(a) == fs::path(b), equal) << "'" << a << "' and '" << b << "'";
      if (equal) {
        ASSERT_EQ(RelativePath(a).hash(), RelativePath(b).hash()) << "'" << a << "' and '" << b << "'";
      }
    }
  }
}

// The index's table of paths under many inserts and removals (which move
// later entries of a probe run back): every lookup agrees with a plain map.
TEST(RelativePath, IndexPathTableFollowsInsertsAndRemovals) {
  // Opened over some files first, so that the table starts at the size a
  // scan leaves, not at a power of two.
  nimbrook::testing::TempGraph g;
  std::map<std::string, std::string> expected;  // path -> id
  std::map<std::string, std::string> index_path_of;  // id -> path
  for (int n = 0; n < 50; ++n) {
    const std::string id = "f" + std::to_string(n), path = "d9/" + id + ".md";
    g.write(path, nimbrook::testing::node_text(id));
    expected[path] = id;
    index_path_of[id] = path;
  }
  auto opened = GraphIndex::open(g.root());
  ASSERT_TRUE(opened) << opened.error().message();
  GraphIndex index = std::move(*opened);
  std::uint64_t state = 7;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  for (int round = 0; round < 4000; ++round) {
    const std::string id = (next() % 10 == 0 ? "f" : "n") + std::to_string(next() % 600);
    const std::string path = "d" + std::to_string(next() % 7) + "/" + id + ".md";
    if (id[0] == 'f' && !index.contains(id)) continue;  // only the scanned ones come and go
    if (index.contains(id)) {
      ASSERT_TRUE(index.delete_node(id)) << id;
      expected.erase(index_path_of[id]);
    } else {
      index_path_of[id] = path;
      ASSERT_TRUE(index.insert_entry(node::NodeMetadata{id, "note", std::nullopt, {}, {}}, path, "")) << id;
      expected[path] = id;
    }
    if (round % 97 == 0 || round == 3999) {
      for (int n = 0; n < 600; ++n) {
        for (int d = 0; d < 7; ++d) {
          const std::string p = "d" + std::to_string(d) + "/n" + std::to_string(n) + ".md";
          const std::string* found = index.id_for_path(p);
          const auto it = expected.find(p);
          ASSERT_EQ(found != nullptr, it != expected.end()) << p << " in round " << round;
          if (found) {
            ASSERT_EQ(*found, it->second);
          }
        }
      }
      for (int n = 0; n < 50; ++n) {
        const std::string p = "d9/f" + std::to_string(n) + ".md";
        const std::string* found = index.id_for_path(p);
        ASSERT_EQ(found != nullptr, expected.contains(p)) << p << " in round " << round;
      }
      ASSERT_EQ(index.size(), expected.size());
    }
  }
  // Copies rebuild the table from their own elements.
  const GraphIndex copy = index;
  for (const auto& [path, id] : expected) {
    ASSERT_NE(copy.id_for_path(path), nullptr);
    EXPECT_EQ(*copy.id_for_path(path), id);
    const std::string doubled = path.substr(0, 2) + "//" + path.substr(3);
    ASSERT_NE(copy.id_for_path(doubled), nullptr) << doubled;
    EXPECT_EQ(*copy.id_for_path(doubled), id);
    EXPECT_EQ(copy.id_for_path("./" + path), nullptr);
  }
}

}  // namespace
}  // namespace nimbrook::index
