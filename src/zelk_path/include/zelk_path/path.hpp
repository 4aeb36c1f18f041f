// Path-text helpers shared by the URL model and the local storage code.
#pragma once

#include <string>
#include <string_view>

namespace zelk_path {

// The text without leading and trailing white space (the Unicode White_Space
// characters, decoded from UTF-8). A view into `text`; allocates nothing.
std::string_view trim_whitespace(std::string_view text);

// trim_whitespace, then every backslash becomes "/". Nothing else changes.
std::string normalize_separators(std::string_view text);

// When the text has at least two bytes, an ASCII letter and then ":", a copy
// with that letter in upper case; otherwise an unchanged copy.
std::string uppercase_windows_drive(std::string_view text);

// The bytes decoded as UTF-8, every invalid sequence (each maximal invalid
// subpart) replaced by U+FFFD. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// ASCII case-insensitive equality (scheme names, header names).
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace zelk_path
