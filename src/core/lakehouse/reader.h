// The lakehouse reader: reads a node through the graph index and pairs it with
// its content. In "local" mode, and for a node without a source, the content
// is the node's body; in "lakehouse" mode the source is resolved to a URI and
// fetched through the resolver registry, behind the reader's content cache.
// The reader has no lock of its own: its owner serialises read_node.
#pragma once

#include <string_view>
#include <vector>

#include "config/schema.h"
#include "error.h"
#include "index.h"
#include "lakehouse/cache.h"
#include "lakehouse/content.h"
#include "lakehouse/resolver.h"
#include "node/node.h"

namespace nimbrook::lakehouse {

struct NodeWithContent {
  node::Node node;  // as just read from its file
  content::ResolvedContent content;
};

class LakehouseReader {
 public:
  // Never fails: "file://" remote sources whose path does not resolve to an
  // existing file or directory are left out of the allow-list silently.
  static LakehouseReader from_config(const config::schema::NimBrookConfig& config);
  // The same, with the cache reading time from `now`.
  static LakehouseReader from_config(const config::schema::NimBrookConfig& config, cache::Now now);

  // The node as its file reads now, with its content. On error nothing is
  // cached and the reader stays usable.
  Result<NodeWithContent> read_node(const index::GraphIndex& index, std::string_view node_id);

  config::schema::StorageMode storage_mode() const { return storage_mode_; }
  const std::vector<config::schema::RemoteSource>& remote_sources() const { return remote_sources_; }
  const resolver::ResolverRegistry& registry() const { return registry_; }
  const cache::ContentCache& cache() const { return cache_; }

 private:
  LakehouseReader(config::schema::StorageMode mode, std::vector<config::schema::RemoteSource> remote_sources,
                  resolver::ResolverRegistry registry, cache::ContentCache cache)
      : storage_mode_(mode), remote_sources_(std::move(remote_sources)), registry_(std::move(registry)),
        cache_(std::move(cache)) {}

  config::schema::StorageMode storage_mode_;
  std::vector<config::schema::RemoteSource> remote_sources_;
  resolver::ResolverRegistry registry_;
  cache::ContentCache cache_;
};

}  // namespace nimbrook::lakehouse
