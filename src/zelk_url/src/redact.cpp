#include "zelk_url/redact.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace zelk_url {

namespace {

// Lower case, as compared.
constexpr std::array<std::string_view, 10> kCredentialParameters = {
    "x-amz-signature",       // S3 Signature Version 4
    "x-amz-credential",      // its access key id and scope
    "x-amz-security-token",  // a temporary credential's session token
    "signature",             // S3 Signature Version 2, GCS V2 (and CloudFront)
    "awsaccesskeyid",        // S3 Signature Version 2's access key id
    "x-goog-signature",      // GCS V4
    "x-goog-credential",     // its signer and scope
    "googleaccessid",        // GCS V2's signer
    "sig",                   // Azure shared access signature
    "access_token",          // an OAuth bearer token in the query
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where a URL's parameter, or its authority, ends in a text that quotes it.
bool ends_part(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`';
}

// Where an authority ends: a path, a query or a fragment begins.
bool ends_authority(char c) { return ends_part(c) || c == '/' || c == '?' || c == '#'; }

bool ends_name(char c) { return ends_part(c) || c == '&' || c == '?' || c == '#' || c == '='; }
bool ends_value(char c) { return ends_part(c) || c == '&' || c == '#'; }

}  // namespace

bool is_credential_parameter(std::string_view name) {
  // The longest known name is short: anything longer is none of them, and
  // the decoded name fits a buffer on the stack.
  constexpr std::size_t kLongest = 32;
  char decoded[kLongest];
  std::size_t length = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (length == kLongest) return false;
    char c = name[i];
    if (c == '%' && i + 2 < name.size()) {
      const int hi = hex_value(name[i + 1]);
      const int lo = hex_value(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    decoded[length++] = lower(c);
  }
  return std::find(kCredentialParameters.begin(), kCredentialParameters.end(),
                   std::string_view(decoded, length)) != kCredentialParameters.end();
}

bool may_carry_credentials(std::string_view text) noexcept {
  // One memchr each: a message without any of them is the common case.
  return text.find('@') != std::string_view::npos || text.find('?') != std::string_view::npos ||
         text.find('&') != std::string_view::npos;
}

std::string redact_credentials(std::string_view text) {
  if (!may_carry_credentials(text)) return std::string(text);
  // The spans to leave out, [begin, end), in any order.
  std::vector<std::pair<std::size_t, std::size_t>> spans;

  // A password runs from the first ":" to the last "@" of an authority:
  // the word right after "//", or a word that stands on its own, as a
  // store's message quotes a bucket segment (invalid bucket name
  // "key:secret@b"). A word after one "/" or three is a path segment,
  // where an "@" names no user. Each word is looked at once, from the first
  // "@" in it, so the pass stays linear.
  for (std::size_t at = text.find('@'); at != std::string_view::npos;) {
    std::size_t start = at;
    while (start > 0 && !ends_authority(text[start - 1])) --start;
    std::size_t end = at;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    std::size_t slashes = 0;
    while (slashes < start && slashes < 3 && text[start - 1 - slashes] == '/') ++slashes;
    if (slashes == 0 || slashes == 2) {
      const std::string_view word = text.substr(start, end - start);
      const auto user_end = word.rfind('@');
      const auto colon = word.substr(0, user_end).find(':');
      if (colon != std::string_view::npos && colon + 1 != user_end) {
        spans.emplace_back(start + colon + 1, start + user_end);
      }
    }
    at = end < text.size() ? text.find('@', end) : std::string_view::npos;
  }
  // A "?" or "&" inside a password is left out with it. Both are met in
  // the order of the text, so one pass over the passwords does.
  const std::size_t passwords = spans.size();
  std::size_t next_password = 0;
  auto in_password = [&](std::size_t i) {
    while (next_password < passwords && spans[next_password].second <= i) ++next_password;
    return next_password < passwords && spans[next_password].first <= i;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((text[i] != '?' && text[i] != '&') || in_password(i)) continue;
    std::size_t eq = i + 1;
    while (eq < text.size() && !ends_name(text[eq])) ++eq;
    if (eq == text.size() || text[eq] != '=' || eq == i + 1) continue;
    if (!is_credential_parameter(text.substr(i + 1, eq - i - 1))) continue;
    std::size_t end = eq + 1;
    while (end < text.size() && !ends_value(text[end])) ++end;
    if (end > eq + 1) spans.emplace_back(eq + 1, end);
    i = end - 1;
  }

  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t k = 0; k < spans.size();) {
    std::size_t begin = spans[k].first;
    std::size_t end = spans[k].second;
    for (++k; k < spans.size() && spans[k].first <= end; ++k) end = std::max(end, spans[k].second);
    if (begin < copied) begin = copied;
    out.append(text.substr(copied, begin - copied));
    out.append(kRedacted);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace zelk_url
