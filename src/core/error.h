// The one error type of the core. Every fallible operation returns Result<T>:
// its value or an Error. An Error is plain data (a kind and the fields that
// kind carries) and renders exactly one fixed English message.
#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace nimbrook {

// An I/O failure as the operating system reported it. With an error number it
// renders "{strerror text} (os error {n})"; without one, its own message.
struct IoError {
  int os_errno = 0;
  std::string message;  // used only when os_errno == 0

  static IoError from_errno(int e) { return IoError{e, {}}; }
  static IoError last() { return from_errno(errno); }
  static IoError custom(std::string text) { return IoError{0, std::move(text)}; }
  static IoError invalid_utf8() { return custom("stream did not contain valid UTF-8"); }
  // A path holding a NUL: the system would read it only up to the NUL.
  static IoError nul_in_name() { return custom("file name contained an unexpected NUL byte"); }

  std::string to_string() const;
};

enum class ErrorKind {
  ConfigRead,
  ConfigParse,
  ConfigValidation,
  NodeRead,
  NodeWrite,
  NodeDelete,
  NodeParse,
  NodeNotFound,
  NodeAlreadyExists,
  DuplicateNodeId,
  GraphIndexError,
  LakehouseError,
  ContentResolveFailed,
  ContentSchemeNotAllowed,
};

class Error {
 public:
  using Path = std::filesystem::path;

  static Error config_read(Path path, IoError io) { return {ErrorKind::ConfigRead, std::move(path), {}, {}, {}, std::move(io)}; }
  // `report` is the TOML library's whole (multi-line) error text.
  static Error config_parse(Path path, std::string report) { return {ErrorKind::ConfigParse, std::move(path), {}, std::move(report)}; }
  static Error config_validation(std::string text) { return {ErrorKind::ConfigValidation, {}, {}, std::move(text)}; }
  static Error node_read(Path path, IoError io) { return {ErrorKind::NodeRead, std::move(path), {}, {}, {}, std::move(io)}; }
  static Error node_write(Path path, IoError io) { return {ErrorKind::NodeWrite, std::move(path), {}, {}, {}, std::move(io)}; }
  static Error node_delete(Path path, IoError io) { return {ErrorKind::NodeDelete, std::move(path), {}, {}, {}, std::move(io)}; }
  static Error node_parse(Path path, std::string text) { return {ErrorKind::NodeParse, std::move(path), {}, std::move(text)}; }
  static Error node_not_found(std::string id) { return {ErrorKind::NodeNotFound, {}, {}, std::move(id)}; }
  static Error node_already_exists(std::string id, Path path) { return {ErrorKind::NodeAlreadyExists, std::move(path), {}, std::move(id)}; }
  static Error duplicate_node_id(std::string id, Path first, Path second) { return {ErrorKind::DuplicateNodeId, std::move(first), std::move(second), std::move(id)}; }
  static Error graph_index(std::string text) { return {ErrorKind::GraphIndexError, {}, {}, std::move(text)}; }
  static Error lakehouse(std::string text) { return {ErrorKind::LakehouseError, {}, {}, std::move(text)}; }
  static Error content_resolve_failed(std::string uri, std::string text) { return {ErrorKind::ContentResolveFailed, {}, {}, std::move(uri), std::move(text)}; }
  static Error content_scheme_not_allowed(std::string scheme) { return {ErrorKind::ContentSchemeNotAllowed, {}, {}, std::move(scheme)}; }

  ErrorKind kind() const { return kind_; }
  // The fields, for callers that must branch on data rather than text.
  const Path& path() const { return path_; }
  const Path& second_path() const { return path2_; }
  const std::string& text() const { return text_; }
  const IoError& io() const { return io_; }

  // The kind's template filled with its fields. Never fails, never truncates.
  std::string message() const;

 private:
  Error(ErrorKind kind, Path path, Path path2, std::string text, std::string text2 = {}, IoError io = {})
      : kind_(kind), path_(std::move(path)), path2_(std::move(path2)), text_(std::move(text)),
        text2_(std::move(text2)), io_(std::move(io)) {}

  ErrorKind kind_;
  Path path_;
  Path path2_;
  std::string text_;
  std::string text2_;
  IoError io_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace nimbrook
