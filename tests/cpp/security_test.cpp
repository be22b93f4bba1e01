/*
 * Checks validate_relative_node_path both ways: accepted paths come back exactly as given, and
 * refused ones fail with an error whose whole message is compared. The refusals cover empty,
 * absolute, '..' and `.nimbrook` paths, and also the order in which those checks apply.
 */
#include "security.h"

#include <gtest/gtest.h>

using nimbrook::security::validate_relative_node_path;

TEST(Security, AcceptsRelativePathsUnchanged) {
  // `.Nimbrook` and `.nimbrook.md` pass because only a component exactly equal to `.nimbrook` is
  // refused, and the comparison keeps case.
  for (const char* p : {"notes/a.md", "./notes/a.md", ".Nimbrook/x.md", ".nimbrook.md", "a//b.md"}) {
    auto r = validate_relative_node_path(p);
    ASSERT_TRUE(r.has_value()) << p;
    // Comparing native() with the input shows that `./` and `//` survive: the validator checks the
    // path but does not normalize it.
    EXPECT_EQ(r->native(), p);
  }
}

TEST(Security, RefusesWithSentence) {
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"", "graph index error: node relative_path must not be empty"},
      {"/tmp/a.md", "graph index error: node relative_path must be relative to the graph root"},
      {"notes/../a.md", "graph index error: node relative_path must not contain '..' components"},
      {"..", "graph index error: node relative_path must not contain '..' components"},
      {".nimbrook/x.md", "graph index error: node paths must not live under `.nimbrook/`"},
      {"a/.nimbrook/x.md", "graph index error: node paths must not live under `.nimbrook/`"},
      {".nimbrook", "graph index error: node paths must not live under `.nimbrook/`"},
      // ".." is found in a first pass, before `.nimbrook` in the second.
      {".nimbrook/../a.md", "graph index error: node relative_path must not contain '..' components"},
  };
  for (const auto& c : cases) {
    auto r = validate_relative_node_path(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
}
