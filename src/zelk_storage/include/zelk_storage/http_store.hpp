// HTTP(S) objects for the storage registry: whole-object reads by GET.
//
// Only reads are served over plain HTTP(S). stat and exists of http and
// https URLs are not served here: the registry's routing refuses those
// schemes with its no-adapter error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zelk_common/result.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_storage/http_client.hpp"

namespace zelk_storage::http {

// GET `url_text` (the URL's canonical text, query included) with the
// client of the current process, no headers of its own, and collect the
// whole body of a 2xx answer into one buffer: the one `into` makes when the
// answer announces a long enough length (Request::into).
//   - the client cannot be had, the URL is refused, the connection, TLS or
//     the client's time-out fails, the body breaks off: StorageError::Http
//     with the client's error text;
//   - a status outside 200..299, or 206 (part of the object, which no read
//     here asks for): StorageError::Http with the text "HTTP {code} {reason}
//     for {url_text}" (status_text gives the middle; signatures and
//     credentials of the URL left out, zelk_url::redact_credentials); the
//     body of an answer outside 200..299 is not read. Any other 2xx answer's
//     body is the object, 204's empty one included.
// Runs on the awaiting coroutine's executor; retries nothing.
asio::awaitable<zelk::Result<Bytes, StorageError>> read(std::string url_text, ReadBufferFn into = nullptr);

// The same with a given client (tests, or a caller with its own settings).
asio::awaitable<zelk::Result<Bytes, StorageError>> read(std::shared_ptr<Client> client,
                                                        std::string url_text, ReadBufferFn into = nullptr);

// The same without `into`, taking in at most `max_bytes` of the body:
// nullopt for a longer one, refused at its announced length where it has one.
asio::awaitable<zelk::Result<std::optional<Bytes>, StorageError>> read_at_most(std::string url_text,
                                                                               std::size_t max_bytes);

// "HTTP {code} {reason} for {url}" for a refused status, the URL without
// its signatures and credentials.
std::string refused_status_message(std::uint16_t status, std::string_view url);

}  // namespace zelk_storage::http
