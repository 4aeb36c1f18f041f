#include "zelk_storage/http_store.hpp"

#include <utility>

#include <fmt/format.h>

namespace zelk_storage::http {

std::string refused_status_message(std::uint16_t status, std::string_view url) {
  return fmt::format("HTTP {} for {}", status_text(status), url);
}

asio::awaitable<zelk::Result<Bytes, StorageError>> read(std::string url_text, ReadBufferFn into) {
  auto client = Client::current();
  if (!client) co_return zelk::unexpected(StorageError::http(std::move(client).error().message));
  co_return co_await read(std::move(*client), std::move(url_text), into);
}

asio::awaitable<zelk::Result<Bytes, StorageError>> read(std::shared_ptr<Client> client,
                                                        std::string url_text, ReadBufferFn into) {
  Request request;
  request.method = Method::Get;
  request.url = url_text;
  request.into = into;
  // A refused answer is reported by its status alone; its body is not read.
  request.body_only_on_success = true;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return zelk::unexpected(StorageError::http(std::move(response).error().message));
  if (!response->is_success()) {
    co_return zelk::unexpected(StorageError::http(refused_status_message(response->status, url_text)));
  }
  co_return std::move(response->body);
}

}  // namespace zelk_storage::http
