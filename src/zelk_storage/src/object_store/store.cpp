#include "zelk_storage/object_store/store.hpp"

#include <utility>

namespace zelk_storage::object_store {

Async<PutResult> ObjectStore::put_if_absent(Path location, Bytes) {
  co_return zelk::unexpected(Error::not_supported(
      std::string(name()) + " cannot create " + location.as_str() + " conditionally"));
}

Async<std::vector<ObjectMeta>> list_all(std::shared_ptr<ObjectStore> store, Path prefix) {
  std::vector<ObjectMeta> out;
  std::string token;
  do {
    auto page = co_await store->list_page(prefix, token);
    if (!page) co_return zelk::unexpected(std::move(page).error());
    for (auto& m : page->objects) out.push_back(std::move(m));
    token = std::move(page->next_token);
  } while (!token.empty());
  co_return out;
}

}  // namespace zelk_storage::object_store
