#include "node/node.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "confined.h"
#include "file_read.h"
#include "node/frontmatter.h"
#include "security.h"
#include "text.h"

namespace nimbrook::node {

namespace {

namespace fs = std::filesystem;

// One component of a path, as a byte range of its text.
struct Component {
  std::string_view text;
  std::size_t begin, end;
};

// The components that count when comparing paths: repeated separators, a
// trailing separator and "." (other than a leading one) do not count; a root
// "/" is a component of its own.
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({"/", 0, 1});
    i = 1;
  }
  bool first = true;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    const bool leading_dot = first && out.empty() && c == ".";
    if (!c.empty() && (c != "." || leading_dot)) out.push_back({c, i, j});
    first = false;
    i = j + 1;
  }
  return out;
}

// `path` without the leading components of `root`, or nullopt when `root` is
// not a leading part of it. The rest keeps its own spelling, without the
// separators and "." components at its ends.
std::optional<fs::path> strip_root(const fs::path& path, const fs::path& root) {
  const std::string_view p = path.native();
  const auto pc = components(p);
  const auto rc = components(root.native());
  if (rc.size() > pc.size()) return std::nullopt;
  for (std::size_t k = 0; k < rc.size(); ++k) {
    if (pc[k].text != rc[k].text) return std::nullopt;
  }
  if (rc.empty()) return path;
  if (rc.size() == pc.size()) return fs::path();
  return fs::path(std::string(p.substr(pc[rc.size()].begin, pc.back().end - pc[rc.size()].begin)));
}

// Reads the node file `path`. Below the root no directory is gone through
// by a link, as the walk never goes through one: a directory that is (or
// became) a link leads out of the graph, and nothing is read there. The file
// itself may be a link to a file, as a node file may. A path not under the
// root, or an absolute one under the working directory's "" root, is read as
// given. Every descriptor is closed before it returns.
std::expected<void, IoError> read_below_root(const fs::path& path, const fs::path& root,
                                             const std::optional<fs::path>& relative, std::string& bytes,
                                             struct stat& st) {
  // strip_root leaves no separator at either end.
  const std::string_view below = relative ? std::string_view(relative->native()) : std::string_view();
  const std::string name(below.substr(below.rfind('/') + 1));
  if (name.empty() || name == "." || name == ".." || below.starts_with('/'))
    return file_read::read_file_at(AT_FDCWD, path.c_str(), bytes, file_read::Accepts::RegularFiles, &st);
  // The common case in four calls: a regular file that is no link, looked
  // at by its path (so that a pipe or a device there is refused before it is
  // opened), then opened by that path with no link anywhere on the way, and
  // read when it is the file looked at. A link on the way may be in the
  // root's own path, which is followed: then the root is opened as its path
  // leads and the file beneath it, still with no link below the root.
  // Anything else (a link at the end or below the root, no such file, a
  // kernel without openat2) takes the way below, which names the failure.
  if (!has_nul(path) && !confined::has_parent_component(*relative)) {
    struct stat seen;
    if (::fstatat(AT_FDCWD, path.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(seen.st_mode)) {
      constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
      confined::Fd file(confined::open_resolved(AT_FDCWD, path.c_str(), kFlags, RESOLVE_NO_SYMLINKS));
      if (file.get() < 0 && errno == ELOOP) {
        if (auto root_dir = confined::open_root(root))
          file = confined::Fd(confined::open_beneath(root_dir->get(), relative->c_str(), kFlags));
      }
      // The same file, so a regular one still.
      if (file.get() >= 0 && ::fstat(file.get(), &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino)
        return file_read::read_checked_descriptor(file.get(), bytes, st);
    }
  }
  auto dir = confined::open_dir(root, relative->parent_path(), confined::Missing::fail);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return file_read::read_file_at(dir->get(), name.c_str(), bytes, file_read::Accepts::RegularFiles, &st);
}

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<unsigned>(st.st_mode & 07777),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::expected<void, IoError> set_modified(int fd, std::int64_t modified_ns) {
  // Floor division: a time before the epoch has a negative second and a
  // nanosecond part within [0, 1e9).
  std::int64_t seconds = modified_ns / 1'000'000'000;
  std::int64_t nanos = modified_ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanos)}};
  confined::durable_step(confined::DurableStep::kStamp);
  if (::futimens(fd, times) != 0) return std::unexpected(IoError::last());
  return {};
}

bool stat_path(const fs::path& path, struct stat& st) {
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

Result<Node> Node::from_file(const fs::path& path, const fs::path& root, FileImage* image) {
  std::string own_bytes;
  std::string& bytes = image != nullptr ? image->bytes : own_bytes;
  struct stat st;
  auto relative = strip_root(path, root);
  if (auto read = read_below_root(path, root, relative, bytes, st); !read)
    return fail(Error::node_read(path, std::move(read.error())));
  if (image != nullptr) image->stamp = stamp_of(st);
  if (!text::is_valid_utf8(bytes)) return fail(Error::node_read(path, IoError::invalid_utf8()));
  auto parsed = frontmatter::parse_valid_markdown_node(bytes, [&] { return text::lossy(path.native()); });
  if (!parsed) return fail(Error::node_parse(path, parsed.error()));
  if (!relative) {
    return fail(Error::node_parse(
        path, text::fill("node path {} is not under graph root {}", text::lossy(path.native()), text::lossy(root.native()))));
  }
  return Node{std::move(parsed->metadata), std::string(parsed->body), *std::move(relative)};
}

Result<std::string> Node::to_markdown() const {
  auto text = frontmatter::serialize_markdown_node(metadata, body);
  if (!text) return fail(Error::node_parse(relative_path, text.error()));
  return *std::move(text);
}

Status Node::write_to(const fs::path& root) const {
  confined::DirectorySyncs syncs;
  if (Status written = write_to(root, syncs); !written) return written;
  return syncs.flush();
}

Status Node::write_to(const fs::path& root, confined::DirectorySyncs& syncs) const {
  if (auto valid = security::validate_relative_node_path(relative_path); !valid) return fail(valid.error());
  const fs::path target = root / relative_path;
  if (has_nul(target)) return fail(Error::node_write(target, IoError::nul_in_name()));
  const auto failure = [target](const IoError& io) { return Error::node_write(target, io); };
  // The parent is opened below the root without following links, so that a
  // directory replaced by a link never carries the file out of the root.
  std::vector<confined::Fd> made_in;
  auto dir = confined::open_dir(root, relative_path.parent_path(), made_in);
  // The directories made so far are names this write changed, even when it
  // goes no further.
  syncs.add(made_in, failure);
  if (!dir) return fail(Error::node_write(target, dir.error()));
  auto text = to_markdown();
  if (!text) return fail(text.error());
  if (auto written = confined::replace_file(*dir, target.parent_path(), relative_path.filename().native(), *text);
      !written) {
    return fail(Error::node_write(target, written.error()));
  }
  syncs.add(*dir, failure);
  return {};
}

}  // namespace nimbrook::node
