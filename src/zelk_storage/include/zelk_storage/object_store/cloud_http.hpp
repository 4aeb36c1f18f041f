// Pieces every HTTP object-store dialect shares: the rules for the handles a
// store sends through (http and https only, plain http only when allowed),
// key encoding, sending through the process's HTTP client with transport
// failures turned into store errors, status codes into error kinds, HTTP
// and ISO 8601 dates, and XML bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "zelk_common/result.hpp"
#include "zelk_storage/http_client.hpp"
#include "zelk_storage/object_store/error.hpp"
#include "zelk_storage/object_store/path.hpp"
#include "zelk_storage/object_store/store.hpp"

namespace zelk_storage::object_store::cloud {

// Whether the requests a base URL receives carry credentials (signatures,
// tokens, keys) or go anonymously (an emulator that takes none).
enum class Carries : std::uint8_t { Secrets, Nothing };

// A base URL a store may send to: "http" or "https", a host (and port), an
// optional path; no user information, query or fragment. Plain http only
// when `allow_http`, and, for requests that carry secrets, only to a
// canonical loopback host (http::canonical_loopback_host), the one rule of
// every endpoint that secrets go to over plain http: `send` pins such a
// connection to that address. Answers the URL without trailing "/"; a
// refusal is a generic error of `store` that names the variable
// `allow_variable` which would allow plain http.
zelk::Result<std::string, Error> checked_base_url(std::string_view url, bool allow_http,
                                                 std::string_view store,
                                                 std::string_view allow_variable,
                                                 Carries carries = Carries::Secrets);

// True for the texts a "true" switch variable accepts: "1", "true", "yes",
// "on" (ASCII case-insensitive).
bool env_flag(std::string_view value);
// The value of an environment variable; nullopt when unset. `empty_is_unset`
// also answers nullopt for an empty value.
std::optional<std::string> env_var(const char* name, bool empty_is_unset = true);

// A form body or query: "k1=v1&k2=v2", names and values percent-encoded
// (only the unreserved characters stay).
using FormParams = std::vector<std::pair<std::string, std::string>>;
std::string form_encode(const FormParams& params);

// A key in the request path: each segment percent-encoded on its own (only
// the unreserved characters stay), joined by "/". A segment "." or ".." has
// its dots encoded too, or the HTTP client would resolve it away and reach
// another key. With `keep_slash` false the whole key is one segment.
std::string encode_key(std::string_view key, bool keep_slash = true);
inline std::string encode_key(const Path& key) { return encode_key(key.as_str()); }

// The refusal of a bucket (container) name that no request of `store` can
// carry: "invalid {noun} name {quoted name}". A name with a user part
// ("key:secret@bucket", which other tools read as credentials) is quoted
// with its password left out and the note that the stores take no
// credentials from a URL.
Error invalid_bucket_name(std::string_view store, std::string_view noun, std::string_view name);

// The refusal of an object operation on a bucket's (container's) root, the
// empty key: its URL would list, create or delete the bucket itself, never
// reach an object. `what`: "read", "write", "delete", "copy", "sign".
Error bucket_root(std::string_view what);
// A head of the root: no object has the empty key (not-found, so that stat
// and exists go on to the listing).
Error bucket_root_is_no_object();

// The one way out of the process for a request of a store or of a
// credential source: the HTTP client of the calling process, no redirects,
// and a plain-http request to a canonical loopback host connected to that
// address only, never through a resolver or a proxy
// (http::loopback_connect_address), unless the request names its address
// already (Request::connect_to). It takes in at most kControlAnswerCap
// bytes of the answer unless the request says otherwise (http::Request::max_body).
asio::awaitable<zelk::Result<http::Response, http::Error>> send_pinned(http::Request request);

// Sends one request through send_pinned. A failure
// to send or receive is a generic error of `store` whose cause keeps the
// transfer's kind as an I/O error (a time-out stays recognisable). A request
// without a time-out of its own runs as long as it keeps moving bytes
// (transfer_limits()).
Async<http::Response> send(http::Request request, std::string_view store);

// The most bytes a store takes in for an answer that is not an object's
// body: a listing page, a token, a credential or metadata document, a copy
// or upload answer. Far beyond what a service sends; an answer past it is
// refused, not taken in.
inline constexpr std::size_t kControlAnswerCap = std::size_t{32} << 20;
// The max_body of a read of a whole object: as large as the object is.
inline constexpr std::size_t kUncapped = ~std::size_t{0};

// An object read's body taken in up to `cap`; nullopt for a body over it.
zelk::Result<std::optional<Bytes>, Error> at_most(zelk::Result<Bytes, Error> got);

// A body that is larger than its request takes (http::Request::max_body,
// Kind::TooLarge of the client): a generic error of `store` that
// is_over_cap() recognises.
Error over_cap(std::string store, std::string_view detail);
bool is_over_cap(const Error& error);

// A read of a whole object is answered only by 200: 206 or 204 (half an
// object, or none) is a generic error of `store`, never the object.
zelk::Result<void, Error> check_whole_object(std::string_view store, std::string_view location,
                                             const http::Response& answer);

// The limits of a store request without a time-out of its own: no total,
// a connect time-out and a stall limit.
http::Request::ProgressLimits transfer_limits();

// Whether a request may be sent again after a failure: `Idempotent` after
// any transient failure; `Once` (a conditional create, whose repeat after a
// lost success would report the object as already there) only when the
// server cannot have acted: a refused connection, 429 or 503. A `Once`
// request goes on a fresh connection, so that an idle connection the server
// closed unseen cannot fail it.
enum class Retry : std::uint8_t { Idempotent, Once };

// A failure that another attempt of the same request may not meet.
bool transient(const zelk::Result<http::Response, Error>& result, Retry retry);

// Sends the request that `attempt` builds, again after a growing pause while
// the failure is transient, at most three times in all. `attempt` builds a
// new request each time, so a signature and its date are fresh.
Async<http::Response> with_retries(Retry retry, std::function<Async<http::Response>()> attempt);

// The error a refused request stands for: 404 not found, 401
// unauthenticated, 403 permission denied, 412 precondition failed; any other
// status a generic error of `store`. `detail` (the service's own error code
// and message) follows the status in the text; it must hold no secret.
Error status_error(std::string_view store, std::string_view location, std::uint16_t status,
                   std::string_view detail);

// Fails with a generic error of `store` when the body of `answer` does not
// match the base64 checksum `expected` of `algorithm` (checksum::of) that
// the store answered with for `location`. A CRC32C that the client computed
// on arrival (Request::crc32c_of_body_with) is used as it stands.
zelk::Result<void, Error> check_body(std::string_view store, std::string_view location,
                                     std::string_view algorithm, std::string_view expected,
                                     const http::Response& answer);

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 7231 IMF-fixdate).
std::optional<Time> parse_http_date(std::string_view text);
// "2024-02-29T23:59:59.123Z" and "+hh:mm" offsets; fraction optional.
std::optional<Time> parse_iso8601(std::string_view text);

// Parses an XML body; nullopt when it is not well-formed XML.
bool load_xml(pugi::xml_document& doc, const Bytes& body);
// The text of the first child element called `name`; empty when absent.
std::string_view child_text(const pugi::xml_node& node, const char* name);

// Visible ASCII (32..126 and tab); a header value outside it counts as absent.
bool is_visible_ascii(std::string_view text);

}  // namespace zelk_storage::object_store::cloud
