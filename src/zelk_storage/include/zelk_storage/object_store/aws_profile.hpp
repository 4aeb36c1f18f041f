// The shared AWS config and credentials files: parsing and profile lookup.
//
// Both files are INI-like. Section lines name a profile ("[default]",
// "[profile dev]" in the config file, "[dev]" in the credentials file) or an
// SSO session ("[sso-session corp]"); property lines are "key = value";
// lines that start with "#" or ";" are comments, and so is the rest of a
// property line from a "#" or ";" that follows whitespace (on a section line
// from any "#" or ";" after the "]"). An indented line right after a property
// continues its value: the value gets "\n" and the trimmed line. Keys are
// matched case-insensitively.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_storage::object_store::aws {

using Properties = std::map<std::string, std::string>;  // lower-case key -> value

struct ProfileSet {
  std::map<std::string, Properties> profiles;
  std::map<std::string, Properties> sso_sessions;

  const Properties* profile(std::string_view name) const;
  const Properties* sso_session(std::string_view name) const;
};

enum class ProfileFileKind { Config, Credentials };

// Merges one file's text into `into`. In the config file "[profile x]" names
// profile x and a bare "[x]" counts only for "default" ("[profile default]"
// wins over "[default]"); in the credentials file every "[x]" names profile x.
// A key given twice in a section keeps its last value; a section given twice
// adds to the first. Malformed lines are skipped.
void parse_profile_file(std::string_view text, ProfileFileKind kind, ProfileSet& into);

// The value of `key` in `props` with its surrounding whitespace trimmed, or
// nullopt when it is absent or empty.
std::optional<std::string> property(const Properties& props, std::string_view key);

}  // namespace zelk_storage::object_store::aws
