// The location of one object inside an object store: a sequence of non-empty
// segments joined by "/", never starting or ending with "/".
//
// Two ways in: the strict `parse`, for keys that must name exactly what they
// say (cloud keys), and the lenient `from_lenient`, which never fails and is
// used for local file-system paths. Inside a segment the characters '%' and
// the control characters are kept percent-encoded, and a segment that would
// read "." or ".." keeps its dots encoded, so a `Path` never holds a segment
// that climbs or stays in place; `decoded_segments` gives the original text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk_common/result.hpp"
#include "zelk_storage/object_store/error.hpp"

namespace zelk_storage::object_store {

class Path {
 public:
  // The root: no segments (a whole bucket, or "/" of the local store).
  Path() = default;

  // Strict parse. One leading and one trailing "/" are ignored; an empty
  // remainder is the root. Every segment must be non-empty, must not be "."
  // or "..", and must hold no control character (0-31, 127). The error is the
  // invalid-path error, whose text is
  //   Encountered object with invalid path: Path "<key>" contained empty path segment
  //   Encountered object with invalid path: Error parsing Path "<key>":
  //     Encountered illegal character sequence "<seq>" whilst parsing path segment "<seg>"
  static zelk::Result<Path, Error> parse(std::string_view text);

  // Lenient conversion: split at "/", drop empty segments, encode what a
  // segment may not hold. Never fails.
  static Path from_lenient(std::string_view text);

  // Segments joined by "/" (encoded form); empty for the root.
  const std::string& as_str() const noexcept { return raw_; }
  bool is_root() const noexcept { return raw_.empty(); }

  // Segments in their encoded form.
  std::vector<std::string_view> parts() const;
  // Segments with percent-escapes undone: the names as the caller wrote them.
  std::vector<std::string> decoded_segments() const;
  // The last segment (encoded form); empty for the root.
  std::string_view filename() const noexcept;

  // This path followed by one more segment, given in plain (unencoded) text
  // and encoded like a lenient segment. An empty segment leaves the path as is.
  Path child(std::string_view segment) const;

  // True when `other` lies strictly below this path at a segment boundary.
  bool is_prefix_of(const Path& other) const noexcept;

  // `other` with this path and the following "/" removed from its front; the
  // whole of `other` when this path is not a prefix of it.
  std::string_view relative_part(const Path& other) const noexcept;

  friend bool operator==(const Path&, const Path&) = default;

 private:
  explicit Path(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

}  // namespace zelk_storage::object_store
