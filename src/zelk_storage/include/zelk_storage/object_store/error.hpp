// The error of the object-store client layer (local, HTTP and cloud stores).
//
// The storage layer reads only its kind; everything else is carried for the
// message. A Generic error names the store that raised it and keeps the chain
// of causes that led to it, first link first, so callers can look for an I/O
// time-out anywhere down the chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_storage/io_error.hpp"

namespace zelk_storage::object_store {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  Unauthenticated,
  NotSupported,
  AlreadyExists,   // conditional create lost: the object exists
  Precondition,    // a conditional request's precondition failed
  InvalidPath,     // the object path is malformed
  Generic,         // store name + cause chain
  Other,
};

// One link of a cause chain. `io` is set when the link is an operating-system
// I/O error (its kind is what a time-out check reads).
struct Cause {
  std::string message;
  std::optional<IoError> io;

  static Cause text(std::string message) { return Cause{std::move(message), std::nullopt}; }
  static Cause from_io(IoError e) {
    std::string m = e.message;
    return Cause{std::move(m), std::move(e)};
  }
  friend bool operator==(const Cause&, const Cause&) = default;
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // "Object at location {path} not found: {detail}" (": {detail}" only when given).
  static Error not_found(std::string_view path, std::string_view detail = {});
  // "permission denied for {path}: {detail}"
  static Error permission_denied(std::string_view path, std::string_view detail = {});
  // "unauthenticated for {path}: {detail}"
  static Error unauthenticated(std::string_view path, std::string_view detail = {});
  // "operation not supported: {detail}"
  static Error not_supported(std::string_view detail);
  // "Object at location {path} already exists: {detail}"
  static Error already_exists(std::string_view path, std::string_view detail = {});
  // "precondition failed for {path}: {detail}"
  static Error precondition(std::string_view path, std::string_view detail = {});
  // "invalid object path {path}: {detail}"
  static Error invalid_path(std::string_view path, std::string_view detail = {});
  // Display: "Generic {store} error: {causes[0].message}". `causes` must hold
  // at least the wrapped cause; further links are its own causes in order.
  static Error generic(std::string store, std::vector<Cause> causes);
  static Error generic(std::string store, std::string cause_message) {
    return generic(std::move(store), std::vector<Cause>{Cause::text(std::move(cause_message))});
  }
  static Error generic(std::string store, IoError cause) {
    return generic(std::move(store), std::vector<Cause>{Cause::from_io(std::move(cause))});
  }

  ErrorKind kind() const { return kind_; }
  // The raising store's name; empty unless Generic.
  const std::string& store() const { return store_; }
  // The cause chain, wrapped cause first; empty unless Generic.
  const std::vector<Cause>& causes() const { return causes_; }
  // The error's own display text.
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string message_;
  std::string store_;
  std::vector<Cause> causes_;
};

}  // namespace zelk_storage::object_store
