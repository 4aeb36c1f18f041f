// is_writable and signed_url.
#include <fmt/format.h>

#include "registry_internal.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/s3_public.hpp"

namespace zelk_storage::registry::ops {

namespace {

// The nearest existing directory at or above a local path, or none.
std::optional<std::string> nearest_directory(std::string path) {
  while (true) {
    auto m = local_fs::metadata(path, true);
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

Async<std::optional<Url>> probe_url(const Self& self, const Url& url) {
  if (is_local(url.scheme())) {
    auto job = [p = url.path()]() -> std::optional<std::string> {
      auto dir = nearest_directory(p);
      if (!dir) return std::nullopt;
      return local_fs::join_child(*dir, kWriteProbeName);
    };
    auto r = co_await exec::run_blocking(std::move(job));
    if (!r || !*r) co_return std::nullopt;
    std::string text = std::move(**r);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    co_return Url::parse(text);
  }
  if (url.scheme().kind() == zelk_url::Scheme::S3) {
    auto entry = co_await self->resolve_cloud_entry(url, self->builder_for(url.scheme()));
    // An anonymous bucket accepts no writes; one we cannot reach neither.
    if (!entry || entry->public_base_url) co_return std::nullopt;
  }
  co_return Url::parse(url.to_str() + "/" + std::string(kWriteProbeName));
}

}  // namespace

asio::awaitable<bool> is_writable(Self self, Url url) {
  count(self, url, OpKind::IsWritable);
  if (auto cached = self->cached_writability(url)) co_return *cached;
  bool answer = false;
  if (auto probe = co_await probe_url(self, url); probe && *probe) {
    auto written = co_await write(self, **probe, Bytes(std::string("probe")), true);
    if (written) {
      // A probe that cannot be removed stays behind; the answer stands.
      (void)co_await self->delete_(std::move(**probe));
      answer = true;
    }
  }
  self->note_writability(url, answer);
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
