/*
 * Checks how StorageError renders as text and how it classifies itself as not-found,
 * permission-denied or timeout, using one table of cases. It also pins the order of the variant's
 * alternatives and the escaping done by quote_text. Finally it checks how IoError::from_errno maps
 * errno values to kinds and shapes its message.
 */
#include "zelk_storage/error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk_storage {
namespace {

using object_store::Cause;
namespace os = object_store;

// One table row: an error, its expected to_string() text, and the three expected answers of
// is_not_found, is_permission_denied and is_timeout.
struct Case {
  std::string name;
  StorageError error;
  std::string text;  // empty: not checked
  bool not_found;
  bool permission_denied;
  bool timeout;
};

// Rows cover every constructor shown; several pin edge cases where text and kind disagree. An
// Other I/O error whose message says "timed out" is no timeout, and neither is an object-store
// not-found whose text mentions "timeout". A TimedOut I/O cause three links deep in a generic
// chain does count.
std::vector<Case> cases() {
  // Wraps an IoError of a given kind in a StorageError, so the I/O rows stay one line each.
  auto io = [](IoErrorKind k, std::string m) { return StorageError(IoError::make(k, std::move(m))); };
  return {
      {"no_adapter", StorageError::no_adapter("ftp"), "no adapter registered for scheme: ftp", false,
       false, false},
      {"no_adapter_alias", StorageError::no_adapter("alias", "<DATA>"),
       "no adapter registered for scheme: alias; alias not registered: <DATA>", false, false, false},
      {"not_implemented", StorageError::AdapterNotImplemented{"mem", "copy"},
       "adapter for scheme \"mem\" does not implement copy()", false, false, false},
      {"wrong_type", StorageError::AdapterWrongType{"my\"s\\x\n", "stat", "expected dict"},
       "URL adapter for scheme \"my\\\"s\\\\x\\n\" returned wrong type from stat(): expected dict",
       false, false, false},
      {"refused", StorageError::AdapterRefused{"mem", "write", "read-only"},
       "adapter for scheme \"mem\" refused write(): read-only", false, false, false},
      {"invalid_path", StorageError::InvalidPath{"embedded null byte"}, "embedded null byte", false, false,
       false},
      {"http_404_and_timeout_never_classify",
       StorageError::http("status 404 Not Found; operation timed out"),
       "HTTP error: status 404 Not Found; operation timed out", false, false, false},
      {"io_not_found", io(IoErrorKind::NotFound, "gone"), "I/O error: gone", true, false, false},
      {"io_permission", io(IoErrorKind::PermissionDenied, "no"), "I/O error: no", false, true, false},
      {"io_timed_out", io(IoErrorKind::TimedOut, "slow"), "I/O error: slow", false, false, true},
      {"io_other_saying_timed_out", io(IoErrorKind::Other, "timed out"), "", false, false, false},
      {"io_from_errno", StorageError(IoError::from_errno(ENOENT)),
       "I/O error: No such file or directory (os error 2)", true, false, false},
      {"os_not_found_mentioning_timeout", StorageError(os::Error::not_found("b/k", "timeout")),
       "object store error: Object at location b/k not found: timeout", true, false, false},
      {"os_permission", StorageError(os::Error::permission_denied("b/k")), "", false, true, false},
      {"os_unauthenticated", StorageError(os::Error::unauthenticated("b/k")), "", false, true,
       false},
      {"os_not_supported", StorageError(os::Error::not_supported("signing")), "", false, false,
       false},
      {"os_generic_plain", StorageError(os::Error::generic("S3", "connection closed")),
       "object store error: Generic S3 error: connection closed", false, false, false},
      {"os_generic_io_timeout_deep_in_chain",
       StorageError(os::Error::generic(
           "GCS", {Cause::text("request failed"), Cause::text("client error"),
                   Cause::from_io(IoError::make(IoErrorKind::TimedOut, "deadline"))})),
       "object store error: Generic GCS error: request failed", false, false, true},
      {"os_generic_text_timed_out_any_case",
       StorageError(os::Error::generic("S3", "Operation Timed Out after 30s")), "", false, false,
       true},
      {"os_generic_text_timeout", StorageError(os::Error::generic("Azure", "read TIMEOUT")), "",
       false, false, true},
      // Only the first link's text is read; deeper texts count only as I/O kinds.
      {"os_generic_timeout_text_deeper_only",
       StorageError(os::Error::generic("S3", {Cause::text("request failed"),
                                              Cause::text("timed out")})),
       "", false, false, false},
      {"background_task_failed", StorageError::background_task_failed(),
       "I/O error: background task failed", false, false, false},
  };
}

TEST(StorageErrorTest, DisplayAndClassification) {
  for (const auto& c : cases()) {
    // Tags any failure inside the loop with the row's name, since all rows share one test body.
    SCOPED_TRACE(c.name);
    if (!c.text.empty()) {
      EXPECT_EQ(c.error.to_string(), c.text);
    }
    // All three predicates are checked on every row, so each row also asserts the two
    // classifications it must not have.
    EXPECT_EQ(c.error.is_not_found(), c.not_found);
    EXPECT_EQ(c.error.is_permission_denied(), c.permission_denied);
    EXPECT_EQ(c.error.is_timeout(), c.timeout);
  }
}

// index() exposes the position of the active alternative. Inserting or reordering an alternative
// in StorageError changes these numbers and fails here.
TEST(StorageErrorTest, VariantOrderAndConversions) {
  EXPECT_EQ(StorageError::no_adapter("x").index(), 0u);
  EXPECT_EQ(StorageError(os::Error::not_supported("x")).index(), 1u);
  EXPECT_EQ(StorageError::http("x").index(), 2u);
  EXPECT_EQ(StorageError(IoError::other("x")).index(), 3u);
  EXPECT_EQ(StorageError(StorageError::AdapterWrongType{}).index(), 4u);
  EXPECT_EQ(StorageError(StorageError::AdapterNotImplemented{}).index(), 5u);
  EXPECT_EQ(StorageError(StorageError::AdapterRefused{}).index(), 6u);
  EXPECT_EQ(StorageError(StorageError::InvalidPath{}).index(), 7u);
}

TEST(StorageErrorTest, QuotedForm) {
  struct Q { std::string in, out; };
  for (const auto& q : std::vector<Q>{{"mem", "\"mem\""},
                                      {"", "\"\""},
                                      {"a\"b\\c", "\"a\\\"b\\\\c\""},
                                      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
                                      {std::string("z\0y", 3), "\"z\\0y\""},
                                      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
                                      {"caf\xc3\xa9", "\"caf\xc3\xa9\""}}) {
    // Streams the raw input on failure, because the expected strings are hard to read once
    // escaped.
    EXPECT_EQ(quote_text(q.in), q.out) << q.in;
  }
}

TEST(IoErrorTest, KindsFromErrno) {
  struct E { int err; IoErrorKind kind; };
  // EACCES and EPERM both map to PermissionDenied. EIO shows that an errno without its own kind
  // falls to Other.
  for (const auto& e : std::vector<E>{{ENOENT, IoErrorKind::NotFound},
                                      {EACCES, IoErrorKind::PermissionDenied},
                                      {EPERM, IoErrorKind::PermissionDenied},
                                      {ETIMEDOUT, IoErrorKind::TimedOut},
                                      {EEXIST, IoErrorKind::AlreadyExists},
                                      {ENOTDIR, IoErrorKind::NotADirectory},
                                      {EISDIR, IoErrorKind::IsADirectory},
                                      {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
                                      {ENOSPC, IoErrorKind::StorageFull},
                                      {EIO, IoErrorKind::Other}}) {
    // The second argument is context text that from_errno puts before the system message.
    IoError io = IoError::from_errno(e.err, "open /x");
    EXPECT_EQ(io.kind, e.kind) << e.err;
    EXPECT_EQ(io.os_code, e.err);
    // Message shape is "context: system text (os error N)". For ENOENT this gives "open /x: … (os
    // error 2)", and the io_from_errno row shows the system text for that code.
    EXPECT_TRUE(io.message.starts_with("open /x: ")) << io.message;
    EXPECT_TRUE(io.message.ends_with("(os error " + std::to_string(e.err) + ")")) << io.message;
  }
}

}  // namespace
}  // namespace zelk_storage
