// Classification and normalisation of location texts. Every function is pure,
// never fails and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "zelk_url/scheme.hpp"

namespace zelk_url {

enum class PathType : std::uint8_t { Windows = 0, Unc = 1, Posix = 2 };

// Length of the alias token <NAME> (NAME = [A-Z][A-Z0-9_]*) at the very start
// of `text`, brackets included; 0 when the text does not start with one.
std::size_t alias_token_prefix_len(std::string_view text) noexcept;
// True when `text` starts with an optional "/", an ASCII letter and ":".
bool is_windows_path_start(std::string_view text) noexcept;

// The scheme of a whole location text (alias token, "file://", relative text,
// fixed cloud/HTTP prefixes, "name://", else File).
Scheme get_scheme(std::string_view text);
// Unc for "//..." or two leading backslashes; Windows for a drive start;
// otherwise Posix.
PathType get_path_type(std::string_view text) noexcept;
// True when the text has no "://" and does not look absolute ("/", "//",
// two backslashes, or letter + ":"); true for the empty text.
bool is_relative_url(std::string_view text) noexcept;
// (text before the first "://", text after it), or ("", text) without one.
// Views into `text`.
std::pair<std::string_view, std::string_view> split_url(std::string_view text) noexcept;

// POSIX path normalisation with exactly Python's posixpath.normpath results.
std::string posix_normpath(std::string_view path);
// Appends posix_normpath(path) to `out`; allocates only if `out` must grow.
void posix_normpath_into(std::string_view path, std::string& out);

// (scheme, normalised path + "?" + query when the input had a "?").
std::pair<Scheme, std::string> get_normalized(std::string_view text);

// candidate == prefix, or candidate continues prefix with "/" right after it.
// Plain bytes: no case folding, no normalisation of either side.
bool is_prefix_match(std::string_view prefix, std::string_view candidate) noexcept;

// Appends the canonical text of `text` (what `Url::parse(text).to_str()`
// gives) to `out`, without building a `Url`.
void append_canonical(std::string_view text, std::string& out);

// Trim, Url::parse, to_str, then drop every trailing "/". The text of a
// PrefixKey; "/" and "//" give the empty text.
std::string canonical_prefix(std::string_view text);

}  // namespace zelk_url
