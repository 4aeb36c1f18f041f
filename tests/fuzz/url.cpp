// URL parsing, normalisation, joins, prefix keys, and texts of URLs with
// their signatures and credentials left out.
#include <cstdlib>

#include "fuzz_target.hpp"
#include "zelk_path/path.hpp"
#include "zelk_url/normalize.hpp"
#include "zelk_url/prefix_index.hpp"
#include "zelk_url/redact.hpp"
#include "zelk_url/url.hpp"

ZELK_FUZZ_TARGET(url) {
  using zelk_url::Url;
  auto [a, b] = zelk_fuzz::split2(zelk_fuzz::as_text(data, size));
  const Url u = Url::parse(a);
  // An object URL's canonical text names the same location. (File, Alias and
  // Relative URLs render their path alone or after "./", so texts such as
  // "file://rel/x", "alias://" or "relative:///x" read back as another kind by
  // design; a custom scheme with the empty name, "://x", too.) Parsing trims,
  // so a path left ending in blanks ("a /") loses them.
  using zelk_url::Scheme;
  const std::string text = u.to_str();
  const bool trimmed_away = !text.empty() && zelk_path::trim_whitespace(text) != text;
  const bool object_url = u.scheme() == Scheme::S3 || u.scheme() == Scheme::Gs || u.scheme() == Scheme::Abfs ||
                          u.scheme() == Scheme::Abfss || u.scheme() == Scheme::Http ||
                          u.scheme() == Scheme::Https || u.scheme() == Scheme::Api ||
                          (u.scheme() == Scheme::Custom && !u.scheme().name().empty());
  if (object_url && !trimmed_away && !(Url::parse(text) == u)) std::abort();
  const std::string once = zelk_url::posix_normpath(a);
  if (zelk_url::posix_normpath(once) != once) std::abort();
  (void)u.parent();
  (void)u.parts();
  (void)u.name();
  (void)Url::from_path(a);
  const Url v = Url::parse(b);
  (void)u.join(v);
  (void)(u / b);
  const zelk_url::PrefixKey ka(a), kb(b);
  (void)ka.covers(kb);
  (void)zelk_url::is_prefix_match(zelk_url::canonical_prefix(a), zelk_url::canonical_prefix(b));
  (void)zelk_url::split_url(a);
  (void)zelk_url::get_path_type(a);
  // What is left out stays out: nothing of the redacted text is left out again.
  const std::string redacted = zelk_url::redact_credentials(a);
  if (zelk_url::redact_credentials(redacted) != redacted) std::abort();
  return 0;
}
