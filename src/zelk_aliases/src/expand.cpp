#include "zelk_aliases/expand.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "zelk_log/log.hpp"
#include "zelk_path/path.hpp"

namespace zelk_aliases {
namespace {

constexpr std::string_view kTarget = "zelk.native.aliases";

std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool is_valid_utf8(std::string_view s) { return zelk_path::utf8_lossy(s) == s; }

std::optional<std::string> process_var(std::string_view name) {
  // A name with "=" or NUL cannot be a variable name; getenv would match a
  // different entry.
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> process_user_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd pw{};
  passwd* result = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return std::nullopt;
    return zelk_path::utf8_lossy(pw.pw_dir);
  }
}

std::vector<std::string_view> split_all(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool is_drive(std::string_view piece) {
  return piece.size() == 2 && piece[1] == ':' &&
         ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z'));
}


// "$." (one more dot per level up) resolved against the anchor's directory.
// `s` is the path with backslashes already turned into "/".
std::string anchor_step(const std::string& s, std::optional<std::string_view> anchor) {
  std::size_t i = 1;
  while (i < s.size() && s[i] == '.') ++i;
  const std::size_t dots = i - 1;
  std::string_view rest = std::string_view(s).substr(i);
  if (rest.starts_with('/')) rest.remove_prefix(1);

  const std::string a = slashes(anchor.value_or(std::string_view{}));
  std::string_view prefix, body;
  if (auto k = a.find("://"); k != std::string::npos) {
    prefix = std::string_view(a).substr(0, k + 3);
    body = std::string_view(a).substr(k + 3);
  } else if (a.find('/') != std::string::npos) {
    body = a;
  } else {
    return rest.empty() ? std::string(".") : std::string(rest);
  }

  std::vector<std::string_view> parts = split_all(body);

  // The root of a local anchor ("/", "//" of a share, a drive "C:") is never
  // climbed past: "$./../../x" at "/p/c.yaml" is "/x", not the relative "x".
  // Object-store anchors have no such root: their bucket can be climbed out of.
  std::size_t root = 0;
  bool drive_root = false;
  if (prefix.empty() || zelk_path::ascii_iequals(prefix, "file://")) {
    if (body.starts_with("//") && !body.starts_with("///")) {
      root = 2;
    } else if (body.starts_with('/')) {
      root = 1;
    }
    if (root < parts.size() && root <= 1 && is_drive(parts[root])) {
      ++root;
      drive_root = true;
    }
  }

  std::size_t keep = parts.size() > dots ? parts.size() - dots : 0;
  parts.resize(std::max(keep, root));

  for (std::string_view piece : split_all(rest)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (parts.size() > root) parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }

  std::string out(prefix);
  if (root != 0 && parts.size() == root) {
    // Only the root is left: render it as a root, not as an empty text.
    if (drive_root) {
      for (std::size_t k = 0; k < root; ++k) {
        if (k) out += '/';
        out += parts[k];
      }
      out += '/';
    } else {
      out.append(root, '/');
    }
  } else {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k) out += '/';
      out += parts[k];
    }
  }
  if (s.ends_with('/') && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

void warn_literal_tilde(const std::string& text) {
  if (!zelk_log::enabled(kTarget, zelk_log::Level::Warn)) return;
  zelk_log::dispatch(zelk_log::Event{
      kTarget, zelk_log::Level::Warn, __FILE__, static_cast<std::uint32_t>(__LINE__), __func__,
      "only a bare `~` expands to the home directory; keeping the path literal",
      {zelk_log::Field{"path", text}}});
}

// Rewrites a leading "~" in place.
void user_step(std::string& text, const ExpandEnv& env) {
  if (text.empty() || text[0] != '~') return;
  if (text.size() != 1 && text[1] != '/') {
    warn_literal_tilde(text);
    return;
  }
  std::optional<std::string> home = env.var ? env.var("HOME") : std::nullopt;
  if (!home && env.user_home) home = env.user_home();
  if (!home) return;
  const bool was_empty = home->empty();
  while (!home->empty() && home->back() == '/') home->pop_back();
  if (home->empty() && !was_empty && text.size() == 1) {
    text = "/";  // HOME is the root itself
    return;
  }
  text.replace(0, 1, *home);
}

bool is_var_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string env_step(std::string_view t, const ExpandEnv& env) {
  std::string out;
  out.reserve(t.size());
  // The first "}" at or after the last search start, remembered so that a
  // text of many unclosed "${" is still scanned once, not once per "${".
  std::size_t next_close = 0;
  bool close_known = false;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '$') {
      out += t[i++];
      continue;
    }
    std::string_view name;
    std::size_t end;
    if (i + 1 < t.size() && t[i + 1] == '{') {
      if (!close_known || (next_close != std::string_view::npos && next_close < i + 2)) {
        next_close = t.find('}', i + 2);
        close_known = true;
      }
      const std::size_t close = next_close;
      if (close == std::string_view::npos) {
        out += '$';
        ++i;
        continue;
      }
      name = t.substr(i + 2, close - (i + 2));
      end = close + 1;
    } else {
      std::size_t j = i + 1;
      while (j < t.size() && is_var_char(t[j])) ++j;
      name = t.substr(i + 1, j - i - 1);
      end = j;
    }
    std::optional<std::string> value;
    if (!name.empty() && env.var) value = env.var(name);
    if (value) {
      out += *value;  // not rescanned
    } else {
      out.append(t.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

}  // namespace

const ExpandEnv& ExpandEnv::process() {
  // Never destroyed, like the alias registry: a runtime thread may still
  // expand a path while the process runs its static destructors.
  static const ExpandEnv* env = new ExpandEnv{&process_var, &process_user_home};
  return *env;
}

std::string expand_alias_path(std::string_view path, std::optional<std::string_view> anchor) {
  return expand_alias_path(path, anchor, ExpandEnv::process());
}

std::string expand_alias_path(std::string_view path, std::optional<std::string_view> anchor,
                              const ExpandEnv& env) {
  // The URL test reads backslashes as "/", so "https:\\host\$VAR" is still a
  // URL and never has a variable spliced into it.
  std::string s = slashes(path);
  if (s.find("://") != std::string::npos) return std::string(path);

  std::string text = path.starts_with("$.") ? anchor_step(s, anchor) : std::string(path);
  user_step(text, env);
  text = env_step(text, env);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace zelk_aliases
