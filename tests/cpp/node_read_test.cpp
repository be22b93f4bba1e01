// Node reads through the index: what they refuse to open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include "index.h"
#include "index_fixture.h"
#include "name_swapper.h"
#include "special_files.h"

namespace nimbrook::index {
namespace {

namespace fs = std::filesystem;
using nimbrook::testing::BoundSocket;
using nimbrook::testing::NameSwapper;
using nimbrook::testing::node_text;
using nimbrook::testing::open_ok;
using nimbrook::testing::TempGraph;
using nimbrook::testing::WatchedDevice;

template <class T>
std::string outcome(const Result<T>& result, const std::string& done) {
  return result ? done : result.error().message();
}

TEST(NodeReads, FilesThatAreNoRegularFilesAreRefusedBeforeTheyAreOpened) {
  TempGraph g;
  const std::vector<std::string> ids = {"socket", "socket-link", "null-link", "device-link"};
  for (const std::string& id : ids) g.write(id + ".md", node_text(id));
  GraphIndex index = open_ok(g.root());

  fs::remove(g.path("socket.md"));
  const BoundSocket socket(g.path("socket.md"));
  const BoundSocket elsewhere(g.path("sock"));
  fs::remove(g.path("socket-link.md"));
  fs::create_symlink(g.path("sock"), g.path("socket-link.md"));
  fs::remove(g.path("null-link.md"));
  fs::create_symlink("/dev/null", g.path("null-link.md"));
  WatchedDevice device(g.path("device"));
  fs::remove(g.path("device-link.md"));
  fs::create_symlink(g.path("device"), g.path("device-link.md"));

  for (const std::string& id : ids) {
    if (id == "device-link" && !g.exists("device")) continue;  // no device nodes can be made here
    const std::string refused = "failed to read node at " + g.path(id + ".md").native() + ": not a regular file";
    EXPECT_EQ(outcome(index.read_node(id), "read"), refused);
    EXPECT_EQ(outcome(index.update_file(id + ".md"), "refreshed"), refused);
    EXPECT_TRUE(index.contains(id));
  }
  // The walk counts none of them as a node, and opens none.
  EXPECT_TRUE(open_ok(g.root()).empty());
  if (device.usable()) {
    EXPECT_FALSE(device.opened());
  }
}

TEST(NodeReads, AFileThatBecomesASocketMeanwhileIsRefused) {
  // Listed, or looked at, as a regular file; a socket by the time it is
  // opened.
  TempGraph g;
  g.write("a.md", node_text("a"));
  const BoundSocket socket(g.path("sock"));
  const std::set<std::string> allowed = {
      "opened", "read", "refreshed", "node a not found",
      "failed to read node at " + g.path("a.md").native() + ": not a regular file"};
  std::set<std::string> seen;
  {
    NameSwapper swapper(g.path("a.md"), g.path("sock"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < until; ++round) {
      auto index = GraphIndex::open(g.root());
      seen.insert(outcome(index, "opened"));
      if (!index) continue;
      seen.insert(outcome(index->read_node("a"), "read"));
      auto refreshed = index->update_file("a.md");
      if (!refreshed || *refreshed) seen.insert(outcome(refreshed, "refreshed"));
    }
  }
  for (const std::string& s : seen) EXPECT_TRUE(allowed.contains(s)) << s;
}

}  // namespace
}  // namespace nimbrook::index
