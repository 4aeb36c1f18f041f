// write (and write_infra, which is write) and delete.
#include <functional>
#include <string_view>
#include <unordered_set>

#include "registry_internal.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/object_store/prefix_walk.hpp"

namespace zelk_storage::registry::ops {

namespace {

Async<std::string> write_inner(const Self& self, const Url& url, Bytes data, bool own_file) {
  if (is_local(url.scheme())) {
    auto job = [p = local_location(url), data = std::move(data), own_file] {
      return lift(own_file ? local_fs::write_own_file(p, data) : local_fs::write_file(p, data));
    };
    auto r = co_await exec::run_blocking(std::move(job));
    if (!r) co_return zelk::unexpected(std::move(r).error());
    co_return url.to_str();
  }
  auto r = co_await self->resolve(url);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  auto put = co_await r->store->put(std::move(r->path), std::move(data));
  if (!put) co_return zelk::unexpected(StorageError(std::move(put).error()));
  co_return url.to_str();
}

// Deletes every key listed below `key`, pass after pass until a listing
// brings nothing: a key that a pass removes may have hidden others below it
// in the same way, and the last, empty listing shows that nothing asked for
// is left. A key listed again after the pass before removed it would keep
// the passes going for ever: it is a failure. Each page is deleted before the
// next is asked for, so a prefix of any size needs no more memory than one
// page and a word per key of one pass. Answers whether anything was deleted.
Async<bool> delete_below(std::shared_ptr<object_store::ObjectStore> store, object_store::Path key) {
  bool deleted_any = false;
  std::unordered_set<std::size_t> removed_before;
  while (true) {
    std::unordered_set<std::size_t> removed;
    object_store::PrefixWalk walk(store, key);
    while (true) {
      auto page = co_await walk.next_page();
      if (!page) co_return zelk::unexpected(StorageError(std::move(page).error()));
      if (!*page) break;
      for (auto& listed : **page) {
        const std::size_t word = std::hash<std::string_view>{}(listed);
        if (removed_before.contains(word)) {
          co_return zelk::unexpected(StorageError(object_store::naming_key(
              object_store::Error::generic(std::string(store->name()), "still listed after it was deleted"),
              "delete", listed)));
        }
        auto gone = co_await store->remove_key(listed);
        if (!gone) {
          co_return zelk::unexpected(
              StorageError(object_store::naming_key(std::move(gone).error(), "delete", listed)));
        }
        removed.insert(word);
      }
    }
    if (removed.empty()) co_return deleted_any;
    deleted_any = true;
    removed_before = std::move(removed);
  }
}

}  // namespace

Async<std::string> write(Self self, Url url, Bytes data, bool own_file) {
  count(self, url, OpKind::Write);
  auto r = co_await write_inner(self, url, std::move(data), own_file);
  if (r) {
    self->note_writability(url, true);
  } else if (r.error().is_permission_denied()) {
    self->note_writability(url, false);
  }
  co_return std::move(r);
}

Async<std::string> write_if_absent(Self self, Url url, Bytes data) {
  count(self, url, OpKind::Write);
  auto r = co_await self->resolve(url);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  auto put = co_await r->store->put_if_absent(r->path, data);
  if (!put && put.error().kind() == object_store::ErrorKind::NotSupported) {
    // A store that cannot create conditionally gets a plain put.
    put = co_await r->store->put(std::move(r->path), std::move(data));
  }
  if (put) {
    self->note_writability(url, true);
    co_return url.to_str();
  }
  StorageError e(std::move(put).error());
  if (e.is_permission_denied()) self->note_writability(url, false);
  co_return zelk::unexpected(std::move(e));
}

Async<void> delete_(Self self, Url url) {
  count(self, url, OpKind::Delete);
  if (is_local(url.scheme())) {
    auto job = [p = local_location(url), written = url.path()] { return lift(local_fs::remove_path(p, written)); };
    co_return co_await exec::run_blocking(std::move(job));
  }
  auto r = co_await self->resolve(url);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  auto store = std::move(r->store);
  const object_store::Path key = std::move(r->path);
  // Only a not-found answer means "no object at the key"; any other failure
  // (permission, network) would otherwise pass as an empty prefix.
  auto head = co_await store->head(key);
  if (!head && head.error().kind() != object_store::ErrorKind::NotFound) {
    co_return zelk::unexpected(StorageError(std::move(head).error()));
  }
  const bool object_seen = head.has_value();
  auto below = co_await delete_below(store, key);
  if (!below) co_return zelk::unexpected(std::move(below).error());
  bool deleted_any = *below;
  if (object_seen) {
    auto gone = co_await store->remove(key);
    if (!gone) co_return zelk::unexpected(StorageError(std::move(gone).error()));
    // A server may hide the keys below a name while an object of that name
    // exists (MinIO lists "d/" as empty beside the object "d") and show them
    // once it is gone.
    below = co_await delete_below(store, key);
    if (!below) co_return zelk::unexpected(std::move(below).error());
  }
  if (object_seen || deleted_any) co_return zelk::Result<void, StorageError>();
  co_return zelk::unexpected(
      StorageError(object_store::Error::not_found(key.as_str(), "no object or prefix matched")));
}

}  // namespace zelk_storage::registry::ops
