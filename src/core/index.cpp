#include "index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <random>
#include <utility>

#include "batch.h"
#include "confined.h"
#include "file_read.h"
#include "node/frontmatter.h"
#include "query.h"
#include "security.h"
#include "text.h"
#include "wikilink.h"

namespace nimbrook::index {

namespace fs = std::filesystem;

namespace detail {
namespace {

std::size_t make_seed() {
  try {
    std::random_device device;
    return (static_cast<std::size_t>(device()) << 32) ^ device();
  } catch (...) {
    // No entropy source: the address of a static still varies per process
    // under address-space randomisation, which is all the seed is for.
    static const int anchor = 0;
    return reinterpret_cast<std::uintptr_t>(&anchor);
  }
}

const std::size_t kSeed = make_seed();

// Spreads the seed over every bit of the hash, so that the order of the hash
// tables differs from one process to the next.
std::size_t mix(std::size_t h) noexcept {
  std::uint64_t x = static_cast<std::uint64_t>(h) ^ kSeed;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

}  // namespace

std::size_t IdHash::operator()(std::string_view id) const { return mix(std::hash<std::string_view>{}(id)); }

std::size_t PathTable::hash_of(std::string_view path_text) { return mix(RelativePath::path_hash(path_text)); }

const NodeSlot* PathTable::find(std::string_view path_text) const {
  if (size_ == 0) return nullptr;
  const std::size_t hash = hash_of(path_text);
  for (std::size_t i = home(hash);; i = next(i)) {
    const Slot& s = slots_[i];
    if (s.slot == nullptr) return nullptr;
    if (s.hash == hash && RelativePath::same_path(s.slot->second.relative_path.native(), path_text)) return s.slot;
  }
}

const NodeSlot* PathTable::insert(const NodeSlot* slot) {
  // At most three quarters full, so that probes stay short.
  if (4 * (size_ + 1) > 3 * slots_.size()) rebuild(std::max<std::size_t>(2 * slots_.size(), 16));
  const std::string_view path_text = slot->second.relative_path.native();
  const std::size_t hash = hash_of(path_text);
  for (std::size_t i = home(hash);; i = next(i)) {
    Slot& s = slots_[i];
    if (s.slot == nullptr) {
      s = Slot{hash, slot};
      ++size_;
      return nullptr;
    }
    if (s.hash == hash && RelativePath::same_path(s.slot->second.relative_path.native(), path_text)) return s.slot;
  }
}

void PathTable::insert_distinct(std::span<const Hashed> slots) {
  reserve(size_ + slots.size());
  for (const Hashed& hashed : slots) {
    std::size_t i = home(hashed.hash);
    while (slots_[i].slot != nullptr) i = next(i);
    slots_[i] = Slot{hashed.hash, hashed.slot};
  }
  size_ += slots.size();
}

void PathTable::erase(const NodeSlot* slot) {
  if (size_ == 0) return;
  std::size_t i = home(hash_of(slot->second.relative_path.native()));
  while (slots_[i].slot != slot) {
    if (slots_[i].slot == nullptr) return;
    i = next(i);
  }
  i = close_probing_gap(
      slots_, i, [](const Slot& s) { return s.slot == nullptr; }, [this](const Slot& s) { return home(s.hash); },
      [this](std::size_t k) { return next(k); });
  slots_[i] = Slot{};
  --size_;
}

void PathTable::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  size_ = 0;
}

void PathTable::reserve(std::size_t count) {
  if (4 * count > 3 * slots_.size()) rebuild(capacity_for(count));
}

std::size_t PathTable::capacity_for(std::size_t count) { return std::max<std::size_t>(16, count + count / 3 + 1); }

void PathTable::rebuild(std::size_t capacity) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  for (const Slot& s : old) {
    if (s.slot == nullptr) continue;
    std::size_t i = home(s.hash);
    while (slots_[i].slot != nullptr) i = next(i);
    slots_[i] = s;
  }
}

}  // namespace detail

namespace {

std::string display(const fs::path& path) { return text::lossy(path.native()); }

bool names_directory(const fs::path& path) {
  struct stat st;
  return node::stat_path(path, st) && S_ISDIR(st.st_mode);
}


// The components that decide where a path leads: empty ones (a trailing
// separator) and "." other than a leading one make no difference.
std::vector<fs::path> significant_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& component : path) {
    if (component.empty()) continue;
    if (component == "." && !out.empty()) continue;
    out.push_back(component);
  }
  return out;
}

// `full` with the leading components of `root` removed, or nullopt when root
// is not a leading part of it. Components compare exactly.
std::optional<fs::path> strip_root(const fs::path& full, const fs::path& root) {
  const std::vector<fs::path> full_parts = significant_components(full);
  const std::vector<fs::path> root_parts = significant_components(root);
  if (root_parts.size() > full_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (full_parts[i].native() != root_parts[i].native()) return std::nullopt;
  }
  fs::path rest;
  for (std::size_t i = root_parts.size(); i < full_parts.size(); ++i) rest /= full_parts[i];
  return rest;
}

// The walk holds a descriptor for each directory down to this depth; below
// it only the directory being walked holds one, so that a very deep tree
// cannot run the process out of descriptors.
constexpr std::size_t kMaxHeldDirectories = 32;

// Files are read into one buffer of at least this much room, so that most
// node files fit in it without growing it.
constexpr std::size_t kReadRoom = 64 * 1024;

// One directory of the walk: its listing, read whole (getdents64 records),
// and the descriptor through which its entries are opened, so that the
// kernel does not resolve the whole path again for every file.
struct DirFrame {
  confined::Fd fd;           // none: let go while the walk is below it (past the held depth), or a root not opened
  std::string relative_dir;  // "" for the root
  std::string listing;
  std::size_t next = 0;      // offset of the next record in `listing`
  // Below the held depth, which directory this is, so that the walk knows it
  // again when it comes back up through "..".
  dev_t device = 0;
  ino_t inode = 0;
};

// Running out of descriptors or memory. Such a failure says nothing of the
// directory or entry it hits, which may be as readable as any other: the walk
// fails on it instead of skipping, since a skipped directory hides its nodes
// (and a node created meanwhile could take an id that one of them holds).
bool is_resource_error(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// A directory that cannot be opened or listed, for a reason other than its
// being unreadable or gone.
Error directory_error(const fs::path& dir, const IoError& error) {
  return Error::graph_index(text::fill("failed to read directory {}: {}", display(dir), error.to_string()));
}

// The entries of the directory open as `fd`, in the order the file system
// lists them; 0, or the error of a listing that failed part way. A directory
// removed while it is listed (ENOENT), or one whose file system refuses its
// listing though it opened it (EACCES), yields what was read, as an
// unreadable directory yields nothing; any other failure is the error.
int read_listing(int fd, std::string& listing, std::vector<char>& scratch) {
  listing.clear();
  scratch.resize(32768);
  for (;;) {
    const ssize_t n = ::getdents64(fd, scratch.data(), scratch.size());
    if (n == 0) return 0;
    if (n < 0) return errno == ENOENT || errno == EACCES ? 0 : errno;
    listing.append(scratch.data(), static_cast<std::size_t>(n));
  }
}

// NodeFile: a regular file with a node file's name; Link: a symbolic link
// with one, a node file when it leads to a regular file.
enum class Kind { Skip, Directory, NodeFile, Link };

// What one listed entry is to the walk: symbolic links never lead the walk
// into a directory. An entry the listing gives no type for is looked at
// through its directory's descriptor, never by a path: a directory on the
// way that became a link meanwhile leads nowhere else. One that cannot be
// looked at is skipped, unless for want of descriptors or memory: that
// error is returned.
std::expected<Kind, int> classify(int dir_fd, const char* name, std::string_view name_view, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (is_resource_error(errno)) return std::unexpected(errno);
      return Kind::Skip;
    }
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  switch (type) {
    case DT_DIR:
      return name_view == security::kHiddenDirName ? Kind::Skip : Kind::Directory;
    case DT_REG:
      return security::is_node_file_name(name_view) ? Kind::NodeFile : Kind::Skip;
    case DT_LNK:
      return security::is_node_file_name(name_view) ? Kind::Link : Kind::Skip;
    default:
      return Kind::Skip;
  }
}

}  // namespace

BodySummary::BodySummary(std::shared_ptr<const std::string> body) {
  std::optional<query::SummarySlices> slices;
  if (body->size() <= UINT32_MAX) slices = query::summary_slices(*body);
  // Lines whose gap does not fit are rare enough to be copied.
  for (std::size_t i = 1; slices && i < slices->count; ++i) {
    const std::string_view before = slices->lines[i - 1], line = slices->lines[i];
    if (static_cast<std::size_t>(line.data() - (before.data() + before.size())) > UINT16_MAX) slices.reset();
  }
  if (!slices) {
    // At most 280 characters: it fits the one slice whatever the body's size.
    text_ = std::make_shared<const std::string>(query::summarize_text(*body));
    size_[0] = static_cast<std::uint16_t>(text_->size());
    count_ = text_->empty() ? 0 : 1;
    return;
  }
  text_ = std::move(body);
  for (std::size_t i = 0; i < slices->count; ++i) {
    const std::string_view line = slices->lines[i];
    if (i == 0) {
      begin_ = static_cast<std::uint32_t>(line.data() - text_->data());
    } else {
      const std::string_view before = slices->lines[i - 1];
      gap_[i - 1] = static_cast<std::uint16_t>(line.data() - (before.data() + before.size()));
    }
    size_[i] = static_cast<std::uint16_t>(line.size());
  }
  count_ = static_cast<std::uint8_t>(slices->count);
}

std::string_view BodySummary::line(std::size_t i, std::size_t& at) const {
  if (i > 0) at += size_[i - 1] + gap_[i - 1];
  return std::string_view(*text_).substr(at, size_[i]);
}

std::string BodySummary::str() const {
  std::string out;
  std::size_t size = count_ > 0 ? count_ - 1u : 0u;
  for (std::uint8_t i = 0; i < count_; ++i) size += size_[i];
  out.reserve(size);
  std::size_t at = begin_;
  for (std::uint8_t i = 0; i < count_; ++i) {
    if (i > 0) out += '\n';
    out += line(i, at);
  }
  return out;
}

bool operator==(const BodySummary& summary, std::string_view text) {
  std::size_t at = summary.begin_;
  for (std::uint8_t i = 0; i < summary.count_; ++i) {
    if (i > 0) {
      if (!text.starts_with('\n')) return false;
      text.remove_prefix(1);
    }
    const std::string_view line = summary.line(i, at);
    if (!text.starts_with(line)) return false;
    text.remove_prefix(line.size());
  }
  return text.empty();
}

NodeIndexEntry GraphIndex::make_entry(node::NodeMetadata metadata, RelativePath relative_path, std::string body) {
  NodeIndexEntry entry;
  entry.relative_path = std::move(relative_path);
  fill_entry(entry, std::move(metadata), std::make_shared<const std::string>(std::move(body)));
  return entry;
}

void GraphIndex::fill_entry(NodeIndexEntry& entry, node::NodeMetadata&& metadata, std::shared_ptr<const std::string> body) {
  entry.metadata = std::move(metadata);
  entry.wikilinks = wikilink::extract_target_list(*body);
  entry.summary = BodySummary(body);
  entry.body = std::move(body);
}

GraphIndex::GraphIndex(const GraphIndex& other)
    : root_path_(other.root_path_), nodes_(other.nodes_) {
  index_paths();
}

GraphIndex& GraphIndex::operator=(const GraphIndex& other) {
  if (this != &other) {
    root_path_ = other.root_path_;
    nodes_ = other.nodes_;
    index_paths();
  }
  return *this;
}

void GraphIndex::index_paths() {
  ids_by_path_.clear();
  ids_by_path_.reserve(nodes_.size());
  for (const auto& slot : nodes_) ids_by_path_.insert(&slot);  // paths are unique among the entries
}

Result<GraphIndex> GraphIndex::open(fs::path root) {
  if (!names_directory(root)) {
    return fail(Error::graph_index(text::fill("graph root {} does not exist or is not a directory", display(root))));
  }
  if (auto recovered = batch::recover_incomplete_batches(root); !recovered) return fail(std::move(recovered.error()));
  GraphIndex index(std::move(root));
  if (auto scanned = index.rescan(); !scanned) return fail(std::move(scanned.error()));
  return index;
}

Status GraphIndex::rescan() {
  nodes_.clear();
  ids_by_path_ = detail::PathTable();
  // The walk reaches every path once, so the path table is filled in one go
  // at the end, sized once, from hashes taken while each path was at hand.
  // It covers what a failed scan left, too.
  std::vector<detail::PathTable::Hashed> paths;
  Status scanned = scan_root(paths);
  nodes_.shrink_to_fit();
  ids_by_path_.insert_distinct(paths);
  return scanned;
}

Status GraphIndex::scan_root(std::vector<detail::PathTable::Hashed>& paths) {
  // Depth first, pre-order, with our own stack: a deep tree must not cost
  // stack frames. Each directory's listing is read whole before the walk
  // goes below it.
  std::vector<char> scratch;
  std::string text;  // one file's text at a time; its capacity is reused
  text.reserve(kReadRoom);
  std::vector<DirFrame> stack;
  // For messages only: every entry is reached through its directory's
  // descriptor, so no path length limits the walk.
  const auto full_path = [&](std::string_view relative) { return root_path_ / fs::path(relative); };
  // A directory that cannot be opened or listed for want of descriptors or
  // memory, or whose listing fails: an unreadable one is skipped instead.
  const auto walk_error = [&](std::string_view relative_dir, int error) {
    return directory_error(relative_dir.empty() ? root_path_ : full_path(relative_dir), IoError::from_errno(error));
  };

  {
    DirFrame root;
    root.fd = confined::Fd(::openat(AT_FDCWD, root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd.get() < 0 && is_resource_error(errno)) return fail(walk_error("", errno));
    if (root.fd.get() >= 0) {
      if (const int error = read_listing(root.fd.get(), root.listing, scratch)) return fail(walk_error("", error));
    }
    stack.push_back(std::move(root));
  }
  std::string relative;
  while (!stack.empty()) {
    DirFrame& frame = stack.back();
    if (frame.next >= frame.listing.size()) {
      const DirFrame done = std::move(frame);
      stack.pop_back();
      if (stack.size() > kMaxHeldDirectories) {
        // Back in a directory below the held depth: reached again through
        // "..", and only when that is the directory the walk came down from,
        // so that a directory swapped for a link or moved meanwhile does not
        // lead the walk out of the root. One that cannot be reached so is
        // left, as an unreadable one.
        DirFrame& back = stack.back();
        struct stat st;
        confined::Fd up(done.fd.get() >= 0 ? ::openat(done.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
        const bool looked = up.get() >= 0 && ::fstat(up.get(), &st) == 0;
        if (!looked && done.fd.get() >= 0 && is_resource_error(errno)) return fail(walk_error(back.relative_dir, errno));
        if (looked && st.st_dev == back.device && st.st_ino == back.inode)
          back.fd = std::move(up);
        else
          back.next = back.listing.size();
      }
      continue;
    }
    const auto* record = reinterpret_cast<const struct dirent64*>(frame.listing.data() + frame.next);
    frame.next += record->d_reclen;
    const char* name = record->d_name;
    const std::string_view name_view(name);
    if (name_view == "." || name_view == "..") continue;
    const unsigned char type = record->d_type;
    // A regular file without the node extension needs no path built.
    if (type == DT_REG && !security::is_node_file_name(name_view)) continue;
    relative.assign(frame.relative_dir);
    if (!relative.empty()) relative += '/';
    relative += name_view;

    const auto kind = classify(frame.fd.get(), name, name_view, type);
    if (!kind) return fail(walk_error(frame.relative_dir, kind.error()));
    if (*kind == Kind::Skip) continue;
    if (*kind == Kind::Directory) {
      DirFrame child;
      child.fd = confined::Fd(::openat(frame.fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.fd.get() < 0) {
        if (is_resource_error(errno)) return fail(walk_error(relative, errno));
        continue;  // unreadable: skipped
      }
      if (stack.size() >= kMaxHeldDirectories) {
        struct stat st;
        if (::fstat(child.fd.get(), &st) != 0) {
          if (is_resource_error(errno)) return fail(walk_error(relative, errno));
          continue;
        }
        child.device = st.st_dev;
        child.inode = st.st_ino;
      }
      if (const int error = read_listing(child.fd.get(), child.listing, scratch))
        return fail(walk_error(relative, error));
      // Below the held depth the parent lets its descriptor go while the
      // walk is below it.
      if (stack.size() > kMaxHeldDirectories) frame.fd.reset();
      child.relative_dir = relative;
      stack.push_back(std::move(child));  // invalidates `frame`
      continue;
    }

    // The listing's file type may be stale by now. A regular file is opened
    // without following a link, and checked through its descriptor, so that
    // a pipe put in its place is refused, not waited on; one that became a
    // link meanwhile is taken as the link it is.
    std::expected<void, IoError> read;
    bool link = *kind == Kind::Link;
    if (!link) {
      read = file_read::read_file_at(frame.fd.get(), name, text, file_read::Accepts::ListedRegularFiles);
      link = !read && read.error().os_errno == ELOOP;
    }
    if (link) {
      // A node file when it leads to a regular file: what it leads to is
      // looked at and read through one descriptor, so that a link pointed
      // at a device or a pipe meanwhile opens neither. One that leads
      // nowhere or cannot be followed is skipped.
      auto looked = file_read::look_at(frame.fd.get(), name);
      if (!looked && is_resource_error(looked.error().os_errno))
        return fail(Error::node_read(full_path(relative), std::move(looked.error())));
      if (!looked || !S_ISREG(looked->status.st_mode)) continue;
      read = file_read::read_looked_at(*looked, frame.fd.get(), name, text);
    }
    if (!read) return fail(Error::node_read(full_path(relative), std::move(read.error())));
    if (!text::is_valid_utf8(text)) return fail(Error::node_read(full_path(relative), IoError::invalid_utf8()));
    auto parsed = node::frontmatter::parse_valid_markdown_node(text, [&] { return display(full_path(relative)); });
    if (!parsed) return fail(Error::node_parse(full_path(relative), std::move(parsed.error())));
    // The path's block is taken before the body's: on a heap that an earlier
    // index left in pieces, a small request right after the body's large one
    // sends malloc through its bins (a cache miss or two); one before it does
    // not.
    RelativePath path(relative);
    const std::size_t path_hash = detail::PathTable::hash_of(relative);
    auto slot = emplace_entry(parsed->metadata, std::move(path));
    if (!slot) return fail(std::move(slot.error()));
    paths.push_back({path_hash, *slot});
    fill_entry((*slot)->second, std::move(parsed->metadata), std::make_shared<const std::string>(parsed->body));
  }
  return {};
}

Status GraphIndex::insert_entry(node::NodeMetadata metadata, fs::path relative_path, std::string body) {
  return insert_shared(std::move(metadata), std::move(relative_path), std::make_shared<const std::string>(std::move(body)));
}

Result<detail::NodeSlot*> GraphIndex::emplace_entry(const node::NodeMetadata& metadata, RelativePath relative_path) {
  auto [slot, inserted] = nodes_.try_emplace(metadata.id);
  if (!inserted) {
    return fail(Error::duplicate_node_id(metadata.id, slot->second.relative_path.path(), relative_path.path()));
  }
  slot->second.relative_path = std::move(relative_path);
  return &*slot;
}

Status GraphIndex::insert_shared(node::NodeMetadata&& metadata, RelativePath relative_path,
                                 std::shared_ptr<const std::string> body) {
  // One lookup in each map: the entry goes in under its id, then its path
  // goes in; a path already indexed takes the entry out again.
  auto slot = emplace_entry(metadata, std::move(relative_path));
  if (!slot) return fail(std::move(slot.error()));
  if (const detail::NodeSlot* holder = ids_by_path_.insert(*slot)) {
    Error error = Error::graph_index(text::fill("path {} is already indexed as node `{}`",
                                                text::lossy((*slot)->second.relative_path.native()), holder->first));
    nodes_.erase((*slot)->first);
    return fail(std::move(error));
  }
  fill_entry((*slot)->second, std::move(metadata), std::move(body));
  return {};
}

void GraphIndex::forget_path(const fs::path& relative_path) {
  const detail::NodeSlot* slot = ids_by_path_.find(relative_path.native());
  if (slot == nullptr) return;
  ids_by_path_.erase(slot);
  nodes_.erase(slot->first);
}

Result<std::optional<std::string>> GraphIndex::update_file(const fs::path& path) {
  const fs::path full = path.is_absolute() ? path : root_path_ / path;
  std::optional<fs::path> stripped = strip_root(full, root_path_);
  if (!stripped) {
    return fail(Error::graph_index(
        text::fill("path {} is not under graph root {}", display(full), display(root_path_))));
  }
  auto relative = security::validate_relative_node_path(*stripped);
  if (!relative) return fail(std::move(relative.error()));
  if (relative->extension() != ".md") return std::optional<std::string>();

  // The file looked at is the one the relative path names, since that path is
  // what gets indexed or forgotten: "a.md/" names no file, and must not make
  // the index forget the node that a.md still holds.
  const fs::path file = root_path_ / *relative;
  auto present = file_present(*relative);
  if (!present) return fail(std::move(present.error()));
  if (!*present) {
    forget_path(*relative);
    return std::optional<std::string>();
  }
  auto node = node::Node::from_file(file, root_path_);
  if (!node) return fail(std::move(node.error()));

  std::string id = node->metadata.id;
  if (auto it = nodes_.find(id); it != nodes_.end() && !(it->second.relative_path == *relative)) {
    const fs::path indexed = it->second.relative_path.path();
    if (!RelativePath::same_file(indexed.native(), relative->native())) {
      return fail(Error::duplicate_node_id(std::move(id), indexed, std::move(*relative)));
    }
    forget_path(indexed);  // its own file, indexed under another spelling
  }
  forget_path(*relative);
  auto inserted = insert_entry(std::move(node->metadata), std::move(*relative), std::move(node->body));
  if (!inserted) return fail(std::move(inserted.error()));
  return std::optional<std::string>(std::move(id));
}

Result<bool> GraphIndex::file_present(const fs::path& relative) const {
  // Absent: no such file or directory, or a link that leads nowhere. A file
  // reached through a directory link is no node of this graph either: the
  // walk never goes through one, so neither does the refresh.
  if (node::has_nul(relative)) return false;
  auto root = confined::open_root(root_path_);
  if (!root) {
    if (confined::found_nothing(root.error().os_errno)) return false;
    return fail(directory_error(root_path_, root.error()));
  }
  const fs::path parent = relative.parent_path();
  std::optional<confined::Fd> parent_dir;
  if (!parent.empty()) {
    auto opened = confined::open_dir_at(*root, root_path_, parent, confined::Missing::fail);
    if (!opened) {
      if (confined::is_refusal(opened.error()) || confined::found_nothing(opened.error().os_errno)) return false;
      return fail(directory_error(root_path_ / parent, opened.error()));
    }
    parent_dir = std::move(*opened);
  }
  struct stat st;
  if (::fstatat((parent_dir ? *parent_dir : *root).get(), relative.filename().c_str(), &st, 0) == 0) return true;
  if (confined::found_nothing(errno) || errno == ELOOP) return false;
  return fail(Error::node_read(root_path_ / relative, IoError::last()));
}

Result<node::Node> GraphIndex::read_node(std::string_view id, node::FileImage* image) const {
  const NodeIndexEntry* entry = find(id);
  if (entry == nullptr) return fail(Error::node_not_found(std::string(id)));
  return node::Node::from_file(root_path_ / entry->relative_path.path(), root_path_, image);
}

const NodeIndexEntry* GraphIndex::find(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const std::string* GraphIndex::id_for_path(const fs::path& relative_path) const {
  const detail::NodeSlot* slot = ids_by_path_.find(relative_path.native());
  return slot == nullptr ? nullptr : &slot->first;
}

std::vector<std::string> GraphIndex::sorted_ids() const {
  std::vector<std::string> ids;
  ids.reserve(nodes_.size());
  for (const auto& [id, entry] : nodes_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace nimbrook::index
