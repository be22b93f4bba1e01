/*
 * Tests the batch journal. The tests cover its TOML manifest text, how prepare_journal writes
 * backups and a manifest under a fresh directory in transactions/, and how restore_journal puts
 * node files back and deletes the journal. They also cover how recover_incomplete_batches treats
 * each kind of entry it finds. BatchJournalTest gives every test its own temporary graph, plus
 * helpers that make nodes, prepare real journals or hand-write journal directories. Many tests
 * plant links, devices, FIFOs, hard links, locks, resource limits, permissions or failing system
 * calls. They then check that a batch's changes never stay on disk without the manifest that would
 * roll them back.
 */
#include "batch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fs_calls.h"
#include "index_fixture.h"
#include "name_swapper.h"
#include "special_files.h"
#include "node/node.h"

namespace nimbrook::batch {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh TempGraph. The helpers read and write paths relative to its root.
class BatchJournalTest : public ::testing::Test {
 protected:
  nimbrook::testing::TempGraph graph_;
  // Declared after graph_, so it is initialized after the graph exists: members are initialized in
  // declaration order.
  const fs::path root_ = graph_.root();

  fs::path write(const fs::path& relative, std::string_view content) const { return graph_.write(relative, content); }
  std::string read(const fs::path& relative) const { return graph_.read(relative); }
  bool exists(const fs::path& relative) const { return graph_.exists(relative); }

  // Only id, node_type, body and relative_path are set; every other field keeps its default.
  static node::Node make_node(const std::string& id, const fs::path& relative_path, std::string body) {
    node::Node n;
    n.metadata.id = id;
    n.metadata.node_type = "note";
    n.body = std::move(body);
    n.relative_path = relative_path;
    return n;
  }

  // A prepared journal for the given nodes, as a crash right after preparing would leave it.
  fs::path prepare(const std::vector<node::Node>& nodes) const {
    // Keyed by id, so backups come out in ascending id order whatever order the caller gives.
    // prepare({b, a}) still writes a as 0000.md and b as 0001.md. A duplicate id keeps the first
    // node.
    std::map<std::string, node::Node> by_id;
    for (const auto& n : nodes) by_id.emplace(n.metadata.id, n);
    std::vector<NodeBackup> files;
    for (const auto& [id, n] : by_id) files.push_back(backup_of(n));
    auto prepared = prepare_journal(root_, files);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
    return prepared->dir;
  }

  // A node file as the system writes it, with the stamp kStamp.
  static NodeBackup backup_of(const node::Node& n) { return NodeBackup{n.relative_path, {n.to_markdown().value(), kStamp}}; }
  // The manifests write mode 0600 in decimal as 384. The fixed modification time, in nanoseconds,
  // is what later tests compare restored files against.
  static constexpr node::FileStamp kStamp{0600, 1'600'000'000'123'456'789};

  // A hand-written journal directory under transactions/.
  fs::path journal(const std::string& name, std::string_view manifest,
                   const std::vector<std::pair<std::string, std::string>>& backups = {}) const {
    // Makes backups/ first and the manifest last, writing in binary so the text is kept byte for
    // byte. A backup left out of the list is simply not created, and some cases rely on that.
    const fs::path dir = transactions_dir(root_) / name;
    fs::create_directories(dir / "backups");
    for (const auto& [file, content] : backups) std::ofstream(dir / "backups" / file, std::ios::binary) << content;
    std::ofstream(dir / "manifest.toml", std::ios::binary) << manifest;
    return dir;
  }
};

// The exact text a restore writes back for node a. It is used both as a backup's content and as
// the expected file afterwards.
const char* const kNodeA = "---\nid: a\ntype: note\n---\nfrom backup a\n";
const char* const kNodeB = "---\nid: b\ntype: note\n---\nfrom backup b\n";
const char* const kTwoSnapshots =
    "version = 1\n\n[[snapshots]]\nrelative_path = \"notes/a.md\"\nbackup = \"backups/0000.md\"\n\n"
    "[[snapshots]]\nrelative_path = \"b.md\"\nbackup = \"backups/0001.md\"\n";

// The modification time of `path` itself, in nanoseconds.
std::int64_t modified_ns_of(const fs::path& path) {
  // lstat, so a symbolic link's own time is read, never its target's.
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return node::stamp_of(st).modified_ns;
}

// A journal whose one snapshot holds kNodeA at a.md with kStamp.
const char* const kStampedA =
    "version = 1\n\n[[snapshots]]\nrelative_path = \"a.md\"\nbackup = \"backups/0000.md\"\n"
    "mode = 384\nmodified_ns = 1600000000123456789\n";

// --- manifest text -------------------------------------------------------------

TEST(BatchManifest, BackupNamesHaveAtLeastFourDigits) {
  // Zero-padded to four digits. Larger numbers keep all their digits rather than being cut or
  // wrapped.
  EXPECT_EQ(backup_name(0), "0000.md");
  EXPECT_EQ(backup_name(12), "0012.md");
  EXPECT_EQ(backup_name(9999), "9999.md");
  EXPECT_EQ(backup_name(10000), "10000.md");
}

TEST(BatchManifest, WritesTheFixedLayout) {
  // Snapshots with empty stamps are written without mode or modified_ns lines. An empty list is
  // written inline as snapshots = [].
  BatchJournal two{1, {{"notes/a.md", "backups/0000.md", {}}, {"b.md", "backups/0001.md", {}}}};
  EXPECT_EQ(serialize_journal(two).value(), kTwoSnapshots);
  EXPECT_EQ(serialize_journal(BatchJournal{}).value(), "version = 1\nsnapshots = []\n");
}

TEST(BatchManifest, EscapedPathsReadBackUnchanged) {
  // The path holds a double quote, a backslash, a space, a tab, a line feed, two control bytes and
  // a non-ASCII letter. Each of these needs escaping or UTF-8 handling inside a TOML string.
  const std::string odd = "we\"ird\\ na\tme\n\x01\x7f é.md";
  BatchJournal journal{1, {{odd, "backups/0000.md", {}}}};
  auto text = serialize_journal(journal);
  ASSERT_TRUE(text.has_value());
  auto back = parse_journal(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->snapshots.size(), 1u);
  EXPECT_EQ(back->snapshots[0].relative_path.native(), odd);
}

TEST(BatchManifest, InvalidUtf8PathCannotBeSerialized) {
  // Byte 0xff never occurs in valid UTF-8, and a TOML string holds only UTF-8. Serialization
  // therefore fails instead of writing a changed path.
  BatchJournal journal{1, {{"bad\xff.md", "backups/0000.md", {}}}};
  auto text = serialize_journal(journal);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(),
            "graph index error: failed to serialize batch journal: path contains invalid UTF-8 characters");
}

// The parser binds any TOML spelling of the same data: a table array, inline tables with keys in
// any order and extra keys, and two-element arrays read by position. Unknown top-level keys are
// ignored.
TEST(BatchManifest, AcceptsAnyTomlForm) {
  const struct {
    const char* text;
    std::vector<std::pair<std::string, std::string>> snapshots;
  } cases[] = {
      {kTwoSnapshots, {{"notes/a.md", "backups/0000.md"}, {"b.md", "backups/0001.md"}}},
      {"# comment\nsnapshots = [ { backup = \"backups/0000.md\", relative_path = 'a.md', extra = 1 } ]\nversion = 1\n",
       {{"a.md", "backups/0000.md"}}},
      // Positional snapshots; elements past the two fields are ignored.
      {"version = 1\nsnapshots = [[\"a.md\", \"backups/0000.md\", 99], [\"b.md\", \"backups/0001.md\"]]\n",
       {{"a.md", "backups/0000.md"}, {"b.md", "backups/0001.md"}}},
      {"version = 1\nsnapshots = []\nwritten_by = { tool = \"x\" }\n", {}},
  };
  for (const auto& c : cases) {
    auto journal = parse_journal(c.text);
    ASSERT_TRUE(journal.has_value()) << c.text << "\n" << journal.error().message();
    EXPECT_EQ(journal->version, 1);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : journal->snapshots) got.emplace_back(s.relative_path.native(), s.backup.native());
    EXPECT_EQ(got, c.snapshots) << c.text;
  }
}

// Only the report's first line and its last line are checked here. The quoted source line and
// marker between them are checked by ReportShowsTheLineAndMarksTheValue. Columns count from 1: in
// "version = 1.0" the value starts at column 11, and in "snapshots = 5" at column 13.
TEST(BatchManifest, ReportsTheFirstBindingErrorWithItsPosition) {
  const struct {
    const char* text;
    const char* first_line;  // of the TOML report
    const char* description;
  } cases[] = {
      {"", "TOML parse error at line 1, column 1", "missing field `version`"},
      {"version = 1\n", "TOML parse error at line 1, column 1", "missing field `snapshots`"},
      {"version = 1.0\nsnapshots = []\n", "TOML parse error at line 1, column 11",
       "invalid type: floating point `1.0`, expected u8"},
      {"version = \"1\"\nsnapshots = []\n", "TOML parse error at line 1, column 11",
       "invalid type: string \"1\", expected u8"},
      {"snapshots = []\nversion = 256\n", "TOML parse error at line 2, column 11",
       "invalid value: integer `256`, expected u8"},
      {"version = -1\nsnapshots = []\n", "TOML parse error at line 1, column 11",
       "invalid value: integer `-1`, expected u8"},
      // Document order, not key order, decides which bad value is reported.
      {"version = true\nsnapshots = 5\n", "TOML parse error at line 1, column 11",
       "invalid type: boolean `true`, expected u8"},
      {"snapshots = 5\nversion = true\n", "TOML parse error at line 1, column 13",
       "invalid type: integer `5`, expected a sequence"},
      {"version = 1\n[snapshots]\n", "TOML parse error at line 2, column 1", "invalid type: map, expected a sequence"},
      {"version = 1\n\n[[snapshots]]\nrelative_path = \"a.md\"\n", "TOML parse error at line 3, column 1",
       "missing field `backup`"},
      {"version = 1\nsnapshots = [{ relative_path = 5, backup = \"b\" }]\n", "TOML parse error at line 2, column 32",
       "invalid type: integer `5`, expected path string"},
      {"version = 1\nsnapshots = [[\"a.md\"]]\n", "TOML parse error at line 2, column 14",
       "invalid length 1, expected struct JournalSnapshot with 2 elements"},
      {"version = 1\nsnapshots = [\"a.md\"]\n", "TOML parse error at line 2, column 14",
       "invalid type: string \"a.md\", expected struct JournalSnapshot"},
      {"version = 1\nsnapshots = [\"x\\u0301\\t\\\"q\\u00a0\\u200b\"]\n", "TOML parse error at line 2, column 14",
       "invalid type: string \"x\\u{301}\\t\\\"q\\u{a0}\\u{200b}\", expected struct JournalSnapshot"},
      {"version = 1\nsnapshots = [1979-05-27]\n", "TOML parse error at line 2, column 14",
       "missing field `relative_path`"},
  };
  for (const auto& c : cases) {
    auto journal = parse_journal(c.text);
    ASSERT_FALSE(journal.has_value()) << c.text;
    const std::string message = journal.error().message();
    // The message begins with the journal context and the report's position line, then a line
    // feed.
    const std::string prefix = std::string("graph index error: failed to parse batch journal: ") + c.first_line + "\n";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << c.text << "\n" << message;
    // The message ends with the description on its own line and a final line feed.
    const std::string tail = std::string("\n") + c.description + "\n";
    ASSERT_GE(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << c.text << "\n" << message;
  }
}

TEST(BatchManifest, ReportShowsTheLineAndMarksTheValue) {
  // The marker line puts three carets under "1.0" from column 11. The trailing comment stays in
  // the quoted source line.
  auto journal = parse_journal("snapshots = []\nversion = 1.0 # old\n");
  ASSERT_FALSE(journal.has_value());
  EXPECT_EQ(journal.error().message(),
            "graph index error: failed to parse batch journal: TOML parse error at line 2, column 11\n"
            "  |\n"
            "2 | version = 1.0 # old\n"
            "  |           ^^^\n"
            "invalid type: floating point `1.0`, expected u8\n");
}

TEST(BatchManifest, SyntaxErrorsCarryTheirPosition) {
  // A duplicate key, an unclosed array and text after a value are syntax errors, not binding
  // errors. Only the position prefix and the final line feed are checked for them.
  for (const char* text : {"version = 1\nversion = 2\nsnapshots = []\n", "version = 1\nsnapshots = [\n",
                           "version = \"é\" x\n"}) {
    auto journal = parse_journal(text);
    ASSERT_FALSE(journal.has_value()) << text;
    const std::string message = journal.error().message();
    EXPECT_TRUE(message.starts_with("graph index error: failed to parse batch journal: TOML parse error at line "))
        << message;
    EXPECT_TRUE(message.ends_with("\n")) << message;
  }
}

// --- sync_write ----------------------------------------------------------------

TEST_F(BatchJournalTest, SyncWriteReplacesTheWholeFile) {
  // Owner only, whatever the mask lets through: a backup holds a node file's text.
  const mode_t old_mask = ::umask(0);
  const fs::path file = root_ / "f.txt";
  // The second, shorter write must truncate, so no tail of the longer first content may remain.
  ASSERT_TRUE(sync_write(file, "a longer first content").has_value());
  ASSERT_TRUE(sync_write(file, "short").has_value());
  ::umask(old_mask);
  EXPECT_EQ(read("f.txt"), "short");
  // With the mask at 0, the 0600 result can only come from sync_write itself.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
}

TEST_F(BatchJournalTest, SyncWriteFailures) {
  // The parent directory does not exist, so the create fails with ENOENT and the message names the
  // full path.
  const fs::path missing = root_ / "no-such-dir" / "f.txt";
  auto created = sync_write(missing, "x");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(),
            "graph index error: failed to create " + missing.string() + ": No such file or directory (os error 2)");

  // Writes to /dev/full fail with ENOSPC. sync_write reports that failure as a failure to sync the
  // file.
  auto full = sync_write("/dev/full", "x");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "graph index error: failed to sync /dev/full: No space left on device (os error 28)");
}

// --- preparing ------------------------------------------------------------------

TEST_F(BatchJournalTest, PreparesBackupsAndManifestUnderAFreshUuid) {
  const auto a = make_node("a", "notes/a.md", "alpha body\n");
  const auto b = make_node("b", "b.md", "beta body\n");
  // Passed as {b, a}. prepare orders them by id, so a becomes backup 0000.
  const fs::path dir = prepare({b, a});

  EXPECT_EQ(dir.parent_path(), transactions_dir(root_));
  // A lowercase version 4 UUID: the version digit 4 and the variant digit 8, 9, a or b are fixed.
  EXPECT_TRUE(std::regex_match(dir.filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Each snapshot carries mode 384 (0600) and kStamp's modified_ns, written after its two paths.
  EXPECT_EQ(read(dir / "manifest.toml"),
            "version = 1\n\n[[snapshots]]\nrelative_path = \"notes/a.md\"\nbackup = \"backups/0000.md\"\n"
            "mode = 384\nmodified_ns = 1600000000123456789\n\n"
            "[[snapshots]]\nrelative_path = \"b.md\"\nbackup = \"backups/0001.md\"\n"
            "mode = 384\nmodified_ns = 1600000000123456789\n");
  EXPECT_EQ(read(dir / "backups/0000.md"), a.to_markdown().value());
  EXPECT_EQ(read(dir / "backups/0001.md"), b.to_markdown().value());

  // A second preparation gets a new directory, so two batches never share a journal.
  const fs::path second = prepare({a});
  EXPECT_NE(second, dir);
}

TEST_F(BatchJournalTest, EmptyBatchWritesAnEmptyManifest) {
  // Even with no nodes, backups/ is created and an empty manifest is written.
  const fs::path dir = prepare({});
  EXPECT_TRUE(fs::is_directory(dir / "backups"));
  EXPECT_EQ(read(dir / "manifest.toml"), "version = 1\nsnapshots = []\n");
}

TEST_F(BatchJournalTest, PreparationFailuresLeaveNoManifest) {
  // A hostile path ends the preparation after the backups before it.
  auto refused = prepare_journal(root_, {backup_of(make_node("a", "a.md", "x\n")),
                                         backup_of(make_node("b", "../outside.md", "y\n"))});
  // The first backup was written before the second path was refused. One journal directory is
  // left, holding 0000.md but no manifest, which recovery treats as unprepared.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "graph index error: node relative_path must not contain '..' components");
  std::vector<fs::path> left(fs::directory_iterator(transactions_dir(root_)), fs::directory_iterator());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(left[0] / "backups/0000.md"));
  EXPECT_FALSE(fs::exists(left[0] / "manifest.toml"));

  // `.nimbrook` taken by a regular file.
  const fs::path other = root_ / "other";
  // A regular file named .nimbrook stops the creation of the transactions directory beneath it
  // with ENOTDIR.
  fs::create_directories(other);
  std::ofstream(other / ".nimbrook") << "not a directory";
  auto blocked = prepare_journal(other, {});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "graph index error: failed to create batch journal: Not a directory (os error 20)");
}

TEST_F(BatchJournalTest, ManifestThatCannotBeWrittenWholeIsNeverLeftUnderItsName) {
  // The backup fits under the file size cap and the manifest, which names
  // the long path, does not: its write fails part way, as a crash would stop it.
  const std::string long_dir(300, 'd');
  // The backup of this short node fits under a 128-byte cap. The manifest, which repeats the
  // 300-byte directory name in relative_path, does not fit.
  const std::vector<NodeBackup> nodes{backup_of(make_node("a", long_dir + "/a.md", "x\n"))};
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // SIGXFSZ is ignored so that passing the cap makes the write fail with EFBIG instead of ending
  // the process.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered, so it can be raised back to its old value afterwards.
  small.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto prepared = prepare_journal(root_, nodes);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  // The assertions come only after the limit and signal handler are restored. An early return
  // would otherwise leave the cap in force for later tests.
  ASSERT_FALSE(prepared.has_value());
  // The failure appears at the sync of manifest.toml, inside a directory named by a 36-character
  // UUID.
  const std::regex expected("graph index error: failed to sync " + transactions_dir(root_).native() +
                            "/[0-9a-f-]{36}/manifest\\.toml: File too large \\(os error 27\\)");
  EXPECT_TRUE(std::regex_match(prepared.error().message(), expected)) << prepared.error().message();
  std::vector<fs::path> left(fs::directory_iterator(transactions_dir(root_)), fs::directory_iterator());
  ASSERT_EQ(left.size(), 1u);
  // No partial manifest stays under its final name, so what is left is an unprepared journal.
  EXPECT_FALSE(fs::exists(left[0] / "manifest.toml"));

  // The next open clears it as a journal that was never prepared.
  auto recovered = recover_incomplete_batches(root_);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  // Zero, because an unprepared journal is removed but not counted as recovered.
  EXPECT_EQ(*recovered, 0u);
  EXPECT_FALSE(fs::exists(left[0]));
}

// --- rollback -------------------------------------------------------------------

TEST_F(BatchJournalTest, RestoreRewritesEveryNodeAndDeletesTheJournal) {
  const auto a = make_node("a", "notes/a.md", "alpha body\n");
  const auto b = make_node("b", "b.md", "beta body\n");
  // notes/a.md holds the batch's change. b.md is not written at all, as if the batch had deleted
  // it.
  write("notes/a.md", "---\nid: a\ntype: note\n---\nchanged by the batch\n");
  // b.md was deleted by the batch (merged away); it comes back.
  const fs::path dir = prepare({a, b});

  // Both files come back exactly as rendered and the journal directory is deleted. transactions/
  // itself stays.
  ASSERT_TRUE(restore_journal(root_, dir).has_value());
  EXPECT_EQ(read("notes/a.md"), a.to_markdown().value());
  EXPECT_EQ(read("b.md"), b.to_markdown().value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_directory(transactions_dir(root_)));
}

TEST_F(BatchJournalTest, JournalWithoutStampsRestoresRenderedNodes) {
  // As older versions wrote it: rendered nodes, no mode or time in the manifest.
  write("notes/a.md", "---\nid: a\ntype: note\n---\nchanged\n");
  // Set to 0644 first, so the 0600 check below shows that a journal without stamps writes 0600
  // rather than keeping the old mode.
  fs::permissions(root_ / "notes/a.md", fs::perms(0644));
  const std::string older_a = "---\nid: a\ntype: note\n---\nfrom backup a";  // no final line feed
  const fs::path dir = journal("older", kTwoSnapshots, {{"0000.md", older_a}, {"0001.md", kNodeB}});
  ASSERT_TRUE(restore_journal(root_, dir).has_value());
  // The backup is parsed as a node and rendered again, which adds the missing final line feed.
  EXPECT_EQ(read("notes/a.md"), kNodeA);  // rewritten as a node, as before
  EXPECT_EQ(fs::status(root_ / "notes/a.md").permissions(), fs::perms(0600));
  EXPECT_EQ(read("b.md"), kNodeB);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(BatchJournalTest, UnusableStampsAreIgnored) {
  // The node comes back as from a journal without stamps: rendered, owner only.
  const std::string older_a = "---\nid: a\ntype: note\n---\nfrom backup a";  // no final line feed
  // Each stamp is unusable for a different reason. The mode may be a string, negative, too large
  // for a mode, 4096 (one past 07777), or a float. The time may be a string, a float or a table.
  for (const char* stamp : {"mode = \"rw\"\nmodified_ns = 0\n", "mode = -1\nmodified_ns = 0\n",
                            "mode = 99999999999\nmodified_ns = 0\n", "mode = 4096\nmodified_ns = 0\n",
                            "mode = 384.0\nmodified_ns = 0\n", "mode = 384\nmodified_ns = \"x\"\n",
                            "mode = 384\nmodified_ns = 1.5\n", "mode = 384\nmodified_ns = { ns = 0 }\n"}) {
    write("a.md", "---\nid: a\ntype: note\n---\nchanged\n");
    fs::permissions(root_ / "a.md", fs::perms(0644));
    journal("j", std::string("version = 1\n\n[[snapshots]]\nrelative_path = \"a.md\"\nbackup = \"backups/0000.md\"\n") + stamp,
            {{"0000.md", older_a}});
    // Here recovery runs through GraphIndex::open. An open that succeeds has rolled the journal
    // back.
    auto opened = index::GraphIndex::open(root_);
    ASSERT_TRUE(opened.has_value()) << stamp << opened.error().message();
    EXPECT_EQ(read("a.md"), kNodeA) << stamp;
    // An ignored stamp gives the same result as no stamp: re-rendered text and mode 0600, not the
    // 0644 set before.
    EXPECT_EQ(fs::status(root_ / "a.md").permissions(), fs::perms(0600)) << stamp;
    EXPECT_FALSE(fs::exists(transactions_dir(root_) / "j"));
  }
}

TEST_F(BatchJournalTest, RestoreNeverSetsSpecialModeBits) {
  write("a.md", "---\nid: a\ntype: note\n---\nchanged\n");
  // 3565 is the decimal form of 06755: setuid, setgid and 0755.
  const fs::path dir = journal("planted",
                               "version = 1\n\n[[snapshots]]\nrelative_path = \"a.md\"\nbackup = \"backups/0000.md\"\n"
                               "mode = 3565\nmodified_ns = 1600000000000000000\n",  // 06755
                               {{"0000.md", kNodeA}});
  ASSERT_TRUE(restore_journal(root_, dir).has_value());
  EXPECT_EQ(read("a.md"), kNodeA);
  // Only the 0755 permission bits are applied; setuid and setgid are dropped.
  EXPECT_EQ(fs::status(root_ / "a.md").permissions(), fs::perms(0755));
}

TEST_F(BatchJournalTest, RestoreFailuresKeepTheJournal) {
  const struct {
    std::string manifest;
    std::vector<std::pair<std::string, std::string>> backups;
    std::string message;
    bool a_restored;  // the snapshot before the failing one
  } cases[] = {
      {"version = 2\nsnapshots = []\n", {}, "graph index error: unsupported batch journal version 2", false},
      {kTwoSnapshots, {{"0000.md", kNodeA}},
       "graph index error: failed to read batch backup: No such file or directory (os error 2)", true},
      {kTwoSnapshots, {{"0000.md", kNodeA}, {"0001.md", "no frontmatter\n"}},
       "node parse error at b.md: node at b.md must start with YAML frontmatter delimited by ---", true},
      {"version = 1\nsnapshots = [[\"a.md\", \"../../../../outside.md\"]]\n", {},
       "graph index error: node relative_path must not contain '..' components", false},
      {"version = 1\nsnapshots = [[\"/tmp/evil.md\", \"backups/0000.md\"]]\n", {{"0000.md", kNodeA}},
       "graph index error: node relative_path must be relative to the graph root", false},
      {"version = 1\nsnapshots = [[\".nimbrook/x.md\", \"backups/0000.md\"]]\n", {{"0000.md", kNodeA}},
       "graph index error: node paths must not live under `.nimbrook/`", false},
      {"version = 1\nsnapshots = [[\"notes/a.md\", \"backups/0000.md\"], [\"b.md\", \"backups/0000.md\\u0000x\"]]\n",
       {{"0000.md", kNodeA}},
       "graph index error: failed to read batch backup: file name contained an unexpected NUL byte", true},
  };
  // Every case starts from the same current notes/a.md. Snapshots are restored in manifest order,
  // so a failure at the second snapshot leaves the first already put back (a_restored). The
  // manifest is kept so the next open can try again.
  for (const auto& c : cases) {
    write("notes/a.md", "---\nid: a\ntype: note\n---\ncurrent\n");
    const fs::path dir = journal("j", c.manifest, c.backups);
    auto restored = restore_journal(root_, dir);
    ASSERT_FALSE(restored.has_value()) << c.manifest;
    EXPECT_EQ(restored.error().message(), c.message);
    EXPECT_EQ(read("notes/a.md"), c.a_restored ? kNodeA : "---\nid: a\ntype: note\n---\ncurrent\n") << c.manifest;
    // A failed restore never creates b.md, and never writes the absolute /tmp path a manifest
    // names.
    EXPECT_FALSE(exists("b.md"));
    EXPECT_TRUE(fs::exists(dir / "manifest.toml"));
    EXPECT_FALSE(fs::exists("/tmp/evil.md"));
    // Removed by hand, since a failed restore keeps its journal and the next case reuses the name.
    fs::remove_all(dir);
  }
}

TEST_F(BatchJournalTest, ManifestPathsAreCheckedBeforeAnyNodeFileRefusal) {
  // Every snapshot's paths are checked, in manifest order, before any is
  // refused for naming a file that is no node, and before anything is put back.
  const struct {
    const char* snapshot;
    const char* sentence;
  } cases[] = {
      {R"(["/etc/passwd", "backups/0000.md"])", "node relative_path must be relative to the graph root"},
      {R"(["../x.txt", "backups/0000.md"])", "node relative_path must not contain '..' components"},
      {R"([".nimbrook/x", "backups/0000.md"])", "node paths must not live under `.nimbrook/`"},
      {R"(["", "backups/0000.md"])", "node relative_path must not be empty"},
      {R"(["/etc/passwd", "../x.md"])", "node relative_path must be relative to the graph root"},
      {R"(["b.md", "/etc/passwd"])", "node relative_path must be relative to the graph root"},
      {R"(["b.md", ""])", "node relative_path must not be empty"},
      {R"(["b.md", "backups/0000.md"])", "batch journal names run.sh, which is not a node file"},
  };
  // The third snapshot varies; run.sh, the second, is not a node file. Any bad path in the third
  // snapshot is still reported before run.sh is refused, and the last case, whose paths are all
  // valid, gets the run.sh refusal.
  for (const auto& c : cases) {
    write("notes/a.md", "---\nid: a\ntype: note\n---\ncurrent\n");
    const fs::path dir = journal("j",
                                 std::string("version = 1\nsnapshots = [[\"notes/a.md\", \"backups/0000.md\"], "
                                             "[\"run.sh\", \"backups/0000.md\"], ") +
                                     c.snapshot + "]\n",
                                 {{"0000.md", kNodeA}});
    auto restored = restore_journal(root_, dir);
    ASSERT_FALSE(restored.has_value()) << c.snapshot;
    // A bad backup path gets the same sentence as a bad node path. Within one snapshot,
    // relative_path is checked before backup.
    EXPECT_EQ(restored.error().message(), std::string("graph index error: ") + c.sentence);
    // The first snapshot's file is untouched, because every check runs before anything is put
    // back.
    EXPECT_EQ(read("notes/a.md"), "---\nid: a\ntype: note\n---\ncurrent\n") << c.snapshot;
    EXPECT_FALSE(exists("run.sh"));
    EXPECT_TRUE(fs::exists(dir / "manifest.toml"));
    fs::remove_all(dir);
  }
}

TEST_F(BatchJournalTest, RollbackNeverStampsThroughALinkSwappedIn) {
  // The node file keeps changing between a regular file that holds the
  // backup's bytes and mode and a link to an outside file that holds them too.
  nimbrook::testing::TempGraph outside;
  // victim lies outside the root and already holds the backup's bytes and mode. Only its
  // modification time can show a stamp applied through the link.
  const fs::path victim = outside.write("victim.md", kNodeA);
  fs::permissions(victim, fs::perms(0600));
  fs::permissions(write("a.md", kNodeA), fs::perms(0600));
  // The second name that the swapper trades with a.md.
  fs::create_symlink(victim, root_ / "a.md.other");
  const std::int64_t victim_time = modified_ns_of(victim);
  ASSERT_NE(victim_time, kStamp.modified_ns);

  // While swapper lives, a.md keeps switching between the regular file and the link to victim.
  const nimbrook::testing::NameSwapper swapper(root_ / "a.md", root_ / "a.md.other");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  // Up to 2000 rounds or three seconds, whichever ends first. Each round writes a fresh stamped
  // journal and recovers it, to hit the moment the names change.
  for (; rounds < 2000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    journal("j", kStampedA, {{"0000.md", kNodeA}});
    auto recovered = recover_incomplete_batches(root_);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
    // The outside file's time must never become kStamp's.
    ASSERT_EQ(modified_ns_of(victim), victim_time) << "stamped through the link in round " << rounds;
  }
  // At least one round must have run for the check to have been made.
  EXPECT_GT(rounds, 0);
}

TEST_F(BatchJournalTest, HardLinkedNodeFileIsRewrittenNotStamped) {
  // Its time is that of every name it has, one of them outside the root.
  nimbrook::testing::TempGraph outside;
  const fs::path shared = outside.write("shared.md", kNodeA);
  fs::permissions(shared, fs::perms(0600));
  // a.md is a second name of the outside file, so setting its time or writing it in place would
  // change shared.md too.
  fs::create_hard_link(shared, root_ / "a.md");
  const std::int64_t shared_time = modified_ns_of(shared);
  journal("j", kStampedA, {{"0000.md", kNodeA}});
  auto recovered = recover_incomplete_batches(root_);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  EXPECT_EQ(modified_ns_of(shared), shared_time);
  // The link count is back to 1: a.md was replaced by a new file, which leaves shared.md's text
  // and time as they were.
  EXPECT_EQ(fs::hard_link_count(shared), 1u);
  EXPECT_EQ(outside.read("shared.md"), kNodeA);
  EXPECT_EQ(read("a.md"), kNodeA);
  // The new a.md gets the journal's stamp: kStamp's time and mode 0600.
  EXPECT_EQ(modified_ns_of(root_ / "a.md"), kStamp.modified_ns);
  EXPECT_EQ(fs::status(root_ / "a.md").permissions(), fs::perms(0600));
}

TEST_F(BatchJournalTest, RollbackNeverOpensADeviceInTheNodeFilesPlace) {
  // As the node file itself, and behind a link: each is replaced by the
  // backup without being opened.
  nimbrook::testing::TempGraph devices;
  // Run once with the device as a.md itself and once with a.md as a link to a device in another
  // graph.
  for (const bool behind_link : {false, true}) {
    SCOPED_TRACE(behind_link ? "a link to a device" : "a device");
    const fs::path node = root_ / "a.md";
    fs::remove(node);
    const fs::path at = behind_link ? devices.path("null") : node;
    fs::remove(at);
    nimbrook::testing::WatchedDevice device(at);
    // Skipped where no device node can be made or opened.
    if (!device.usable()) GTEST_SKIP() << "no device nodes can be made or opened here";
    if (behind_link) fs::create_symlink(at, node);
    journal("j", kStampedA, {{"0000.md", kNodeA}});
    auto recovered = recover_incomplete_batches(root_);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
    // The device was never opened, and a.md is now a regular file with the backup's text, not a
    // link.
    EXPECT_FALSE(device.opened());
    EXPECT_FALSE(fs::is_symlink(node));
    EXPECT_EQ(read("a.md"), kNodeA);
  }
}

// Sets or clears the immutable flag of a file; false where the file system
// or the process's privileges do not allow it.
bool set_immutable(const fs::path& path, bool on) {
  // Setting the immutable flag needs CAP_LINUX_IMMUTABLE and a file system that supports the flag,
  // so false is an expected outcome.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // The flags are read first so that only the immutable bit changes.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Skipped when reading the flags failed, so a guessed set of flags is never written.
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

TEST_F(BatchJournalTest, DeletionStoppedPartWayLeavesNoManifest) {
  const auto a = make_node("a", "a.md", "alpha\n");
  const auto b = make_node("b", "b.md", "beta\n");
  const fs::path dir = prepare({a, b});
  // A backup that cannot be deleted stops the deletion after the other one.
  const fs::path stuck = dir / "backups/0001.md";
  // 0001.md is immutable, so its deletion fails while 0000.md can be deleted.
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "no immutable files here";
  auto restored = restore_journal(root_, dir);
  // Read while the backup is still immutable, so it shows the state the stopped deletion left.
  const bool manifest_left = fs::exists(dir / "manifest.toml");
  // Cleared before any assertion, so a failing check cannot leave a file the temporary graph
  // cannot delete.
  set_immutable(stuck, false);
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(restored.error().message().starts_with("graph index error: failed to clear recovered batch journal: "))
      << restored.error().message();
  // The restore itself finished; only clearing the journal failed.
  EXPECT_EQ(read("a.md"), a.to_markdown().value());
  // What is left is cleared at the next open, not rolled back from missing backups.
  EXPECT_FALSE(manifest_left);
  auto recovered = recover_incomplete_batches(root_);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  EXPECT_FALSE(fs::exists(dir));
}

// Each case plants, at a journal path, an entry prepare_journal would not make. Each is refused
// before any node file is written, and the journal is left in place.
TEST_F(BatchJournalTest, ManifestOrBackupTheJournalDidNotWrite) {
  nimbrook::testing::TempGraph outside;
  const fs::path elsewhere = outside.write("elsewhere.md", kNodeA);
  const fs::path dir = transactions_dir(root_) / "j";
  const fs::path manifest = dir / "manifest.toml";
  const fs::path backup = dir / "backups/0000.md";
  const std::string manifest_failure = "graph index error: failed to read batch journal " + manifest.string() + ": ";
  const struct {
    std::function<void()> plant;
    std::string message;
  } cases[] = {
      {[&] { fs::create_directories(manifest); }, manifest_failure + "Is a directory (os error 21)"},
      // Refused without waiting for a writer.
      {[&] {
         fs::create_directories(dir);
         // A FIFO at the manifest's name, refused by its file type.
         ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
       },
       manifest_failure + "not a regular file"},
      {[&] {
         journal("j", kStampedA);
         ASSERT_EQ(::mkfifo(backup.c_str(), 0600), 0);
       },
       "graph index error: failed to read batch backup: not a regular file"},
      // Neither was a manifest with a second name: refused before it is read,
      // even when it reads as a manifest.
      {[&] {
         journal("j", kStampedA, {{"0000.md", kNodeA}});
         fs::remove(manifest);
         // The manifest becomes a second name of a file outside, so its link count is 2 even
         // though its text is valid.
         fs::create_hard_link(outside.write("manifest.toml", kStampedA), manifest);
       },
       manifest_failure + "path " + manifest.string() + " has more than one hard link"},
      // A backup with a second name was not written by the journal.
      {[&] {
         journal("j", kStampedA);
         // journal() was given no backups here, so the hard link takes the empty backup name.
         fs::create_hard_link(elsewhere, backup);
       },
       "graph index error: failed to read batch backup: path " + backup.string() + " has more than one hard link"},
  };
  for (const auto& c : cases) {
    c.plant();
    auto restored = restore_journal(root_, dir);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().message(), c.message);
    // symlink_status looks at the entry itself, so a directory or FIFO at the manifest's name
    // counts as still present.
    EXPECT_TRUE(fs::exists(fs::symlink_status(manifest)));
    EXPECT_FALSE(exists("a.md"));
    fs::remove_all(dir);
  }
  // The outside file linked in as a backup is never changed.
  EXPECT_EQ(outside.read("elsewhere.md"), kNodeA);
}

TEST_F(BatchJournalTest, ManifestCutShort) {
  const auto a = make_node("a", "notes/a.md", "alpha body\n");
  const auto b = make_node("b", "b.md", "beta body\n");

  // Cut inside the second snapshot's string: a syntax error, every open fails.
  const fs::path broken = prepare({a, b});
  // Both journals hold the same text, since the nodes and stamps are the same, so offsets found in
  // this one fit the second as well.
  const std::string manifest = read(broken / "manifest.toml");
  fs::resize_file(broken / "manifest.toml", manifest.rfind("b.md"));
  auto failed = restore_journal(root_, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("graph index error: failed to parse batch journal: TOML parse error at line 10"))
      << failed.error().message();
  fs::remove_all(broken);

  // Cut after the first snapshot: it parses with fewer snapshots, which are rolled back.
  const fs::path shorter = prepare({a, b});
  // Cut just before the blank line that opens the second snapshot. What is left is a valid
  // manifest with one snapshot, so only notes/a.md is restored and b.md stays absent.
  fs::resize_file(shorter / "manifest.toml", manifest.find("\n\n[[snapshots]]\nrelative_path = \"b.md\""));
  ASSERT_TRUE(restore_journal(root_, shorter).has_value());
  EXPECT_EQ(read("notes/a.md"), a.to_markdown().value());
  EXPECT_FALSE(exists("b.md"));
}

// --- recovery -------------------------------------------------------------------

TEST_F(BatchJournalTest, NothingToRecoverCreatesNothing) {
  // With no .nimbrook, recovery creates nothing. With .nimbrook but no transactions/, it creates
  // nothing inside it either.
  EXPECT_EQ(recover_incomplete_batches(root_).value(), 0u);
  EXPECT_FALSE(exists(".nimbrook"));
  fs::create_directories(root_ / ".nimbrook");
  EXPECT_EQ(recover_incomplete_batches(root_).value(), 0u);
  EXPECT_FALSE(exists(".nimbrook/transactions"));
}

TEST_F(BatchJournalTest, TransactionsAsARegularFileFailsTheRecovery) {
  // A file named transactions makes the listing fail with ENOTDIR. It is reported as an error, not
  // taken as having no journals.
  write(".nimbrook/transactions", "oops");
  auto recovered = recover_incomplete_batches(root_);
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error().kind(), ErrorKind::GraphIndexError);
  EXPECT_EQ(recovered.error().message(),
            "graph index error: failed to inspect batch journals: Not a directory (os error 20)");
}

TEST_F(BatchJournalTest, RecoveryClearsEveryKindOfEntry) {
  const auto a = make_node("a", "notes/a.md", "alpha body\n");
  write("notes/a.md", "---\nid: a\ntype: note\n---\nchanged\n");
  write("untouched.md", "---\nid: u\ntype: note\n---\nkeep me\n");
  const fs::path prepared = prepare({a});

  // Unprepared: backups but no manifest; deleted without restoring anything.
  const fs::path unprepared = transactions_dir(root_) / "unprepared";
  fs::create_directories(unprepared / "backups");
  // A journal with a backup but no manifest.
  std::ofstream(unprepared / "backups/0000.md") << "---\nid: u\ntype: note\n---\nold\n";
  // An empty journal with an extra key: accepted, counted.
  journal("empty", "version = 1\nsnapshots = []\nnote = \"extra\"\n");
  // A stray file and a broken link stay.
  write(".nimbrook/transactions/stray.txt", "stray");
  // A dangling symbolic link among the journal entries.
  fs::create_symlink(root_ / "nowhere", transactions_dir(root_) / "dangling");
  // A link to an unprepared directory outside: the link goes, the target stays.
  fs::create_directories(root_ / "elsewhere/backups");
  // A link to a directory outside transactions/ that looks like an unprepared journal.
  fs::create_directory_symlink(root_ / "elsewhere", transactions_dir(root_) / "linked");

  auto recovered = recover_incomplete_batches(root_);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  // Two: the prepared journal and the empty one. The unprepared journal is removed without being
  // counted.
  EXPECT_EQ(*recovered, 2u);
  EXPECT_EQ(read("notes/a.md"), a.to_markdown().value());
  EXPECT_EQ(read("untouched.md"), "---\nid: u\ntype: note\n---\nkeep me\n");
  // The prepared journal is deleted after its rollback. untouched.md, which no snapshot names,
  // keeps its text.
  EXPECT_FALSE(fs::exists(prepared));
  EXPECT_FALSE(exists(".nimbrook/transactions/unprepared"));
  EXPECT_FALSE(exists(".nimbrook/transactions/empty"));
  // A link to a directory is removed without touching its target.
  EXPECT_FALSE(exists(".nimbrook/transactions/linked"));
  EXPECT_TRUE(fs::is_directory(root_ / "elsewhere/backups"));
  // Entries that are neither journal directories nor links to one, here the stray file and the
  // broken link, are left as they are.
  EXPECT_TRUE(exists(".nimbrook/transactions/stray.txt"));
  EXPECT_TRUE(exists(".nimbrook/transactions/dangling"));

  // A second run finds nothing left to recover.
  EXPECT_EQ(recover_incomplete_batches(root_).value(), 0u);
}

TEST_F(BatchJournalTest, RecoveryLeavesJournalsThatALiveBatchHolds) {
  write("a.md", "---\nid: a\ntype: note\n---\nchanged by the live batch\n");
  {
    // Kept until the block ends. While live exists, recovery leaves its journal; once it is
    // destroyed, the journal counts as crashed.
    auto live = prepare_journal(root_, {backup_of(make_node("a", "a.md", "before\n"))});
    ASSERT_TRUE(live) << live.error().message();
    // Still being prepared: no manifest yet.
    const fs::path preparing = transactions_dir(root_) / "preparing";
    fs::create_directories(preparing / "backups");
    // An exclusive flock on the directory marks a journal as held. Recovery leaves the entry while
    // the lock is held.
    const int fd = ::open(preparing.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    // Both journals are held, so nothing is recovered and a.md keeps the live batch's change.
    EXPECT_EQ(recover_incomplete_batches(root_).value(), 0u);
    EXPECT_TRUE(fs::exists(live->dir / "manifest.toml"));
    EXPECT_TRUE(fs::exists(preparing));
    EXPECT_EQ(read("a.md"), "---\nid: a\ntype: note\n---\nchanged by the live batch\n");
    ::close(fd);
  }
  // Their holders are gone: a crash, as far as recovery can tell.
  EXPECT_EQ(recover_incomplete_batches(root_).value(), 1u);
  // The journal with a manifest was rolled back and counted, the one without was removed
  // uncounted, and transactions/ is left empty.
  EXPECT_EQ(read("a.md"), "---\nid: a\ntype: note\n---\nbefore\n");
  EXPECT_TRUE(fs::is_empty(transactions_dir(root_)));
}

TEST_F(BatchJournalTest, RecoveryOfJournalsItMayNotReadOrList) {
  struct Case {
    const char* what;
    fs::perms hidden_mode;
    fs::perms transactions_mode;
    fs::perms journal_mode;
    bool manifest;
    std::string error;
    bool rolled_back;
  };
  // write_search leaves a directory searchable but not listable. Names inside it can be opened but
  // not enumerated, so a journal with a manifest is rolled back and then cannot be cleared.
  const std::string denied = "Permission denied (os error 13)";
  const fs::perms all = fs::perms::owner_all;
  const fs::perms write_search = fs::perms::owner_write | fs::perms::owner_exec;
  const fs::perms read_write = fs::perms::owner_read | fs::perms::owner_write;
  // A journal whose manifest cannot be looked at may be prepared: it stays,
  // and so does the batch it would roll back.
  const std::vector<Case> cases = {
      {"hidden directory closed", read_write, all, all, true, "failed to inspect batch journals: " + denied, false},
      {"transactions unlistable", all, write_search, all, true, "failed to inspect batch journals: " + denied, false},
      {"journal closed, manifest", all, all, fs::perms::none, true, "failed to read batch journal: " + denied, false},
      {"journal closed, no manifest", all, all, fs::perms::none, false, "failed to read batch journal: " + denied, false},
      {"journal unlistable, manifest", all, all, write_search, true, "failed to clear recovered batch journal: " + denied,
       true},
      {"journal unlistable, no manifest", all, all, write_search, false,
       "failed to remove unprepared batch journal: " + denied, false},
  };
  // Permission bits bind only for an unprivileged process; a privileged one would read past these
  // modes.
  nimbrook::testing::expect_unprivileged([&]() -> std::string {
    std::string failures;
    for (const Case& c : cases) {
      nimbrook::testing::TempGraph g;
      g.write("a.md", "---\nid: a\ntype: note\n---\nchanged\n");
      fs::path dir;
      {
        auto prepared = prepare_journal(g.root(), {backup_of(make_node("a", "a.md", "before\n"))});
        if (!prepared) return std::string(c.what) + ": " + prepared.error().message();
        dir = prepared->dir;
      }
      // Without its manifest, the journal is unprepared.
      if (!c.manifest) fs::remove(dir / "manifest.toml");
      // Modes are closed from the journal outwards, because a closed parent would stop the child's
      // mode from being changed. They are reopened from the outside inwards for the same reason.
      fs::permissions(dir, c.journal_mode);
      fs::permissions(dir.parent_path(), c.transactions_mode);
      fs::permissions(dir.parent_path().parent_path(), c.hidden_mode);
      auto recovered = recover_incomplete_batches(g.root());
      // The outcome is captured before the modes are reopened, so the checks below can read the
      // files.
      const std::string outcome = recovered ? "ok" : recovered.error().message();
      fs::permissions(dir.parent_path().parent_path(), all);
      fs::permissions(dir.parent_path(), all);
      fs::permissions(dir, all);
      // Failures are gathered as text rather than asserted, and returned to expect_unprivileged as
      // one string.
      auto failed = [&](const std::string& what) { failures += std::string(c.what) + ": " + what + "\n"; };
      if (outcome != "graph index error: " + c.error) failed(outcome);
      const bool rolled_back = g.read("a.md") == make_node("a", "a.md", "before\n").to_markdown().value();
      if (rolled_back != c.rolled_back) failed("a.md reads " + g.read("a.md"));
      if (!fs::exists(dir)) failed("the journal went");
      // After a rollback, the clearing may have taken the manifest, so its presence is checked
      // only when nothing was rolled back.
      if (!c.rolled_back && fs::exists(dir / "manifest.toml") != c.manifest) failed("the manifest went");
    }
    return failures;
  });
}

// A crashed batch: a.md changed, its journal holding it as before.
struct CrashedBatch {
  // Each instance has its own graph, so one case's leftovers cannot reach the next.
  nimbrook::testing::TempGraph g;
  fs::path dir;
  static constexpr const char* kBefore = "---\nid: a\ntype: note\n---\nbefore\n";
  static constexpr const char* kChanged = "---\nid: a\ntype: note\n---\nchanged\n";

  CrashedBatch() {
    g.write("a.md", kBefore);
    // a.md is written as kBefore, journaled with stamp mode 0600 and time 1, then changed to
    // kChanged. This is what a crash right after the batch's write leaves.
    auto prepared = prepare_journal(g.root(), {NodeBackup{"a.md", {kBefore, node::FileStamp{0600, 1}}}});
    EXPECT_TRUE(prepared) << prepared.error().message();
    if (prepared) dir = prepared->dir;
    g.write("a.md", kChanged);
  }
  // The batch's changes are still on disk, with their journal.
  bool intact() const { return fs::exists(dir / "manifest.toml") && g.read("a.md") == kChanged; }
};

TEST_F(BatchJournalTest, RecoveryThatCannotLookFailsAndLeavesTheJournal) {
  using nimbrook::testing::fs_calls::Call;
  using nimbrook::testing::fs_calls::Event;
  using nimbrook::testing::fs_calls::path_of;
  // Matches a call of the given kind whose name argument is exactly name. Calls made without a
  // name never match.
  auto named = [](const Event& call, Call kind, std::string_view name) {
    return call.call == kind && call.name != nullptr && std::string_view(call.name) == name;
  };
  struct Case {
    const char* what;
    // Fails the call that `journal` (the batch directory) makes fail with an errno.
    std::function<int(const Event&, const fs::path& root, const fs::path& journal)> fail;
    std::string error;
    bool held_by_a_live_batch = false;
  };
  const std::string inspect = "graph index error: failed to inspect batch journals: ";
  const std::string read = "graph index error: failed to read batch journal: ";
  // Each case fails one call that recovery makes on its way down. The calls are opening the root;
  // looking at .nimbrook, transactions and the journal entry; opening the journal for its lock;
  // the lock itself; the stat of the locked journal; and looking at the manifest. Every failure
  // must be reported, never taken as an empty, missing or held entry.
  const std::vector<Case> cases = {
      {"root", [&](const Event& e, const fs::path& root, const fs::path&) {
         return named(e, Call::openat, root.native()) ? EMFILE : 0;
       }, inspect + "Too many open files (os error 24)"},
      {"hidden directory", [&](const Event& e, const fs::path&, const fs::path&) {
         return named(e, Call::fstatat, ".nimbrook") ? EIO : 0;
       }, inspect + "Input/output error (os error 5)"},
      {"transactions", [&](const Event& e, const fs::path&, const fs::path&) {
         return named(e, Call::fstatat, "transactions") ? ENOMEM : 0;
       }, inspect + "Cannot allocate memory (os error 12)"},
      {"journal entry", [&](const Event& e, const fs::path&, const fs::path& journal) {
         return named(e, Call::fstatat, journal.filename().native()) ? EIO : 0;
       }, read + "Input/output error (os error 5)"},
      {"journal opened for its lock", [&](const Event& e, const fs::path&, const fs::path& journal) {
         // Opens with O_PATH are left alone, so only the open whose descriptor can be locked
         // fails.
         return named(e, Call::openat, journal.filename().native()) && (e.flags & O_PATH) == 0 ? ENOMEM : 0;
       }, read + "Cannot allocate memory (os error 12)"},
      {"lock of a live batch", [&](const Event& e, const fs::path&, const fs::path&) {
         // The lock really is held by a live batch here, yet a flock failing with ENOLCK is still
         // reported as an error.
         return e.call == Call::flock ? ENOLCK : 0;
       }, read + "No locks available (os error 37)", true},
      {"lock", [&](const Event& e, const fs::path&, const fs::path&) {
         return e.call == Call::flock ? EIO : 0;
       }, read + "Input/output error (os error 5)"},
      {"locked journal", [&](const Event& e, const fs::path&, const fs::path& journal) {
         // path_of maps a descriptor back to its path, so only the fstat on the journal's own
         // descriptor fails.
         return e.call == Call::fstat && path_of(e.fd) == journal.native() ? EIO : 0;
       }, read + "Input/output error (os error 5)"},
      {"manifest", [&](const Event& e, const fs::path&, const fs::path&) {
         return named(e, Call::fstatat, "manifest.toml") ? EIO : 0;
       }, read + "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrashedBatch crashed;
    {
      // A live batch holds its journal's lock while it changes files.
      std::optional<confined::Fd> live;
      if (c.held_by_a_live_batch) {
        // LOCK_NB, so the test fails at once instead of waiting if the lock cannot be had.
        live.emplace(::open(crashed.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(live->get(), LOCK_EX | LOCK_NB), 0);
      }
      Result<std::size_t> recovered = 0;
      {
        // The hooks apply only inside this scope, so the second recovery below runs without
        // planted failures.
        nimbrook::testing::fs_calls::ScopedHooks hooks(
            {.before = [&](const Event& e) { return c.fail(e, crashed.g.root(), crashed.dir); }});
        recovered = recover_incomplete_batches(crashed.g.root());
      }
      EXPECT_EQ(recovered ? "ok" : recovered.error().message(), c.error);
      // The manifest and the changed a.md both remain, so the batch can still be rolled back.
      EXPECT_TRUE(crashed.intact());
    }
    // Once it can look, the crashed batch is rolled back.
    auto recovered = recover_incomplete_batches(crashed.g.root());
    // With nothing failing, the journal is counted once and a.md is back to kBefore.
    ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
    EXPECT_EQ(*recovered, 1u);
    EXPECT_EQ(crashed.g.read("a.md"), CrashedBatch::kBefore);
  }
}

TEST_F(BatchJournalTest, RunningOutOfDescriptorsNeverOpensTheGraphOnAHalfAppliedBatch) {
  CrashedBatch crashed;
  // From no descriptor to spare upwards, one more at a time, until the open
  // succeeds: whatever it ran out of, a failed open leaves the journal with
  // the batch it would roll back, and a successful one rolled it back.
  for (int spare = 0;; ++spare) {
    ASSERT_LT(spare, 64) << "the graph never opened";
    // Each try runs in a child, so its descriptor limit never reaches the test process. The files
    // it changes are shared, so the parent can check them.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The lowest free descriptor is found by opening and closing one. The limit then allows
      // exactly spare more: with 3 free and spare 2, the limit is 5, so descriptors 3 and 4 can
      // open.
      const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::close(lowest_free);
      const struct rlimit limit{static_cast<rlim_t>(lowest_free + spare), static_cast<rlim_t>(lowest_free + spare)};
      // Exit code 2 means the limit could not be set, and the parent's check refuses that code.
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
      ::_exit(index::GraphIndex::open(crashed.g.root()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only a normal exit with 0 (opened) or 1 (failed) is accepted.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    const bool opened = WEXITSTATUS(status) == 0;
    const bool journal_left = fs::exists(crashed.dir);
    SCOPED_TRACE("spare descriptors: " + std::to_string(spare));
    // Once the graph opens, the journal must be gone and a.md back to kBefore.
    if (opened) {
      EXPECT_FALSE(journal_left);
      EXPECT_EQ(crashed.g.read("a.md"), CrashedBatch::kBefore);
      break;
    }
    // The batch's changes stay on disk only with the manifest that rolls them back.
    if (crashed.g.read("a.md") == CrashedBatch::kChanged) {
      // A failed open may already have restored a.md and failed later on. The manifest is only
      // required while the changes are still on disk.
      EXPECT_TRUE(fs::exists(crashed.dir / "manifest.toml"));
    }
  }
}

TEST_F(BatchJournalTest, JournalFilesAreOwnerOnly) {
  // Mask 0, so the owner-only modes checked below can only come from prepare_journal.
  const mode_t old_mask = ::umask(0);
  const fs::path dir = prepare({make_node("a", "a.md", "x\n")});
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir / "manifest.toml").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir / "backups/0000.md").permissions(), fs::perms(0600));
}

TEST_F(BatchJournalTest, RecoveryStopsAtAJournalItCannotRollBack) {
  // A version 2 journal cannot be rolled back. Recovery fails and keeps the journal and the
  // current b.md, so every later open reports it again.
  write("b.md", "---\nid: b\ntype: note\n---\ncurrent\n");
  const fs::path dir = journal("bad", "version = 2\nsnapshots = [[\"b.md\", \"backups/0000.md\"]]\n",
                               {{"0000.md", kNodeB}});
  // Run twice to show that the first failed attempt leaves the journal in place for the next.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto recovered = recover_incomplete_batches(root_);
    ASSERT_FALSE(recovered.has_value());
    EXPECT_EQ(recovered.error().message(), "graph index error: unsupported batch journal version 2");
  }
  EXPECT_TRUE(fs::exists(dir / "manifest.toml"));
  EXPECT_TRUE(fs::exists(dir / "backups/0000.md"));
  EXPECT_EQ(read("b.md"), "---\nid: b\ntype: note\n---\ncurrent\n");
}

}  // namespace
}  // namespace nimbrook::batch
