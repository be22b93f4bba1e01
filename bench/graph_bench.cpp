// Times opening a graph root and asking for backlinks, next to the floor that
// any indexer pays: walking the root and reading every node file. Prints one
// JSON object; bench/run puts it beside the pure-Python baseline.
//
//   nimbrook_bench ROOT [--repeat R]
//
// Beside the floor it times a second yardstick: the same walk keeping each
// body as the index must hold it, one shared immutable string per node, and
// nothing else. What an open costs above that is parsing and indexing.
//
// Memory is the growth of live heap bytes across the first open (malloc's own
// count, so freed parser buffers do not show), with the resident-set growth
// beside it for reference.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graph.h"
#include "index.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimbrook::index::GraphIndex;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "nimbrook_bench: %s\n", message.c_str());
  std::exit(1);
}

std::size_t live_heap_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// --- The floor: walk the root and read every node file, nothing else. --------

using Body = std::shared_ptr<const std::string>;

struct FloorCount {
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::vector<Body>* kept = nullptr;  // when set, every body read is kept here
};

bool is_node_name(std::string_view name) { return name.size() > 3 && name.ends_with(".md"); }

// The cheapest correct read: into one reused buffer until read() reports the
// end, with no fstat, as the index's own walk reads.
void read_whole(int dir_fd, const char* name, FloorCount& count) {
  static std::string buffer(64 * 1024, '\0');
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(std::string("cannot open ") + name);
  std::size_t done = 0;
  for (;;) {
    if (done == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("cannot read ") + name);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (count.kept != nullptr) count.kept->push_back(std::make_shared<const std::string>(buffer.data(), done));
  ++count.files;
  count.bytes += done;
}

// Entries are opened relative to their directory, as the index's walk does.
// Directories that are links are not entered; links to files are read.
void walk_and_read(int dir_fd, FloorCount& count) {
  DIR* handle = ::fdopendir(dir_fd);
  if (handle == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == ".nimbrook") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st;
      if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) type = DT_DIR;
      else if (S_ISLNK(st.st_mode)) type = (::fstatat(::dirfd(handle), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) ? DT_REG : DT_LNK;
      else if (S_ISREG(st.st_mode)) type = DT_REG;
    }
    if (type == DT_DIR) {
      const int child = ::openat(::dirfd(handle), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) walk_and_read(child, count);
    } else if (type == DT_REG && is_node_name(name)) {
      read_whole(::dirfd(handle), entry->d_name, count);
    }
  }
  ::closedir(handle);
}

FloorCount floor_pass(const std::string& root, std::vector<Body>* kept = nullptr) {
  FloorCount count;
  count.kept = kept;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + root);
  walk_and_read(fd, count);
  return count;
}

GraphIndex open_or_die(const std::string& root) {
  auto index = GraphIndex::open(root);
  if (!index) die(index.error().message());
  return std::move(index).value();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: nimbrook_bench ROOT [--repeat R]");
  const std::string root = argv[1];
  int repeat = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
  }

  // Memory first, in a heap that nothing else has touched yet.
  ::malloc_trim(0);
  const std::size_t heap_before = live_heap_bytes();
  const std::size_t rss_before = resident_bytes();
  std::size_t heap_growth = 0, rss_growth = 0, node_count = 0;
  {
    const GraphIndex index = open_or_die(root);
    ::malloc_trim(0);
    heap_growth = live_heap_bytes() - heap_before;
    rss_growth = resident_bytes() - rss_before;
    node_count = index.size();
  }

  // Open against the floor and the bodies held, interleaved so that all see
  // the same cache and machine state; the first pass of each only warms up.
  const FloorCount disk = floor_pass(root);
  open_or_die(root);
  std::vector<double> floor_s, bodies_s, open_s;
  for (int i = 0; i < repeat; ++i) {
    auto started = Clock::now();
    const FloorCount again = floor_pass(root);
    floor_s.push_back(seconds_since(started));
    if (again.files != disk.files) die("the root changed during the run");
    {
      std::vector<Body> bodies;
      bodies.reserve(disk.files);
      started = Clock::now();
      floor_pass(root, &bodies);
      bodies_s.push_back(seconds_since(started));
    }
    started = Clock::now();
    const GraphIndex index = open_or_die(root);
    open_s.push_back(seconds_since(started));
  }

  const GraphIndex index = open_or_die(root);
  const std::vector<std::string> ids = index.sorted_ids();

  // One full adjacency, as traversal and the hybrid ranking build it.
  std::vector<double> adjacency_s;
  std::size_t edges = 0;
  for (int i = 0; i < repeat; ++i) {
    const auto started = Clock::now();
    const auto adjacency = index.adjacency();
    adjacency_s.push_back(seconds_since(started));
    edges = 0;
    for (const auto& [id, sources] : adjacency.incoming) edges += sources.size();
  }

  // One backlinks call, averaged over ids spread across the graph.
  const std::size_t calls = std::min<std::size_t>(ids.size(), 200);
  std::size_t found = 0;
  const auto started = Clock::now();
  for (std::size_t i = 0; i < calls; ++i) {
    const auto sources = index.backlinks(ids[i * ids.size() / calls]);
    if (!sources) die(sources.error().message());
    found += sources->size();
  }
  const double backlinks_s = seconds_since(started) / static_cast<double>(calls);

  // A traversal as Python asks for it: adjacency, then a walk of depth 3.
  std::vector<double> traverse_s;
  std::size_t reached = 0;
  for (int i = 0; i < repeat; ++i) {
    const auto begun = Clock::now();
    const auto result = nimbrook::graph::traverse(index.adjacency(), index, ids.front(), 3,
                                                  nimbrook::graph::TraversalOrder::Bfs);
    traverse_s.push_back(seconds_since(begun));
    if (!result) die(result.error().message());
    reached = result->nodes.size();
  }

  std::printf(
      "{\n"
      "  \"nodes\": %zu,\n"
      "  \"node_files\": %zu,\n"
      "  \"disk_bytes\": %zu,\n"
      "  \"repeat\": %d,\n"
      "  \"floor_s\": %.6f,\n"
      "  \"floor_min_s\": %.6f,\n"
      "  \"bodies_s\": %.6f,\n"
      "  \"open_s\": %.6f,\n"
      "  \"open_min_s\": %.6f,\n"
      "  \"heap_bytes\": %zu,\n"
      "  \"rss_growth_bytes\": %zu,\n"
      "  \"adjacency_s\": %.6f,\n"
      "  \"backlinks_s\": %.9f,\n"
      "  \"backlinks_calls\": %zu,\n"
      "  \"backlinks_found\": %zu,\n"
      "  \"traverse_bfs3_s\": %.6f,\n"
      "  \"traverse_reached\": %zu,\n"
      "  \"backlink_edges\": %zu\n"
      "}\n",
      node_count, disk.files, disk.bytes, repeat, median(floor_s),
      *std::min_element(floor_s.begin(), floor_s.end()), median(bodies_s), median(open_s),
      *std::min_element(open_s.begin(), open_s.end()), heap_growth, rss_growth, median(adjacency_s), backlinks_s,
      calls, found, median(traverse_s), reached, edges);
  return 0;
}
