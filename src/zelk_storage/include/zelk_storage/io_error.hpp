// An operating-system I/O error: a portable kind plus the system's own message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk_storage {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  Other,
};

// Lower-case words for a kind ("not found", "timed out", ...).
std::string_view io_error_kind_name(IoErrorKind kind);

// The kind an errno value stands for; Other for anything unmapped.
IoErrorKind io_error_kind_from_errno(int err);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;           // the text shown after "I/O error: "
  std::optional<int> os_code;    // errno, when the error came from the system

  // "{strerror} (os error {err})", kind mapped from the errno value.
  static IoError from_errno(int err);
  // As from_errno, with "{context}: " put before the system's text.
  static IoError from_errno(int err, std::string_view context);
  static IoError make(IoErrorKind kind, std::string message) {
    return IoError{kind, std::move(message), std::nullopt};
  }
  static IoError other(std::string message) {
    return make(IoErrorKind::Other, std::move(message));
  }

  const std::string& to_string() const { return message; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace zelk_storage
