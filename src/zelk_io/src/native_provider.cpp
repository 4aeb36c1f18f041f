#include "zelk_io/native_provider.hpp"

#include <utility>

#include "zelk_storage/async_signal.hpp"
#include "zelk_storage/registry.hpp"

namespace zelk_io {

namespace {

using zelk_storage::registry::StorageRegistry;

// The registry's writability answer never fails; the provider's slot has the
// common result shape.
Async<bool> writable(std::shared_ptr<StorageRegistry> storage, Url url) {
  co_return co_await storage->is_writable(std::move(url));
}

}  // namespace

// The storage operations take their URL and data by value and keep their
// registry alive until they complete, so forwarding returns them directly:
// one awaitable per call, nothing borrowed from the caller or the provider.

NativeProvider::NativeProvider(std::shared_ptr<StorageRegistry> storage)
    : storage_(std::move(storage)) {}

Async<Bytes> NativeProvider::read(const Url& url) { return storage_->read(url); }

Async<std::string> NativeProvider::write(const Url& url, Bytes data) {
  return storage_->write(url, std::move(data));
}

Async<bool> NativeProvider::exists(const Url& url) { return storage_->exists(url); }

Async<void> NativeProvider::delete_(const Url& url) { return storage_->delete_(url); }

Async<std::vector<DirEntry>> NativeProvider::list_dir(const Url& url) {
  return storage_->list_dir(url);
}

Async<std::uint64_t> NativeProvider::file_size(const Url& url) { return storage_->file_size(url); }

Async<DirEntry> NativeProvider::stat(const Url& url) { return storage_->stat(url); }

Async<bool> NativeProvider::is_dir(const Url& url) { return storage_->is_dir(url); }

Async<void> NativeProvider::make_dirs(const Url& url, bool exist_ok) {
  return storage_->make_dirs(url, exist_ok);
}

Async<void> NativeProvider::copy(const Url& source, const Url& destination) {
  return storage_->copy(source, destination);
}

Async<void> NativeProvider::touch(const Url& url) { return storage_->touch(url); }

Async<bool> NativeProvider::is_writable(const Url& url) { return writable(storage_, url); }

Async<std::optional<std::string>> NativeProvider::signed_url(const Url& url,
                                                             std::chrono::nanoseconds expiry) {
  return storage_->signed_url(url, expiry);
}

Async<std::string> NativeProvider::change_token(const Url& url) {
  return zelk_storage::async_signal::change_token(storage_, url);
}

Async<void> NativeProvider::mark_changed(const Url& url) {
  return zelk_storage::async_signal::mark_changed(storage_, url);
}

}  // namespace zelk_io
