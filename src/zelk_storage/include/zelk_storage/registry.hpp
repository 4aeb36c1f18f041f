// StorageRegistry: the native storage back end. Every object reached by URL
// goes through one of these: local files (`file`, `relative`) with direct
// file-system calls on the blocking pool, `http`/`https` reads with the HTTP
// client of the current process, and cloud objects (`s3`, `gs`, `abfs`,
// `abfss`) through cached object-store clients.
//
// One registry exists per logical runtime state; it is shared by pointer and
// every operation may run on any worker at once. A registry captures no
// thread pool, no connection and no process id: each call reaches the pools
// (exec::current()) and the HTTP client of the process it runs in, and its
// caches (cloud clients, writability records, counters) are kept per process,
// so a registry that survives a fork never touches its parent's machinery,
// nor waits on a lock or a client build that a parent's thread had under
// way: in a forked child it starts with empty caches of its own.
//
// Every operation counts itself in `stats()` first, under the URL's scheme
// name, before anything can fail. URLs and buffers are taken by value so a
// started operation owns what it works on; each operation also keeps the
// registry alive until it completes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "zelk_common/result.hpp"
#include "zelk_storage/adapter.hpp"
#include "zelk_storage/bytes.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_storage/object_store/path.hpp"
#include "zelk_storage/object_store/signer.hpp"
#include "zelk_storage/object_store/store.hpp"
#include "zelk_storage/op_stats.hpp"
#include "zelk_url/scheme.hpp"
#include "zelk_url/url.hpp"

namespace zelk_storage::registry {

template <class T>
using Async = asio::awaitable<zelk::Result<T, StorageError>>;

// The name of the probe object that `is_writable` writes and deletes.
inline constexpr std::string_view kWriteProbeName = ".zelk-write-test";
// A writability record answers for less than this many seconds.
inline constexpr std::chrono::seconds kWritabilityFreshness{300};

// One cached cloud client.
struct CloudEntry {
  // Only for an S3 bucket read anonymously: its public HTTPS base address,
  // without a trailing "/".
  std::optional<std::string> public_base_url;
  std::shared_ptr<object_store::ObjectStore> store;
  std::shared_ptr<object_store::Signer> signer;
};

// Builds the client of one bucket (container). Runs under the cache's
// exclusive lock; called at most once per (scheme, bucket) unless it fails.
using BucketBuilder = std::function<Async<CloudEntry>(std::string bucket)>;

// The builders of the cloud scheme families. A scheme whose builder is empty
// fails with "no object store for scheme {scheme} is available in this build".
struct BucketBuilders {
  BucketBuilder s3;
  BucketBuilder gcs;   // gs
  BucketBuilder abfs;  // abfs and abfss
};

// The builders compiled into this build (the cloud stores install theirs).
BucketBuilders default_bucket_builders();

// The bucket builders of Google Cloud Storage (`gs`) and Azure Blob (`abfs`,
// `abfss`): clients configured from the environment, built without a request.
Async<CloudEntry> build_gcs_boxed(std::string bucket);
Async<CloudEntry> build_abfs_boxed(std::string bucket);

// What `resolve` routes a URL to.
struct Resolved {
  std::shared_ptr<object_store::ObjectStore> store;
  object_store::Path path;
};

struct Options {
  // Monotonic clock of the writability cache (tests inject one).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Empty: default_bucket_builders().
  std::optional<BucketBuilders> builders;
  // Root of the local store; empty means "/" (tests may root it elsewhere).
  std::string local_root;
};

class StorageRegistry : public std::enable_shared_from_this<StorageRegistry> {
  struct Token {};

 public:
  // Builds a registry with an empty client cache, empty counters and an
  // empty writability cache. Fails (never aborts) when the HTTP client of
  // this process cannot be built: "failed to build HTTP client: {error}".
  static zelk::Result<std::shared_ptr<StorageRegistry>, StorageError> create(Options options = {});

  StorageRegistry(Token, Options options);
  ~StorageRegistry();
  StorageRegistry(const StorageRegistry&) = delete;
  StorageRegistry& operator=(const StorageRegistry&) = delete;

  // ---- routing ----------------------------------------------------------
  // file/relative: the local store and the lenient path (a relative path is
  // taken against the current directory); s3/gs/abfs/abfss: the bucket's
  // client and the strict key; anything else: NoAdapter.
  Async<Resolved> resolve(zelk_url::Url url);
  Async<Resolved> resolve_cloud(zelk_url::Url url, BucketBuilder builder);
  Async<CloudEntry> resolve_cloud_entry(zelk_url::Url url, BucketBuilder builder);
  // The builder this registry uses for a cloud scheme (empty for others and
  // for schemes without a store in this build).
  BucketBuilder builder_for(const zelk_url::Scheme& scheme) const;
  // Drops every cached client of one scheme; answers how many.
  asio::awaitable<std::size_t> clear_cloud_cache_for_scheme(zelk_url::Scheme scheme);

  // ---- reads ------------------------------------------------------------
  // With `into`, a local file, and an object or HTTP(S) body whose answer
  // announces a length of at least `http::Request::kIntoFrom`, is read
  // straight into the buffer that `into` makes for it (see `ReadBufferFn`);
  // any other read ignores it.
  Async<Bytes> read(zelk_url::Url url, ReadBufferFn into = nullptr);
  // `read` of a file that someone else controls (object metadata,
  // configuration files), counted as a read. A local file is read with
  // zelk::read_untrusted_file: never blocking on a FIFO or device, regular
  // files only once links are followed, at most `max_bytes`. Any other
  // source is read whole and refused when larger. A refusal is
  // StorageError::refused_content.
  Async<Bytes> read_untrusted(zelk_url::Url url, std::size_t max_bytes);
  Async<adapter::DirEntry> stat(zelk_url::Url url);
  Async<bool> exists(zelk_url::Url url);
  // `read`, `stat` and `exists` of a file or relative URL, counted and
  // answered as those do, but at once on the calling thread: for a caller
  // that would do nothing but wait for their one blocking job, or that is a
  // blocking-pool thread itself. Nullopt (and nothing counted) for every
  // other scheme.
  std::optional<zelk::Result<Bytes, StorageError>> read_now(const zelk_url::Url& url, ReadBufferFn into = nullptr);
  std::optional<zelk::Result<adapter::DirEntry, StorageError>> stat_now(const zelk_url::Url& url);
  std::optional<bool> exists_now(const zelk_url::Url& url);

  // ---- writes and deletes -----------------------------------------------
  // Answers the canonical text of the URL. Records the container's
  // writability (true on success, false on a permission refusal).
  Async<std::string> write(zelk_url::Url url, Bytes data);
  // The system's own writes (probe, marker, copy fallback, touch): exactly
  // `write`, counted and recorded as one.
  Async<std::string> write_infra(zelk_url::Url url, Bytes data);
  // `delete` in the operation tables. A recursive local delete of "/", a
  // drive root, "." or ".." is refused.
  Async<void> delete_(zelk_url::Url url);

  // ---- listing and directories ------------------------------------------
  Async<std::vector<adapter::DirEntry>> list_dir(zelk_url::Url url);
  // `list_dir` whose entries may carry only name and kind: a local directory
  // is listed without a stat per entry. Counted as a listing.
  Async<std::vector<adapter::DirEntry>> list_dir_kinds(zelk_url::Url url);
  // `list_dir` (or, without `with_times`, `list_dir_kinds`) of a file or
  // relative URL, counted and answered as those do, at once on the calling
  // thread, which must be allowed to block. Nullopt (and nothing counted)
  // for every other scheme.
  std::optional<zelk::Result<std::vector<adapter::DirEntry>, StorageError>> list_dir_now(const zelk_url::Url& url,
                                                                                        bool with_times = true);
  Async<bool> is_dir(zelk_url::Url url);
  // Counted as a stat.
  Async<std::uint64_t> file_size(zelk_url::Url url);
  Async<void> make_dirs(zelk_url::Url url, bool exist_ok);
  Async<void> touch(zelk_url::Url url);

  // ---- copy -------------------------------------------------------------
  Async<void> copy(zelk_url::Url source, zelk_url::Url destination);

  // ---- writability and signed URLs --------------------------------------
  // Never fails: every failure inside the probe answers false.
  asio::awaitable<bool> is_writable(zelk_url::Url url);
  // None for schemes that cannot sign.
  Async<std::optional<std::string>> signed_url(zelk_url::Url url, std::chrono::nanoseconds expiry);

  // ---- writability cache ------------------------------------------------
  void note_writability(const zelk_url::Url& url, bool writable);
  std::optional<bool> cached_writability(const zelk_url::Url& url) const;

  // ---- counters ---------------------------------------------------------
  op_stats::OpStats& stats();
  const op_stats::OpStats& stats() const;

  // Projects one scan works on at a time: 8 for cloud schemes, else 1.
  static unsigned scan_concurrency(const zelk_url::Scheme& scheme) noexcept;

  // Opaque state (caches, counters, clock), defined by the implementation.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Splits a cloud URL's path at its first "/": (bucket, key). No "/": all
// bucket, empty key.
std::pair<std::string_view, std::string_view> split_bucket_key(std::string_view path) noexcept;

// The strict object path of a cloud key, or ObjectStore(invalid path).
zelk::Result<object_store::Path, StorageError> object_key(std::string_view key);

// "{scheme}://{bucket}" for cloud URLs (abfss spelled abfs); otherwise the
// URL's location_text up to its last "/" (a "/" in first place does not
// count; no "/" at all: the whole text), so a relative path is known by the
// directory it names now.
std::string container_key(const zelk_url::Url& url);

// True for s3, gs, abfs and abfss.
bool is_cloud_scheme(const zelk_url::Scheme& scheme) noexcept;

}  // namespace zelk_storage::registry
