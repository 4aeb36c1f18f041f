// Rules that every HTTP handle of the project applies before it sends
// anything: the asynchronous storage client and the blocking client of
// service access alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_storage::http {

// A header name is a token: visible ASCII without separators that would
// change how the line is read.
bool valid_header_name(std::string_view name);

// No CR, LF or NUL: those would end the line and let a value add headers.
bool valid_header_value(std::string_view value);

// A loopback host in its one canonical spelling: "localhost", a dotted quad
// in 127.0.0.0/8 whose parts carry no leading zero, or "[::1]" (ASCII
// case-insensitive). Other spellings of the same addresses ("127.0.0.08",
// "127.1", "0x7f.0.0.1", "[0::1]") are not loopback hosts: URL parsers and
// resolvers read them apart, so what one parser calls loopback another may
// hand to /etc/hosts or DNS.
bool canonical_loopback_host(std::string_view host);

// The host and port of a plain "http://" URL (scheme ASCII
// case-insensitive): the authority ends at the first "/", "?" or "#"; an
// absent or empty port is 80. nullopt for another scheme, user information,
// an empty host, or a port that is not a number from 1 to 65535 written
// without a leading zero.
struct HttpAuthority {
  std::string host;  // "[::1]" keeps its brackets
  std::uint16_t port = 80;
};
std::optional<HttpAuthority> plain_http_authority(std::string_view url);

// For a plain-http URL whose host is a canonical loopback host: the address
// and port that a request carrying secrets there must connect to
// ("127.0.0.1:8080", "[::1]:80"; "localhost" is 127.0.0.1), so that no
// other reading of the URL and no resolver can send it elsewhere. nullopt for
// any other URL.
std::optional<std::string> loopback_connect_address(std::string_view url);

// libcurl's process-wide initialisation, done once; its result code
// (CURLE_OK, 0, on success).
int curl_global_init_once();

}  // namespace zelk_storage::http
