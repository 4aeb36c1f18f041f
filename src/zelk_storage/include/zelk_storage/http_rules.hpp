// Rules that every HTTP handle of the project applies before it sends
// anything: the asynchronous storage client and the blocking client of
// service access alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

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

// The addresses "localhost" stands for: the IPv4 and the IPv6 loopback
// address, so that it reaches a server that listens on either, and never
// what a resolver or /etc/hosts would make of the name.
std::vector<std::string> localhost_addresses();

// For a plain-http URL whose host is a canonical loopback host: the address
// and port that a request carrying secrets there must connect to
// ("127.0.0.1:8080", "[::1]:80", "localhost:8080"), so that no other reading
// of the URL and no resolver can send it elsewhere. nullopt for any other
// URL. "localhost" stays a name: pin_connections gives it
// localhost_addresses() alone.
std::optional<std::string> loopback_connect_address(std::string_view url);

// Curl lists that send every connection of a transfer, redirects included,
// to one address: CURLOPT_CONNECT_TO, and for "localhost:P" a
// CURLOPT_RESOLVE entry with localhost_addresses(). Freed with the object,
// which must outlive the transfer.
class PinnedConnections {
 public:
  PinnedConnections() = default;
  PinnedConnections(const PinnedConnections&) = delete;
  PinnedConnections& operator=(const PinnedConnections&) = delete;
  ~PinnedConnections();
  // Sets both options on `easy` for `address` (as loopback_connect_address
  // gives it, or a numeric "host:port"); false when memory ran out or curl
  // refused an option.
  bool apply(CURL* easy, std::string_view address);

 private:
  curl_slist* connect_to_ = nullptr;
  curl_slist* resolve_ = nullptr;
};

// Whether bytes that nobody asked for are waiting unread on a connection's
// socket: an answer behind the one just read, or anything that came while
// the connection lay idle. Never blocks; a socket that has ended (its peer
// closed it) counts as nothing waiting.
bool bytes_waiting(curl_socket_t fd);

// The body length that one Content-Length header value gives: a decimal
// number, or a comma-separated list of the same number. nullopt for
// anything else. Every client reads the header with this, and an answer
// whose Content-Length lines disagree (or one it cannot read) is an error:
// curl would frame the body by the last line, another reader by the first.
std::optional<std::uint64_t> content_length_value(std::string_view value);

// libcurl's process-wide initialisation, done once; its result code
// (CURLE_OK, 0, on success).
int curl_global_init_once();

}  // namespace zelk_storage::http
