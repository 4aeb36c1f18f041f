// read, stat and exists.
#include "registry_internal.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/http_store.hpp"
#include "zelk_storage/object_store/prefix_walk.hpp"

namespace zelk_storage::registry::ops {

using object_store::ErrorKind;

namespace {

// The local `stat` entry opened at `path`, named by the path as `written`,
// whose URL text is `text`.
zelk::Result<adapter::DirEntry, StorageError> local_stat(const std::string& path, const std::string& written,
                                                         std::string text) {
  // The entry's name comes from the path as written in the URL, not from the resolved local path.
  // A directory's size is reported as 0.
  auto m = local_fs::metadata(path, true);
  if (!m) return zelk::unexpected(StorageError(std::move(m).error()));
  adapter::DirEntry e;
  e.name = std::string(local_fs::file_name(written));
  e.path = std::move(text);
  e.is_dir = m->is_dir;
  e.size = m->is_dir ? 0 : m->size;
  e.mtime = m->mtime;
  return e;
}

// Every local failure, a failed blocking task included, means "no".
bool local_exists(const std::string& path) { return local_fs::exists(path); }

}  // namespace

// This is the synchronous path, used for local schemes only. Any other scheme gets nullopt, so the
// caller must use the async `read`. The read is counted only when this path handles it.
std::optional<zelk::Result<Bytes, StorageError>> read_now(Self self, const Url& url, ReadBufferFn into) {
  if (!is_local(url.scheme())) return std::nullopt;
  count(self, url, OpKind::Read);
  std::string scratch;
  return lift(local_fs::read_file(local_path(url, scratch), into));
}

std::optional<zelk::Result<adapter::DirEntry, StorageError>> stat_now(Self self, const Url& url) {
  if (!is_local(url.scheme())) return std::nullopt;
  count(self, url, OpKind::Stat);
  std::string scratch;
  // `path` holds the whole URL text, while `name` is the last component of the URL's own path.
  return local_stat(local_path(url, scratch), url.path(), url.to_str());
}

std::optional<bool> exists_now(Self self, const Url& url) {
  if (!is_local(url.scheme())) return std::nullopt;
  count(self, url, OpKind::Exists);
  std::string scratch;
  return local_exists(local_path(url, scratch));
}

// The read is counted before routing. Local paths run on the blocking pool, http and https go to
// the HTTP reader, and every other scheme is resolved to an object store.
Async<Bytes> read(Self self, Url url, ReadBufferFn into) {
  count(self, url, OpKind::Read);
  const auto kind = url.scheme().kind();
  if (is_local(url.scheme())) {
    // The init-capture gives the job its own copy of the path, because the job runs on another
    // thread after this frame has suspended.
    auto job = [p = local_path(url), into] { return lift(local_fs::read_file(p, into)); };
    co_return co_await exec::run_blocking(std::move(job));
  }
  if (kind == zelk_url::Scheme::Http || kind == zelk_url::Scheme::Https) {
    co_return co_await http::read(url.to_str(), into);
  }
  // A resolve failure, such as a scheme with no adapter, is returned unchanged.
  auto r = co_await self->resolve(url);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  auto got = co_await r->store->get_into(std::move(r->path), into);
  if (!got) co_return zelk::unexpected(StorageError(std::move(got).error()));
  co_return std::move(got).value();
}

Async<Bytes> read_untrusted(Self self, Url url, std::size_t max_bytes) {
  if (is_local(url.scheme())) {
    count(self, url, OpKind::Read);
    auto job = [path = local_path(url), max_bytes]() -> zelk::Result<Bytes, StorageError> {
      auto r = zelk::read_untrusted_file(path, max_bytes);
      // The untrusted-read failure is turned into a StorageError that carries the cap.
      if (!r) return zelk::unexpected(untrusted_read_error(r.error(), max_bytes));
      return Bytes(std::move(*r));
    };
    co_return co_await exec::run_blocking(std::move(job));
  }
  // The cap goes with the request, so a larger object is refused before its
  // body is taken in.
  count(self, url, OpKind::Read);
  // `got` starts as a success holding an empty optional, and either branch below replaces it.
  zelk::Result<std::optional<Bytes>, StorageError> got = std::optional<Bytes>();
  const auto kind = url.scheme().kind();
  if (kind == zelk_url::Scheme::Http || kind == zelk_url::Scheme::Https) {
    got = co_await http::read_at_most(url.to_str(), max_bytes);
  } else {
    auto r = co_await self->resolve(url);
    if (!r) co_return zelk::unexpected(std::move(r).error());
    auto from_store = co_await r->store->get_at_most(std::move(r->path), max_bytes);
    if (!from_store) co_return zelk::unexpected(StorageError(std::move(from_store).error()));
    got = std::move(from_store).value();
  }
  if (!got) co_return zelk::unexpected(std::move(got).error());
  // An empty optional means the source refused the read under the cap. Both that case and a body
  // longer than the cap become TooLarge. For example, with max_bytes 100, a 150-byte body fails
  // here even after it has been received.
  if (!*got || (*got)->size() > max_bytes) {
    co_return zelk::unexpected(
        untrusted_read_error(zelk::UntrustedReadError{zelk::UntrustedReadError::Kind::TooLarge, 0}, max_bytes));
  }
  co_return std::move(**got);
}

Async<adapter::DirEntry> stat(Self self, Url url) {
  count(self, url, OpKind::Stat);
  std::string text = url.to_str();
  if (is_local(url.scheme())) {
    // The lambda is `mutable` so that `text` can be moved out of the capture into the entry.
    auto job = [p = local_path(url), written = url.path(), text = std::move(text)]() mutable {
      return local_stat(p, written, std::move(text));
    };
    co_return co_await exec::run_blocking(std::move(job));
  }
  auto r = co_await self->resolve(url);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  auto head = co_await r->store->head(r->path);
  if (head) {
    // `is_dir` keeps its default here, because a head hit is an object.
    adapter::DirEntry e;
    e.name = std::string(head->location.filename());
    e.path = std::move(text);
    e.size = head->size;
    e.mtime = head->last_modified;
    e.etag = std::move(head->e_tag);
    co_return e;
  }
  // Only NotFound leads to the prefix check. A permission or network failure is returned, so it
  // cannot pass as a missing object.
  if (head.error().kind() != ErrorKind::NotFound) {
    co_return zelk::unexpected(StorageError(std::move(head).error()));
  }
  // No object of that name: a prefix with children counts as a directory.
  // Every key counts, also one that a directory listing skips.
  auto any = co_await object_store::any_key_below(r->store, r->path);
  if (!any) co_return zelk::unexpected(StorageError(std::move(any).error()));
  if (!*any) {
    co_return zelk::unexpected(StorageError(object_store::Error::not_found(
        r->path.as_str(), "no object or non-empty prefix at this location")));
  }
  adapter::DirEntry e;
  e.name = std::string(r->path.filename());
  e.path = std::move(text);
  e.is_dir = true;
  co_return e;
}

Async<bool> exists(Self self, Url url) {
  count(self, url, OpKind::Exists);
  if (is_local(url.scheme())) {
    auto job = [p = local_path(url)] { return local_exists(p); };
    auto r = co_await exec::run_blocking(std::move(job));
    // A failed blocking task counts as "no", just like a missing path.
    co_return r.has_value() && *r;
  }
  auto r = co_await self->resolve(url);
  // Unlike local failures, a resolve failure is returned as an error, not as false.
  if (!r) co_return zelk::unexpected(std::move(r).error());
  auto head = co_await r->store->head(r->path);
  if (head) co_return true;
  if (head.error().kind() != ErrorKind::NotFound) {
    co_return zelk::unexpected(StorageError(std::move(head).error()));
  }
  auto any = co_await object_store::any_key_below(r->store, r->path);
  // If the prefix listing fails, the answer is false and no error is returned, even though a
  // non-NotFound head failure above is returned as an error.
  co_return any.has_value() && *any;
}

}  // namespace zelk_storage::registry::ops
