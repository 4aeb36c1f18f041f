// copy.
#include "registry_internal.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/object_store/prefix_walk.hpp"

#include <fmt/format.h>

namespace zelk_storage::registry::ops {

namespace {

enum class LocalCopy { Done, NotADirectory };

using VoidResult = zelk::Result<void, StorageError>;

// Copies one object, by its key as listed, server-side inside the source
// bucket's store, or, when the two URLs name different buckets, through
// memory into the destination bucket's own store: the source store cannot
// write into another bucket. A failure names the source key.
Async<void> copy_object(const Resolved& src, const std::string& from, const Resolved& dst,
                        std::string to, bool same_bucket) {
  auto fail = [&](object_store::Error e) {
    return zelk::unexpected(StorageError(object_store::naming_key(std::move(e), "copy", from)));
  };
  if (same_bucket) {
    auto r = co_await src.store->copy_key(from, std::move(to));
    if (!r) co_return fail(std::move(r).error());
    co_return VoidResult();
  }
  auto got = co_await src.store->get_key(from);
  if (!got) co_return fail(std::move(got).error());
  auto put = co_await dst.store->put_key(std::move(to), std::move(got).value());
  if (!put) co_return fail(std::move(put).error());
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
  const std::string to = dst->path.as_str();

  bool copied = false;
  // Only a not-found answer means "no object at the key".
  auto head = co_await src->store->head(src->path);
  if (!head && head.error().kind() != object_store::ErrorKind::NotFound) {
    co_return zelk::unexpected(StorageError(std::move(head).error()));
  }
  // The whole key list is taken before the first copy: a destination inside
  // the source prefix fills while it is copied into, and a listing that ran
  // alongside would hand the copies back as new sources without end.
  object_store::PrefixWalk walk(src->store, src->path);
  std::vector<std::string> listed;
  while (true) {
    auto page = co_await walk.next_page();
    if (!page) co_return zelk::unexpected(StorageError(std::move(page).error()));
    if (!*page) break;
    for (auto& k : **page) listed.push_back(std::move(k));
  }
  if (head) {
    auto r = co_await copy_object(*src, from, *dst, to, same_bucket);
    if (!r) co_return r;
    copied = true;
  }
  // Each key keeps its exact place below the destination ("d//x" and the
  // marker "d/sub/" copy to "{to}//x" and "{to}/sub/").
  const std::string to_prefix = to.empty() ? std::string() : to + "/";
  for (const std::string& key : listed) {
    auto r = co_await copy_object(*src, key, *dst, to_prefix + std::string(walk.relative(key)), same_bucket);
    if (!r) co_return r;
    copied = true;
  }
  if (copied) co_return VoidResult();
  co_return zelk::unexpected(
      StorageError(object_store::Error::not_found(from, "no object or prefix matched")));
}

// Whether `source`, which a copy across schemes could not read as one object
// or file, is a local directory or a prefix with objects below it. Looked at
// only once that read failed, so a copy that works pays nothing for it; a
// look that fails answers false, and the read's own error stands.
asio::awaitable<bool> is_prefix_or_directory(const Self& self, const Url& source) {
  if (is_local(source.scheme())) {
    auto job = [s = local_location(source)] {
      auto m = local_fs::metadata(s, true);
      return m.has_value() && m->is_dir;
    };
    auto r = co_await exec::run_blocking(std::move(job));
    co_return r.has_value() && *r;
  }
  if (!is_cloud_scheme(source.scheme())) co_return false;
  auto src = co_await self->resolve(source);
  if (!src) co_return false;
  // Bound: the walk's own rule on pages that name nothing new.
  auto any = co_await object_store::any_key_below(src->store, src->path);
  co_return any.has_value() && *any;
}

}  // namespace

Async<void> copy(Self self, Url source, Url destination) {
  count(self, source, OpKind::Copy);
  if (!(source.scheme() == destination.scheme())) {
    auto bytes = co_await self->read(source);
    if (!bytes) {
      // A prefix or a directory is copied object by object or file by file
      // within its own scheme only; across schemes the one object the source
      // names is read and written. Said as such rather than as the read's
      // "not found" or "is a directory", in the class the read gave.
      StorageError failed = std::move(bytes).error();
      const bool local = is_local(source.scheme());
      // The bucket root names no object: its read is refused as an invalid path.
      const auto* store_error = failed.get_if<StorageError::ObjectStore>();
      const bool names_no_object = store_error && store_error->error.kind() == object_store::ErrorKind::InvalidPath;
      bool refused = false;
      if (failed.is_not_found() || local || names_no_object) refused = co_await is_prefix_or_directory(self, source);
      if (refused) {
        const std::string_view what = local ? "directory" : "prefix";
        co_return zelk::unexpected(StorageError::io(
            failed.is_not_found() ? IoErrorKind::NotFound : local ? IoErrorKind::IsADirectory : IoErrorKind::Other,
            fmt::format("refused to copy the {} {} to {}: a {} is copied only within its own scheme", what,
                        source.to_str(), destination.to_str(), what)));
      }
      co_return zelk::unexpected(std::move(failed));
    }
    auto written = co_await self->write_infra(std::move(destination), std::move(bytes).value());
    if (!written) co_return zelk::unexpected(std::move(written).error());
    co_return VoidResult();
  }
  if (is_local(source.scheme())) {
    // The directory test and the tree copy share one trip to the blocking pool.
    auto job = [s = local_location(source), d = local_location(destination)]() -> zelk::Result<LocalCopy, StorageError> {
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
