// Text pieces of the Google Cloud Storage and Azure dialects that the shared
// cloud helpers (cloud_http.hpp) do not hold: listed keys, form bodies, dates
// as these services write them, and signed queries kept out of error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store::encoding {

// An object path from a key the service listed: nullopt when the strict parse
// refuses it or it would not name the same key again (the caller skips it).
std::optional<Path> path_from_listed_key(std::string_view key);


// "Mon, 14 Dec 2026 13:10:39 GMT".
std::string http_date(Time t);
// "2026-12-14T13:10:39Z".
std::string iso_extended(Time t);

// `url` with its query (from the first "?") removed.
std::string without_query(std::string_view url);
// `message` with every copy of `url` replaced by `url` without its query, so
// a transport error never repeats a signed query.
std::string redact_query(std::string message, std::string_view url);

}  // namespace zelk_storage::object_store::encoding
