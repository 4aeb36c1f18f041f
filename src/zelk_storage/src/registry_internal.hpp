// Shared by the registry's translation units: the operations as free
// coroutines over a shared registry (each keeps its registry alive while it
// runs), and small conversions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "registry_local_fs.hpp"
#include "zelk_storage/local_location.hpp"
#include "zelk_storage/registry.hpp"

namespace zelk_storage::registry::ops {

using Self = std::shared_ptr<StorageRegistry>;
using zelk_url::Url;

Async<Bytes> read(Self self, Url url, ReadBufferFn into);
Async<Bytes> read_untrusted(Self self, Url url, std::size_t max_bytes);
Async<adapter::DirEntry> stat(Self self, Url url);
std::optional<zelk::Result<Bytes, StorageError>> read_now(Self self, const Url& url, ReadBufferFn into);
std::optional<zelk::Result<adapter::DirEntry, StorageError>> stat_now(Self self, const Url& url);
std::optional<bool> exists_now(Self self, const Url& url);
Async<bool> exists(Self self, Url url);
// With `own_file`, a local file is one of our own (the writability probe):
// whatever stands at its path is replaced, never opened (write_own_file).
Async<std::string> write(Self self, Url url, Bytes data, bool own_file = false);
Async<void> delete_(Self self, Url url);
// A routed write that creates the object only when none is at the key
// (object-store already-exists error otherwise); a store that cannot create
// conditionally gets a plain put. Counted and recorded as one write.
Async<std::string> write_if_absent(Self self, Url url, Bytes data);
Async<std::vector<adapter::DirEntry>> list_dir(Self self, Url url, bool with_times = true);
std::optional<zelk::Result<std::vector<adapter::DirEntry>, StorageError>> list_dir_now(Self self, const Url& url,
                                                                                      bool with_times);
Async<bool> is_dir(Self self, Url url);
Async<std::uint64_t> file_size(Self self, Url url);
Async<void> make_dirs(Self self, Url url, bool exist_ok);
Async<void> touch(Self self, Url url);
Async<void> copy(Self self, Url source, Url destination);
asio::awaitable<bool> is_writable(Self self, Url url);
Async<std::optional<std::string>> signed_url(Self self, Url url, std::chrono::nanoseconds expiry);

inline bool is_local(const zelk_url::Scheme& s) noexcept {
  return s.kind() == zelk_url::Scheme::File || s.kind() == zelk_url::Scheme::Relative;
}

inline void count(const Self& self, const Url& url, op_stats::OpKind kind) {
  self->stats().bump(url.scheme().name(), kind);
}


}  // namespace zelk_storage::registry::ops
