// StorageError: the one error of every storage and provider operation.
#pragma once

#include <cstddef>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zelk_common/result.hpp"
#include "zelk_common/untrusted_file.hpp"
#include "zelk_storage/io_error.hpp"
#include "zelk_storage/object_store/error.hpp"

namespace zelk_storage {

// A text in its quoted form: enclosed in double quotes, with '"' and '\'
// preceded by a backslash and control characters written as escapes
// (\n, \r, \t, \0, else \u{XX}).
// (Not named `quoted`: std::quoted would win by argument lookup on std::string.)
std::string quote_text(std::string_view text);

// Label put before an object-store client error's text in its display.
inline constexpr std::string_view kObjectStoreLabel = "object store error";

class StorageError {
 public:
  // Variants, in this order (index() answers the position).
  struct NoAdapter {                // "no adapter registered for scheme: {scheme}"
    std::string scheme;
    // For an alias URL, the leading token that expansion left in place (one
    // not registered), named after the scheme: "; alias not registered: <A>".
    std::string alias;
    friend bool operator==(const NoAdapter&, const NoAdapter&) = default;
  };
  struct ObjectStore {              // "object store error: {error}"
    object_store::Error error;
    friend bool operator==(const ObjectStore&, const ObjectStore&) = default;
  };
  struct Http {                     // "HTTP error: {message}"
    std::string message;
    // The system's error number, when a system call's failure ended the
    // request (no descriptor left for its connection).
    std::optional<int> os_code = std::nullopt;
    friend bool operator==(const Http&, const Http&) = default;
  };
  struct Io {                       // "I/O error: {error}"
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct AdapterWrongType {         // URL adapter for scheme "x" returned wrong type from m(): d
    std::string scheme, method, detail;
    friend bool operator==(const AdapterWrongType&, const AdapterWrongType&) = default;
  };
  struct AdapterNotImplemented {    // adapter for scheme "x" does not implement m()
    std::string scheme, method;
    friend bool operator==(const AdapterNotImplemented&, const AdapterNotImplemented&) = default;
  };
  struct AdapterRefused {           // adapter for scheme "x" refused m(): d
    std::string scheme, method, detail;
    friend bool operator==(const AdapterRefused&, const AdapterRefused&) = default;
  };
  // A location the operation refuses to act on, because the system would
  // act on another one (a local path with a NUL byte or a query); the
  // message alone is the display text.
  struct InvalidPath {
    std::string message;
    friend bool operator==(const InvalidPath&, const InvalidPath&) = default;
  };

  using Variant = std::variant<NoAdapter, ObjectStore, Http, Io, AdapterWrongType,
                               AdapterNotImplemented, AdapterRefused, InvalidPath>;

  // Implicit from each variant, and the two conversions the layer relies on:
  // a client error becomes ObjectStore, an I/O error becomes Io.
  StorageError(NoAdapter v) : v_(std::move(v)) {}
  StorageError(ObjectStore v) : v_(std::move(v)) {}
  StorageError(Http v) : v_(std::move(v)) {}
  StorageError(Io v) : v_(std::move(v)) {}
  StorageError(AdapterWrongType v) : v_(std::move(v)) {}
  StorageError(AdapterNotImplemented v) : v_(std::move(v)) {}
  StorageError(AdapterRefused v) : v_(std::move(v)) {}
  StorageError(InvalidPath v) : v_(std::move(v)) {}
  StorageError(object_store::Error e) : v_(ObjectStore{std::move(e)}) {}
  StorageError(IoError e) : v_(Io{std::move(e)}) {}
  // Needed by Result<void, StorageError>; an I/O error of kind other, no text.
  StorageError() : v_(Io{}) {}

  static StorageError no_adapter(std::string scheme, std::string alias = {}) {
    return NoAdapter{std::move(scheme), std::move(alias)};
  }
  static StorageError http(std::string message, std::optional<int> os_code = std::nullopt) {
    return Http{std::move(message), os_code};
  }
  static StorageError io(IoErrorKind kind, std::string message) {
    return IoError::make(kind, std::move(message));
  }
  // Io of kind other with the text "background task failed".
  static StorageError background_task_failed();
  // A file refused for what it is rather than for a failure to reach it: not
  // a regular file, or larger than its reader accepts. Io of kind invalid
  // data, which nothing else in this layer produces.
  static StorageError refused_content(std::string message) {
    return io(IoErrorKind::InvalidData, std::move(message));
  }

  const Variant& variant() const { return v_; }
  std::size_t index() const { return v_.index(); }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get_if() const { return std::get_if<T>(&v_); }

  // Display text.
  std::string to_string() const;

  // Io not-found; ObjectStore not-found.
  bool is_not_found() const;
  // Io permission-denied; ObjectStore permission-denied or unauthenticated.
  bool is_permission_denied() const;
  // Io timed-out; ObjectStore Generic whose cause chain holds an I/O time-out,
  // or whose first cause's text contains "timeout"/"timed out" (any case).
  // Http never classifies, whatever its text says.
  bool is_timeout() const;
  // Made by refused_content.
  bool is_refused_content() const;
  // EMFILE or ENFILE when the process or the system had no file descriptor
  // left for the operation (an Io error, an HTTP request, or a cause of an
  // object-store error).
  std::optional<int> out_of_descriptors() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const StorageError& e) {
    return os << e.to_string();
  }

 private:
  Variant v_;
};

// The error of a refused zelk::read_untrusted_file: a file that is not
// regular or is larger than `max_bytes` is refused_content, and so is a
// socket (which cannot be opened: ENXIO); any other failure is the I/O error
// of its errno.
StorageError untrusted_read_error(const zelk::UntrustedReadError& e, std::size_t max_bytes);

// Every storage operation answers one of these.
template <class T>
using StorageResult = zelk::Result<T, StorageError>;

// An I/O result in the storage layer's error type.
template <class T>
StorageResult<T> lift(zelk::Result<T, IoError> r) {
  if (!r) return zelk::unexpected(StorageError(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace zelk_storage
