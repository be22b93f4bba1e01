// The Python classes LakehouseReader, ResolvedContent and NodeWithContent,
// ResolvedConfig.open_lakehouse_reader and GraphIndex.read_node_with_content.
//
// A LakehouseReader object shares one lakehouse::LakehouseReader, behind one
// mutex, with the awaitable reads still running for it. That mutex is the
// only lock of the system's own. A synchronous call waits for it holding the
// interpreter lock; background work must never take the interpreter lock
// while holding it, so the two cannot deadlock.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include "frame.h"
#include "index.h"
#include "lakehouse/content.h"
#include "lakehouse/reader.h"

namespace nimbrook::python {

// The reader that a LakehouseReader object shares with its pending awaitable
// reads.
struct SharedReader {
  explicit SharedReader(lakehouse::LakehouseReader r) : reader(std::move(r)) {}
  std::mutex mutex;
  lakehouse::LakehouseReader reader;
};

struct PyLakehouseReader {
  std::shared_ptr<SharedReader> shared;
};

struct PyResolvedContent {
  lakehouse::content::ResolvedContent content;
};

struct PyNodeWithContent {
  lakehouse::NodeWithContent value;
};

// Locks the reader (waiting while another thread holds it) and runs
// LakehouseReader::read_node. Needs no interpreter lock and touches no Python
// object: background work calls it as it is. An exception escaping the read
// passes through and leaves the reader usable.
std::expected<lakehouse::NodeWithContent, PendingError> read_under_lock(SharedReader& shared,
                                                                         const index::GraphIndex& index,
                                                                         std::string_view node_id);

// A new NodeWithContent object holding `value`; null with a Python error set.
PyObject* wrap_node_with_content(lakehouse::NodeWithContent value);

// New references to the classes, made on the first call.
PyObject* make_resolved_content_class();
PyObject* make_node_with_content_class();
PyObject* make_lakehouse_reader_class();

}  // namespace nimbrook::python
