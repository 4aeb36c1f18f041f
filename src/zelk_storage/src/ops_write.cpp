// write (and write_infra, which is write) and delete.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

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

// The keys below one prefix, deleted pass after pass until a listing brings
// nothing: a key that a pass removes may have hidden others below it in the
// same way (MinIO lists nothing under "d/" while an object "d" exists), and
// the last, empty listing shows that nothing asked for is left. All the
// passes of one delete, those after its object is gone included, are one
// listing under the page rules: a key that any of them names after it was
// deleted fails the call, naming it, before anything of its page is
// deleted, and pages that name nothing new count toward the rules' bound
// across passes. So each pass after the first needs a key no earlier page
// named, and the passes end once the store names nothing new; a store that
// keeps naming new keys (a writer filling the prefix) keeps a delete going
// as it would keep one listing going. Each page is deleted before the next
// is asked for: the memory is one page and the rules' word per key named.
struct PrefixDelete {
  PrefixDelete(std::shared_ptr<object_store::ObjectStore> s, object_store::Path key)
      : store(std::move(s)), walk(store, std::move(key)) {}

  std::shared_ptr<object_store::ObjectStore> store;
  object_store::PrefixWalk walk;
  std::uint64_t deleted = 0;  // below the prefix
  // The object at the key itself is gone (the passes after it go on below).
  std::optional<std::string> object_removed;

  std::string below() const {
    return walk.key_prefix().empty() ? std::string("the bucket root") : quote_text(walk.key_prefix());
  }

  // What the delete removed, every object counted, for every error that
  // stops it: "5 keys below "d/"", or "6 keys ("d" and 5 below "d/")".
  std::string removed() const {
    const std::uint64_t all = deleted + (object_removed ? 1 : 0);
    const std::string count = fmt::format("{} key{}", all, all == 1 ? "" : "s");
    if (!object_removed) return fmt::format("{} below {}", count, below());
    return fmt::format("{} ({} and {} below {})", count, quote_text(*object_removed), deleted, below());
  }

  // A failure that stopped the delete (of the walk, of a key, of the object
  // at the prefix), kind and causes kept, saying what the delete had done
  // and, once it removed something, that what is left below the prefix is
  // not known.
  StorageError stopped(object_store::Error e) const {
    const std::string note =
        fmt::format("; the delete removed {} before it stopped{}", removed(),
                    deleted > 0 || object_removed ? ", and what is left there is not known" : "");
    std::vector<object_store::Cause> causes = e.causes();
    if (e.kind() != object_store::ErrorKind::Generic || causes.empty()) {
      return StorageError(object_store::Error(e.kind(), e.to_string() + note));
    }
    causes.front().message += note;
    return StorageError(object_store::Error::generic(e.store(), std::move(causes)));
  }
};

// Runs passes of `d` until one deletes nothing.
Async<void> delete_passes(PrefixDelete& d) {
  while (true) {
    const std::uint64_t before = d.deleted;
    d.walk.restart();
    while (true) {
      auto page = co_await d.walk.next_page();
      if (!page) co_return zelk::unexpected(d.stopped(std::move(page).error()));
      if (!*page) break;
      if (const auto& again = d.walk.named_again()) {
        co_return zelk::unexpected(StorageError(object_store::Error::generic(
            std::string(d.store->name()),
            fmt::format("cannot delete {}: still listed after it was deleted; the delete removed {} "
                        "and stops with this one listed there",
                        quote_text(*again), d.removed()))));
      }
      for (auto& listed : **page) {
        auto gone = co_await d.store->remove_key(listed);
        if (!gone) co_return zelk::unexpected(d.stopped(object_store::naming_key(std::move(gone).error(), "delete", listed)));
        ++d.deleted;
      }
    }
    if (d.deleted == before) co_return zelk::Result<void, StorageError>();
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
  PrefixDelete below(store, key);
  // Only a not-found answer means "no object at the key"; any other failure
  // (permission, network) would otherwise pass as an empty prefix.
  auto head = co_await store->head(key);
  if (!head && head.error().kind() != object_store::ErrorKind::NotFound) {
    co_return zelk::unexpected(below.stopped(std::move(head).error()));
  }
  const bool object_seen = head.has_value();
  auto passes = co_await delete_passes(below);
  if (!passes) co_return zelk::unexpected(std::move(passes).error());
  const bool deleted_any = below.deleted > 0;
  if (object_seen) {
    auto gone = co_await store->remove(key);
    if (!gone) co_return zelk::unexpected(below.stopped(std::move(gone).error()));
    below.object_removed = key.as_str();
    // A server may hide the keys below a name while an object of that name
    // exists (MinIO lists "d/" as empty beside the object "d") and show them
    // once it is gone.
    passes = co_await delete_passes(below);
    if (!passes) co_return zelk::unexpected(std::move(passes).error());
  }
  if (object_seen || deleted_any) co_return zelk::Result<void, StorageError>();
  co_return zelk::unexpected(
      StorageError(object_store::Error::not_found(key.as_str(), "no object or prefix matched")));
}

}  // namespace zelk_storage::registry::ops
