/*
 * Builds a reader from configuration and serves node reads. Each read goes to the graph index
 * first, then either uses the node's own body or resolves the source to a URI and consults the
 * cache before fetching through the registry.
 */
#include "lakehouse/reader.h"

#include "lakehouse/uri.h"
#include "text.h"

namespace nimbrook::lakehouse {

using config::schema::NimBrookConfig;
using config::schema::StorageMode;

LakehouseReader LakehouseReader::from_config(const NimBrookConfig& config) {
  return from_config(config, cache::Clock::now);
}

LakehouseReader LakehouseReader::from_config(const NimBrookConfig& config, cache::Now now) {
  std::vector<config::schema::RemoteSource> remote_sources;
  // Without a lakehouse table, the sources and allow-list stay empty, so the file resolver refuses
  // every file URI.
  config::schema::LakehouseCacheConfig bounds;  // the defaults without a [lakehouse] table
  std::vector<std::filesystem::path> allowlist;
  if (config.lakehouse) {
    remote_sources = config.lakehouse->remote_sources;
    bounds = config.lakehouse->cache;
    std::vector<std::string> uris;
    uris.reserve(remote_sources.size());
    for (const auto& remote : remote_sources) uris.push_back(remote.uri);
    allowlist = resolver::file_allowlist_from_remotes(uris);
  }
  return LakehouseReader(config.storage.mode, std::move(remote_sources),
                         resolver::ResolverRegistry::with_file_allowlist(std::move(allowlist)),
                         cache::ContentCache(bounds.ttl_secs, bounds.max_bytes, std::move(now)));
}

Result<NodeWithContent> LakehouseReader::read_node(const index::GraphIndex& index, std::string_view node_id) {
  Result<node::Node> node = index.read_node(node_id);
  if (!node) return fail(std::move(node.error()));
  // The body is copied before the node is moved into the result, since moving the node first would
  // leave nothing to copy.
  auto local = [&] {
    std::string body = node->body;
    return NodeWithContent{std::move(*node), content::ResolvedContent{content::Local{std::move(body)}}};
  };
  if (storage_mode_ == StorageMode::Local || !node->metadata.source) return local();
  std::string_view source = text::trim(*node->metadata.source);
  // A source of only whitespace counts as no source and falls back to the body.
  if (source.empty()) return local();
  Result<std::string> uri = uri::resolve_source_uri(source, remote_sources_);
  if (!uri) return fail(std::move(uri.error()));
  // A miss, including a stale entry, falls through to a fresh fetch, which replaces that entry.
  if (const content::ResolvedContent* cached = cache_.get(*uri)) {
    return NodeWithContent{std::move(*node), *cached};
  }
  std::string format = uri::infer_format(*uri, remote_sources_);
  Result<content::ResolvedContent> fetched = registry_.fetch(*uri, format);
  if (!fetched) return fail(std::move(fetched.error()));
  // The cache gets a copy and the caller gets the fetched value. Nothing is inserted when
  // resolution or fetching fails above.
  cache_.insert(std::move(*uri), *fetched);
  return NodeWithContent{std::move(*node), std::move(*fetched)};
}

}  // namespace nimbrook::lakehouse
