// list_dir, is_dir, file_size, make_dirs and touch.
#include <fmt/format.h>

#include "registry_internal.hpp"
#include "zelk_log/log.hpp"
#include "zelk_storage/exec.hpp"

namespace zelk_storage::registry::ops {

namespace {

constexpr std::string_view kLogTarget = "zelk.native.storage.registry";

std::string cloud_entry_path(const Url& url, std::string_view key) {
  auto bucket = split_bucket_key(url.path()).first;
  std::string out;
  out.reserve(url.scheme().name().size() + 4 + bucket.size() + key.size());
  out += url.scheme().name();
  out += "://";
  out += bucket;
  out += '/';
  out += key;
  return out;
}

// A listed entry whose URL text would parse to another location (a "?"
// starts a query, a backslash splits a segment, "." and ".." step, blanks at
// the end are trimmed): it is skipped rather than handed out as a URL that
// names something else.
bool entry_addresses_itself(const std::string& entry_url, const Url& listed, std::string_view key) {
  // The entry text is parsed back: a query or a changed scheme already shows it would point
  // elsewhere.
  Url parsed = Url::parse(entry_url);
  if (!parsed.query().empty() || !(parsed.scheme() == listed.scheme())) return false;
  auto [bucket, parsed_key] = split_bucket_key(parsed.path());
  // Bucket and key must both come back unchanged, or the URL names another object.
  return bucket == split_bucket_key(listed.path()).first && parsed_key == key;
}

void warn_skipped(std::string_view listed, std::string_view name) {
  ZELK_WARN(kLogTarget, "skipping {} in {}: that name cannot be addressed as a URL",
            zelk_storage::quote_text(name), listed);
}

// A listing that names what does not lie under the listed prefix comes from
// a server or gateway that mishandles the prefix; such an entry is no child.
bool outside(const object_store::Path& prefix, const object_store::Path& entry, std::string_view listed) {
  // A root prefix holds every key, so nothing is outside it.
  if (prefix.is_root() || prefix.is_prefix_of(entry)) return false;
  ZELK_WARN(kLogTarget, "skipping {} in {}: the listing named it, but it does not lie under {}",
            zelk_storage::quote_text(entry.as_str()), listed, listed);
  return true;
}

// Entries are named below the URL's path as written, wherever it is opened.
zelk::Result<std::vector<adapter::DirEntry>, StorageError> list_local(const Url& url, bool with_times) {
  const std::string& path = url.path();
  // With an anchor, the directory is opened at its local location, while the path is still passed
  // in so entries are named under the URL's path.
  auto r = url.anchor().empty() ? lift(local_fs::list_directory(path, with_times))
                                : lift(local_fs::list_directory(local_location(url), with_times, &path));
  if (!r) return zelk::unexpected(std::move(r).error());
  // Names the listing could not express are logged and dropped, not treated as errors.
  for (const std::string& name : r->skipped) warn_skipped(path, name);
  return std::move(r->entries);
}

}  // namespace

// Synchronous fast path for local schemes only. nullopt tells the caller to use the async
// list_dir, and the operation is counted only when this path answers, so a fallback is not counted
// twice.
std::optional<zelk::Result<std::vector<adapter::DirEntry>, StorageError>> list_dir_now(Self self, const Url& url,
                                                                                      bool with_times) {
  if (!is_local(url.scheme())) return std::nullopt;
  count(self, url, OpKind::ListDir);
  return list_local(url, with_times);
}

Async<std::vector<adapter::DirEntry>> list_dir(Self self, Url url, bool with_times) {
  count(self, url, OpKind::ListDir);
  if (is_local(url.scheme())) {
    // The URL is captured by value because the job runs on the blocking pool, away from this
    // coroutine.
    auto job = [url, with_times] { return list_local(url, with_times); };
    co_return co_await exec::run_blocking(std::move(job));
  }
  auto r = co_await self->resolve(url);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  auto listed = co_await r->store->list_with_delimiter(r->path);
  if (!listed) co_return zelk::unexpected(StorageError(std::move(listed).error()));
  std::vector<adapter::DirEntry> out;
  out.reserve(listed->objects.size() + listed->common_prefixes.size());
  for (auto& meta : listed->objects) {
    // A skipped entry is logged inside outside() and leaves no gap in the result.
    if (outside(r->path, meta.location, url.to_str())) continue;
    adapter::DirEntry e;
    e.path = cloud_entry_path(url, meta.location.as_str());
    if (!entry_addresses_itself(e.path, url, meta.location.as_str())) {
      warn_skipped(url.to_str(), meta.location.filename());
      continue;
    }
    e.name = std::string(meta.location.filename());
    e.size = meta.size;
    e.mtime = meta.last_modified;
    // The listing is not read again, so its ETag is moved rather than copied.
    e.etag = std::move(meta.e_tag);
    out.push_back(std::move(e));
  }
  for (auto& prefix : listed->common_prefixes) {
    if (outside(r->path, prefix, url.to_str())) continue;
    adapter::DirEntry e;
    e.path = cloud_entry_path(url, prefix.as_str());
    if (!entry_addresses_itself(e.path, url, prefix.as_str())) {
      warn_skipped(url.to_str(), prefix.filename());
      continue;
    }
    e.name = std::string(prefix.filename());
    // Prefix entries carry no size, time or ETag, only the directory flag.
    e.is_dir = true;
    out.push_back(std::move(e));
  }
  co_return out;
}

Async<bool> is_dir(Self self, Url url) {
  count(self, url, OpKind::IsDir);
  if (is_local(url.scheme())) {
    auto job = [p = local_path(url)] {
      auto m = local_fs::metadata(p, true);
      // Any metadata failure answers false rather than an error.
      return m.has_value() && m->is_dir;
    };
    auto r = co_await exec::run_blocking(std::move(job));
    // A failure to run the job on the pool also answers false.
    co_return r.has_value() && *r;
  }
  // Schemes that are neither local nor cloud never hold directories.
  if (!is_cloud_scheme(url.scheme())) co_return false;
  auto r = co_await self->resolve(url);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  auto listed = co_await r->store->list_with_delimiter(r->path);
  if (!listed) co_return zelk::unexpected(StorageError(std::move(listed).error()));
  // The path is a directory when the listing shows at least one object or prefix under it; an
  // empty listing answers false, not an error.
  co_return !listed->objects.empty() || !listed->common_prefixes.empty();
}

Async<std::uint64_t> file_size(Self self, Url url) {
  count(self, url, OpKind::Stat);
  if (is_local(url.scheme())) {
    auto job = [p = local_path(url)]() -> zelk::Result<std::uint64_t, StorageError> {
          auto m = local_fs::metadata(p, true);
          if (!m) return zelk::unexpected(StorageError(std::move(m).error()));
          return m->size;
        };
    co_return co_await exec::run_blocking(std::move(job));
  }
  auto r = co_await self->resolve(url);
  if (!r) co_return zelk::unexpected(std::move(r).error());
  // A missing object comes back as the store's own not-found error.
  auto head = co_await r->store->head(std::move(r->path));
  if (!head) co_return zelk::unexpected(StorageError(std::move(head).error()));
  co_return head->size;
}

Async<void> make_dirs(Self self, Url url, bool exist_ok) {
  count(self, url, OpKind::MakeDirs);
  // Object stores have no directories; other schemes have nothing to make.
  if (!is_local(url.scheme())) co_return zelk::Result<void, StorageError>();
  // exist_ok is passed to local_fs unchanged; whether an existing directory fails is decided
  // there.
  auto job = [p = local_location(url), exist_ok] { return lift(local_fs::make_dirs(p, exist_ok)); };
  co_return co_await exec::run_blocking(std::move(job));
}

Async<void> touch(Self self, Url url) {
  count(self, url, OpKind::Touch);
  if (is_local(url.scheme())) {
    auto job = [p = local_location(url)] { return lift(local_fs::touch(p)); };
    co_return co_await exec::run_blocking(std::move(job));
  }
  // For object stores, an existing object is left unchanged: no timestamp is updated and no bytes
  // are written.
  auto present = co_await self->exists(url);
  if (!present) co_return zelk::unexpected(std::move(present).error());
  if (*present) co_return zelk::Result<void, StorageError>();
  // Created conditionally: an object that appeared since the test is kept.
  auto created = co_await write_if_absent(self, url, Bytes());
  if (created) co_return zelk::Result<void, StorageError>();
  // Only an ObjectStore AlreadyExists is accepted as success; every other error, including
  // non-store errors, is returned unchanged.
  const auto* os = created.error().get_if<StorageError::ObjectStore>();
  if (os != nullptr && os->error.kind() == object_store::ErrorKind::AlreadyExists) {
    co_return zelk::Result<void, StorageError>();
  }
  co_return zelk::unexpected(std::move(created).error());
}

}  // namespace zelk_storage::registry::ops
