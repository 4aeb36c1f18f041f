/*
 * Builds and transforms Url values that hold a scheme, a path, a query and an optional shared
 * anchor. parse fills scheme, path and query through detail::normalize, and from_path feeds it
 * text with backslashes turned into slashes. to_str computes the exact length and lets append_to
 * write the text. join accepts only relative or alias right-hand sides: it concatenates directly
 * when plain_append shows nothing is left to normalise, and otherwise calls posix_normpath_into.
 * parent and operator/ are built on join.
 */
#include "zelk_url/url.hpp"

#include "normalize_impl.hpp"
#include "zelk_path/path.hpp"

namespace zelk_url {
namespace {

bool is_root(std::string_view p) noexcept { return p == "/" || p == "//"; }

// True when appending `b` to a normalised, non-root `a` with one "/" leaves
// nothing for normalisation to do: `b` starts with a plain component and,
// being normalised itself, holds no "." or ".." further on.
bool plain_append(std::string_view a, std::string_view b) noexcept {
  // Each of these needs normalising after a join: "." + "/" + "x" gives "./x", a leading "/" in b
  // doubles the separator, and b "." adds a useless step.
  if (a == "." || b.empty() || b[0] == '/' || b == ".") return false;
  // ".." only counts as a whole component, so "..x/y" still takes the fast path while "../y" does
  // not.
  return !(b.starts_with("..") && (b.size() == 2 || b[2] == '/'));
}

}  // namespace

std::string_view to_string(UrlError e) noexcept {
  switch (e) {
    case UrlError::JoinAbsolute:
      return "JoinAbsolute";
  }
  return "JoinAbsolute";
}

Url Url::parse(std::string_view text) {
  Url u;
  detail::normalize(text, u.scheme_, u.path_, u.query_);
  return u;
}

Url Url::from_path(std::string_view os_path_bytes) {
  std::string text = zelk_path::utf8_lossy(os_path_bytes);
  // Windows separators reach normalize as "/", so "a\\b" is read the same as "a/b".
  for (char& c : text)
    if (c == '\\') c = '/';
  return parse(text);
}

// The parts are stored without normalisation, but join's fast path assumes a normalised path, so
// callers must pass one.
Url Url::from_parts(Scheme scheme, std::string path, std::string query) {
  Url u;
  u.scheme_ = std::move(scheme);
  u.path_ = std::move(path);
  u.query_ = std::move(query);
  return u;
}

void Url::append_to(std::string& out) const {
  switch (scheme_.kind()) {
    case Scheme::File:
    case Scheme::Alias:
      out.append(path_);
      break;
    case Scheme::Relative:
      // Relative text is prefixed with "./" so it reads back as relative: "a/b" becomes "./a/b",
      // while "../x" and "." are written unchanged.
      if (!path_.empty() && path_[0] != '.') out.append("./");
      out.append(path_);
      break;
    default:
      out.append(scheme_.name());
      out.append("://");
      out.append(path_);
      break;
  }
  if (!query_.empty()) {
    out.push_back('?');
    out.append(query_);
  }
}

std::string Url::to_str() const {
  // The exact size, so a text that fits the string's inline room allocates
  // nothing and a longer one allocates once.
  std::size_t n = path_.size() + (query_.empty() ? 0 : 1 + query_.size());
  switch (scheme_.kind()) {
    case Scheme::File:
    case Scheme::Alias:
      break;
    case Scheme::Relative:
      // This must make the same choice as append_to, or the reserve would be off by the two bytes
      // of "./".
      if (!path_.empty() && path_[0] != '.') n += 2;
      break;
    default:
      n += scheme_.name().size() + 3;
      break;
  }
  std::string out;
  out.reserve(n);
  append_to(out);
  return out;
}

zelk::Result<Url, UrlError> Url::join(const Url& other) const {
  // An other with any other scheme, such as http or s3, cannot be appended and gives JoinAbsolute.
  if (other.scheme_ != Scheme::Relative && other.scheme_ != Scheme::Alias) return zelk::unexpected(UrlError::JoinAbsolute);
  Url u;
  u.scheme_ = scheme_;
  u.anchor_ = anchor_;
  // The left query takes precedence, and the right one is used only when the left has none.
  u.query_ = query_.empty() ? other.query_ : query_;
  const std::string& a = path_;
  const std::string& b = other.path_;
  if (a.empty()) {
    u.path_ = b;
  } else if (b.empty()) {
    u.path_ = a;
  } else if (!is_root(a) && plain_append(a, b)) {
    u.path_.reserve(a.size() + 1 + b.size());
    u.path_.append(a).push_back('/');
    u.path_.append(b);
  } else {
    std::string joined;
    joined.reserve(a.size() + 1 + b.size());
    joined.append(a);
    // Onto a root the separator is already there ("/" + "x" is "/x", not
    // the share path "//x").
    if (!is_root(a) || b[0] == '/') joined.push_back('/');
    joined.append(b);
    posix_normpath_into(joined, u.path_);
  }
  return u;
}

Url Url::parent() const {
  // An empty path is its own parent.
  if (path_.empty()) return *this;
  std::string_view last = name();
  // A real last name is cut at the last "/" with no normalisation: "a" gives ".", "/a" gives "/",
  // "//a" gives "//" and "/p/q" gives "/p".
  if (!last.empty() && last != "." && last != "..") {
    Url u;
    u.scheme_ = scheme_;
    u.anchor_ = anchor_;
    u.query_ = query_;
    auto slash = path_.rfind('/');
    if (slash == std::string::npos)
      u.path_ = ".";
    else if (slash == 0 || (slash == 1 && path_[0] == '/'))
      u.path_.assign(path_, 0, slash + 1);  // "/" or "//"
    else
      u.path_.assign(path_, 0, slash);
    return u;
  }
  // For a last part of ".", ".." or empty, the parent is a join with "..". kUp is Relative, so
  // join cannot return JoinAbsolute here.
  static const Url kUp = Url::from_parts(Scheme::Relative, "..");
  return std::move(join(kUp).value());
}

std::string_view Url::name() const noexcept {
  std::string_view p = path_;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Empty pieces are dropped, so "/a//b/" gives {"a","b"}. The views point into path_ and stay valid
// only while this Url is unchanged.
std::vector<std::string_view> Url::parts() const {
  std::vector<std::string_view> out;
  std::string_view p = path_;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Only cwd-relative URLs take an anchor, and an empty dir clears it. Copies of the result share
// the one anchor string.
Url Url::anchored(std::string dir) const {
  if (!is_cwd_relative()) return *this;
  Url u = *this;
  if (dir.empty()) {
    u.anchor_.reset();
  } else {
    u.anchor_ = std::make_shared<const std::string>(std::move(dir));
  }
  return u;
}

// The name is parsed as a URL, so a name whose scheme is neither relative nor alias gives
// JoinAbsolute.
zelk::Result<Url, UrlError> operator/(const Url& url, std::string_view name) { return url.join(Url::parse(name)); }

}  // namespace zelk_url
