// Expansion of paths as configuration files write them: "$." is the
// directory of the configuration file (one more dot per level up), "~" the
// user's home, "$NAME" / "${NAME}" an environment variable. Never fails:
// whatever fits no rule is carried through unchanged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_aliases {

// Where expansion reads the outside world. The default reads the process
// environment (never changing it) and the user database.
struct ExpandEnv {
  // The variable's value when set to valid UTF-8, else nullopt.
  std::function<std::optional<std::string>(std::string_view name)> var;
  // The current user's home from the user database (UTF-8, invalid
  // sequences replaced), or nullopt. Used only when HOME is unusable.
  std::function<std::optional<std::string>()> user_home;

  static const ExpandEnv& process();
};

// `anchor` is the URL or path of the configuration file holding `path`.
// Object URLs (anything holding "://" once backslashes are read as "/")
// come back unchanged. Climbing with ".." never removes the root of a local
// anchor. A "~" followed by anything but "/" or the end is kept and warned
// about on target "zelk.native.aliases"; expanded values are never logged.
std::string expand_alias_path(std::string_view path,
                              std::optional<std::string_view> anchor = std::nullopt);
std::string expand_alias_path(std::string_view path, std::optional<std::string_view> anchor,
                              const ExpandEnv& env);

}  // namespace zelk_aliases
