#include "zelk_storage/registry.hpp"

#include "zelk_storage/io_concurrency.hpp"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "registry_internal.hpp"
#include "zelk_common/per_process.hpp"
#include "zelk_common/shared_work.hpp"
#include "zelk_log/log.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/http_client.hpp"
#include "zelk_storage/object_store/local.hpp"
#include "zelk_url/normalize.hpp"

namespace zelk_storage::registry {
namespace {

constexpr std::string_view kLogTarget = "zelk.native.storage.registry";

std::string cache_key(const zelk_url::Scheme& scheme, std::string_view bucket) {
  std::string key;
  key.reserve(scheme.name().size() + 3 + bucket.size());
  key += scheme.name();
  key += "://";
  key += bucket;
  return key;
}

// One build of a cache key in flight. Every task that asks for the key
// while it runs waits here for its result, success or failure.
using BuildOutcome = zelk::Result<CloudEntry, StorageError>;
using PendingBuild = zelk_common::SharedOutcome<BuildOutcome>;

StorageError no_store_for(const zelk_url::Scheme& scheme) {
  return StorageError(object_store::Error::not_supported(
      fmt::format("no object store for scheme {} is available in this build", scheme.name())));
}

}  // namespace

struct StorageRegistry::Impl {
  explicit Impl(Options o)
      : builders(o.builders ? std::move(*o.builders) : default_bucket_builders()),
        clock(o.clock ? std::move(o.clock)
                      : std::function<std::chrono::steady_clock::time_point()>(
                            [] { return std::chrono::steady_clock::now(); })),
        local(o.local_root.empty() ? std::make_shared<object_store::LocalStore>()
                                   : std::make_shared<object_store::LocalStore>(o.local_root)) {}

  struct Record {
    bool writable;
    std::chrono::steady_clock::time_point at;
  };

  // What the registry's calls change, one set per process. A forked child
  // takes nothing of its parent's: a parent's thread may have held a lock
  // here at the fork, or been inside a client build (whose waiters would
  // never be answered there), and its clients hold credential caches with
  // locks of their own.
  struct Caches {
    // Held only for lookups and updates of the two maps, never across a
    // suspension: a build of one key holds up no task that asks for another,
    // and no task holds it while its executor stands still (a blocking
    // call's driver while its thread runs a signal handler).
    std::mutex clouds_mu;
    std::unordered_map<std::string, CloudEntry> clouds;
    // Keys being built, at most one build each.
    std::unordered_map<std::string, std::shared_ptr<PendingBuild>> building;
    op_stats::OpStats stats;
    std::mutex writability_mu;
    std::unordered_map<std::string, Record> writability;

    void inherit(Caches&) {}
  };

  BucketBuilders builders;
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::shared_ptr<object_store::LocalStore> local;
  mutable zelk::PerProcess<Caches> caches{&exec::current_pid};
};

zelk::Result<std::shared_ptr<StorageRegistry>, StorageError> StorageRegistry::create(
    Options options) {
  // The client itself is reached per call (it belongs to the process that
  // runs the call); here we only learn whether this process can have one.
  auto client = http::Client::current();
  if (!client) {
    return zelk::unexpected(StorageError(
        IoError::other(fmt::format("failed to build HTTP client: {}", client.error().message))));
  }
  return std::make_shared<StorageRegistry>(Token{}, std::move(options));
}

StorageRegistry::StorageRegistry(Token, Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

StorageRegistry::~StorageRegistry() = default;

op_stats::OpStats& StorageRegistry::stats() { return impl_->caches.get().stats; }
const op_stats::OpStats& StorageRegistry::stats() const { return impl_->caches.get().stats; }

unsigned StorageRegistry::scan_concurrency(const zelk_url::Scheme& scheme) noexcept {
  return is_cloud_scheme(scheme) ? 8 : 1;
}

BucketBuilder StorageRegistry::builder_for(const zelk_url::Scheme& scheme) const {
  switch (scheme.kind()) {
    case zelk_url::Scheme::S3:
      return impl_->builders.s3;
    case zelk_url::Scheme::Gs:
      return impl_->builders.gcs;
    case zelk_url::Scheme::Abfs:
    case zelk_url::Scheme::Abfss:
      return impl_->builders.abfs;
    default:
      return {};
  }
}

// ---- routing ----------------------------------------------------------------

namespace {

Async<Resolved> resolve_local(std::shared_ptr<object_store::LocalStore> local, zelk_url::Url url) {
  co_return Resolved{std::move(local), object_store::Path::from_lenient(local_location(url))};
}

// Runs one build apart from the tasks that asked for it, on the runtime's
// workers, so that none of them (their time-outs included) cuts it short
// for the others and none needs its own executor to run for the others to
// get the result; the result is cached unless the scheme's entries were
// cleared meanwhile. Bound: the builder's own (its probe's and credential
// chain's time-outs).
asio::awaitable<void> run_build(std::shared_ptr<StorageRegistry> self, StorageRegistry::Impl& impl,
                                std::shared_ptr<PendingBuild> build, BucketBuilder builder, std::string bucket,
                                std::string key) {
  // Waiters are answered even when this frame is destroyed unfinished.
  struct Answer {
    std::shared_ptr<PendingBuild>& build;
    ~Answer() {
      try {
        build->publish(zelk::unexpected(StorageError::background_task_failed()));
      } catch (...) {
      }
    }
  } answer{build};
  BuildOutcome built = zelk::unexpected(StorageError::background_task_failed());
  try {
    built = co_await builder(std::move(bucket));
  } catch (...) {
  }
  // The caches of the process the build ran in (a build never outlives a
  // fork into the child: its frame is never resumed there).
  StorageRegistry::Impl::Caches& caches = impl.caches.get();
  {
    std::lock_guard held(caches.clouds_mu);
    auto it = caches.building.find(key);
    if (it != caches.building.end() && it->second == build) {
      caches.building.erase(it);
      if (built) caches.clouds.insert_or_assign(std::move(key), *built);
    }
  }
  build->publish(std::move(built));
  (void)self;
}

Async<CloudEntry> resolve_entry(std::shared_ptr<StorageRegistry> self,
                                StorageRegistry::Impl& impl, zelk_url::Url url,
                                BucketBuilder builder) {
  auto [bucket, key] = split_bucket_key(url.path());
  std::string ckey = cache_key(url.scheme(), bucket);
  StorageRegistry::Impl::Caches& caches = impl.caches.get();
  std::shared_ptr<PendingBuild> build;
  bool start = false;
  {
    std::lock_guard held(caches.clouds_mu);
    if (auto it = caches.clouds.find(ckey); it != caches.clouds.end()) co_return it->second;
    if (!builder) co_return zelk::unexpected(no_store_for(url.scheme()));
    auto& pending = caches.building[ckey];
    // A finished build still listed was never completed (its task ended
    // unrun): start afresh.
    if (!pending || pending->published()) {
      pending = PendingBuild::make();
      start = true;
    }
    build = pending;
  }
  if (start) {
    ZELK_DEBUG(kLogTarget, "creating object store for {}", ckey);
    auto executor = exec::shared_work_executor(co_await asio::this_coro::executor);
    asio::co_spawn(executor, run_build(self, impl, build, std::move(builder), std::string(bucket), std::move(ckey)),
                   asio::detached);
  }
  co_return co_await build->wait();
}

}  // namespace

Async<CloudEntry> StorageRegistry::resolve_cloud_entry(zelk_url::Url url, BucketBuilder builder) {
  return resolve_entry(shared_from_this(), *impl_, std::move(url), std::move(builder));
}

Async<Resolved> StorageRegistry::resolve_cloud(zelk_url::Url url, BucketBuilder builder) {
  auto self = shared_from_this();
  auto [bucket, key] = split_bucket_key(url.path());
  std::string key_text(key);
  auto entry = co_await self->resolve_cloud_entry(std::move(url), std::move(builder));
  if (!entry) co_return zelk::unexpected(std::move(entry).error());
  auto path = object_key(key_text);
  if (!path) co_return zelk::unexpected(std::move(path).error());
  co_return Resolved{std::move(entry->store), std::move(path).value()};
}

Async<Resolved> StorageRegistry::resolve(zelk_url::Url url) {
  if (ops::is_local(url.scheme())) return resolve_local(impl_->local, std::move(url));
  if (is_cloud_scheme(url.scheme())) {
    BucketBuilder builder = builder_for(url.scheme());
    return resolve_cloud(std::move(url), std::move(builder));
  }
  std::string alias;
  if (url.scheme() == zelk_url::Scheme::Alias) {
    alias = url.path().substr(0, zelk_url::alias_token_prefix_len(url.path()));
  }
  return [](std::string scheme, std::string alias) -> Async<Resolved> {
    co_return zelk::unexpected(StorageError::no_adapter(std::move(scheme), std::move(alias)));
  }(std::string(url.scheme().name()), std::move(alias));
}

asio::awaitable<std::size_t> StorageRegistry::clear_cloud_cache_for_scheme(
    zelk_url::Scheme scheme) {
  auto self = shared_from_this();
  std::string prefix = cache_key(scheme, "");
  Impl::Caches& caches = self->impl_->caches.get();
  std::vector<CloudEntry> dropped;
  std::unique_lock held(caches.clouds_mu);
  // Builds still running were started from the settings before the clear:
  // their tasks get their result, but it is not cached.
  std::erase_if(caches.building, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  for (auto it = caches.clouds.begin(); it != caches.clouds.end();) {
    if (it->first.starts_with(prefix)) {
      // Clients are released after the lock, never while others wait on it.
      dropped.push_back(std::move(it->second));
      it = caches.clouds.erase(it);
    } else {
      ++it;
    }
  }
  held.unlock();
  co_return dropped.size();
}

// ---- operations ---------------------------------------------------------------

std::optional<zelk::Result<Bytes, StorageError>> StorageRegistry::read_now(const zelk_url::Url& url,
                                                                         ReadBufferFn into) {
  return ops::read_now(shared_from_this(), url, into);
}

std::optional<zelk::Result<adapter::DirEntry, StorageError>> StorageRegistry::stat_now(const zelk_url::Url& url) {
  return ops::stat_now(shared_from_this(), url);
}

std::optional<bool> StorageRegistry::exists_now(const zelk_url::Url& url) {
  return ops::exists_now(shared_from_this(), url);
}

Async<Bytes> StorageRegistry::read(zelk_url::Url url, ReadBufferFn into) {
  return ops::read(shared_from_this(), std::move(url), into);
}

Async<Bytes> StorageRegistry::read_untrusted(zelk_url::Url url, std::size_t max_bytes) {
  return ops::read_untrusted(shared_from_this(), std::move(url), max_bytes);
}
Async<adapter::DirEntry> StorageRegistry::stat(zelk_url::Url url) {
  return ops::stat(shared_from_this(), std::move(url));
}
Async<bool> StorageRegistry::exists(zelk_url::Url url) {
  return ops::exists(shared_from_this(), std::move(url));
}
Async<std::string> StorageRegistry::write(zelk_url::Url url, Bytes data) {
  return ops::write(shared_from_this(), std::move(url), std::move(data));
}
Async<std::string> StorageRegistry::write_infra(zelk_url::Url url, Bytes data) {
  return ops::write(shared_from_this(), std::move(url), std::move(data));
}
Async<void> StorageRegistry::delete_(zelk_url::Url url) {
  return ops::delete_(shared_from_this(), std::move(url));
}
Async<std::vector<adapter::DirEntry>> StorageRegistry::list_dir(zelk_url::Url url) {
  return ops::list_dir(shared_from_this(), std::move(url));
}

Async<std::vector<adapter::DirEntry>> StorageRegistry::list_dir_kinds(zelk_url::Url url) {
  return ops::list_dir(shared_from_this(), std::move(url), false);
}
std::optional<zelk::Result<std::vector<adapter::DirEntry>, StorageError>> StorageRegistry::list_dir_now(
    const zelk_url::Url& url, bool with_times) {
  return ops::list_dir_now(shared_from_this(), url, with_times);
}
Async<bool> StorageRegistry::is_dir(zelk_url::Url url) {
  return ops::is_dir(shared_from_this(), std::move(url));
}
Async<std::uint64_t> StorageRegistry::file_size(zelk_url::Url url) {
  return ops::file_size(shared_from_this(), std::move(url));
}
Async<void> StorageRegistry::make_dirs(zelk_url::Url url, bool exist_ok) {
  return ops::make_dirs(shared_from_this(), std::move(url), exist_ok);
}
Async<void> StorageRegistry::touch(zelk_url::Url url) {
  return ops::touch(shared_from_this(), std::move(url));
}
Async<void> StorageRegistry::copy(zelk_url::Url source, zelk_url::Url destination) {
  return ops::copy(shared_from_this(), std::move(source), std::move(destination));
}
asio::awaitable<bool> StorageRegistry::is_writable(zelk_url::Url url) {
  return ops::is_writable(shared_from_this(), std::move(url));
}
Async<std::optional<std::string>> StorageRegistry::signed_url(zelk_url::Url url,
                                                              std::chrono::nanoseconds expiry) {
  return ops::signed_url(shared_from_this(), std::move(url), expiry);
}

// ---- writability cache --------------------------------------------------------

void StorageRegistry::note_writability(const zelk_url::Url& url, bool writable) {
  std::string key = container_key(url);
  auto now = impl_->clock();
  Impl::Caches& caches = impl_->caches.get();
  std::lock_guard g(caches.writability_mu);
  caches.writability.insert_or_assign(std::move(key), Impl::Record{writable, now});
}

std::optional<bool> StorageRegistry::cached_writability(const zelk_url::Url& url) const {
  std::string key = container_key(url);
  auto now = impl_->clock();
  Impl::Caches& caches = impl_->caches.get();
  std::lock_guard g(caches.writability_mu);
  auto it = caches.writability.find(key);
  if (it == caches.writability.end()) return std::nullopt;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at);
  if (age >= kWritabilityFreshness) return std::nullopt;
  return it->second.writable;
}

// ---- keys ---------------------------------------------------------------------

std::pair<std::string_view, std::string_view> split_bucket_key(std::string_view path) noexcept {
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {path, std::string_view()};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

zelk::Result<object_store::Path, StorageError> object_key(std::string_view key) {
  auto p = object_store::Path::parse(key);
  if (!p) return zelk::unexpected(StorageError(std::move(p).error()));
  return std::move(p).value();
}

bool is_cloud_scheme(const zelk_url::Scheme& scheme) noexcept {
  return io_concurrency::is_cloud_scheme(scheme);
}

std::string container_key(const zelk_url::Url& url) {
  if (is_cloud_scheme(url.scheme())) {
    // Both Azure spellings reach the same container.
    const zelk_url::Scheme scheme = url.scheme() == zelk_url::Scheme::Abfss ? zelk_url::Scheme::Abfs : url.scheme();
    return cache_key(scheme, split_bucket_key(url.path()).first);
  }
  std::string text = location_text(url);
  std::size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0) return text;
  text.resize(slash);
  return text;
}

}  // namespace zelk_storage::registry
