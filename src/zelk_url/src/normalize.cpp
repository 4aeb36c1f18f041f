#include "zelk_url/normalize.hpp"

#include "normalize_impl.hpp"
#include "zelk_path/path.hpp"
#include "zelk_url/url.hpp"

namespace zelk_url {
namespace {

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool looks_absolute(std::string_view t) noexcept {
  if (t.empty()) return false;
  if (t[0] == '/') return true;
  if (t.size() < 2) return false;
  return (t[0] == '\\' && t[1] == '\\') || (is_ascii_letter(t[0]) && t[1] == ':');
}

constexpr std::string_view kSep = "://";
constexpr std::string_view kLocalhost = "localhost";

}  // namespace

std::size_t alias_token_prefix_len(std::string_view t) noexcept {
  if (t.size() < 3 || t[0] != '<' || !(t[1] >= 'A' && t[1] <= 'Z')) return 0;
  for (std::size_t i = 2; i < t.size(); ++i) {
    char c = t[i];
    if (c == '>') return i + 1;
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return 0;
  }
  return 0;
}

bool is_windows_path_start(std::string_view t) noexcept {
  if (!t.empty() && t[0] == '/') t.remove_prefix(1);
  return t.size() >= 2 && is_ascii_letter(t[0]) && t[1] == ':';
}

Scheme get_scheme(std::string_view t) {
  if (alias_token_prefix_len(t) != 0) return Scheme::Alias;
  if (t.starts_with("file://")) return Scheme::File;
  // The fixed prefixes all contain "://", so the relative test below could
  // not have held for them: trying them first keeps the common cases free of
  // any search.
  if (t.starts_with("s3://")) return Scheme::S3;
  if (t.starts_with("gs://")) return Scheme::Gs;
  if (t.starts_with("abfss://")) return Scheme::Abfss;
  if (t.starts_with("abfs://")) return Scheme::Abfs;
  if (t.starts_with("api://")) return Scheme::Api;
  if (t.starts_with("https://")) return Scheme::Https;
  if (t.starts_with("http://")) return Scheme::Http;
  auto pos = t.find(kSep);
  if (pos == std::string_view::npos) return looks_absolute(t) ? Scheme::File : Scheme::Relative;
  return Scheme::from_scheme_str(t.substr(0, pos));
}

PathType get_path_type(std::string_view t) noexcept {
  if (t.size() >= 2 && ((t[0] == '/' && t[1] == '/') || (t[0] == '\\' && t[1] == '\\'))) return PathType::Unc;
  if (is_windows_path_start(t)) return PathType::Windows;
  return PathType::Posix;
}

bool is_relative_url(std::string_view t) noexcept { return !looks_absolute(t) && t.find(kSep) == std::string_view::npos; }

std::pair<std::string_view, std::string_view> split_url(std::string_view t) noexcept {
  auto pos = t.find(kSep);
  if (pos == std::string_view::npos) return {std::string_view(), t};
  return {t.substr(0, pos), t.substr(pos + kSep.size())};
}

namespace {

// True when `path` (non-empty) is its own normal form: at most two leading
// slashes (exactly two only when a third does not follow), no empty, "." or
// ".." component, no trailing slash. Most paths are; they are then copied
// whole. A leading ".." run is normal too, but rare enough to take the slow
// path.
bool is_normal(std::string_view path) noexcept {
  const char* p = path.data();
  const std::size_t n = path.size();
  std::size_t i = 0;
  if (p[0] == '/') {
    i = (n >= 2 && p[1] == '/') ? 2 : 1;
    if (i == n) return true;  // "/" or "//"
    if (p[i] == '/') return false;
  }
  // A "." or ".." component at i (the start of a component).
  auto dots = [&](std::size_t at) {
    if (p[at] != '.') return false;
    if (at + 1 == n || p[at + 1] == '/') return true;
    return p[at + 1] == '.' && (at + 2 == n || p[at + 2] == '/');
  };
  if (dots(i)) return false;
  for (; i < n; ++i) {
    if (p[i] != '/') continue;
    if (i + 1 == n || p[i + 1] == '/' || dots(i + 1)) return false;
  }
  return true;
}

// Writes the normal form of a non-empty, not already normal `path` to `buf`
// (room for path.size() + 1 bytes) and answers its length. With
// `upper_first`, the path's first byte (a drive letter) is written in upper
// case, as if the input had it so.
std::size_t normpath_core(std::string_view path, char* const buf, bool upper_first) noexcept {
  const char* p = path.data();
  const char* const first = p;
  const char* const e = p + path.size();
  std::size_t w = 0;
  if (*p == '/') {
    buf[w++] = '/';
    if (path.size() >= 2 && p[1] == '/' && (path.size() == 2 || p[2] != '/')) buf[w++] = '/';
  }
  const bool rooted = w > 0;
  const std::size_t base = w;  // components start here, joined by "/"
  std::size_t kept = 0;        // kept components other than ".."
  while (p < e) {
    while (p < e && *p == '/') ++p;
    if (p == e) break;
    // Copy the component while scanning it (the write position never passes
    // the read position), then take it back if it is "." or a resolved "..".
    const std::size_t mark = w;
    if (w > base) buf[w++] = '/';
    const std::size_t c = w;
    if (upper_first && p == first) {
      buf[w++] = static_cast<char>(*p++ & ~0x20);
    }
    while (p < e && *p != '/') buf[w++] = *p++;
    const std::size_t len = w - c;
    if (len == 1 && buf[c] == '.') {
      w = mark;
    } else if (len == 2 && buf[c] == '.' && buf[c + 1] == '.') {
      if (kept > 0) {
        w = mark;
        while (w > base && buf[w - 1] != '/') --w;
        if (w > base) --w;  // the separator before the removed component
        --kept;
      } else if (rooted) {
        w = mark;  // nothing climbs above the root
      }
    } else {
      ++kept;
    }
  }
  if (w == 0) buf[w++] = '.';
  return w;
}

// posix_normpath_into; `upper_first` as for normpath_core.
void normpath_into(std::string_view path, std::string& out, bool upper_first) {
  if (path.empty()) {
    out.push_back('.');
    return;
  }
  if (is_normal(path)) {
    const std::size_t start = out.size();
    out.append(path);
    if (upper_first) out[start] = static_cast<char>(out[start] & ~0x20);
    return;
  }
  // The result is never longer than the input (an empty result becomes ".").
  // A path of ordinary length is normalised on the stack so that `out` grows
  // once, to the result's size (not at all when that fits its inline room).
  constexpr std::size_t kStackRoom = 512;
  if (path.size() < kStackRoom) {
    char tmp[kStackRoom];
    out.append(tmp, normpath_core(path, tmp, upper_first));
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + path.size() + 1);
  out.resize(start + normpath_core(path, out.data() + start, upper_first));
}

}  // namespace

void posix_normpath_into(std::string_view path, std::string& out) { normpath_into(path, out, false); }

std::string posix_normpath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  posix_normpath_into(path, out);
  return out;
}

namespace detail {

bool normalize(std::string_view text, Scheme& scheme, std::string& out_path, std::string& query) {
  if (text.empty()) {
    scheme = Scheme::Relative;
    return false;
  }
  auto plain = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  std::string_view t = plain(text.front()) && plain(text.back()) ? text : zelk_path::trim_whitespace(text);
  // Only a text with backslashes needs a converted copy: on the stack when
  // it is of ordinary length.
  char stack_copy[512];
  std::string heap_copy;
  if (t.find('\\') != std::string_view::npos) {
    char* copy = stack_copy;
    if (t.size() > sizeof stack_copy) {
      heap_copy.resize(t.size());
      copy = heap_copy.data();
    }
    for (std::size_t i = 0; i < t.size(); ++i) copy[i] = t[i] == '\\' ? '/' : t[i];
    t = std::string_view(copy, t.size());
  }
  std::string_view rest = t;
  auto sep = t.find(kSep);
  if (sep == std::string_view::npos) {
    // Without "://" only the alias, relative and absolute-path tests of
    // get_scheme can decide.
    scheme = alias_token_prefix_len(t) ? Scheme::Alias : looks_absolute(t) ? Scheme::File : Scheme::Relative;
  } else {
    rest = t.substr(sep + kSep.size());
    scheme = sep == 0 ? get_scheme(rest) : Scheme::from_scheme_str(t.substr(0, sep));
    // "file://localhost/x" names the absolute path "/x" (any case of the
    // host); every other text after "file://" is the path as it stands.
    if (scheme == Scheme::File && sep != 0 && rest.size() > kLocalhost.size() && rest[kLocalhost.size()] == '/' &&
        zelk_path::ascii_iequals(rest.substr(0, kLocalhost.size()), kLocalhost)) {
      rest.remove_prefix(kLocalhost.size());
    }
  }

  std::string_view path = rest;
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    path = rest.substr(0, q);
    query.assign(rest.substr(q + 1));
  }

  bool upper_drive = false;
  if (scheme == Scheme::File && get_path_type(path) == PathType::Windows) {
    if (path[0] == '/') path.remove_prefix(1);
    // Upper-cased as the first byte is copied, before ".." can remove the
    // drive component.
    upper_drive = path[0] >= 'a' && path[0] <= 'z';
  }
  normpath_into(path, out_path, upper_drive);
  return q != std::string_view::npos;
}

}  // namespace detail

std::pair<Scheme, std::string> get_normalized(std::string_view text) {
  Scheme scheme;
  std::string path, query;
  if (detail::normalize(text, scheme, path, query)) {
    path.push_back('?');
    path.append(query);
  }
  return {std::move(scheme), std::move(path)};
}

bool is_prefix_match(std::string_view prefix, std::string_view candidate) noexcept {
  if (candidate.size() == prefix.size()) return candidate == prefix;
  return candidate.size() > prefix.size() && candidate[prefix.size()] == '/' && candidate.starts_with(prefix);
}

void append_canonical(std::string_view text, std::string& out) {
  // Scratch parts, reused by every call on this thread.
  thread_local std::string path, query;
  path.clear();
  query.clear();
  Scheme scheme;
  detail::normalize(text, scheme, path, query);
  switch (scheme.kind()) {
    case Scheme::File:
    case Scheme::Alias:
      break;
    case Scheme::Relative:
      if (!path.empty() && path[0] != '.') out.append("./");
      break;
    default:
      out.append(scheme.name());
      out.append("://");
      break;
  }
  out.append(path);
  if (!query.empty()) {
    out.push_back('?');
    out.append(query);
  }
}

std::string canonical_prefix(std::string_view text) {
  std::string s;
  append_canonical(zelk_path::trim_whitespace(text), s);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace zelk_url
