// NativeProvider: the provider of the built-in schemes (file, relative, s3,
// gs, abfs, abfss, http, https) over one StorageRegistry.
//
// It decides nothing of its own: no counting, caching, static-scope checks or
// alias handling. Each operation is exactly the storage operation of the same
// name, its result and errors passed on unchanged; change tokens and markers
// are the change-signal operations on the same storage.
#pragma once

#include <memory>

#include "zelk_io/provider.hpp"

namespace zelk_storage::registry {
class StorageRegistry;
}

namespace zelk_io {

class NativeProvider final : public ObjectProvider {
 public:
  explicit NativeProvider(std::shared_ptr<zelk_storage::registry::StorageRegistry> storage);

  const std::shared_ptr<zelk_storage::registry::StorageRegistry>& storage() const noexcept {
    return storage_;
  }

  Async<Bytes> read(const Url& url) override;
  Async<std::string> write(const Url& url, Bytes data) override;
  Async<bool> exists(const Url& url) override;
  Async<void> delete_(const Url& url) override;
  Async<std::vector<DirEntry>> list_dir(const Url& url) override;
  Async<std::uint64_t> file_size(const Url& url) override;
  Async<DirEntry> stat(const Url& url) override;
  Async<bool> is_dir(const Url& url) override;
  Async<void> make_dirs(const Url& url, bool exist_ok) override;
  Async<void> copy(const Url& source, const Url& destination) override;
  Async<void> touch(const Url& url) override;
  Async<bool> is_writable(const Url& url) override;
  Async<std::optional<std::string>> signed_url(const Url& url,
                                               std::chrono::nanoseconds expiry) override;
  Async<std::string> change_token(const Url& url) override;
  Async<void> mark_changed(const Url& url) override;
  AnyProvider as_any() noexcept override { return AnyProvider(typeid(NativeProvider), this); }

 private:
  // Immutable after construction; the provider has no other state.
  const std::shared_ptr<zelk_storage::registry::StorageRegistry> storage_;
};

}  // namespace zelk_io
