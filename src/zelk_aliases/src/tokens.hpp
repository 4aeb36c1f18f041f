// Hand-written matchers for the three token patterns: a leading token
// "^<([A-Z][A-Z0-9_]*)>", a token anywhere "<([A-Z][A-Z0-9_]*)>" and a bare
// name "^[A-Z][A-Z0-9_]*$" ("$" only at the very end, ASCII classes only).
// They run on every URL of every I/O call, so they stay allocation-free.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelk_aliases::detail {

constexpr bool is_name_start(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_name_char(char c) noexcept {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '_';
}

// Length of the token at the start of `s` (brackets included), or 0.
constexpr std::size_t leading_token_len(std::string_view s) noexcept {
  if (s.size() < 3 || s[0] != '<' || !is_name_start(s[1])) return 0;
  std::size_t i = 2;
  while (i < s.size() && is_name_char(s[i])) ++i;
  return (i < s.size() && s[i] == '>') ? i + 1 : 0;
}

constexpr bool has_embedded_token(std::string_view s) noexcept {
  for (auto pos = s.find('<'); pos != std::string_view::npos; pos = s.find('<', pos + 1)) {
    if (leading_token_len(s.substr(pos)) != 0) return true;
  }
  return false;
}

constexpr bool is_bare_name(std::string_view s) noexcept {
  if (s.empty() || !is_name_start(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

}  // namespace zelk_aliases::detail
