#include "index.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "batch.h"
#include "fs_calls.h"
#include "index_fixture.h"
#include "name_swapper.h"
#include "query.h"

namespace nimbrook::index {
namespace {

namespace fs = std::filesystem;
using nimbrook::testing::expect_unprivileged;
using nimbrook::testing::node_text;
using nimbrook::testing::open_ok;
using nimbrook::testing::TempGraph;

template <class T>
std::string outcome_of(const Result<T>& result) {
  return result ? "done" : result.error().message();
}

std::string open_error(const fs::path& root) {
  auto index = GraphIndex::open(root);
  if (index) return "opened with " + std::to_string(index->size()) + " nodes";
  return index.error().message();
}

// Every (id, relative path) pair, sorted: the walk order must not matter.
std::vector<std::pair<std::string, std::string>> contents(const GraphIndex& index) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, entry] : index.iter()) out.emplace_back(id, entry.relative_path.string());
  std::sort(out.begin(), out.end());
  return out;
}

using Contents = std::vector<std::pair<std::string, std::string>>;

TEST(GraphIndexOpen, RefusesRootThatIsNotADirectory) {
  TempGraph g;
  g.write("file", "x");
  for (const fs::path& root : {g.path("missing"), g.path("file"), g.path("file/below")}) {
    EXPECT_EQ(open_error(root),
              "graph index error: graph root " + root.string() + " does not exist or is not a directory");
  }
  // A NUL ends the path for the system: the root must not open as the
  // directory named by the text before it.
  const fs::path cut_short = g.root().string() + std::string("\0x", 2);
  EXPECT_TRUE(open_error(cut_short).ends_with(" does not exist or is not a directory"));
}

TEST(GraphIndexOpen, EmptyRootsHaveNoNodes) {
  TempGraph empty;
  EXPECT_EQ(open_ok(empty.root()).size(), 0u);

  TempGraph hidden_only;
  hidden_only.write(".nimbrook/a.md", node_text("a"));
  hidden_only.write("deep/.nimbrook/sub/b.md", node_text("b"));
  EXPECT_TRUE(open_ok(hidden_only.root()).empty());
}

TEST(GraphIndexOpen, IndexesExactlyTheNodeFiles) {
  TempGraph g;
  g.write("a.md", node_text("a"));
  g.write(".drafts/b.md", node_text("b"));
  g.write("deep/er/still/c.md", node_text("c"));
  g.write("..md", node_text("dots"));
  for (const char* not_node : {"README.MD", "notes.markdown", ".md", "a.md.txt", "md", "deep/x.mdx"}) {
    g.write(not_node, node_text(std::string("not-") + not_node));
  }
  // The hidden data directory is skipped at any depth, even when it holds a
  // copy of a real node.
  g.write(".nimbrook/a.md", node_text("a"));
  g.write("deep/.nimbrook/a.md", node_text("a"));
  // A directory with a node name is walked like any directory.
  g.write("dir.md/d.md", node_text("d"));
  // A link to a node file is a node; links to directories are not walked and
  // broken links are nothing.
  TempGraph outside;
  outside.write("e.md", node_text("e"));
  outside.write("sub/f.md", node_text("f"));
  fs::create_symlink(outside.path("e.md"), g.path("linked.md"));
  fs::create_symlink(outside.path("sub"), g.path("linked-dir"));
  fs::create_symlink(outside.path("sub"), g.path("linked-dir.md"));
  fs::create_symlink(g.path("nowhere.md"), g.path("broken.md"));
  // A pipe is no regular file (and reading it would wait forever).
  ASSERT_EQ(::mkfifo(g.path("pipe.md").c_str(), 0644), 0);
  fs::create_symlink(g.path("pipe.md"), g.path("pipe-link.md"));

  GraphIndex index = open_ok(g.root());
  EXPECT_EQ(contents(index), (Contents{{"a", "a.md"},
                                       {"b", ".drafts/b.md"},
                                       {"c", "deep/er/still/c.md"},
                                       {"d", "dir.md/d.md"},
                                       {"dots", "..md"},
                                       {"e", "linked.md"}}));
}

TEST(GraphIndexOpen, RootMayBeALinkAndIsKeptAsPassed) {
  TempGraph g;
  g.write("real/a.md", node_text("a"));
  fs::create_symlink(g.path("real"), g.path("link"));
  const std::string root = g.path("link").string() + "//";
  GraphIndex index = open_ok(root);
  EXPECT_EQ(index.root_path().native(), root);
  EXPECT_EQ(contents(index), (Contents{{"a", "a.md"}}));
  auto node = index.read_node("a");
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->relative_path, "a.md");
}

TEST(GraphIndexOpen, DuplicateIdsFailNamingBothFiles) {
  TempGraph g;
  g.write("one/a.md", node_text("a"));
  g.write("two/a.md", node_text("a"));
  const std::string message = open_error(g.root());
  EXPECT_TRUE(message == "duplicate node id a: one/a.md and two/a.md" ||
              message == "duplicate node id a: two/a.md and one/a.md")
      << message;

  // The same file reached through a link is a second node with the same id.
  TempGraph linked;
  linked.write("a.md", node_text("a"));
  fs::create_symlink("a.md", linked.path("link.md"));
  EXPECT_TRUE(open_error(linked.root()).starts_with("duplicate node id a: ")) << open_error(linked.root());
}

TEST(GraphIndexOpen, OneBadFileFailsTheOpen) {
  TempGraph g;
  g.write("good.md", node_text("good"));
  const fs::path bad = g.write("sub/bad.md", "no frontmatter\n");
  EXPECT_EQ(open_error(g.root()), "node parse error at " + bad.string() + ": node at " + bad.string() +
                                      " must start with YAML frontmatter delimited by ---");

  TempGraph invalid_utf8;
  const fs::path file = invalid_utf8.write("x.md", node_text("x", "\xff\xfe"));
  EXPECT_TRUE(open_error(invalid_utf8.root()).starts_with("failed to read node at " + file.string() + ": "));
}

TEST(GraphIndexOpen, UnreadableDirectoriesAreSkipped) {
  TempGraph g;
  g.write("a.md", node_text("a"));
  g.write("locked/b.md", node_text("b"));
  g.write("locked/deeper/c.md", node_text("c"));
  g.write("open/d.md", node_text("d"));
  for (const auto& entry : fs::recursive_directory_iterator(g.root())) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : fs::perms::owner_all | fs::perms::others_read |
                                                                           fs::perms::group_read);
  }
  fs::permissions(g.path("locked"), fs::perms::none);
  expect_unprivileged([&]() -> std::string {
    auto index = GraphIndex::open(g.root());
    if (!index) return index.error().message();
    if (index->sorted_ids() != std::vector<std::string>{"a", "d"}) return "wrong nodes";
    return "";
  });
  fs::permissions(g.path("locked"), fs::perms::owner_all);
}

// Removes a tree whose paths may be too long for calls that take a whole path.
void remove_tree_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    for (const auto& child : names) {
      if (::unlinkat(::dirfd(dir), child.c_str(), 0) != 0) remove_tree_at(::dirfd(dir), child.c_str());
    }
    ::closedir(dir);
  }
  ::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

TEST(GraphIndexOpen, DeepTreesAreWalkedWhole) {
  // Deeper than the walk keeps directories open for.
  TempGraph g;
  fs::path dir;
  for (int level = 0; level < 45; ++level) {
    dir /= "d" + std::to_string(level);
    if (level == 3 || level == 31 || level == 32 || level == 33 || level == 44) {
      g.write(dir / ("n" + std::to_string(level) + ".md"), node_text("n" + std::to_string(level)));
    }
  }
  g.write("d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/d17/d18/d19/d20/d21/d22/d23/d24/d25/d26/d27/"
          "d28/d29/d30/d31/d32/d33/d34/.nimbrook/hidden.md",
          node_text("hidden"));
  fs::create_symlink(g.path("d0/d1"), g.path("d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/d17/d18/d19/"
                                              "d20/d21/d22/d23/d24/d25/d26/d27/d28/d29/d30/d31/d32/d33/d34/loop"));
  GraphIndex index = open_ok(g.root());
  EXPECT_EQ(index.sorted_ids(), (std::vector<std::string>{"n3", "n31", "n32", "n33", "n44"}));
  auto deepest = index.read_node("n44");
  ASSERT_TRUE(deepest) << deepest.error().message();
  {
    // Back up past the held depth, the directory is opened again through
    // "..": without a descriptor for it, the rest of it would go unread.
    testing::fs_calls::ScopedHooks no_descriptor({.before = [](const testing::fs_calls::Event& e) {
      return e.call == testing::fs_calls::Call::openat && e.name != nullptr && std::string_view(e.name) == ".." ? EMFILE : 0;
    }});
    auto rescanned = index.rescan();
    ASSERT_FALSE(rescanned);
    EXPECT_TRUE(rescanned.error().message().starts_with("graph index error: failed to read directory " +
                                                         g.root().string() + "/d0/d1/d2/"))
        << rescanned.error().message();
    EXPECT_TRUE(rescanned.error().message().ends_with(": Too many open files (os error 24)")) << rescanned.error().message();
  }

  g.write(dir / "again.md", node_text("n3"));
  const std::string message = open_error(g.root());
  const std::string shallow = "d0/d1/d2/d3/n3.md", deep = (dir / "again.md").string();
  EXPECT_TRUE(message == "duplicate node id n3: " + shallow + " and " + deep ||
              message == "duplicate node id n3: " + deep + " and " + shallow)
      << message;
}

// Makes the directories `names`, each in the one before, below the open
// directory `dir_fd`, through descriptors: their whole path may be longer
// than the calls that take a path accept. The deepest one, open.
confined::Fd make_chain_at(int dir_fd, const std::vector<std::string>& names) {
  confined::Fd fd(::dup(dir_fd));
  for (const auto& name : names) {
    if (::mkdirat(fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return confined::Fd();
    fd = confined::Fd(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fd;
  }
  return fd;
}

void write_at(const confined::Fd& dir, const std::string& name, std::string_view text) {
  confined::Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(file.get(), 0) << name;
  ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Directory names of 200 characters and a last name of `last_suffix` padded
// in front, that make a path of `base_size` bytes exactly `size` bytes long.
std::vector<std::string> names_for_length(std::size_t base_size, std::size_t size, const std::string& last_suffix) {
  std::vector<std::string> names;
  std::size_t length = base_size;
  while (size - length > 1 + 254) {
    names.emplace_back(200, 'x');
    length += 201;
  }
  names.push_back(std::string(size - length - 1 - last_suffix.size(), 'f') + last_suffix);
  return names;
}

// A graph whose node files lie at the edge of and beyond the longest path
// the system calls take: below top/real, files whose whole path is exactly
// PATH_MAX - 1 bytes, and one deeper than PATH_MAX. Beside real, a link to
// an outside directory that holds the same tree with other ids.
struct LongPathGraph {
  static constexpr int kEdgeFiles = 24;
  TempGraph graph, outside;
  std::vector<std::string> chain;  // the directories below top/real down to the edge files

  static std::string edge_id(const std::string& prefix, int i) {
    return prefix + (i < 10 ? "0" : "") + std::to_string(i);
  }

  LongPathGraph() {
    // Names of one length for all edge files: n00.md, n01.md, ...
    std::vector<std::string> names = names_for_length(graph.root().native().size() + 9, PATH_MAX - 1, "n00.md");
    const std::string edge_prefix = names.back().substr(0, names.back().size() - 6);
    names.pop_back();
    chain = names;
    for (TempGraph* g : {&graph, &outside}) {
      const bool inside = g == &graph;
      confined::Fd root(::open(g->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      std::vector<std::string> down = {"top", "real"};
      if (!inside) down = {"real"};
      down.insert(down.end(), chain.begin(), chain.end());
      confined::Fd edge = make_chain_at(root.get(), down);
      EXPECT_GE(edge.get(), 0);
      const std::string id_prefix = inside ? "inside-" : "outside-";
      for (int i = 0; i < kEdgeFiles; ++i) {
        write_at(edge, edge_id(edge_prefix + "n", i) + ".md", node_text(edge_id(id_prefix, i)));
      }
      confined::Fd deeper = make_chain_at(edge.get(), std::vector<std::string>(3, std::string(200, 'y')));
      write_at(deeper, "deep.md", node_text(id_prefix + "deep"));
    }
    fs::create_directory_symlink(outside.path("real"), graph.path("top/link"));
  }
  ~LongPathGraph() {
    for (TempGraph* g : {&graph, &outside}) {
      confined::Fd root(::open(g->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      remove_tree_at(root.get(), "top");
      remove_tree_at(root.get(), "real");
    }
  }
  // The root as a caller may give it: with a trailing separator.
  std::string root() const { return graph.root().string() + "/"; }
};

TEST(GraphIndexOpen, PathsOfAnyLengthAreReachedThroughTheirDirectories) {
  // Every node below top/real, none through the link beside it.
  LongPathGraph g;
  GraphIndex index = open_ok(g.root());
  std::vector<std::string> expected;
  for (int i = 0; i < LongPathGraph::kEdgeFiles; ++i) expected.push_back(LongPathGraph::edge_id("inside-", i));
  expected.push_back("inside-deep");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(index.sorted_ids(), expected);
  const NodeIndexEntry* edge = index.find("inside-00");
  ASSERT_NE(edge, nullptr);
  EXPECT_EQ(g.graph.root().native().size() + 1 + edge->relative_path.native().size(), PATH_MAX - 1u);
  for (const char* id : {"inside-00", "inside-deep"}) {
    auto node = index.read_node(id);
    EXPECT_TRUE(node) << node.error().message();
  }
}

TEST(GraphIndexOpen, DirectorySwappedForALinkNeverLeadsTheWalkOut) {
  // A directory on the way to the files at the edge of the longest path is
  // exchanged, again and again, with a link to an outside directory holding
  // the same tree: no open ever indexes a file from there.
  LongPathGraph g;
  testing::NameSwapper swapper(g.graph.path("top/real"), g.graph.path("top/link"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int opens = 0, reached = 0;  // reached: opens that indexed the edge files
  for (; opens < 300 && std::chrono::steady_clock::now() < until; ++opens) {
    auto index = GraphIndex::open(g.root());
    if (!index) {
      // The tree may be walked twice, under either name: a duplicate.
      ASSERT_EQ(index.error().message().find("outside"), std::string::npos) << index.error().message();
      continue;
    }
    for (const auto& id : index->sorted_ids()) ASSERT_FALSE(id.starts_with("outside")) << "open " << opens << ": " << id;
    if (index->find("inside-00") != nullptr) ++reached;
  }
  EXPECT_GT(opens, 10);
  EXPECT_GT(reached, 0);
}

TEST(GraphIndexOpen, RollsBackLeftOverJournalsFirst) {
  TempGraph g;
  g.write("a.md", node_text("a", "before"));
  batch::NodeBackup backup;
  auto before = node::Node::from_file(g.path("a.md"), g.root(), &backup.image);
  ASSERT_TRUE(before) << before.error().message();
  backup.relative_path = before->relative_path;
  // Prepared, its lock released as by the death of its process.
  ASSERT_TRUE(batch::prepare_journal(g.root(), {backup}));
  // The batch changed the file and then the process died.
  g.write("a.md", node_text("renamed", "after"));
  fs::create_directories(batch::transactions_dir(g.root()) / "never-prepared");

  GraphIndex index = open_ok(g.root());
  EXPECT_EQ(contents(index), (Contents{{"a", "a.md"}}));
  EXPECT_EQ(*index.find("a")->body, "before");
  EXPECT_EQ(g.read("a.md"), node_text("a", "before"));
  EXPECT_TRUE(fs::is_empty(batch::transactions_dir(g.root())));

  // A journal that cannot be cleared fails the open.
  TempGraph broken;
  broken.write("a.md", node_text("a"));
  broken.write(".nimbrook/transactions", "a file, not a directory");
  EXPECT_TRUE(open_error(broken.root()).find("failed to inspect batch journals") != std::string::npos)
      << open_error(broken.root());
}

TEST(GraphIndexOpen, EntriesHoldSummaryLinksAndSharedBody) {
  TempGraph g;
  g.write("sub/a.md", node_text("a", "First [[b]] line\n\nsecond [[c|C]] and [[b#top]]\n", {"x"}));
  GraphIndex index = open_ok(g.root());
  const NodeIndexEntry* entry = index.find("a");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->metadata.id, "a");
  EXPECT_EQ(entry->metadata.links, std::vector<std::string>{"x"});
  EXPECT_EQ(*entry->body, "First [[b]] line\n\nsecond [[c|C]] and [[b#top]]\n");
  EXPECT_EQ(entry->summary, "First [[b]] line\nsecond [[c|C]] and [[b#top]]");
  EXPECT_EQ(entry->wikilinks, (std::vector<std::string>{"b", "c"}));
  ASSERT_NE(index.id_for_path("sub//a.md"), nullptr);
  EXPECT_EQ(*index.id_for_path("sub//a.md"), "a");
  EXPECT_EQ(index.id_for_path("./sub/a.md"), nullptr);
  EXPECT_EQ(index.find("A"), nullptr);

  // Copies share the body text instead of copying it, and stand on their own.
  std::optional<GraphIndex> original(std::move(index));
  GraphIndex copy = *original;
  EXPECT_EQ(copy.find("a")->body.get(), original->find("a")->body.get());
  GraphIndex assigned = open_ok(g.root());
  assigned = copy;
  original.reset();
  for (GraphIndex* each : {&copy, &assigned}) {
    EXPECT_EQ(each->root_path(), g.root());
    ASSERT_NE(each->id_for_path("sub/a.md"), nullptr);
    EXPECT_EQ(*each->id_for_path("sub/a.md"), "a");
    fs::remove(g.path("sub/a.md"));
    auto gone = each->update_file("sub/a.md");
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_TRUE(each->empty());
    EXPECT_EQ(each->id_for_path("sub/a.md"), nullptr);
  }
}

TEST(GraphIndexInsert, RefusesIndexedIdOrPath) {
  TempGraph g;
  g.write("notes/a.md", node_text("a"));
  GraphIndex index = open_ok(g.root());
  node::NodeMetadata meta{"a", "note", std::nullopt, {}, {}};

  auto dup_id = index.insert_entry(meta, "other.md", "");
  ASSERT_FALSE(dup_id);
  EXPECT_EQ(dup_id.error().message(), "duplicate node id a: notes/a.md and other.md");

  meta.id = "b";
  auto dup_path = index.insert_entry(meta, "notes//a.md", "");
  ASSERT_FALSE(dup_path);
  EXPECT_EQ(dup_path.error().message(), "graph index error: path notes//a.md is already indexed as node `a`");
  EXPECT_EQ(index.size(), 1u);

  ASSERT_TRUE(index.insert_entry(meta, "b.md", "body [[a]]"));
  EXPECT_EQ(index.find("b")->wikilinks, std::vector<std::string>{"a"});
  EXPECT_EQ(*index.id_for_path("b.md"), "b");
}

TEST(GraphIndexUpdateFile, FollowsTheFile) {
  TempGraph g;
  g.write("a.md", node_text("a", "old"));
  g.write("b.md", node_text("b"));
  GraphIndex index = open_ok(g.root());

  // The id in the file changed from a to z: z maps to the file, a is gone.
  g.write("a.md", node_text("z", "new"));
  auto renamed = index.update_file("a.md");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(*renamed, "z");
  EXPECT_EQ(contents(index), (Contents{{"b", "b.md"}, {"z", "a.md"}}));
  EXPECT_EQ(*index.find("z")->body, "new");

  // A new file, named by an absolute path.
  g.write("sub/c.md", node_text("c"));
  auto added = index.update_file(g.path("sub/c.md"));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, "c");

  // A deleted file is forgotten; a second refresh changes nothing.
  fs::remove(g.path("b.md"));
  for (int i = 0; i < 2; ++i) {
    auto gone = index.update_file("b.md");
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(*gone, std::nullopt);
    EXPECT_EQ(contents(index), (Contents{{"c", "sub/c.md"}, {"z", "a.md"}}));
  }

  // A NUL names no file, not the file named before it.
  auto cut_short = index.update_file(std::string("a.md\0.md", 8));
  ASSERT_TRUE(cut_short) << cut_short.error().message();
  EXPECT_EQ(*cut_short, std::nullopt);
  EXPECT_EQ(contents(index), (Contents{{"c", "sub/c.md"}, {"z", "a.md"}}));

  // A spelling that names no file, though its components name a node file,
  // refreshes that file rather than forgetting it.
  for (const char* spelling : {"a.md/", "a.md/.", "sub/c.md//"}) {
    auto refreshed = index.update_file(spelling);
    ASSERT_TRUE(refreshed) << spelling << ": " << refreshed.error().message();
    EXPECT_NE(*refreshed, std::nullopt) << spelling;
    EXPECT_EQ(contents(index), (Contents{{"c", "sub/c.md"}, {"z", "a.md"}})) << spelling;
  }

  // Other extensions are ignored, even when the file exists.
  g.write("c.txt", node_text("t"));
  auto ignored = index.update_file("c.txt");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(*ignored, std::nullopt);
  EXPECT_EQ(index.size(), 2u);
}

// An id like "./e" is indexed at "./e.md", the file the walk knows as "e.md":
// refreshing that file is refreshing the node, not a second node with its id.
TEST(GraphIndexUpdateFile, KnowsANodeIndexedUnderALeadingDot) {
  TempGraph g;
  GraphIndex index = open_ok(g.root());
  node::Node node;
  node.metadata.id = "./e";
  node.metadata.node_type = "note";
  node.relative_path = "./e.md";
  ASSERT_TRUE(index.create_node(node));
  for (const char* path : {"e.md", "./e.md", ".//e.md"}) {
    auto refreshed = index.update_file(path);
    ASSERT_TRUE(refreshed) << path << ": " << refreshed.error().message();
    EXPECT_EQ(*refreshed, "./e") << path;
    EXPECT_EQ(contents(index), (Contents{{"./e", "e.md"}})) << path;
  }
}

TEST(GraphIndexUpdateFile, FailuresLeaveTheIndexUnchanged) {
  TempGraph g;
  g.write("a.md", node_text("a"));
  g.write("b.md", node_text("b"));
  GraphIndex index = open_ok(g.root());
  const Contents before = contents(index);

  g.write("new.md", node_text("a"));
  g.write("bad.md", "---\nid: [\n---\n");
  g.write("b.md", "---\ntype: note\n---\n");
  fs::create_directory(g.path("dir.md"));
  ASSERT_EQ(::mkfifo(g.path("pipe.md").c_str(), 0644), 0);
  const std::string root = g.root().string();
  const struct {
    fs::path path;
    std::string message_start;
  } cases[] = {
      {"new.md", "duplicate node id a: a.md and new.md"},
      {"bad.md", "node parse error at " + root + "/bad.md: invalid YAML frontmatter in "},
      {"b.md", "node parse error at " + root + "/b.md: invalid node frontmatter schema in "},
      {"dir.md", "failed to read node at " + root + "/dir.md: "},
      {"pipe.md", "failed to read node at " + root + "/pipe.md: not a regular file"},  // and no wait
      {"/elsewhere/a.txt", "graph index error: path /elsewhere/a.txt is not under graph root " + root},
      {"../a.md", "graph index error: node relative_path must not contain '..' components"},
      {".nimbrook/x.txt", "graph index error: node paths must not live under `.nimbrook/`"},
      {"sub/.nimbrook/x.md", "graph index error: node paths must not live under `.nimbrook/`"},
      {"", "graph index error: node relative_path must not be empty"},
  };
  for (const auto& c : cases) {
    auto result = index.update_file(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_TRUE(result.error().message().starts_with(c.message_start))
        << c.path << ": " << result.error().message();
    EXPECT_EQ(contents(index), before) << c.path;
  }
}

TEST(GraphIndexRescan, RebuildsFromDiskAndKeepsOnlyWhatWasReadOnFailure) {
  TempGraph g;
  g.write("a.md", node_text("a"));
  g.write("b.md", node_text("b", "old"));
  GraphIndex index = open_ok(g.root());

  fs::remove(g.path("a.md"));
  g.write("b.md", node_text("b", "new"));
  g.write("sub/c.md", node_text("c"));
  ASSERT_TRUE(index.rescan());
  EXPECT_EQ(contents(index), (Contents{{"b", "b.md"}, {"c", "sub/c.md"}}));
  EXPECT_EQ(*index.find("b")->body, "new");
  EXPECT_EQ(index.id_for_path("a.md"), nullptr);

  // Which files were read before the bad one depends on the walk; nothing
  // else may be left, and both maps must still agree.
  const fs::path bad = g.write("bad.md", "no frontmatter\n");
  auto failed = index.rescan();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::NodeParse);
  EXPECT_TRUE(failed.error().message().starts_with("node parse error at " + bad.string() + ": "))
      << failed.error().message();
  for (const auto& [id, path] : contents(index)) {
    EXPECT_TRUE(id == "b" || id == "c") << id;
    ASSERT_NE(index.id_for_path(path), nullptr) << path;
    EXPECT_EQ(*index.id_for_path(path), id);
  }
  EXPECT_EQ(index.id_for_path("bad.md"), nullptr);
}

// Fails every call of the kinds `calls` that names `path` (and has the
// `flags`) with `error` while it lives.
struct FailedCall : testing::fs_calls::ScopedHooks {
  FailedCall(std::vector<testing::fs_calls::Call> calls, const fs::path& path, int error, int flags = 0)
      : ScopedHooks({.before = [=](const testing::fs_calls::Event& e) {
          if (std::find(calls.begin(), calls.end(), e.call) == calls.end() || (e.flags & flags) != flags) return 0;
          const bool named = e.call == testing::fs_calls::Call::getdents64 ? testing::fs_calls::path_of(e.fd) == path
                                                                           : testing::fs_calls::path_at(e.fd, e.name) == path;
          return named ? error : 0;
        }}) {}
};

TEST(GraphIndexRescan, ResourceErrorsFailTheWalkNamingTheDirectory) {
  // An unreadable directory is skipped; one that cannot be opened or listed
  // for want of descriptors or memory, or whose listing fails, fails the
  // walk: skipping it would hide its nodes, and a node created meanwhile
  // could take an id one of them holds.
  using testing::fs_calls::Call;
  TempGraph g;
  g.write("a.md", node_text("a"));
  g.write("d/b.md", node_text("b"));
  g.write("d/e/c.md", node_text("c"));
  g.write("target", node_text("l"));
  fs::create_symlink("target", g.path("l.md"));
  GraphIndex index = open_ok(g.root());
  const std::string root = g.root().string();
  const struct {
    std::vector<Call> calls;
    fs::path path;
    int error;
    int flags;
    std::string outcome;
  } cases[] = {
      {{Call::openat}, g.root(), EMFILE, O_DIRECTORY,
       "graph index error: failed to read directory " + root + ": Too many open files (os error 24)"},
      {{Call::openat}, g.path("d"), ENFILE, O_DIRECTORY,
       "graph index error: failed to read directory " + root + "/d: Too many open files in system (os error 23)"},
      {{Call::getdents64}, g.path("d/e"), ENOMEM, 0,
       "graph index error: failed to read directory " + root + "/d/e: Cannot allocate memory (os error 12)"},
      {{Call::getdents64}, g.root(), EIO, 0,
       "graph index error: failed to read directory " + root + ": Input/output error (os error 5)"},
      {{Call::openat}, g.path("l.md"), EMFILE, O_PATH,
       "failed to read node at " + root + "/l.md: Too many open files (os error 24)"},
      // Unreadable: skipped, as before.
      {{Call::openat}, g.path("d"), EACCES, O_DIRECTORY, "a l"},
      {{Call::openat}, g.path("d/e"), ENOENT, O_DIRECTORY, "a b l"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    {
      FailedCall failed(c.calls, c.path, c.error, c.flags);
      auto scanned = index.rescan();
      if (scanned) {
        for (const auto& id : index.sorted_ids()) outcome += (outcome.empty() ? "" : " ") + id;
      } else {
        outcome = scanned.error().message();
      }
    }
    EXPECT_EQ(outcome, c.outcome) << testing::fs_calls::name_of(c.calls[0]) << " " << c.path;
  }
  // Opening fails as the rescan does.
  {
    FailedCall failed({Call::getdents64}, g.path("d"), ENOMEM);
    EXPECT_EQ(open_error(g.root()),
              "graph index error: failed to read directory " + root + "/d: Cannot allocate memory (os error 12)");
  }
}

TEST(GraphIndexOpen, RunningOutOfDescriptorsFailsTheOpen) {
  // Twelve nodes four directories deep, with three descriptors to spare:
  // the walk runs out on the way down, and must not return the one node it
  // reached as the graph.
  TempGraph g;
  g.write("n0.md", node_text("n0"));
  for (int i = 1; i <= 12; ++i) g.write("d1/d2/d3/d4/n" + std::to_string(i) + ".md", node_text("n" + std::to_string(i)));
  std::cout.flush();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The least limit below which exactly three descriptors are free.
    int limit_at = 0;
    for (int free = 0; free < 3; ++limit_at) free += ::fcntl(limit_at, F_GETFD) < 0 ? 1 : 0;
    const rlimit limit{static_cast<rlim_t>(limit_at), static_cast<rlim_t>(limit_at)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    auto index = GraphIndex::open(g.root());
    if (index) std::cerr << "opened with " << index->size() << " of 13 nodes" << std::endl;
    else if (index.error().message().find("Too many open files (os error 24)") == std::string::npos)
      std::cerr << index.error().message() << std::endl;
    ::_exit(!index && index.error().message().find("Too many open files (os error 24)") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the open under a low descriptor limit did not fail (see stderr)";
}

TEST(GraphIndexUpdateFile, AFileThatCannotBeLookedAtIsNotForgotten) {
  // Only a file that is gone (or lies below a directory link) is forgotten;
  // a look that fails otherwise fails the call and keeps the node.
  using testing::fs_calls::Call;
  TempGraph g;
  g.write("a.md", node_text("a"));
  g.write("d/b.md", node_text("b"));
  GraphIndex index = open_ok(g.root());
  const std::string root = g.root().string();
  const struct {
    std::vector<Call> calls;
    fs::path path;
    int error;
    fs::path refreshed;
    std::string message;
  } cases[] = {
      {{Call::fstatat}, g.path("d/b.md"), EIO, "d/b.md",
       "failed to read node at " + root + "/d/b.md: Input/output error (os error 5)"},
      {{Call::openat}, g.root(), EMFILE, "a.md",
       "graph index error: failed to read directory " + root + ": Too many open files (os error 24)"},
      {{Call::openat2, Call::openat}, g.path("d"), EMFILE, "d/b.md",
       "graph index error: failed to read directory " + root + "/d: Too many open files (os error 24)"},
      {{Call::openat2, Call::openat}, g.path("d"), EACCES, "d/b.md",
       "graph index error: failed to read directory " + root + "/d: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    Result<std::optional<std::string>> result;
    {
      FailedCall failed(c.calls, c.path, c.error);
      result = index.update_file(c.refreshed);
    }
    EXPECT_EQ(outcome_of(result), c.message) << c.path;
    EXPECT_EQ(index.sorted_ids(), (std::vector<std::string>{"a", "b"})) << c.path;
  }
  // A file gone is forgotten, a directory gone too.
  fs::remove_all(g.path("d"));
  auto gone = index.update_file("d/b.md");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(*gone, std::nullopt);
  EXPECT_EQ(index.sorted_ids(), std::vector<std::string>{"a"});
}

TEST(GraphIndexReadNode, ReadsTheFileNotTheEntry) {
  TempGraph g;
  g.write("a.md", node_text("a", "old body"));
  GraphIndex index = open_ok(g.root());
  g.write("a.md", node_text("a", "edited body"));
  auto node = index.read_node("a");
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->body, "edited body");
  EXPECT_EQ(*index.find("a")->body, "old body");

  auto missing = index.read_node("zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "node zzz not found");

  fs::remove(g.path("a.md"));
  auto gone = index.read_node("a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NodeRead);
  EXPECT_TRUE(index.contains("a"));
}

TEST(SummarizeText, KeepsThreeNonBlankLinesAndAtMost280Chars) {
  const std::string long_line(500, 'x');
  std::string long_wide;
  for (int i = 0; i < 300; ++i) long_wide += "\xc3\xa9";  // é, two bytes each
  const struct {
    std::string body;
    std::string summary;
  } cases[] = {
      {"one\ntwo\n\nthree\nfour\nfive\n", "one\ntwo\nthree"},
      {"", ""},
      {"\n \n\t\r\n\xe2\x80\x83\n", ""},  // only white space, U+2003 included
      {"  indented  \r\nnext\r\n", "  indented  \nnext"},
      {"a\rb\nc", "a\rb\nc"},  // a lone carriage return stays in its line
      {"last line without feed", "last line without feed"},
      {long_line, std::string(280, 'x')},
      {long_wide, long_wide.substr(0, 560)},
      // the cut falls in a line of wide characters after an ASCII one
      {std::string(200, 'x') + "\n" + long_wide, std::string(200, 'x') + "\n" + long_wide.substr(0, 158)},
      {"\xc3\xa9\n" + long_line, "\xc3\xa9\n" + std::string(278, 'x')},
      {"a\n" + long_line, "a\n" + std::string(278, 'x')},
      {std::string(279, 'x') + "\nnext", std::string(279, 'x') + "\n"},  // the line feed is the 280th
      {"\xff bad\n\n\xe2\x82 x\nok\nnot this", "\xef\xbf\xbd bad\n\xef\xbf\xbd x\nok"},  // shown lossily
      // lines far apart, and far into the body
      {"a\n" + std::string(70000, '\n') + "b\n" + std::string(65535, ' ') + "\nc", "a\nb\nc"},
      {std::string(70000, '\n') + "a\n\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query::summarize_text(c.body), c.summary) << c.body;
    // What an entry keeps reads the same.
    const BodySummary kept(std::make_shared<const std::string>(c.body));
    EXPECT_EQ(kept.str(), c.summary) << c.body;
    EXPECT_TRUE(kept == c.summary) << c.body;
    EXPECT_FALSE(kept == c.summary + "x") << c.body;
  }
}

}  // namespace
}  // namespace nimbrook::index
