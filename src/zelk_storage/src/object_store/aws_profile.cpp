// Parsing of the shared config and credentials files.
#include "zelk_storage/object_store/aws_profile.hpp"

#include <cctype>
#include <utility>

namespace zelk_storage::object_store::aws {
namespace {

// Newline is not listed because lines are already split on it; a CR left before the newline is
// trimmed as space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Cuts a trailing comment: from a "#" or ";" that follows whitespace (or
// any, when `anywhere`).
std::string_view strip_comment(std::string_view line, bool anywhere) {
  // Without anywhere, "a#b" keeps the # while "a #b" becomes "a".
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == '#' || line[i] == ';') && (anywhere || (i > 0 && is_space(line[i - 1])))) {
      return trim(line.substr(0, i));
    }
  }
  return trim(line);
}

enum class SectionKind { None, Profile, BareDefault, SsoSession, Ignored };

struct Section {
  SectionKind kind = SectionKind::None;
  std::string name;
};

// Text after "]" is allowed only if it is a comment. A prefix needs whitespace after it, so
// "[profile  x]" names x but "[profilex]" is ignored. In the credentials file the whole inner text
// is the name, so "[profile x]" names "profile x".
Section parse_section(std::string_view line, ProfileFileKind file) {
  // line starts with "["
  auto close = line.find(']');
  if (close == std::string_view::npos) return {SectionKind::Ignored, {}};
  if (!strip_comment(line.substr(close + 1), true).empty()) return {SectionKind::Ignored, {}};
  std::string_view inner = trim(line.substr(1, close - 1));
  if (inner.empty()) return {SectionKind::Ignored, {}};

  auto split_prefixed = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (inner.size() <= prefix.size() || inner.substr(0, prefix.size()) != prefix) return std::nullopt;
    if (!is_space(inner[prefix.size()])) return std::nullopt;
    auto rest = trim(inner.substr(prefix.size()));
    if (rest.empty()) return std::nullopt;
    return rest;
  };

  if (file == ProfileFileKind::Credentials) return {SectionKind::Profile, std::string(inner)};
  if (auto name = split_prefixed("profile")) return {SectionKind::Profile, std::string(*name)};
  if (auto name = split_prefixed("sso-session")) return {SectionKind::SsoSession, std::string(*name)};
  // A bare "[default]" counts only in the config file; in the credentials file it was already
  // taken as a profile name above.
  if (inner == "default") return {SectionKind::BareDefault, "default"};
  return {SectionKind::Ignored, {}};
}

}  // namespace

const Properties* ProfileSet::profile(std::string_view name) const {
  auto it = profiles.find(std::string(name));
  return it == profiles.end() ? nullptr : &it->second;
}

const Properties* ProfileSet::sso_session(std::string_view name) const {
  auto it = sso_sessions.find(std::string(name));
  return it == sso_sessions.end() ? nullptr : &it->second;
}

// Fills local maps first and merges key by key, so a second file adds or overwrites keys of a
// profile without dropping the others.
void parse_profile_file(std::string_view text, ProfileFileKind kind, ProfileSet& into) {
  std::map<std::string, Properties> profiles;
  std::map<std::string, Properties> sessions;
  Properties bare_default;
  bool bare_default_seen = false;

  Properties* current = nullptr;  // section being filled; nullptr: skipping
  std::string last_key;           // property a continuation line extends

  std::size_t pos = 0;
  // The <= test lets a last line without a newline be read; pos then jumps past the end to stop.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      Section s = parse_section(line, kind);
      last_key.clear();
      switch (s.kind) {
        case SectionKind::Profile: current = &profiles[s.name]; break;
        case SectionKind::SsoSession: current = &sessions[s.name]; break;
        case SectionKind::BareDefault:
          current = &bare_default;
          bare_default_seen = true;
          break;
        default: current = nullptr; break;
      }
      continue;
    }
    // Properties of ignored sections, or before any section, are dropped.
    if (current == nullptr) continue;

    // raw cannot be empty here since its trimmed form is not. A continuation is joined with a
    // newline, unless the value is still empty: "key =" followed by "  a" gives "a".
    if (is_space(raw.front())) {
      // An indented line continues the property above it.
      if (last_key.empty()) continue;
      auto more = strip_comment(line, false);
      std::string& value = (*current)[last_key];
      if (!value.empty() || !more.empty()) {
        if (!value.empty()) value += '\n';
        value += more;
      }
      continue;
    }

    // Clearing last_key stops a later indented line attaching to a key above a malformed line.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      last_key.clear();
      continue;
    }
    auto key = trim(line.substr(0, eq));
    if (key.empty()) {
      last_key.clear();
      continue;
    }
    // Keys are lowercased so lookups ignore case; values keep theirs.
    last_key = lower(key);
    (*current)[last_key] = std::string(strip_comment(line.substr(eq + 1), false));
  }

  // In config, "[profile default]" wins over a bare "[default]" outright, not key by key.
  if (bare_default_seen && !profiles.contains("default")) profiles["default"] = std::move(bare_default);
  for (auto& [name, props] : profiles) {
    auto& target = into.profiles[name];
    for (auto& [k, v] : props) target[k] = std::move(v);
  }
  for (auto& [name, props] : sessions) {
    auto& target = into.sso_sessions[name];
    for (auto& [k, v] : props) target[k] = std::move(v);
  }
}

// A value that is only whitespace counts as absent, so "aws_access_key_id =" is the same as
// leaving the key out.
std::optional<std::string> property(const Properties& props, std::string_view key) {
  auto it = props.find(std::string(key));
  if (it == props.end()) return std::nullopt;
  auto v = trim(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace zelk_storage::object_store::aws
