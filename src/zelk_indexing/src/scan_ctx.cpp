/*
 * Lists directories and probes object and configuration files through the storage provider of each
 * URL's scheme. It records each failure as a skip entry plus a gap in a per-cycle ledger, or holds
 * them in a `Held` list until `release`. Every copy of a `ScanCtx` shares one `Shared` block
 * holding the I/O registry, skip store, scheme, progress counters, batch sender and the ledger of
 * what was observed, enumerated, listed, found vanished or left unread. `LocalWalk` does the same
 * work synchronously for local files, buffering its ledger records until `finish` merges them
 * under one lock. After the walk, `removals_under` and `configs_gone` read that ledger to decide
 * which known objects and configs count as deleted. `close` drops the sender, so later sends are
 * dropped with a warning.
 */
#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log_fields.hpp"
#include "time_util.hpp"
#include "zelk_common/hand_back.hpp"
#include "zelk_common/sys.hpp"
#include "zelk_common/untrusted_file.hpp"
#include "zelk_indexing/config_ingest.hpp"
#include "zelk_indexing/scan_io.hpp"
#include "zelk_indexing/source.hpp"
#include "zelk_indexing/test_hooks.hpp"
#include "zelk_io/native_provider.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/io_concurrency.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_url/normalize.hpp"
#include "zelk_url/prefix_index.hpp"

namespace zelk_indexing {

using detail::field;
using zelk_log::Level;
using zelk_storage::StorageError;
using zelk_storage::adapter::DirEntry;
using zelk_url::PrefixKey;
using zelk_url::Url;

// Prefixes the text with a label for its kind; a kind the switch does not name falls through to
// the bare text.
std::string ScanFailure::to_string() const {
  switch (kind) {
    case Kind::Storage: return "storage error: " + text;
    case Kind::Json: return "JSON parse error: " + text;
    case Kind::Url: return "URL error: " + text;
    case Kind::Config: return "config error: " + text;
  }
  return text;
}

// An absent key yields an empty `KnownEntry`; a present key yields its stored value wrapped, which
// callers still test again (`known && *known`) before comparing times.
KnownEntry known_entry(const KnownMap& known, const std::string& key) {
  auto it = known.find(key);
  if (it == known.end()) return std::nullopt;
  return it->second;
}

namespace {

// Nesting depth of a JSON text, strings skipped; stops counting past `limit`.
bool json_depth_within(std::string_view text, std::size_t limit) {
  // Counts only brackets and braces outside strings and returns false as soon as one opener passes
  // `limit`; it does not check balance or termination, which is left to the parser.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote such as `\"` does not end the
      // string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, "[[1]]" passes with a peak depth of 2, while "[[[" fails on the third
      // opener.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      // A stray closer cannot take the depth below zero, so in "]][" the final opener still counts
      // as depth 1.
      if (depth > 0) --depth;
    }
  }
  return true;
}

bool is_not_a_directory(const StorageError& e) {
  // The typed error kind is checked first; the text search below catches errors that carry the
  // condition only in their message.
  if (const auto* io = e.get_if<StorageError::Io>(); io && io->error.kind == zelk_storage::IoErrorKind::NotADirectory) {
    return true;
  }
  const std::string text = e.to_string();
  return text.find("NotADirectoryError") != std::string::npos || text.find("Not a directory") != std::string::npos ||
         text.find("not a directory") != std::string::npos;
}

// A failure of the process rather than of the location (std::bad_alloc while
// a file was checked), as the storage error a failed read would be.
StorageError resource_failure(const std::exception& e) {
  // Built as an `Io` error of kind `Other`, so `classify_storage_error` treats it like a failed
  // read and not as malformed content.
  return StorageError::io(zelk_storage::IoErrorKind::Other, e.what());
}

// Names a listing may hand back that must never become a path: they would
// address the directory itself, its parent, or something deeper.
bool usable_name(std::string_view name) {
  // A name like "a/b" or "a\b" is refused because it would address something below the directory;
  // "." and ".." are refused because they name the directory or its parent.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

// An object or configuration file: through the storage registry's read of
// untrusted files for the native provider; whole from any other provider (a
// Python adapter), refused when larger than the cap.
asio::awaitable<zelk::Result<zelk_storage::Bytes, StorageError>> read_object_file(
    std::shared_ptr<zelk_io::ObjectProvider> provider, Url url) {
  // The native path passes the cap into the read itself.
  if (auto* native = provider->as_any().get<zelk_io::NativeProvider>()) {
    co_return co_await native->storage()->read_untrusted(std::move(url), kMaxObjectFileBytes);
  }
  // Other providers return the whole object first, and the size is compared only afterwards.
  auto got = co_await provider->read(url);
  if (got && got->size() > kMaxObjectFileBytes) {
    // A `TooLarge` untrusted-read error built from the cap; its size field is left at 0.
    co_return zelk::unexpected(zelk_storage::untrusted_read_error(
        zelk::UntrustedReadError{zelk::UntrustedReadError::Kind::TooLarge, 0}, kMaxObjectFileBytes));
  }
  co_return got;
}

}  // namespace

// Both a missing path and a path whose component is not a directory count as absence;
// `settle_listing` turns either into `NoDirectory`.
bool is_missing(const StorageError& e) { return e.is_not_found() || is_not_a_directory(e); }

// The modification time is truncated to `WallTime`'s duration; a missing time leaves the default,
// and the size is copied as given, empty for directories.
skips::FileStamp file_stamp(std::optional<UtcTime> mtime, std::optional<std::uint64_t> size) {
  skips::FileStamp out;
  if (mtime) out.mtime = std::chrono::time_point_cast<skips::WallTime::duration>(*mtime);
  out.size = size;
  return out;
}

zelk::Result<Json, std::string> parse_yaml_content(std::string_view bytes) { return config_ingest::parse_yaml(bytes); }

zelk::Result<Json, std::string> parse_json_content(std::string_view bytes) {
  // The cheap depth scan runs before the parser, so an over-deep document is refused with a
  // message naming the cap.
  if (!json_depth_within(bytes, kMaxDocumentDepth)) {
    return zelk::unexpected(fmt::format("document nests deeper than {} levels", kMaxDocumentDepth));
  }
  // Only the parser's own errors mean malformed content; a resource failure
  // (std::bad_alloc) is the caller's to treat as the transient error it is.
  try {
    // Only `Json::exception` is caught below; any other exception reaches the caller.
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return zelk::unexpected(std::string(e.what()));
  }
}

namespace {

// Parser events that build nothing; the parser's own error, as Json::parse
// would throw it.
struct JsonCheck {
  // A SAX handler whose every event returns true so parsing continues; `parse_error` stores the
  // parser's message and returns false, which makes `sax_parse` return false.
  std::string error;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error = e.what();
    return false;
  }
};

}  // namespace

// Validates the document without building a value; `probe` uses it for `Content::JsonText`, where
// the raw text is kept instead of a parsed tree.
zelk::Result<void, std::string> check_json_content(std::string_view bytes) {
  if (!json_depth_within(bytes, kMaxDocumentDepth)) {
    return zelk::unexpected(fmt::format("document nests deeper than {} levels", kMaxDocumentDepth));
  }
#ifdef ZELK_TEST_HOOKS
  test_hooks::before_json_check(bytes);
#endif
  JsonCheck check;
  // As parse_json_content: a resource failure is not the document's fault.
  try {
    // True means the whole input parsed. A false return means the handler saw an error, whose
    // message is returned below.
    if (Json::sax_parse(bytes.begin(), bytes.end(), &check)) return {};
  } catch (const Json::exception& e) {
    return zelk::unexpected(std::string(e.what()));
  }
  return zelk::unexpected(std::move(check.error));
}

zelk::Result<std::shared_ptr<zelk_io::ObjectProvider>, StorageError> provider_for(const zelk_io::IoRegistry& io,
                                                                                  const Url& url) {
  // Resolved by the URL's scheme name; no registered provider gives a `no_adapter` error that
  // names the scheme.
  auto p = io.resolve(url.scheme().name());
  if (!p) return zelk::unexpected(StorageError::no_adapter(std::string(url.scheme().name())));
  return p;
}

namespace {

asio::awaitable<zelk::Result<DirEntry, StorageError>> object_url_stat(std::shared_ptr<zelk_io::IoRegistry> io,
                                                                      Url url) {
  auto provider = provider_for(*io, url);
  if (!provider) co_return zelk::unexpected(std::move(provider).error());
  co_return co_await (*provider)->stat(url);
}

}  // namespace

// Three outcomes: the stat error, an empty optional when the provider reports no time, or the time
// converted to UTC.
asio::awaitable<zelk::Result<std::optional<UtcTime>, StorageError>> object_url_mtime(
    std::shared_ptr<zelk_io::IoRegistry> io, Url url) {
  auto entry = co_await object_url_stat(std::move(io), std::move(url));
  if (!entry) co_return zelk::unexpected(std::move(entry).error());
  if (!entry->mtime) co_return std::optional<UtcTime>();
  co_return std::optional<UtcTime>(detail::to_utc(*entry->mtime));
}

ScanCtx::ScanCtx(std::shared_ptr<zelk_io::IoRegistry> io, skips::SharedSkips skips, zelk_url::Scheme scheme,
                 std::shared_ptr<ScanProgress> progress, std::shared_ptr<BatchChannel> sender,
                 std::shared_ptr<const RemovalLog> removals)
    : shared_(std::make_shared<Shared>()) {
  shared_->removals = std::move(removals);
  shared_->scheme = std::move(scheme);
  shared_->io = std::move(io);
  shared_->skips = std::move(skips);
  shared_->progress = std::move(progress);
  shared_->sender = std::move(sender);
}

asio::awaitable<zelk::Result<Listing, Unread>> ScanCtx::list_dir(Url url) const {
  auto shared = shared_;  // the context lives as long as this listing
  const std::string text = url.to_str();
  // Checked before waiting on the semaphore, so a stopped scan does not queue behind other I/O.
  if (stopped()) co_return zelk::unexpected(Unread{text, "Cancelled"});
  // The permit is held until the coroutine returns, so it also covers `settle_listing`. It bounds
  // concurrent listings and probes per scheme.
  auto permit = co_await zelk_storage::io_concurrency::io_semaphore(shared->scheme).acquire();
  // A placeholder error; every branch below overwrites it.
  zelk::Result<std::vector<DirEntry>, StorageError> listed = zelk::unexpected(StorageError());
  std::optional<skips::WallTime> listed_at;
  if (auto provider = provider_for(*shared->io, url)) {
    // A scan looks at names and kinds only; the times matter only to a leaf
    // skip entry under the directory, which the listing reconciles. Without
    // one when the listing begins, a local listing needs no stat per entry;
    // an entry recorded meanwhile is younger than the listing and stays.
    auto* native = shared->scheme == zelk_url::Scheme::File ? (*provider)->as_any().get<zelk_io::NativeProvider>() : nullptr;
    if (native && !scan_io::has_leaf_under(shared->skips, PrefixKey(text))) {
      // Taken before the listing starts, so any skip entry recorded during the listing is younger
      // than `listed_at`.
      listed_at = std::chrono::time_point_cast<skips::WallTime::duration>(std::chrono::system_clock::now());
      listed = co_await native->storage()->list_dir_kinds(url);
    } else {
      // Remote schemes, and local directories with a leaf entry under them, take the provider's
      // full listing with entry times; `listed_at` stays empty then.
      listed = co_await (*provider)->list_dir(url);
    }
  } else {
    listed = zelk::unexpected(std::move(provider).error());
  }
  // Shared with `LocalWalk::list_dir`, so asynchronous and synchronous listings settle the same
  // way.
  co_return settle_listing(text, std::move(listed), listed_at);
}

zelk::Result<Listing, Unread> ScanCtx::settle_listing(const std::string& text,
                                                      zelk::Result<std::vector<DirEntry>, StorageError> listed,
                                                      std::optional<skips::WallTime> listed_at) const {
  if (listed) {
    std::vector<DirEntry> entries;
    entries.reserve(listed->size());
    for (auto& e : *listed) {
      // Trailing slashes are stripped, but a lone "/" is kept, and `usable_name` then refuses it;
      // "sub//" becomes "sub".
      std::string_view name = e.name;
      while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
      if (!usable_name(name)) {
        detail::emit(detail::kTarget, Level::Warn, "skipping a listed entry whose name cannot be a child path",
                     {field("url", text), field("name", e.name)});
        continue;
      }
      // The name is rewritten only when stripping changed it.
      if (name.size() != e.name.size()) e.name = std::string(name);
      entries.push_back(std::move(e));
    }
    // Order on success: clear the directory's own skip entry, reconcile leaf entries under it
    // against the usable entries, then record the listing in the ledger.
    scan_io::clear_on_success(shared_->skips, text);
    scan_io::reconcile_after_listing(shared_->skips, PrefixKey(text), entries, listed_at);
    mark_covered(text, entries);
    return Listing(std::move(entries));
  }
  const StorageError& err = listed.error();
  if (is_missing(err)) {
    // A missing directory counts as enumerated with no names: `removals_under` may remove
    // unobserved known objects below it, and `configs_gone` treats configs under it as gone.
    mark_covered(text, {});
    return Listing(NoDirectory{});
  }
  detail::emit(detail::kTarget, Level::Warn, "failed to list directory", {field("url", text), field("error", err.to_string())});
  // An error the classifier does not place falls back to `NetworkError`; the reason's name becomes
  // the gap's reason.
  auto reason = skips::classify_storage_error(err, true).value_or(skips::SkipReason::of(skips::SkipReason::Kind::NetworkError));
  const std::string name(reason.name());
  // A prefix entry on the directory plus a gap; once recorded, the gap's URL sits in `unread`,
  // which keeps every known object below it from removal.
  record_prefix(text, std::move(reason));
  return zelk::unexpected(gap(text, name));
}

// Steps, in order: cancellation, the skip check, the I/O permit, a stat, a possible early answer,
// a capped read, then a parse by content kind. Every failure becomes an `Unread` gap, and most
// also record a leaf entry.
asio::awaitable<zelk::Result<Probe, Unread>> ScanCtx::probe(std::string key, Url url, KnownEntry known, Content content) const {
  auto shared = shared_;
  const std::string text = url.to_str();
  if (stopped()) co_return zelk::unexpected(Unread{key, "Cancelled"});
  auto suppressed = [&] {
    detail::emit(detail::kTarget, Level::Debug, "probe suppressed by an active skip entry", {field("url", text)});
    return zelk::unexpected(gap(key, "SuppressedBySkip"));
  };
  // `clears` is the store's clear count taken with the check; every leaf entry this probe records
  // carries it.
  const auto [check, clears] = scan_io::probe_check(shared->skips, key, text);
  if (check == skips::ProbeCheck::Suppressed) co_return suppressed();
  auto permit = co_await zelk_storage::io_concurrency::io_semaphore(shared->scheme).acquire();
  // Read once the permit is held and before the stat, and carried in `Found`.
  const std::uint64_t epoch = read_epoch();
  std::optional<UtcTime> mtime;
  // It stays 0 for directories and failed stats, so the cap check below only fires on a file size
  // the stat reported.
  std::uint64_t size = 0;
  std::optional<skips::FileStamp> file;
  auto stat = co_await object_url_stat(shared->io, url);
  if (stat) {
    if (stat->mtime) mtime = detail::to_utc(*stat->mtime);
    if (!stat->is_dir) size = stat->size;
    // A directory gets a stamp with a time but no size.
    file = file_stamp(mtime, stat->is_dir ? std::nullopt : std::optional<std::uint64_t>(stat->size));
  } else if (check == skips::ProbeCheck::StatFirst && !stat.error().is_not_found()) {
    // The file's entry stands: what it says is not known any better now.
    co_return suppressed();
  } else if (!stat.error().is_not_found()) {
    // On a free probe, a stat failure other than not-found records a leaf entry with no stamp. A
    // not-found stat falls through to the read, which then reports the file as vanished.
    const StorageError& err = stat.error();
    detail::emit(detail::kTarget, Level::Warn, "failed to read object metadata", {field("url", text), field("error", err.to_string())});
    auto reason = skips::classify_storage_error(err, true).value_or(skips::SkipReason::of(skips::SkipReason::Kind::NetworkError));
    const std::string name(reason.name());
    record_leaf(text, std::move(reason), clears, std::nullopt);
    co_return zelk::unexpected(gap(key, name));
  }
  // A file whose entry a change lifts is read again once it changed, or is
  // gone (then the read below finds it vanished); otherwise it stays held.
  if (check == skips::ProbeCheck::StatFirst && !scan_io::drop_if_changed(shared->skips, text, file)) {
    co_return suppressed();
  }
  // Only a free probe can answer `Unchanged`: a known time of 10:00:00.5 and a stat time of
  // 10:00:00.5 skip the read. A `StatFirst` probe that got this far always reads.
  if (check == skips::ProbeCheck::Free && known && *known && mtime && **known == *mtime) {
    mark_accounted(key);
    co_return Probe(Unchanged{});
  }
  // A placeholder error; every branch below overwrites it.
  zelk::Result<zelk_storage::Bytes, StorageError> bytes = zelk::unexpected(StorageError());
  if (size > kMaxObjectFileBytes) {
    // Its size is known already: a remote object past the cap is never
    // downloaded only to be refused.
    bytes = zelk::unexpected(zelk_storage::untrusted_read_error(
        zelk::UntrustedReadError{zelk::UntrustedReadError::Kind::TooLarge, 0}, kMaxObjectFileBytes));
  } else if (auto provider = provider_for(*shared->io, url)) {
    bytes = co_await read_object_file(std::move(*provider), url);
  } else {
    bytes = zelk::unexpected(std::move(provider).error());
  }
  if (!bytes) {
    const StorageError& err = bytes.error();
    // Refused content is the file's fault, so the entry is `MalformedContent`, stamped so that
    // `drop_if_changed` can compare a later stat against it.
    if (err.is_refused_content()) {
      detail::emit(detail::kTarget, Level::Warn, "invalid content in object file", {field("url", text), field("error", err.to_string())});
      record_leaf(text, skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent), clears, file);
      co_return zelk::unexpected(gap(key, "MalformedContent"));
    }
    if (err.is_not_found()) {
      detail::emit(detail::kTarget, Level::Debug, "no file at a listed path", {field("url", text)});
      // A vanished file is marked observed and also goes into `vanished`, which `configs_gone`
      // checks before anything else.
      mark_accounted(key);
      {
        std::lock_guard lock(shared->ledger_mu);
        shared->ledger.vanished.insert(key);
      }
      co_return Probe(Vanished{});
    }
    detail::emit(detail::kTarget, Level::Warn, "failed to read object file", {field("url", text), field("error", err.to_string())});
    auto reason = skips::classify_storage_error(err, true).value_or(skips::SkipReason::of(skips::SkipReason::Kind::NetworkError));
    const std::string name(reason.name());
    record_leaf(text, std::move(reason), clears, file);
    co_return zelk::unexpected(gap(key, name));
  }
  // A view over the read buffer without copying; `bytes` outlives every use below.
  const std::string_view bytes_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Value and text start empty and are filled below according to `content`; the size comes from
  // the stamp, so it is empty for a directory or a failed stat.
  Found found{Json(), mtime, {}, epoch, file ? file->size : std::nullopt, clears};
  std::optional<std::string> invalid;
  std::optional<StorageError> failed;
  try {
    // `JsonText` only validates and keeps the raw text; the value kinds parse into `found.value`.
    if (content == Content::JsonText) {
      if (auto checked = check_json_content(bytes_text); checked) found.text.assign(bytes_text);
      else invalid = std::move(checked).error();
    } else {
      auto parsed = content == Content::YamlValue ? parse_yaml_content(bytes_text) : parse_json_content(bytes_text);
      if (parsed) found.value = std::move(*parsed);
      else invalid = std::move(parsed).error();
    }
  } catch (const std::exception& e) {
    // The parse helpers catch only parser errors, so what lands here is a failure such as
    // `std::bad_alloc`, turned into a storage error.
    failed = resource_failure(e);
  }
  if (failed) {
    // Backed off and read again, as a failed read is: the file is not at fault.
    detail::emit(detail::kTarget, Level::Warn, "failed to read object file", {field("url", text), field("error", failed->to_string())});
    auto reason = skips::classify_storage_error(*failed, true).value_or(skips::SkipReason::of(skips::SkipReason::Kind::NetworkError));
    const std::string name(reason.name());
    record_leaf(text, std::move(reason), clears, file);
    co_return zelk::unexpected(gap(key, name));
  }
  if (invalid) {
    detail::emit(detail::kTarget, Level::Warn, "invalid content in object file", {field("url", text), field("error", *invalid)});
    record_leaf(text, skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent), clears, file);
    co_return zelk::unexpected(gap(key, "MalformedContent"));
  }
  // A successful parse clears the file's skip entry before the key counts as observed.
  scan_io::clear_on_success(shared->skips, text);
  mark_accounted(key);
  co_return Probe(std::move(found));
}

asio::awaitable<zelk::Result<Probe, Unread>> ScanCtx::probe_config_file(std::string key, Url url, KnownEntry known,
                                                                        bool yaml) const {
  auto result = co_await probe(std::move(key), std::move(url), std::move(known),
                               yaml ? Content::YamlValue : Content::JsonValue);
  if (result) {
    // The time and the clock are compared at nanosecond precision. For example, an mtime of
    // 10:00:00.0 read at 10:00:01.5 is 1.5 s old, so it is dropped; an mtime in the future is
    // dropped as well.
    if (auto* found = std::get_if<Found>(&*result); found && found->mtime) {
      const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      // A file younger than two seconds may still change within the same
      // timestamp: keep no time so that the next cycle reads it again.
      if (now < *found->mtime || now - *found->mtime < std::chrono::seconds(2)) found->mtime.reset();
    }
  }
  co_return result;
}

// Unlike `emit_found`, each object's URL is first recorded as observed, which keeps it from
// removal in `removals_under`.
asio::awaitable<void> ScanCtx::emit(std::vector<DiscoveredObject> objects) const {
  if (objects.empty()) co_return;
  {
    std::lock_guard lock(shared_->ledger_mu);
    for (const auto& o : objects) shared_->ledger.observed.insert(o.url);
  }
  co_await send(std::move(objects));
}

// Sends without recording anything in the ledger.
asio::awaitable<void> ScanCtx::emit_found(std::vector<DiscoveredObject> objects) const {
  if (objects.empty()) co_return;
  co_await send(std::move(objects));
}

asio::awaitable<void> ScanCtx::send(std::vector<DiscoveredObject> objects) const {
  auto shared = shared_;
  std::shared_ptr<BatchChannel> sender;
  {
    // The sender is copied under its lock because `close` may reset it at any moment; this send
    // keeps its own reference to the channel.
    std::lock_guard lock(shared->sender_mu);
    sender = shared->sender;
  }
  if (!sender) {
    detail::emit(detail::kTarget, Level::Warn, "discovery batch dropped: the cycle is already closed");
    co_return;
  }
  auto batch = std::make_shared<DiscoveryBatch>();
  batch->objects = std::move(objects);
  // The channel's send allocates as it starts, inside asio's initiation,
  // where a throw ends the process. It is started from a wait made here
  // instead, which catches such a failure and answers it like any other.
  enum class Sent { Yes, Closed, Failed };
  using Back = zelk_common::HandBack<Sent>;
  // Made on this coroutine's executor; `wait` runs `start` and resumes with the value later handed
  // to `deliver`.
  auto back = Back::make(co_await asio::this_coro::executor);
  auto start = [sender, batch = std::move(batch)](Back& b) mutable noexcept {
    try {
#ifdef ZELK_TEST_HOOKS
      test_hooks::before_batch_send();
#endif
      asio::error_code none;
      // The completion keeps the hand-back alive through a shared reference, and it runs on the
      // hand-back's executor; any error code counts as a closed channel.
      auto done = [back = std::static_pointer_cast<Back>(b.shared_from_this())](asio::error_code ec) {
        back->deliver(ec ? Sent::Closed : Sent::Yes);
      };
      sender->async_send(none, std::move(batch), asio::bind_executor(b.executor(), std::move(done)));
    } catch (...) {
      b.deliver(Sent::Failed);
    }
  };
  const Sent sent = co_await back->wait(std::move(start));
  // A batch that could not be sent fails the cycle: its objects were seen.
  if (sent == Sent::Failed) throw std::bad_alloc();
  // A closed channel loses the batch with only a warning; the coroutine then returns normally.
  if (sent == Sent::Closed) {
    detail::emit(detail::kTarget, Level::Warn, "discovery batch dropped: consumer channel closed");
  }
}

namespace {

struct LocalOutcome {
  // The outcome of one local probe. `stat_done` and `read_done` feed the walk's counters;
  // `skipped` means the file's own entry kept it held; `unchanged` means the known time matched;
  // `bytes` holds content only after a successful read.
  bool skipped = false;
  std::optional<StorageError> stat_error;
  std::optional<UtcTime> mtime;
  std::optional<std::uint64_t> size;
  bool unchanged = false;
  bool stat_done = false;
  bool read_done = false;
  std::optional<StorageError> read_error;
  std::string bytes;
};

// Wraps a raw errno value as a storage I/O error.
StorageError errno_error(int err) { return StorageError(zelk_storage::IoError::from_errno(err)); }

// Decides, from what the stat found (none: nothing there), whether a file
// held back by its own skip entry is read after all.
using StatFirst = std::function<bool(const std::optional<skips::FileStamp>&)>;

// Runs on the blocking pool: stat, then read unless the time is the known one.
// With `stat_first`, the file's entry decides on the stat whether to read it
// (then whatever the known time) or leave it `skipped`.
void local_probe(const std::string& path, const KnownEntry& known, LocalOutcome& out, const StatFirst* stat_first) {
  // The stat is counted even when it fails.
  struct stat st {};
  out.stat_done = true;
  // The time joins the seconds and nanoseconds of `st_mtim`; the size is set only for
  // non-directories.
  if (zelk::sys::stat(path.c_str(), &st) == 0) {
    out.mtime = UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (!S_ISDIR(st.st_mode)) out.size = static_cast<std::uint64_t>(st.st_size);
    if (stat_first) {
      if (!(*stat_first)(file_stamp(out.mtime, out.size))) {
        out.skipped = true;
        return;
      }
    } else if (known && *known && **known == *out.mtime) {
      out.unchanged = true;
      return;
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    if (stat_first) {
      out.skipped = true;
      return;
    }
    out.stat_error = errno_error(errno);
    return;
  } else if (stat_first && !(*stat_first)(std::nullopt)) {
    out.skipped = true;
    return;
  }
  out.read_done = true;
  // The read is capped at `kMaxObjectFileBytes`, and its error is converted into a storage error.
  auto read = zelk::read_untrusted_file(path, kMaxObjectFileBytes);
  if (read) {
    out.bytes = std::move(*read);
  } else {
    out.read_error = zelk_storage::untrusted_read_error(read.error(), kMaxObjectFileBytes);
  }
}

// One item's failure, whatever it is, stays that item's.
void local_probe_guarded(const std::string& path, const KnownEntry& known, LocalOutcome& out,
                         const StatFirst* stat_first) {
  // An exception marks the item as read and failed with an `Io` error of kind `Other`, and
  // discards any bytes, so the walk records a backed-off failure for this item alone.
  try {
    local_probe(path, known, out, stat_first);
  } catch (const std::exception& e) {
    out.read_done = true;
    out.bytes.clear();
    out.read_error = StorageError::io(zelk_storage::IoErrorKind::Other, e.what());
  }
}

}  // namespace

ScanCtx::LocalWalk::LocalWalk(ScanCtx ctx) : ctx_(std::move(ctx)) {
  // `storage_` is set only when the "file" scheme resolves to the native provider; `finish` tests
  // it before bumping counters.
  if (auto p = ctx_.io()->resolve("file")) {
    if (auto* native = p->as_any().get<zelk_io::NativeProvider>()) storage_ = native->storage();
  }
}

zelk::Result<Listing, Unread> ScanCtx::LocalWalk::list_dir(const Url& url) {
  std::string text = url.to_str();
  if (ctx_.stopped()) return zelk::unexpected(Unread{std::move(text), "Cancelled"});
  // As list_dir: entry times only for a leaf skip entry to reconcile.
  std::optional<skips::WallTime> listed_at;
  // Entry times are fetched only when a leaf skip entry lies under the directory; `listed_at` is
  // set only when they are not.
  const bool with_times = scan_io::has_leaf_under(ctx_.skips(), PrefixKey(text));
  if (!with_times) listed_at = std::chrono::time_point_cast<skips::WallTime::duration>(std::chrono::system_clock::now());
  auto listed = storage_->list_dir_now(url, with_times);
  // An empty answer from `list_dir_now` is reported as a `no_adapter` error for the URL's scheme.
  if (!listed) listed.emplace(zelk::unexpected(StorageError::no_adapter(std::string(url.scheme().name()))));
  return ctx_.settle_listing(text, std::move(*listed), listed_at);
}

// Probes "<key>/<file_name>" for each key in turn on the calling thread and returns exactly one
// result per key, in key order; ledger records are buffered until `finish`.
std::vector<zelk::Result<Probe, Unread>> ScanCtx::LocalWalk::probe_objects(
    const std::vector<std::string_view>& keys, std::string_view file_name, const std::shared_ptr<const KnownMap>& known) {
  const auto& skips = ctx_.skips();
  // Builds the path into a reused buffer; for key K and file name F it yields "K/F".
  auto file_of = [file_name](std::string& out, std::string_view key) {
    out.assign(key);
    out.push_back('/');
    out.append(file_name);
  };
  std::vector<zelk::Result<Probe, Unread>> results;
  results.reserve(keys.size());
  std::string text;
  // One look at the skip store for all of them: the probes ask at the same
  // moment, which is also when their reads count as begun.
  std::vector<skips::ProbeCheck> checks;
  std::uint64_t clears = 0;
  {
    // One shared lock takes the clear count for every item. When the store is empty, `checks`
    // stays empty and every item is probed as `Free`.
    std::shared_lock lock(skips->mu);
    clears = skips->skips.clears();
    if (!skips->skips.empty()) {
      checks.resize(keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        file_of(text, keys[i]);
        checks[i] = skips->skips.probe_check(keys[i], text);
      }
    }
  }
  // Captures `text` by reference, so it judges whichever path `file_of` wrote last, which is the
  // current item's.
  const StatFirst stat_first = [&](const std::optional<skips::FileStamp>& now) {
    return scan_io::drop_if_changed(skips, text, now);
  };
  // Positions of parsed objects whose file may hold a skip entry to clear.
  std::vector<std::size_t> found;
  LocalOutcome o;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    file_of(text, key);
    // A cancelled item still gets a `Cancelled` result, so `results` stays aligned with `keys`.
    if (ctx_.stopped()) {
      results.emplace_back(zelk::unexpected(Unread{std::string(key), "Cancelled"}));
      continue;
    }
    const auto check = checks.empty() ? skips::ProbeCheck::Free : checks[i];
    auto suppressed = [&] {
      detail::emit(detail::kTarget, Level::Debug, "probe suppressed by an active skip entry", {field("url", text)});
      results.emplace_back(zelk::unexpected(ctx_.gap(std::string(key), "SuppressedBySkip")));
    };
    if (check == skips::ProbeCheck::Suppressed) {
      suppressed();
      continue;
    }
    // Reset before each item, so no field carries over from the previous item.
    o = LocalOutcome{};
    const std::uint64_t epoch = ctx_.read_epoch();
    // A reused buffer for looking up the key in a map keyed by `std::string`.
    key_.assign(key);
    const auto it = known->find(key_);
    local_probe_guarded(text, it == known->end() ? KnownEntry() : KnownEntry(it->second), o,
                        check == skips::ProbeCheck::StatFirst ? &stat_first : nullptr);
    stats_ += o.stat_done;
    reads_ += o.read_done;
    if (o.skipped) {
      suppressed();
      continue;
    }
    // A stamp exists only when the stat succeeded and reported a time or a size.
    const std::optional<skips::FileStamp> file =
        o.stat_done && !o.stat_error && (o.mtime || o.size) ? std::optional(file_stamp(o.mtime, o.size)) : std::nullopt;
    auto account = [&] {
      // A key of `known` is recorded by address as long as every such record comes from one map,
      // and `known_` keeps that map alive. A key absent from the map, or from a different map, is
      // recorded as text in `accounted_`.
      if (it != known->end() && (!known_ || known_ == known)) {
        known_ = known;
        accounted_known_.push_back(&it->first);
      } else {
        accounted_.add(key);
      }
    };
    // Records a leaf entry with the batch's clear count and the item's stamp, then adds a gap
    // result under the classified reason, falling back to `NetworkError`.
    auto fail = [&](const char* message, const StorageError& err) {
      detail::emit(detail::kTarget, Level::Warn, message, {field("url", text), field("error", err.to_string())});
      auto reason = skips::classify_storage_error(err, true).value_or(skips::SkipReason::of(skips::SkipReason::Kind::NetworkError));
      const std::string name(reason.name());
      ctx_.record_leaf(text, std::move(reason), clears, file);
      results.emplace_back(zelk::unexpected(ctx_.gap(std::string(key), name)));
    };
    if (o.stat_error) {
      fail("failed to read object metadata", *o.stat_error);
      continue;
    }
    if (o.unchanged) {
      account();
      results.emplace_back(Unchanged{});
      continue;
    }
    if (o.read_error && o.read_error->is_refused_content()) {
      detail::emit(detail::kTarget, Level::Warn, "invalid content in object file",
                   {field("url", text), field("error", o.read_error->to_string())});
      ctx_.record_leaf(text, skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent), clears, file);
      results.emplace_back(zelk::unexpected(ctx_.gap(std::string(key), "MalformedContent")));
      continue;
    }
    if (o.read_error) {
      // Both not-found and not-a-directory read errors count as a vanished file.
      if (o.read_error->is_not_found() || is_missing(*o.read_error)) {
        detail::emit(detail::kTarget, Level::Debug, "no file at a listed path", {field("url", text)});
        account();
        vanished_.emplace_back(key);
        results.emplace_back(Vanished{});
      } else {
        fail("failed to read object file", *o.read_error);
      }
      continue;
    }
    zelk::Result<void, std::string> checked;
    try {
      // `check_json_content` catches only parser errors, so an allocation failure arrives in the
      // catch below.
      checked = check_json_content(o.bytes);
    } catch (const std::exception& e) {
      // Backed off and read again, as a failed read is: the file is not at fault.
      fail("failed to read object file", resource_failure(e));
      continue;
    }
    if (!checked) {
      detail::emit(detail::kTarget, Level::Warn, "invalid content in object file", {field("url", text), field("error", checked.error())});
      ctx_.record_leaf(text, skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent), clears, file);
      results.emplace_back(zelk::unexpected(ctx_.gap(std::string(key), "MalformedContent")));
      continue;
    }
    found.push_back(i);
    account();
    // The raw bytes become the found text and the value stays empty, as with `Content::JsonText`
    // in `probe`.
    results.emplace_back(Found{Json(), o.mtime, std::move(o.bytes), epoch, o.size, clears});
  }
  // Skip entries of files that parsed are cleared after all probes have run, and only if the store
  // holds any entry at that point.
  if (!found.empty()) {
    bool any = false;
    {
      std::shared_lock lock(skips->mu);
      any = !skips->skips.empty();
    }
    if (any) {
      for (auto i : found) {
        file_of(text, keys[i]);
        scan_io::clear_on_success(skips, text);
      }
    }
  }
  return results;
}

// Flushes the walk's stat and read counts into the storage statistics, merges its buffered ledger
// records under one lock, then resets everything so the walk can be reused.
void ScanCtx::LocalWalk::finish() {
  if (storage_) {
    const auto scheme = ctx_.scheme().name();
    if (stats_) storage_->stats().bump(scheme, zelk_storage::OpKind::Stat, stats_);
    if (reads_) storage_->stats().bump(scheme, zelk_storage::OpKind::Read, reads_);
  }
  stats_ = 0;
  reads_ = 0;
  if (accounted_.empty() && accounted_known_.empty() && vanished_.empty()) return;
  // Sorted here, on the walk's own thread, so that the ledger's runs merge.
  std::sort(accounted_known_.begin(), accounted_known_.end(), std::less<>());
  {
    std::lock_guard lock(ctx_.shared_->ledger_mu);
    auto& ledger = ctx_.shared_->ledger;
    if (!accounted_known_.empty()) {
      // The first walk to flush address records fixes `observed_map`. A walk over a different map
      // adds its keys as text instead.
      if (!ledger.observed_map) ledger.observed_map = known_;
      if (ledger.observed_map == known_) {
        ledger.observed_known.push_back(std::move(accounted_known_));
      } else {
        // Dereferenced while `known_` still holds that map alive.
        for (const std::string* key : accounted_known_) accounted_.add(*key);
      }
    }
    if (!accounted_.empty()) ledger.observed_texts.push_back(std::move(accounted_));
    for (auto& key : vanished_) ledger.vanished.insert(std::move(key));
  }
  // Moved-from buffers are reset explicitly before reuse.
  accounted_ = TextRun{};
  accounted_known_.clear();
  vanished_.clear();
}

bool ScanCtx::Held::empty() const {
  std::lock_guard lock(mu_);
  return records_.empty();
}

// A copy sharing the same `Shared` block whose skip entries and gaps go to `held` instead of
// straight into the store and ledger.
ScanCtx ScanCtx::holding(std::shared_ptr<Held> held) const {
  ScanCtx out = *this;
  out.held_ = std::move(held);
  return out;
}

// Records are swapped out under the lock and replayed without it, in the order they were held.
void ScanCtx::release(Held& held) const {
  std::vector<Held::Record> records;
  {
    std::lock_guard lock(held.mu_);
    records.swap(held.records_);
  }
  for (auto& r : records) {
    switch (r.kind) {
      // A held gap enters the ledger and the error count only now.
      case Held::Record::Kind::Gap: (void)record_gap(std::move(r.url), std::move(r.gap_reason)); break;
      // A clear on request (retry, a change notification) between the
      // failure and now would have removed the entry had it been recorded
      // at once: it is not recorded, and the next cycle reads the location.
      case Held::Record::Kind::Leaf:
        scan_io::record_leaf(shared_->skips, r.url, std::move(r.reason), r.clears, std::move(r.file));
        break;
      case Held::Record::Kind::Prefix:
        // A prefix replays with the clear count taken when it was held, which the direct path in
        // `record_prefix` does not pass.
        scan_io::record_prefix(shared_->skips, PrefixKey(r.url), std::move(r.reason), r.clears);
        break;
    }
  }
}

// The store's clear count, read under a shared lock.
std::uint64_t ScanCtx::clears_now() const {
  std::shared_lock lock(shared_->skips->mu);
  return shared_->skips->skips.clears();
}

void ScanCtx::hold_entry(Held::Record::Kind kind, const std::string& url, skips::SkipReason reason,
                         std::optional<std::uint64_t> clears, std::optional<skips::FileStamp> file) const {
  // Without a count from the caller, as for prefixes, the count is read at the moment the entry is
  // held.
  const auto count = clears ? *clears : clears_now();
  std::lock_guard lock(held_->mu_);
  held_->records_.push_back(Held::Record{kind, url, std::move(reason), {}, count, std::move(file)});
}

void ScanCtx::record_leaf(const std::string& url, skips::SkipReason reason, std::uint64_t clears,
                          std::optional<skips::FileStamp> file) const {
  // A holding context defers the entry; otherwise it is written to the skip store at once.
  if (held_) return hold_entry(Held::Record::Kind::Leaf, url, std::move(reason), clears, std::move(file));
  scan_io::record_leaf(shared_->skips, url, std::move(reason), clears, std::move(file));
}

void ScanCtx::record_prefix(const std::string& dir, skips::SkipReason reason) const {
  if (held_) return hold_entry(Held::Record::Kind::Prefix, dir, std::move(reason));
  scan_io::record_prefix(shared_->skips, PrefixKey(dir), std::move(reason));
}

Unread ScanCtx::gap(std::string url, std::string reason) const {
  // A held gap returns its `Unread` now, but the ledger and the error counter see it only at
  // `release`.
  if (held_) {
    std::lock_guard lock(held_->mu_);
    held_->records_.push_back(Held::Record{Held::Record::Kind::Gap, url, {}, reason, 0});
    return Unread{std::move(url), std::move(reason)};
  }
  return record_gap(std::move(url), std::move(reason));
}

Unread ScanCtx::record_gap(std::string url, std::string reason) const {
  {
    std::lock_guard lock(shared_->ledger_mu);
    shared_->ledger.gaps.push_back(ScanGap{url, reason});
    shared_->ledger.unread.push_back(url);
  }
  // Relaxed ordering suffices here: the count is a statistic and orders no other data.
  shared_->progress->errors.fetch_add(1, std::memory_order_relaxed);
  return Unread{std::move(url), std::move(reason)};
}

// Appends the directory to `enumerated` and its entry names to `listed`; repeated listings of one
// directory add separate records, which `configs_gone` merges.
void ScanCtx::mark_covered(const std::string& dir, const std::vector<DirEntry>& entries) const {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) {
    // Every trailing slash is stripped here; a name of only slashes becomes empty.
    std::string_view n = e.name;
    while (!n.empty() && n.back() == '/') n.remove_suffix(1);
    names.emplace_back(n);
  }
  std::lock_guard lock(shared_->ledger_mu);
  shared_->ledger.enumerated.push_back(dir);
  shared_->ledger.listed.emplace_back(dir, std::move(names));
}

void ScanCtx::mark_accounted(const std::string& url) const {
  std::lock_guard lock(shared_->ledger_mu);
  shared_->ledger.observed.insert(url);
}

std::vector<ScanGap> ScanCtx::gaps() const {
  std::lock_guard lock(shared_->ledger_mu);
  // Returns a copy taken under the lock.
  return shared_->ledger.gaps;
}

namespace {
// True when `u` falls under any of the prefixes, as judged by `is_prefix_match`.
bool below_any(const std::vector<std::string>& prefixes, std::string_view u) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return zelk_url::is_prefix_match(p, u); });
}
}  // namespace

// Whether the ledger observed a text: in `observed`, among the texts a walk
// recorded, or among the known-map keys recorded by address. The views of
// those records are made on first need: the addresses merged into one
// sorted list, or every recorded text in one set.
struct ScanCtx::ObservedCheck {
  // Used only while the ledger lock is held, since the cached sets hold views into ledger strings.
  const Ledger& l;
  std::optional<std::vector<const std::string*>> by_address;
  std::optional<std::unordered_set<std::string_view>> texts;
  std::optional<std::unordered_set<std::string_view>> known_texts;

  explicit ObservedCheck(const Ledger& ledger) : l(ledger) {}

  // Each recorded address once, in order: the sorted runs merged pairwise.
  const std::vector<const std::string*>& addresses() {
    if (by_address) return *by_address;
    // The runs are merged pairwise until one remains; three runs A, B and C become AB and C, then
    // ABC.
    std::vector<std::vector<const std::string*>> runs = l.observed_known;
    while (runs.size() > 1) {
      std::vector<std::vector<const std::string*>> merged;
      merged.reserve((runs.size() + 1) / 2);
      for (std::size_t i = 0; i + 1 < runs.size(); i += 2) {
        auto& out = merged.emplace_back();
        out.reserve(runs[i].size() + runs[i + 1].size());
        std::merge(runs[i].begin(), runs[i].end(), runs[i + 1].begin(), runs[i + 1].end(), std::back_inserter(out),
                   std::less<>());
      }
      if (runs.size() % 2) merged.push_back(std::move(runs.back()));
      runs = std::move(merged);
    }
    by_address.emplace(runs.empty() ? std::vector<const std::string*>{} : std::move(runs.front()));
    // One key flushed by two walks appears twice after the merge; `unique` keeps it once, so the
    // count can be compared with the map's size.
    by_address->erase(std::unique(by_address->begin(), by_address->end()), by_address->end());
    return *by_address;
  }
  // Whether `u`, a key of the very map whose keys were recorded, was.
  bool key_of_map(const std::string& u) {
    const auto& a = addresses();
    // Searches by address, which finds `u` only when it is the very element of the recorded map.
    return std::binary_search(a.begin(), a.end(), &u, std::less<>());
  }
  // Whether `u` is among the texts recorded as texts.
  bool recorded_text(const std::string& u) {
    if (l.observed.count(u)) return true;
    if (l.observed_texts.empty()) return false;
    if (!texts) {
      texts.emplace();
      // Built once from every run recorded as text, and reused by later checks.
      for (const auto& run : l.observed_texts) run.each([&](std::string_view t) { texts->insert(t); });
    }
    return texts->count(u) != 0;
  }
  // Whether `u`, a text from anywhere, was observed.
  bool text(const std::string& u) {
    if (recorded_text(u)) return true;
    if (l.observed_known.empty()) return false;
    if (!known_texts) {
      known_texts.emplace();
      for (const auto& run : l.observed_known) {
        // The strings behind the recorded addresses, for checks against a map other than the
        // recorded one.
        for (const std::string* k : run) known_texts->insert(*k);
      }
    }
    return known_texts->count(u) != 0;
  }
};

// Decides which known objects under `root` count as deleted: observed keys stay, keys under an
// unread location stay, keys under an enumerated directory are removed, and the rest stay and are
// counted as unplaceable.
std::vector<std::string> ScanCtx::removals_under(const std::string& root, const KnownMap& known) const {
  std::lock_guard lock(shared_->ledger_mu);
  const Ledger& l = shared_->ledger;
  ObservedCheck observed(l);
  // Only this map's keys can be matched by address.
  const bool same_map = l.observed_map.get() == &known;
  // Every key of the map observed: each is kept, none unplaceable.
  if (same_map && observed.addresses().size() == known.size()) return {};
  std::vector<std::string> removed;
  std::uint64_t unplaceable = 0;
  for (const auto& [u, mtime] : known) {
    // An observed key is kept wherever it lies; its address tells without
    // a look at its text.
    if (same_map && observed.key_of_map(u)) continue;
    if (!zelk_url::is_prefix_match(root, u)) continue;
    if (same_map ? observed.recorded_text(u) : observed.text(u)) continue;
    // A gap above the key makes its absence unproven.
    if (below_any(l.unread, u)) continue;
    if (below_any(l.enumerated, u)) {
      removed.push_back(u);
      continue;
    }
    // Neither observed nor under a listed directory: the key stays indexed, and only the total is
    // reported.
    ++unplaceable;
  }
  if (unplaceable) {
    detail::emit(detail::kTarget, Level::Warn,
                 "cycle left known objects it neither observed nor enumerated; they stay indexed because a deletion "
                 "needs evidence, but a source that never enumerates never deletes",
                 {field("root", root), field("unplaceable", unplaceable),
                  field("enumerated", static_cast<std::uint64_t>(l.enumerated.size()))});
  }
  return removed;
}

// Returns the configs under `scope` that the cycle shows to be gone: vanished at read, or missing
// from a listing of a directory above them. A config under an unread location never counts as
// gone.
std::vector<std::string> ScanCtx::configs_gone(const std::string& scope, const std::vector<std::string>& configs) const {
  std::lock_guard lock(shared_->ledger_mu);
  const Ledger& l = shared_->ledger;
  ObservedCheck observed(l);
  // The names each listed directory showed, its listings merged.
  std::map<std::string_view, std::unordered_set<std::string_view>> listed;
  // Merges the names from every listing of each directory into one set.
  if (!configs.empty()) {
    for (const auto& [dir_text, names] : l.listed) {
      auto& merged = listed[dir_text];
      merged.insert(names.begin(), names.end());
    }
  }
  std::vector<std::string> gone;
  for (const auto& u : configs) {
    if (!zelk_url::is_prefix_match(scope, u)) continue;
    if (below_any(l.unread, u)) continue;
    // Checked before `observed`, because a vanished file is also marked observed.
    if (l.vanished.count(u)) {
      gone.push_back(u);
      continue;
    }
    // An observed config stays.
    if (observed.text(u)) continue;
    bool is_gone = false;
    for (const auto& [dir_text, names] : listed) {
      // Example: a listing of "r/a/" and the config "r/a/b/c" give d = "r/a", rest "b/c" and
      // segment "b"; the config is gone if "b" was not listed under "r/a".
      std::string_view d = dir_text;
      while (!d.empty() && d.back() == '/') d.remove_suffix(1);
      // Only directories strictly shorter than the config and matching it as a prefix are
      // considered.
      if (d.size() >= u.size() || !zelk_url::is_prefix_match(d, u)) continue;
      std::string_view rest = std::string_view(u).substr(d.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      const std::string_view segment = rest.substr(0, rest.find('/'));
      // An empty listing, as a missing directory gives, marks every config below it as gone.
      if (names.empty() || !names.count(segment)) {
        is_gone = true;
        break;
      }
    }
    if (is_gone) gone.push_back(u);
  }
  return gone;
}

void ScanCtx::close() const {
  std::shared_ptr<BatchChannel> sender;
  std::lock_guard lock(shared_->sender_mu);
  // `sender` is declared before the lock, so the moved-out reference is released after the lock. A
  // later `send` finds an empty sender and drops its batch with a warning.
  sender = std::move(shared_->sender);
  shared_->sender.reset();
}

}  // namespace zelk_indexing
