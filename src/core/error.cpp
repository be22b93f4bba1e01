/*
 * Turns errors into text. IoError::to_string gives the system's description of an error number
 * with the number appended, or the custom message when there is none. Error::message fills each
 * kind's fixed sentence with its fields, using IoError::to_string for the kinds that carry an I/O
 * failure.
 */
#include "error.h"

#include <cstring>

#include "text.h"

namespace nimbrook {

std::string IoError::to_string() const {
  // An error number of 0 marks a custom error, so custom("x") renders as just "x".
  if (os_errno == 0) return message;
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(os_errno, buffer, sizeof buffer);
  return text::fill("{} (os error {})", text, os_errno);
}

std::string Error::message() const {
  // Every path in a message is rendered from its native string through text::lossy.
  auto p = [](const Path& path) { return text::lossy(path.native()); };
  switch (kind_) {
    case ErrorKind::ConfigRead: return text::fill("failed to read config at {}: {}", p(path_), io_.to_string());
    case ErrorKind::ConfigParse: return text::fill("failed to parse config at {}: {}", p(path_), text_);
    case ErrorKind::ConfigValidation: return text::fill("config validation failed: {}", text_);
    case ErrorKind::NodeRead: return text::fill("failed to read node at {}: {}", p(path_), io_.to_string());
    case ErrorKind::NodeWrite: return text::fill("failed to write node at {}: {}", p(path_), io_.to_string());
    case ErrorKind::NodeDelete: return text::fill("failed to delete node at {}: {}", p(path_), io_.to_string());
    case ErrorKind::NodeParse: return text::fill("node parse error at {}: {}", p(path_), text_);
    case ErrorKind::NodeNotFound: return text::fill("node {} not found", text_);
    case ErrorKind::NodeAlreadyExists: return text::fill("node {} already exists at {}", text_, p(path_));
    // The first path given to duplicate_node_id is named before the second.
    case ErrorKind::DuplicateNodeId: return text::fill("duplicate node id {}: {} and {}", text_, p(path_), p(path2_));
    case ErrorKind::GraphIndexError: return text::fill("graph index error: {}", text_);
    case ErrorKind::LakehouseError: return text::fill("lakehouse error: {}", text_);
    // Only this kind uses text2_: the URI comes first, then the reason.
    case ErrorKind::ContentResolveFailed: return text::fill("content resolve failed for {}: {}", text_, text2_);
    case ErrorKind::ContentSchemeNotAllowed: return text::fill("content scheme {} is not allowed", text_);
  }
  // Each listed kind returns above, so this is reached only for a value outside the enum, which
  // renders empty.
  return {};
}

}  // namespace nimbrook
