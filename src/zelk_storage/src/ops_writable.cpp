// is_writable and signed_url.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "registry_internal.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/s3_public.hpp"
#include "zelk_storage/scopes.hpp"
#include "zelk_url/normalize.hpp"

namespace zelk_storage::registry::ops {

namespace {

// The nearest existing directory at or above a local path as written, or
// none. Each step is looked up where it leads from `anchor` (a URL's anchor),
// but the walk is over the written text: for a relative path it ends at the
// empty path, so it never climbs above the directory the path was given in.
// Bound: one step per component of the path, or its parent is itself.
std::optional<std::string> nearest_directory(std::string path, std::string_view anchor) {
  while (true) {
    auto m = local_fs::metadata(local_path_at(anchor, path), true);
    if (!m) {
      std::string_view parent;
      if (!local_fs::parent_of(path, parent) || parent == path) return std::nullopt;
      path = std::string(parent);
      continue;
    }
    if (m->is_reg) {
      std::string_view parent;
      if (!local_fs::parent_of(path, parent)) return std::nullopt;
      return std::string(parent);
    }
    return path;
  }
}

// Where the probe writes, or the answer when it does not write at all.
struct Probe {
  std::optional<Url> url;  // none: `answer` stands
  bool answer = false;
  // Whether the answer speaks for the URL's container. A local path with no
  // existing directory at or above it as written says nothing of the
  // directory its container key names (for a relative path, the directory
  // of the call), so that false is answered but not kept.
  bool kept = true;
};

// The probe of a local URL, written beside it as its path is written (a
// relative one keeps its anchor, so the probe counts under the URL's scheme
// and lands where the URL leads). Inside a static scope nothing is written,
// not even for a moment: a directory there (the nearest existing one above a
// carve-out that does not exist yet) is answered by the kernel's access
// check for the effective ids, which is what creating the carve-out needs.
Probe local_probe(const Url& url) {
  auto dir = nearest_directory(url.path(), url.anchor());
  if (!dir) return {std::nullopt, false, false};
  std::string text = local_fs::join_child(*dir, kWriteProbeName);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // Built from the URL's own path, not parsed from text: a name that ends
  // in a blank or holds "?" stays a part of it. The probe keeps the URL's
  // scheme (beside "file://d/x" or "C:/x" it is a file URL all the same) and
  // anchor, so it counts as the URL does and lands where the URL leads.
  Url probe = Url::from_parts(url.scheme(), zelk_url::posix_normpath(text)).anchored(std::string(url.anchor()));
  if (scopes::is_set(location_key(probe).prefix)) {
    // An empty directory text (the parent of a relative file name) is the
    // directory the path was given in.
    std::string at = dir->empty() ? std::string(url.anchor()) : local_path_at(url.anchor(), *dir);
    if (at.empty()) at = ".";
    return {std::nullopt, ::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) == 0};
  }
  return {std::move(probe)};
}

asio::awaitable<Probe> probe_for(const Self& self, const Url& url) {
  if (is_local(url.scheme())) {
    auto r = co_await exec::run_blocking(&local_probe, url);
    if (!r) co_return Probe{};
    co_return std::move(*r);
  }
  if (url.scheme().kind() == zelk_url::Scheme::S3) {
    auto entry = co_await self->resolve_cloud_entry(url, self->builder_for(url.scheme()));
    // An anonymous bucket accepts no writes; one we cannot reach neither.
    if (!entry || entry->public_base_url) co_return Probe{};
  }
  // Joined onto the path: a query stays a query, so the probe sits below
  // the object the URL names, never inside its query (where it would make
  // the probe the object itself).
  auto joined = url / kWriteProbeName;
  if (!joined) co_return Probe{};
  Url probe = std::move(*joined);
  // A probe object below the URL only lands in a static scope declared
  // below a URL that is not static itself; it is never written there.
  if (scopes::is_set(location_key(probe).prefix)) co_return Probe{};
  co_return Probe{std::move(probe)};
}

}  // namespace

asio::awaitable<bool> is_writable(Self self, Url url) {
  count(self, url, OpKind::IsWritable);
  if (auto cached = self->cached_writability(url)) co_return *cached;
  Probe probe = co_await probe_for(self, url);
  bool answer = probe.answer;
  if (probe.url) {
    answer = false;
    auto written = co_await write(self, *probe.url, Bytes(std::string("probe")), true);
    if (written) {
      // A probe that cannot be removed stays behind; the answer stands.
      (void)co_await self->delete_(std::move(*probe.url));
      answer = true;
    }
  }
  if (probe.kept) self->note_writability(url, answer);
  co_return answer;
}

Async<std::optional<std::string>> signed_url(Self self, Url url, std::chrono::nanoseconds expiry) {
  count(self, url, OpKind::SignedUrl);
  if (!is_cloud_scheme(url.scheme())) co_return std::optional<std::string>();
  auto entry = co_await self->resolve_cloud_entry(url, self->builder_for(url.scheme()));
  if (!entry) co_return zelk::unexpected(std::move(entry).error());
  auto key = split_bucket_key(url.path()).second;
  auto path = object_key(key);
  if (!path) co_return zelk::unexpected(std::move(path).error());
  // A URL for the bucket root would be a listing URL, not an object's.
  if (path->is_root()) {
    co_return zelk::unexpected(StorageError(object_store::Error::invalid_path(
        url.to_str(), "the bucket root cannot be signed; name an object")));
  }
  if (entry->public_base_url) {
    co_return std::optional<std::string>(
        s3_public::public_object_url(*entry->public_base_url, path->as_str()));
  }
  auto signed_ = co_await entry->signer->signed_url(object_store::Method::Get,
                                                   std::move(path).value(), expiry);
  if (signed_) co_return std::optional<std::string>(std::move(signed_).value());
  if (signed_.error().kind() == object_store::ErrorKind::NotSupported) {
    co_return std::optional<std::string>();
  }
  co_return zelk::unexpected(StorageError(std::move(signed_).error()));
}

}  // namespace zelk_storage::registry::ops
