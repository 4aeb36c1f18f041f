// ObjectProvider: what serves every URL of one scheme.
//
// The native provider serves the built-in schemes through the storage
// registry; the provider that wraps a Python adapter object (in the module
// shell, which sits above this library) serves the schemes that adapter
// claims. The I/O API and the indexer resolve a provider per call through
// IoRegistry and only ever see this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk_common/result.hpp"
#include "zelk_storage/adapter.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_url/url.hpp"

namespace zelk_io {

using zelk_storage::Bytes;
using zelk_storage::StorageError;
using zelk_storage::adapter::DirEntry;
using zelk_url::Url;

// Every asynchronous provider operation yields its value or a StorageError.
template <class T>
using Async = asio::awaitable<zelk::Result<T, StorageError>>;

class ObjectProvider;

// A provider seen through its concrete type. The type tag is the concrete
// class's typeid, so a caller asks `as_any().is<NativeProvider>()` without
// this library knowing every implementation.
class AnyProvider {
 public:
  AnyProvider(const std::type_info& type, ObjectProvider* self) noexcept
      : type_(&type), self_(self) {}

  const std::type_info& type() const noexcept { return *type_; }
  template <class T>
  bool is() const noexcept {
    return *type_ == typeid(T);
  }
  // The provider as T, or nullptr when it is of another concrete type.
  template <class T>
  T* get() const noexcept {
    return is<T>() ? static_cast<T*>(self_) : nullptr;
  }

 private:
  const std::type_info* type_;
  ObjectProvider* self_;
};

// Shared by pointer, usable from any thread and by many tasks at once.
//
// Arguments are copied into the returned awaitable before the call returns,
// so a caller may pass temporaries and may drop its reference to the
// provider once it holds the awaitable: the awaitable keeps alive what it
// needs. Errors are the storage layer's, passed on unchanged.
class ObjectProvider {
 public:
  virtual ~ObjectProvider() = default;

  virtual Async<Bytes> read(const Url& url) = 0;                          // 0
  // Answers the written URL's text. `data` is handed on without a copy.
  virtual Async<std::string> write(const Url& url, Bytes data) = 0;       // 1
  virtual Async<bool> exists(const Url& url) = 0;                         // 2
  // `delete` in the operation tables.
  virtual Async<void> delete_(const Url& url) = 0;                        // 3
  // The immediate children.
  virtual Async<std::vector<DirEntry>> list_dir(const Url& url) = 0;      // 4
  virtual Async<std::uint64_t> file_size(const Url& url) = 0;             // 5
  virtual Async<DirEntry> stat(const Url& url) = 0;                       // 6
  virtual Async<bool> is_dir(const Url& url) = 0;                         // 7
  virtual Async<void> make_dirs(const Url& url, bool exist_ok) = 0;       // 8
  virtual Async<void> copy(const Url& source, const Url& destination) = 0;  // 9
  virtual Async<void> touch(const Url& url) = 0;                          // 10
  virtual Async<bool> is_writable(const Url& url) = 0;                    // 11
  // None when the provider cannot sign the URL.
  virtual Async<std::optional<std::string>> signed_url(const Url& url,
                                                       std::chrono::nanoseconds expiry) = 0;  // 12
  // Two equal tokens mean no change was observed between the two reads.
  virtual Async<std::string> change_token(const Url& url) = 0;            // 13
  virtual Async<void> mark_changed(const Url& url) = 0;                   // 14
  // Synchronous: the provider's concrete type.
  virtual AnyProvider as_any() noexcept = 0;                              // 15
};

}  // namespace zelk_io
