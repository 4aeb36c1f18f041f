#include "zelk_storage/http_store.hpp"

#include <utility>

#include <fmt/format.h>

#include "zelk_url/redact.hpp"

namespace zelk_storage::http {

namespace {

// The client's error as the store's, with the system's error number when
// one ended the request.
StorageError http_error(Error e) {
  return StorageError::http(std::move(e.message), e.os_errno != 0 ? std::optional<int>(e.os_errno) : std::nullopt);
}

}  // namespace

std::string refused_status_message(std::uint16_t status, std::string_view url) {
  return fmt::format("HTTP {} for {}", status_text(status), zelk_url::redact_credentials(url));
}

asio::awaitable<zelk::Result<Bytes, StorageError>> read(std::string url_text, ReadBufferFn into) {
  auto client = Client::current();
  if (!client) co_return zelk::unexpected(http_error(std::move(client).error()));
  co_return co_await read(std::move(*client), std::move(url_text), into);
}

namespace {

// The whole object, or nullopt when its body is longer than `cap`.
asio::awaitable<zelk::Result<std::optional<Bytes>, StorageError>> get(std::shared_ptr<Client> client,
                                                                      std::string url_text, ReadBufferFn into,
                                                                      std::optional<std::size_t> cap) {
  Request request;
  request.method = Method::Get;
  request.url = url_text;
  request.into = into;
  request.max_body = cap;
  // A refused answer is reported by its status alone; its body is not read.
  request.body_only_on_success = true;
  auto response = co_await client->send(std::move(request));
  if (!response && response.error().kind == Error::Kind::TooLarge) co_return std::optional<Bytes>();
  if (!response) co_return zelk::unexpected(http_error(std::move(response).error()));
  // Every 2xx answer is the object (204: an empty one), except 206: this
  // read asks for no range, so a part of the object is never the whole.
  if (!response->is_success() || response->status == 206) {
    co_return zelk::unexpected(StorageError::http(refused_status_message(response->status, url_text)));
  }
  co_return std::optional<Bytes>(std::move(response->body));
}

}  // namespace

asio::awaitable<zelk::Result<Bytes, StorageError>> read(std::shared_ptr<Client> client,
                                                        std::string url_text, ReadBufferFn into) {
  auto got = co_await get(std::move(client), std::move(url_text), into, std::nullopt);
  if (!got) co_return zelk::unexpected(std::move(got).error());
  co_return std::move(**got);
}

asio::awaitable<zelk::Result<std::optional<Bytes>, StorageError>> read_at_most(std::string url_text,
                                                                               std::size_t max_bytes) {
  auto client = Client::current();
  if (!client) co_return zelk::unexpected(http_error(std::move(client).error()));
  co_return co_await get(std::move(*client), std::move(url_text), nullptr, max_bytes);
}

}  // namespace zelk_storage::http
