/*
 * Checks and normalizes scope URLs. A URL naming the reserved marker file is refused, as is one
 * whose path parts are only "." and "..". An accepted path gets a trailing "/" while its scheme,
 * query and anchor are kept. ScopeError renders each refusal kind as a message.
 */
#include "zelk_storage/scope.hpp"

#include "zelk_storage/error.hpp"

namespace zelk_storage::scope {

std::string ScopeError::to_string() const {
  switch (kind_) {
    case Kind::ReservedMarker:
      return "scope url names a reserved marker file (not a scope directory): " + url_;
    case Kind::Degenerate:
      return "scope url is degenerate (no path segment to bound the scope): " + quote_text(url_);
  }
  return {};
}

zelk::Result<ScopeUrl, ScopeError> ScopeUrl::make(zelk_url::Url url) {
  if (url.name() == kReservedMarkerName) {
    return zelk::unexpected(ScopeError(ScopeError::Kind::ReservedMarker, url.to_str()));
  }
  // Example: parts ".", ".." are Degenerate; a single ordinary part bounds the scope.
  bool bounded = false;
  for (std::string_view part : url.parts()) {
    if (part != "." && part != "..") {
      bounded = true;
      break;
    }
  }
  if (!bounded) {
    return zelk::unexpected(ScopeError(ScopeError::Kind::Degenerate, url.to_str()));
  }
  // A path that already ends in "/" is accepted unchanged.
  if (url.path().ends_with('/')) return ScopeUrl(std::move(url));
  // A relative path keeps the directory it was fixed to.
  return ScopeUrl(
      zelk_url::Url::from_parts(url.scheme(), url.path() + "/", url.query()).anchored(std::string(url.anchor())));
}

}  // namespace zelk_storage::scope
