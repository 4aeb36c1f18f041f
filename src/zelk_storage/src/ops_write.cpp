// write (and write_infra, which is write) and delete.
#include "registry_internal.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/object_store/prefix_walk.hpp"

namespace zelk_storage::registry::ops {

namespace {

Async<std::string> write_inner(const Self& self, const Url& url, Bytes data) {
  if (is_local(url.scheme())) {
    auto job = [p = url.path(), data = std::move(data)] {
      return lift(local_fs::write_file(p, data));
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

}  // namespace

Async<std::string> write(Self self, Url url, Bytes data) {
  count(self, url, OpKind::Write);
  auto r = co_await write_inner(self, url, std::move(data));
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
    auto job = [p = url.path()] { return lift(local_fs::remove_path(p)); };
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
  bool deleted_any = false;
  // Each page is deleted before the next is asked for, so a prefix of any
  // size needs no more memory than one page and the walk's word per key.
  object_store::PrefixWalk walk(store, key);
  while (true) {
    auto page = co_await walk.next_page();
    if (!page) co_return zelk::unexpected(StorageError(std::move(page).error()));
    if (!*page) break;
    for (auto& listed : **page) {
      auto gone = co_await store->remove_key(listed);
      if (!gone) {
        co_return zelk::unexpected(
            StorageError(object_store::naming_key(std::move(gone).error(), "delete", listed)));
      }
      deleted_any = true;
    }
  }
  if (object_seen) {
    auto gone = co_await store->remove(key);
    if (!gone) co_return zelk::unexpected(StorageError(std::move(gone).error()));
    co_return zelk::Result<void, StorageError>();
  }
  if (deleted_any) co_return zelk::Result<void, StorageError>();
  co_return zelk::unexpected(
      StorageError(object_store::Error::not_found(key.as_str(), "no object or prefix matched")));
}

}  // namespace zelk_storage::registry::ops
