// copy.
#include "registry_internal.hpp"
#include "zelk_storage/exec.hpp"

namespace zelk_storage::registry::ops {

namespace {

enum class LocalCopy { Done, NotADirectory };

using VoidResult = zelk::Result<void, StorageError>;

// Copies one object server-side inside the source bucket's store, or, when
// the two URLs name different buckets, through memory into the destination
// bucket's own store: the source store cannot write into another bucket.
Async<void> copy_object(const Resolved& src, const object_store::Path& from,
                        const Resolved& dst, object_store::Path to, bool same_bucket) {
  if (same_bucket) {
    auto r = co_await src.store->copy(from, std::move(to));
    if (!r) co_return zelk::unexpected(StorageError(std::move(r).error()));
    co_return VoidResult();
  }
  auto got = co_await src.store->get(from);
  if (!got) co_return zelk::unexpected(StorageError(std::move(got).error()));
  auto put = co_await dst.store->put(std::move(to), std::move(got).value());
  if (!put) co_return zelk::unexpected(StorageError(std::move(put).error()));
  co_return VoidResult();
}

Async<void> copy_cloud(const Self& self, const Url& source, const Url& destination) {
  auto src = co_await self->resolve(source);
  if (!src) co_return zelk::unexpected(std::move(src).error());
  auto dst = co_await self->resolve(destination);
  if (!dst) co_return zelk::unexpected(std::move(dst).error());
  const bool same_bucket =
      split_bucket_key(source.path()).first == split_bucket_key(destination.path()).first;

  const std::string from = src->path.as_str();
  std::string to = dst->path.as_str();
  while (!to.empty() && to.back() == '/') to.pop_back();

  bool copied = false;
  // Only a not-found answer means "no object at the key".
  auto head = co_await src->store->head(src->path);
  if (!head && head.error().kind() != object_store::ErrorKind::NotFound) {
    co_return zelk::unexpected(StorageError(std::move(head).error()));
  }
  // The whole key list is taken before the first copy: a destination inside
  // the source prefix fills while it is copied into, and a listing that ran
  // alongside would hand the copies back as new sources without end.
  auto listed = co_await object_store::list_all(src->store, src->path);
  if (!listed) co_return zelk::unexpected(StorageError(std::move(listed).error()));
  if (head) {
    auto r = co_await copy_object(*src, src->path, *dst, dst->path, same_bucket);
    if (!r) co_return r;
    copied = true;
  }
  for (auto& meta : *listed) {
    std::string_view rel = meta.location.as_str();
    if (rel.starts_with(from)) rel.remove_prefix(from.size());
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string target_text = to;
    target_text += '/';
    target_text += rel;
    auto target = object_key(target_text);
    if (!target) co_return zelk::unexpected(std::move(target).error());
    auto r = co_await copy_object(*src, meta.location, *dst, std::move(target).value(), same_bucket);
    if (!r) co_return r;
    copied = true;
  }
  if (copied) co_return VoidResult();
  co_return zelk::unexpected(
      StorageError(object_store::Error::not_found(from, "no object or prefix matched")));
}

}  // namespace

Async<void> copy(Self self, Url source, Url destination) {
  count(self, source, OpKind::Copy);
  if (!(source.scheme() == destination.scheme())) {
    auto bytes = co_await self->read(source);
    if (!bytes) co_return zelk::unexpected(std::move(bytes).error());
    auto written = co_await self->write_infra(std::move(destination), std::move(bytes).value());
    if (!written) co_return zelk::unexpected(std::move(written).error());
    co_return VoidResult();
  }
  if (is_local(source.scheme())) {
    // The directory test and the tree copy share one trip to the blocking pool.
    auto job = [s = source.path(), d = destination.path()]() -> zelk::Result<LocalCopy, StorageError> {
          auto m = local_fs::metadata(s, true);
          if (!m || !m->is_dir) return LocalCopy::NotADirectory;
          if (auto c = local_fs::copy_dir_recursive(s, d); !c) {
            return zelk::unexpected(StorageError(std::move(c).error()));
          }
          return LocalCopy::Done;
        };
    auto r = co_await exec::run_blocking(std::move(job));
    if (!r) co_return zelk::unexpected(std::move(r).error());
    if (*r == LocalCopy::Done) co_return VoidResult();
  }
  if (is_cloud_scheme(source.scheme())) co_return co_await copy_cloud(self, source, destination);
  auto src = co_await self->resolve(source);
  if (!src) co_return zelk::unexpected(std::move(src).error());
  auto dst = co_await self->resolve(destination);
  if (!dst) co_return zelk::unexpected(std::move(dst).error());
  auto r = co_await src->store->copy(std::move(src->path), std::move(dst->path));
  if (!r) co_return zelk::unexpected(StorageError(std::move(r).error()));
  co_return VoidResult();
}

}  // namespace zelk_storage::registry::ops
