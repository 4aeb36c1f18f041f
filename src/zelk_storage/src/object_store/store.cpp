/*
 * Supplies default ObjectStore behaviour on top of the store's own get, put, remove and copy, plus
 * key-based entry points that first turn a raw string key into a Path. Unless a store overrides
 * these defaults, it reads whole objects, refuses conditional creation and rejects any key whose
 * parsed Path reads differently from the key.
 */
#include "zelk_storage/object_store/store.hpp"

#include <utility>

namespace zelk_storage::object_store {

namespace {

zelk::Result<Path, Error> exact_path(std::string_view key) {
  auto p = Path::parse(key);
  if (!p) return zelk::unexpected(std::move(p).error());
  // Parsing can succeed yet yield a path whose text differs from key; acting on it would address
  // another object, so only an exact round trip is accepted.
  if (p->as_str() != key) return zelk::unexpected(Error::invalid_path(key, "this store cannot address that key"));
  return std::move(p).value();
}

}  // namespace

// The buffer callback is ignored; the whole object is read through get.
Async<Bytes> ObjectStore::get_into(Path location, ReadBufferFn) { return get(std::move(location)); }

Async<std::optional<Bytes>> ObjectStore::get_at_most(Path location, std::size_t max_bytes) {
  auto got = co_await get(std::move(location));
  if (!got) co_return zelk::unexpected(std::move(got).error());
  // The full object is fetched before the check, so max_bytes bounds what is returned, not what is
  // read; nullopt means "too large", which is kept apart from an error.
  if (got->size() > max_bytes) co_return std::nullopt;
  co_return std::optional<Bytes>(std::move(got).value());
}

Async<PutResult> ObjectStore::put_if_absent(Path location, Bytes) {
  // Stores that can create conditionally override this; the message names the store and the path.
  co_return zelk::unexpected(Error::not_supported(
      std::string(name()) + " cannot create " + location.as_str() + " conditionally"));
}

Async<Bytes> ObjectStore::get_key(std::string key) {
  auto p = exact_path(key);
  if (!p) co_return zelk::unexpected(std::move(p).error());
  co_return co_await get(std::move(p).value());
}

Async<PutResult> ObjectStore::put_key(std::string key, Bytes data) {
  auto p = exact_path(key);
  if (!p) co_return zelk::unexpected(std::move(p).error());
  co_return co_await put(std::move(p).value(), std::move(data));
}

Async<void> ObjectStore::remove_key(std::string key) {
  auto p = exact_path(key);
  if (!p) co_return zelk::unexpected(std::move(p).error());
  co_return co_await remove(std::move(p).value());
}

Async<void> ObjectStore::copy_key(std::string from, std::string to) {
  auto f = exact_path(from);
  if (!f) co_return zelk::unexpected(std::move(f).error());
  auto t = exact_path(to);
  if (!t) co_return zelk::unexpected(std::move(t).error());
  co_return co_await copy(std::move(f).value(), std::move(t).value());
}

}  // namespace zelk_storage::object_store
