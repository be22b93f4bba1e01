// The in-memory index of one graph root: which node files exist, under which
// id, with their metadata, body, summary and wiki-link targets. It is built by
// clearing left-over batch journals and scanning the root, and afterwards
// changes only through its own operations: the node mutations, a rescan after
// a rolled-back batch, and the refresh of one file. It never watches the disk.
//
// Two maps: node id -> entry (`FlatNodeMap`), relative path -> node id. Their
// order (of storage, of hashing) must never leak into a result: callers that
// return lists sort them (`sorted_ids`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch.h"
#include "error.h"
#include "node_map.h"
#include "node/node.h"
#include "relative_path.h"
#include "wikilink.h"

namespace nimbrook::graph {
struct GraphAdjacency;  // defined in graph.h; built by GraphIndex::adjacency
}  // namespace nimbrook::graph

namespace nimbrook::index {

// query::summarize_text of a body, computed once and kept as slices of the
// shared body rather than as a copy of its first lines: it reads as text.
class BodySummary {
 public:
  BodySummary() = default;
  explicit BodySummary(std::shared_ptr<const std::string> body);

  std::string str() const;
  operator std::string() const { return str(); }
  bool empty() const { return count_ == 0; }
  friend bool operator==(const BodySummary& summary, std::string_view text);

 private:
  // Slice `i`, given the start `at` of slice i - 1 (of slice 0 for i = 0),
  // which it moves to the start of slice i.
  std::string_view line(std::size_t i, std::size_t& at) const;

  // The body; or, when the summary is no slice of it (a body that is not
  // valid UTF-8, or lines too far apart), the summary text itself as the one
  // slice. The slices: the first line's start, then for each further line the
  // bytes skipped between it and the line before.
  std::shared_ptr<const std::string> text_;
  std::uint32_t begin_ = 0;
  std::array<std::uint16_t, 2> gap_{};
  std::array<std::uint16_t, 3> size_{};  // 280 characters fit in 1,120 bytes
  std::uint8_t count_ = 0;
};

// One indexed node. Copies share the body: it is held once per node, however
// many copies of the index exist.
struct NodeIndexEntry {
  node::NodeMetadata metadata;
  RelativePath relative_path;
  std::shared_ptr<const std::string> body;  // never null
  BodySummary summary;                      // query::summarize_text(*body)
  wikilink::TargetList wikilinks;           // wikilink::extract_target_list(*body)
};

namespace detail {
using NodeMap = FlatNodeMap<NodeIndexEntry>;
using NodeSlot = NodeMap::value_type;

// The reverse map: relative path -> the node map's element holding it (the
// elements never move), so that paths and ids are not held twice. One
// open-addressing table with linear probing; each slot keeps its path's hash,
// so that probing rarely has to look at the element itself. Paths hash and
// compare by components, like path equality: "a//b.md" and "a/b.md" are one.
class PathTable {
 public:
  static std::size_t hash_of(std::string_view path_text);
  const NodeSlot* find(std::string_view path_text) const;
  // Adds `slot` under its entry's path and returns null; when an element
  // with an equal path is in the table, returns it and adds nothing.
  const NodeSlot* insert(const NodeSlot* slot);
  // Adds elements whose paths differ from each other and from every path in
  // the table, each with its path's hash_of: no path is read, so filling the
  // table touches no element.
  struct Hashed {
    std::size_t hash;
    const NodeSlot* slot;
  };
  void insert_distinct(std::span<const Hashed> slots);
  // Removes `slot`, found by its entry's path.
  void erase(const NodeSlot* slot);
  void clear();
  void reserve(std::size_t count);
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::size_t hash = 0;
    const NodeSlot* slot = nullptr;  // null: free
  };
  static std::size_t capacity_for(std::size_t count);
  void rebuild(std::size_t capacity);
  // Any capacity below 2^32: a hash maps to a slot by its high 32 bits,
  // scaled to the table's size.
  std::size_t home(std::size_t hash) const {
    return static_cast<std::size_t>(((static_cast<std::uint64_t>(hash) >> 32) * slots_.size()) >> 32);
  }
  std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  std::vector<Slot> slots_;  // empty, or at most three quarters full
  std::size_t size_ = 0;
};
}  // namespace detail

class GraphIndex {
 public:
  using NodeMap = detail::NodeMap;

  // Copies share every body with the original. Moves keep the elements.
  GraphIndex(const GraphIndex& other);
  GraphIndex& operator=(const GraphIndex& other);
  GraphIndex(GraphIndex&&) noexcept = default;
  GraphIndex& operator=(GraphIndex&&) noexcept = default;

  // Checks that `root` is a directory (a symbolic link to one counts), rolls
  // back the batch journals a crash left behind, then scans the root. The
  // root is kept exactly as passed.
  static Result<GraphIndex> open(std::filesystem::path root);

  // Rebuilds both maps from disk. On failure the entries inserted before the
  // failing file stay; the rest are gone.
  Status rescan();

  // Adds one node. Refuses an id or a relative path that is already indexed,
  // changing nothing.
  Status insert_entry(node::NodeMetadata metadata, std::filesystem::path relative_path, std::string body);

  // Re-reads one file (absolute, or relative to the root) after an outside
  // change. Returns the id now indexed for it, or nullopt when it is not (or
  // no longer) a node. On error the index is unchanged.
  Result<std::optional<std::string>> update_file(const std::filesystem::path& path);

  // The node as its file reads now, not the indexed copy. When `image` is
  // given, it receives the file's bytes and stamp as read.
  Result<node::Node> read_node(std::string_view id, node::FileImage* image = nullptr) const;

  // --- Node mutations: the file first, the index after. --------------------
  // Each flushes the directories whose names it changed, each once, before
  // it returns; a flush that fails fails the call with the sentence of the
  // step that changed the directory, the index showing the change that the
  // disk holds.
  Result<node::Node> create_node(node::Node node);
  Status update_node(const node::Node& node);
  Status delete_node(std::string_view id);
  // Folds the source's body and links into the target, then deletes the source.
  Status merge_nodes(std::string_view target_id, std::string_view source_id);
  // A reason, when given (an empty one included), replaces the stored one.
  Status suppress_node(std::string_view id, std::optional<std::string> reason = std::nullopt);
  Status unsuppress_node(std::string_view id);
  // The same, leaving the directories they changed in `syncs` for the caller
  // to flush (a batch flushes them once, before its journal goes).
  Status update_node(const node::Node& node, confined::DirectorySyncs& syncs);
  Status delete_node(std::string_view id, confined::DirectorySyncs& syncs);
  Status merge_nodes(std::string_view target_id, std::string_view source_id, confined::DirectorySyncs& syncs);
  Status suppress_node(std::string_view id, std::optional<std::string> reason, confined::DirectorySyncs& syncs);
  Status unsuppress_node(std::string_view id, confined::DirectorySyncs& syncs);

  // --- What a batch left unfinished (defined with the batches in
  // memory_batch.cpp). -----------------------------------------------------
  // Marks the journal at `batch_dir` as left behind by this index's own
  // batch: one whose rollback failed (`took_effect` false), or one that took
  // effect but whose journal could not be deleted. Until it is finished, no
  // mutation may run: the journal would undo it at the next open. Its lock
  // is held with it, so that no other open of the graph rolls it back while
  // this index shows what the batch did.
  void hold_unfinished_journal(std::filesystem::path batch_dir, bool took_effect, batch::JournalLock lock);
  // Finishes the journal held, if any: rolls it back and rescans, or deletes
  // it, then lets its lock go. Every mutation calls it first and is refused
  // with its error.
  Status finish_unfinished_journal();

  // --- Links (defined with the adjacency in graph.cpp). --------------------
  // The link graph computed afresh from the current entries.
  graph::GraphAdjacency adjacency() const;
  // Ids of the nodes linking to `id`, ascending byte-wise; NodeNotFound when
  // `id` is not indexed.
  Result<std::vector<std::string>> backlinks(std::string_view id) const;

  // --- Accessors. ----------------------------------------------------------
  const std::filesystem::path& root_path() const { return root_path_; }
  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  // Every (id, entry) pair, in no defined order.
  const NodeMap& iter() const { return nodes_; }
  // The entry indexed under `id`, or null.
  const NodeIndexEntry* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  // The id indexed at `relative_path` (compared by components), or null.
  const std::string* id_for_path(const std::filesystem::path& relative_path) const;
  // Every indexed id, ascending byte-wise.
  std::vector<std::string> sorted_ids() const;

 private:
  explicit GraphIndex(std::filesystem::path root) : root_path_(std::move(root)) {}

  // An entry with its summary and wiki-link targets computed from `body`.
  static NodeIndexEntry make_entry(node::NodeMetadata metadata, RelativePath relative_path, std::string body);
  // Sets every part of `entry` but its relative path. The record is taken by
  // reference: each move of it copies every short string it holds.
  static void fill_entry(NodeIndexEntry& entry, node::NodeMetadata&& metadata, std::shared_ptr<const std::string> body);
  // The walk of the root behind rescan: fills the node map, and gives each
  // new element's path hash in `paths` for the path table.
  Status scan_root(std::vector<detail::PathTable::Hashed>& paths);
  // A new element under the record's id holding `relative_path`, its other
  // parts still empty; the path table is the caller's to update.
  Result<detail::NodeSlot*> emplace_entry(const node::NodeMetadata& metadata, RelativePath relative_path);
  // insert_entry with the body already shared.
  Status insert_shared(node::NodeMetadata&& metadata, RelativePath relative_path,
                       std::shared_ptr<const std::string> body);
  // Whether a file is at `relative` for update_file to read (a link at its
  // end followed): false when nothing is, or only through a directory link
  // below the root. A directory on the way that cannot be opened fails as a
  // GraphIndexError naming it, a file that cannot be looked at as NodeRead.
  Result<bool> file_present(const std::filesystem::path& relative) const;
  // Drops the node indexed at `relative_path`, if any, from both maps.
  void forget_path(const std::filesystem::path& relative_path);

  // Rebuilds ids_by_path_ from nodes_.
  void index_paths();

  // A batch journal this index left behind and must finish before it
  // changes the graph again, locked until then. Copies do not take it: they
  // only read.
  struct UnfinishedJournal {
    std::filesystem::path dir;
    bool took_effect = false;
    batch::JournalLock lock;
  };

  // Named by its path in every call, and opened only within one: an index
  // holds no descriptor, so that a program may keep more graphs open than it
  // may hold descriptors, and a root's file system can be unmounted while
  // an index of it lives.
  std::filesystem::path root_path_;
  std::optional<UnfinishedJournal> unfinished_journal_;
  NodeMap nodes_;
  detail::PathTable ids_by_path_;  // relative path -> id, through the node map
};

}  // namespace nimbrook::index
