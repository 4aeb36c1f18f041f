/*
 * Maps operating-system and object-store failures onto the storage layer's error values and
 * renders them as text. An errno becomes an IoErrorKind plus a message that keeps the raw code. An
 * object-store error carries a path-based message, or, for Generic, a store name and a chain of
 * causes. StorageError is a variant whose to_string, is_* predicates and out_of_descriptors look
 * inside whichever alternative it holds. quote_text escapes scheme names for messages, and
 * untrusted_read_error turns a failed read into either an I/O error or refused content.
 */
#include "zelk_storage/error.hpp"

#include "zelk_aliases/registry.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "zelk_common/descriptors.hpp"

namespace zelk_storage {

// Fixed names, one per kind; the return after the switch covers a value outside the enumerators.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::NotADirectory: return "not a directory";
    case IoErrorKind::IsADirectory: return "is a directory";
    case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
    case IoErrorKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case IoErrorKind::StorageFull: return "no storage space";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

// Some codes share a kind (EPERM and EACCES, ENOSYS and EOPNOTSUPP); any code not listed, 0
// included, maps to Other.
IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ENOSPC: return IoErrorKind::StorageFull;
    default: return IoErrorKind::Other;
  }
}

namespace {
std::string errno_text(int err) {
  // Out of descriptors, the text names the limit that was reached.
  return fmt::format("{} (os error {})", zelk::descriptor_error_text(err), err);
}

// Appends ": detail" only for a non-empty detail, so callers pass an empty view to mean none.
std::string with_detail(std::string head, std::string_view detail) {
  if (!detail.empty()) {
    head += ": ";
    head += detail;
  }
  return head;
}
}  // namespace

IoError IoError::from_errno(int err) {
  return IoError{io_error_kind_from_errno(err), errno_text(err), err};
}

// The context goes first: from_errno(ENOENT, "open x") yields a message starting "open x: ",
// followed by the text and the os error code.
IoError IoError::from_errno(int err, std::string_view context) {
  return IoError{io_error_kind_from_errno(err), fmt::format("{}: {}", context, errno_text(err)),
                 err};
}

namespace object_store {

Error Error::not_found(std::string_view path, std::string_view detail) {
  return Error(ErrorKind::NotFound,
               with_detail(fmt::format("Object at location {} not found", path), detail));
}
Error Error::permission_denied(std::string_view path, std::string_view detail) {
  return Error(ErrorKind::PermissionDenied,
               with_detail(fmt::format("permission denied for {}", path), detail));
}
Error Error::unauthenticated(std::string_view path, std::string_view detail) {
  return Error(ErrorKind::Unauthenticated,
               with_detail(fmt::format("unauthenticated for {}", path), detail));
}
Error Error::not_supported(std::string_view detail) {
  return Error(ErrorKind::NotSupported, with_detail("operation not supported", detail));
}
Error Error::already_exists(std::string_view path, std::string_view detail) {
  return Error(ErrorKind::AlreadyExists,
               with_detail(fmt::format("Object at location {} already exists", path), detail));
}
Error Error::precondition(std::string_view path, std::string_view detail) {
  return Error(ErrorKind::Precondition,
               with_detail(fmt::format("precondition failed for {}", path), detail));
}
Error Error::invalid_path(std::string_view path, std::string_view detail) {
  return Error(ErrorKind::InvalidPath,
               with_detail(fmt::format("invalid object path {}", path), detail));
}
// A Generic error keeps no message of its own; to_string builds one from the store name and the
// first cause.
Error Error::generic(std::string store, std::vector<Cause> causes) {
  Error e(ErrorKind::Generic, {});
  e.store_ = std::move(store);
  e.causes_ = std::move(causes);
  return e;
}

std::string Error::to_string() const {
  if (kind_ == ErrorKind::Generic) {
    // Only the first cause is shown; with no causes the text ends after "error: ".
    return fmt::format("Generic {} error: {}", store_,
                       causes_.empty() ? std::string_view() : std::string_view(causes_[0].message));
  }
  return message_;
}

}  // namespace object_store

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

StorageError StorageError::background_task_failed() {
  return io(IoErrorKind::Other, "background task failed");
}

std::string StorageError::to_string() const {
  struct Render {
    std::string operator()(const NoAdapter& v) const {
      // With an alias name present, the alias registry's not-registered message follows the scheme
      // after "; ".
      if (v.alias.empty()) return fmt::format("no adapter registered for scheme: {}", v.scheme);
      return fmt::format("no adapter registered for scheme: {}; {}", v.scheme,
                         zelk_aliases::AliasError::not_registered(v.alias).message());
    }
    std::string operator()(const ObjectStore& v) const {
      return fmt::format("{}: {}", kObjectStoreLabel, v.error.to_string());
    }
    std::string operator()(const Http& v) const { return fmt::format("HTTP error: {}", v.message); }
    std::string operator()(const Io& v) const { return fmt::format("I/O error: {}", v.error.message); }
    std::string operator()(const AdapterWrongType& v) const {
      return fmt::format("URL adapter for scheme {} returned wrong type from {}(): {}",
                         quote_text(v.scheme), v.method, v.detail);
    }
    std::string operator()(const AdapterNotImplemented& v) const {
      return fmt::format("adapter for scheme {} does not implement {}()", quote_text(v.scheme),
                         v.method);
    }
    std::string operator()(const AdapterRefused& v) const {
      return fmt::format("adapter for scheme {} refused {}(): {}", quote_text(v.scheme), v.method,
                         v.detail);
    }
    std::string operator()(const InvalidPath& v) const { return v.message; }
  };
  // std::visit calls the Render overload for whichever alternative v_ holds.
  return std::visit(Render{}, v_);
}

bool StorageError::is_not_found() const {
  // Only Io and ObjectStore errors can be not-found; every other alternative answers false.
  if (auto* io = get_if<Io>()) return io->error.kind == IoErrorKind::NotFound;
  if (auto* os = get_if<ObjectStore>()) return os->error.kind() == object_store::ErrorKind::NotFound;
  return false;
}

bool StorageError::is_refused_content() const {
  auto* io = get_if<Io>();
  // Any Io error of kind InvalidData answers true.
  return io != nullptr && io->error.kind == IoErrorKind::InvalidData;
}

StorageError untrusted_read_error(const zelk::UntrustedReadError& e, std::size_t max_bytes) {
  // An OS failure other than ENXIO stays a plain I/O error carrying its errno. ENXIO is described
  // as a not-regular file instead. Every other kind becomes refused content, described with
  // max_bytes.
  if (e.kind == zelk::UntrustedReadError::Kind::Os && e.err != ENXIO) return IoError::from_errno(e.err);
  zelk::UntrustedReadError shown = e;
  if (e.kind == zelk::UntrustedReadError::Kind::Os) shown.kind = zelk::UntrustedReadError::Kind::NotRegular;
  return StorageError::refused_content(zelk::describe(shown, max_bytes));
}

bool StorageError::is_permission_denied() const {
  if (auto* io = get_if<Io>()) return io->error.kind == IoErrorKind::PermissionDenied;
  if (auto* os = get_if<ObjectStore>()) {
    auto k = os->error.kind();
    return k == object_store::ErrorKind::PermissionDenied ||
           k == object_store::ErrorKind::Unauthenticated;
  }
  return false;
}

std::optional<int> StorageError::out_of_descriptors() const {
  // Passes a code through only when it reports running out of descriptors; an absent code gives
  // nullopt.
  auto of = [](const std::optional<int>& code) -> std::optional<int> {
    if (code && zelk::out_of_descriptors(*code)) return code;
    return std::nullopt;
  };
  if (auto* io = get_if<Io>()) return of(io->error.os_code);
  if (auto* http = get_if<Http>()) return of(http->os_code);
  if (auto* os = get_if<ObjectStore>()) {
    // The first cause whose I/O code is out of descriptors answers; causes without io are skipped.
    for (const auto& cause : os->error.causes()) {
      if (cause.io) {
        if (auto code = of(cause.io->os_code)) return code;
      }
    }
  }
  return std::nullopt;
}

bool StorageError::is_timeout() const {
  if (auto* io = get_if<Io>()) return io->error.kind == IoErrorKind::TimedOut;
  auto* os = get_if<ObjectStore>();
  // Only Generic object-store errors are searched; a cause of kind TimedOut anywhere in the chain
  // decides.
  if (os == nullptr || os->error.kind() != object_store::ErrorKind::Generic) return false;
  const auto& chain = os->error.causes();
  for (const auto& cause : chain) {
    if (cause.io && cause.io->kind == IoErrorKind::TimedOut) return true;
  }
  // Failing that, the first cause's message is lowercased (ASCII only) and searched for "timeout"
  // or "timed out", so "Request TIMEOUT" matches.
  if (chain.empty()) return false;
  std::string text = chain.front().message;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos;
}

}  // namespace zelk_storage
