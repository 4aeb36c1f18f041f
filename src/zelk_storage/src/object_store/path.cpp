/*
 * Keeps an object path as slash-joined segment text with no leading or trailing slash, the empty
 * text being the root. parse accepts text only if no segment is empty, ".", ".." or holds a
 * control character, and keeps it as given. from_lenient and child percent-encode what a segment
 * may not hold, and decoded_segments undoes that encoding segment by segment. The remaining
 * methods split and compare the stored text at slashes.
 */
#include "zelk_storage/object_store/path.hpp"

#include <string>

namespace zelk_storage::object_store {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_control(unsigned char c) { return c < 32 || c == 127; }

// Percent-encodes what a segment may not hold: '%' (so the encoding can be
// undone), control characters, and the dots of a "." or ".." segment.
void append_encoded_segment(std::string& out, std::string_view seg) {
  if (seg == "." || seg == "..") {
    // "." becomes "%2E" and ".." becomes "%2E%2E", so neither reads as a dot segment any more.
    for (std::size_t i = 0; i < seg.size(); ++i) out += "%2E";
    return;
  }
  for (unsigned char c : seg) {
    // A newline (0x0A) is written as "%0A" and '%' as "%25".
    if (c == '%' || is_control(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode(std::string_view seg) {
  std::string out;
  out.reserve(seg.size());
  for (std::size_t i = 0; i < seg.size(); ++i) {
    // Two characters must follow the '%': a lone "%" or "%4" at the end, or a pair that is not hex
    // such as "%zz", is copied as it stands. Lowercase hex is accepted too, so "%2e" and "%2E"
    // both give ".".
    if (seg[i] == '%' && i + 2 < seg.size()) {
      int hi = hex_value(seg[i + 1]);
      int lo = hex_value(seg[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += seg[i];
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

std::string escape_char(unsigned char c) {
  // Control characters are shown as the escape a reader can recognise.
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\0': return "\\0";
    default: {
      std::string s = "\\u{";
      if (c >= 16) s += kHex[c >> 4];
      s += kHex[c & 15];
      s += '}';
      return s;
    }
  }
}

Error invalid(std::string detail) {
  return Error(ErrorKind::InvalidPath,
               "Encountered object with invalid path: " + std::move(detail));
}

}  // namespace

zelk::Result<Path, Error> Path::parse(std::string_view text) {
  std::string_view body = text;
  // One slash is stripped at each end, so "/a/b/" parses as "a/b" and "/" or "" as the root, while
  // "//a" still starts with an empty segment and fails.
  if (!body.empty() && body.front() == '/') body.remove_prefix(1);
  if (!body.empty() && body.back() == '/') body.remove_suffix(1);
  if (body.empty()) return Path();

  std::size_t start = 0;
  while (true) {
    std::size_t end = body.find('/', start);
    // substr with npos takes the rest of the text as the last segment.
    std::string_view seg = body.substr(start, end == std::string_view::npos ? end : end - start);
    if (seg.empty()) {
      return zelk::unexpected(
          invalid("Path " + quote(text) + " contained empty path segment"));
    }
    std::string illegal;
    if (seg == "." || seg == "..") {
      illegal = std::string(seg);
    } else {
      for (unsigned char c : seg) {
        if (is_control(c)) {
          illegal = escape_char(c);
          break;
        }
      }
    }
    if (!illegal.empty()) {
      return zelk::unexpected(invalid(
          "Error parsing Path " + quote(text) + ": Encountered illegal character sequence " +
                    quote(illegal) + " whilst parsing path segment " + quote(seg)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A strict path keeps its text as given; '%' stays literal in cloud keys.
  return Path(std::string(body));
}

Path Path::from_lenient(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  std::size_t start = 0;
  // The `<=` lets the text after the last slash be read; empty segments from repeated or edge
  // slashes are dropped, so "//a///b/" becomes "a/b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view seg = text.substr(start, end - start);
    if (!seg.empty()) {
      if (!raw.empty()) raw += '/';
      append_encoded_segment(raw, seg);
    }
    start = end + 1;
  }
  return Path(std::move(raw));
}

std::vector<std::string_view> Path::parts() const {
  std::vector<std::string_view> out;
  std::string_view s = raw_;
  std::size_t start = 0;
  // The root gives an empty vector.
  while (start < s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> Path::decoded_segments() const {
  std::vector<std::string> out;
  for (std::string_view p : parts()) out.push_back(decode(p));
  return out;
}

std::string_view Path::filename() const noexcept {
  std::string_view s = raw_;
  std::size_t slash = s.rfind('/');
  // The root, and a one-segment path, return the whole text.
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

Path Path::child(std::string_view segment) const {
  // An empty segment leaves the path unchanged; otherwise "a" with child "x" gives "a/x", and the
  // root with child "x" gives "x".
  if (segment.empty()) return *this;
  std::string raw = raw_;
  if (!raw.empty()) raw += '/';
  append_encoded_segment(raw, segment);
  return Path(std::move(raw));
}

bool Path::is_prefix_of(const Path& other) const noexcept {
  // A strict prefix on whole segments: the root is a prefix of every other path, and "a" of "a/b"
  // but not of "ab" or of "a" itself.
  if (raw_.empty()) return !other.raw_.empty();
  return other.raw_.size() > raw_.size() && other.raw_.compare(0, raw_.size(), raw_) == 0 &&
         other.raw_[raw_.size()] == '/';
}

std::string_view Path::relative_part(const Path& other) const noexcept {
  std::string_view o = other.raw_;
  if (raw_.empty()) return o;
  // Skips the prefix and its slash: "a" against "a/b/c" gives "b/c"; a path not under this one
  // comes back whole.
  if (is_prefix_of(other)) return o.substr(raw_.size() + 1);
  return o;
}

}  // namespace zelk_storage::object_store
