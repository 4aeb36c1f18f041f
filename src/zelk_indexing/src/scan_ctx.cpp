#include <algorithm>
#include <cerrno>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log_fields.hpp"
#include "time_util.hpp"
#include "zelk_common/untrusted_file.hpp"
#include "zelk_indexing/config_ingest.hpp"
#include "zelk_indexing/scan_io.hpp"
#include "zelk_indexing/source.hpp"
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

std::string ScanFailure::to_string() const {
  switch (kind) {
    case Kind::Storage: return "storage error: " + text;
    case Kind::Json: return "JSON parse error: " + text;
    case Kind::Url: return "URL error: " + text;
    case Kind::Config: return "config error: " + text;
  }
  return text;
}

KnownEntry known_entry(const KnownMap& known, const std::string& key) {
  auto it = known.find(key);
  if (it == known.end()) return std::nullopt;
  return it->second;
}

namespace {

// Nesting depth of a JSON text, strings skipped; stops counting past `limit`.
bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return true;
}

bool is_not_a_directory(const StorageError& e) {
  if (const auto* io = e.get_if<StorageError::Io>(); io && io->error.kind == zelk_storage::IoErrorKind::NotADirectory) {
    return true;
  }
  const std::string text = e.to_string();
  return text.find("NotADirectoryError") != std::string::npos || text.find("Not a directory") != std::string::npos ||
         text.find("not a directory") != std::string::npos;
}

// Names a listing may hand back that must never become a path: they would
// address the directory itself, its parent, or something deeper.
bool usable_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

// An object or configuration file: through the storage registry's read of
// untrusted files for the native provider; whole from any other provider (a
// Python adapter), refused when larger than the cap.
asio::awaitable<zelk::Result<zelk_storage::Bytes, StorageError>> read_object_file(
    std::shared_ptr<zelk_io::ObjectProvider> provider, Url url) {
  if (auto* native = provider->as_any().get<zelk_io::NativeProvider>()) {
    co_return co_await native->storage()->read_untrusted(std::move(url), kMaxObjectFileBytes);
  }
  auto got = co_await provider->read(url);
  if (got && got->size() > kMaxObjectFileBytes) {
    co_return zelk::unexpected(zelk_storage::untrusted_read_error(
        zelk::UntrustedReadError{zelk::UntrustedReadError::Kind::TooLarge, 0}, kMaxObjectFileBytes));
  }
  co_return got;
}

}  // namespace

bool is_missing(const StorageError& e) { return e.is_not_found() || is_not_a_directory(e); }

zelk::Result<Json, std::string> parse_yaml_content(std::string_view bytes) { return config_ingest::parse_yaml(bytes); }

zelk::Result<Json, std::string> parse_json_content(std::string_view bytes) {
  if (!json_depth_within(bytes, kMaxDocumentDepth)) {
    return zelk::unexpected(fmt::format("document nests deeper than {} levels", kMaxDocumentDepth));
  }
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return zelk::unexpected(std::string(e.what()));
  }
}

zelk::Result<std::shared_ptr<zelk_io::ObjectProvider>, StorageError> provider_for(const zelk_io::IoRegistry& io,
                                                                                  const Url& url) {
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

asio::awaitable<zelk::Result<std::optional<UtcTime>, StorageError>> object_url_mtime(
    std::shared_ptr<zelk_io::IoRegistry> io, Url url) {
  auto entry = co_await object_url_stat(std::move(io), std::move(url));
  if (!entry) co_return zelk::unexpected(std::move(entry).error());
  if (!entry->mtime) co_return std::optional<UtcTime>();
  co_return std::optional<UtcTime>(detail::to_utc(*entry->mtime));
}

ScanCtx::ScanCtx(std::shared_ptr<zelk_io::IoRegistry> io, skips::SharedSkips skips, zelk_url::Scheme scheme,
                 std::shared_ptr<ScanProgress> progress, std::shared_ptr<BatchChannel> sender)
    : shared_(std::make_shared<Shared>()) {
  shared_->scheme = std::move(scheme);
  shared_->io = std::move(io);
  shared_->skips = std::move(skips);
  shared_->progress = std::move(progress);
  shared_->sender = std::move(sender);
}

asio::awaitable<zelk::Result<Listing, Unread>> ScanCtx::list_dir(Url url) const {
  auto shared = shared_;  // the context lives as long as this listing
  const std::string text = url.to_str();
  if (stopped()) co_return zelk::unexpected(Unread{text, "Cancelled"});
  auto permit = co_await zelk_storage::io_concurrency::io_semaphore(shared->scheme).acquire();
  zelk::Result<std::vector<DirEntry>, StorageError> listed = zelk::unexpected(StorageError());
  std::optional<skips::WallTime> listed_at;
  if (auto provider = provider_for(*shared->io, url)) {
    // A scan looks at names and kinds only; the times matter only to a leaf
    // skip entry under the directory, which the listing reconciles. Without
    // one when the listing begins, a local listing needs no stat per entry;
    // an entry recorded meanwhile is younger than the listing and stays.
    auto* native = shared->scheme == zelk_url::Scheme::File ? (*provider)->as_any().get<zelk_io::NativeProvider>() : nullptr;
    if (native && !scan_io::has_leaf_under(shared->skips, PrefixKey(text))) {
      listed_at = std::chrono::time_point_cast<skips::WallTime::duration>(std::chrono::system_clock::now());
      listed = co_await native->storage()->list_dir_kinds(url);
    } else {
      listed = co_await (*provider)->list_dir(url);
    }
  } else {
    listed = zelk::unexpected(std::move(provider).error());
  }
  if (listed) {
    std::vector<DirEntry> entries;
    entries.reserve(listed->size());
    for (auto& e : *listed) {
      std::string_view name = e.name;
      while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
      if (!usable_name(name)) {
        detail::emit(detail::kTarget, Level::Warn, "skipping a listed entry whose name cannot be a child path",
                     {field("url", text), field("name", e.name)});
        continue;
      }
      if (name.size() != e.name.size()) e.name = std::string(name);
      entries.push_back(std::move(e));
    }
    scan_io::clear_on_success(shared->skips, text);
    scan_io::reconcile_after_listing(shared->skips, PrefixKey(text), entries, listed_at);
    mark_covered(text, entries);
    co_return Listing(std::move(entries));
  }
  const StorageError& err = listed.error();
  if (is_missing(err)) {
    mark_covered(text, {});
    co_return Listing(NoDirectory{});
  }
  detail::emit(detail::kTarget, Level::Warn, "failed to list directory", {field("url", text), field("error", err.to_string())});
  auto reason = skips::classify_storage_error(err, true).value_or(skips::SkipReason::of(skips::SkipReason::Kind::NetworkError));
  const std::string name(reason.name());
  scan_io::record_prefix(shared->skips, PrefixKey(text), std::move(reason));
  co_return zelk::unexpected(gap(text, name));
}

asio::awaitable<zelk::Result<Probe, Unread>> ScanCtx::probe(std::string key, Url url, KnownEntry known, bool yaml) const {
  auto shared = shared_;
  const std::string text = url.to_str();
  if (stopped()) co_return zelk::unexpected(Unread{key, "Cancelled"});
  if (scan_io::should_skip(shared->skips, key) || scan_io::should_skip(shared->skips, text)) {
    detail::emit(detail::kTarget, Level::Debug, "probe suppressed by an active skip entry", {field("url", text)});
    co_return zelk::unexpected(gap(key, "SuppressedBySkip"));
  }
  auto permit = co_await zelk_storage::io_concurrency::io_semaphore(shared->scheme).acquire();
  std::optional<UtcTime> mtime;
  std::uint64_t size = 0;
  auto stat = co_await object_url_stat(shared->io, url);
  if (stat) {
    if (stat->mtime) mtime = detail::to_utc(*stat->mtime);
    if (!stat->is_dir) size = stat->size;
  } else if (!stat.error().is_not_found()) {
    const StorageError& err = stat.error();
    detail::emit(detail::kTarget, Level::Warn, "failed to read object metadata", {field("url", text), field("error", err.to_string())});
    auto reason = skips::classify_storage_error(err, true).value_or(skips::SkipReason::of(skips::SkipReason::Kind::NetworkError));
    const std::string name(reason.name());
    scan_io::record_leaf(shared->skips, text, std::move(reason));
    co_return zelk::unexpected(gap(key, name));
  }
  if (known && *known && mtime && **known == *mtime) {
    mark_accounted(key);
    co_return Probe(Unchanged{});
  }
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
    if (err.is_refused_content()) {
      detail::emit(detail::kTarget, Level::Warn, "invalid content in object file", {field("url", text), field("error", err.to_string())});
      scan_io::record_leaf(shared->skips, text, skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent));
      co_return zelk::unexpected(gap(key, "MalformedContent"));
    }
    if (err.is_not_found()) {
      detail::emit(detail::kTarget, Level::Debug, "no file at a listed path", {field("url", text)});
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
    scan_io::record_leaf(shared->skips, text, std::move(reason));
    co_return zelk::unexpected(gap(key, name));
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto parsed = yaml ? parse_yaml_content(content) : parse_json_content(content);
  if (!parsed) {
    detail::emit(detail::kTarget, Level::Warn, "invalid content in object file", {field("url", text), field("error", parsed.error())});
    scan_io::record_leaf(shared->skips, text, skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent));
    co_return zelk::unexpected(gap(key, "MalformedContent"));
  }
  scan_io::clear_on_success(shared->skips, text);
  mark_accounted(key);
  co_return Probe(Found{std::move(*parsed), mtime});
}

asio::awaitable<zelk::Result<Probe, Unread>> ScanCtx::probe_config_file(std::string key, Url url, KnownEntry known,
                                                                        bool yaml) const {
  auto result = co_await probe(std::move(key), std::move(url), std::move(known), yaml);
  if (result) {
    if (auto* found = std::get_if<Found>(&*result); found && found->mtime) {
      const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      // A file younger than two seconds may still change within the same
      // timestamp: keep no time so that the next cycle reads it again.
      if (now < *found->mtime || now - *found->mtime < std::chrono::seconds(2)) found->mtime.reset();
    }
  }
  co_return result;
}

asio::awaitable<void> ScanCtx::emit(std::vector<DiscoveredObject> objects) const {
  if (objects.empty()) co_return;
  auto shared = shared_;
  {
    std::lock_guard lock(shared->ledger_mu);
    for (const auto& o : objects) shared->ledger.observed.insert(o.url);
  }
  std::shared_ptr<BatchChannel> sender;
  {
    std::lock_guard lock(shared->sender_mu);
    sender = shared->sender;
  }
  if (!sender) {
    detail::emit(detail::kTarget, Level::Warn, "discovery batch dropped: the cycle is already closed");
    co_return;
  }
  auto batch = std::make_shared<DiscoveryBatch>();
  batch->objects = std::move(objects);
  bool sent = true;
  try {
    asio::error_code none;
    co_await sender->async_send(none, std::move(batch), asio::use_awaitable);
  } catch (const asio::system_error&) {
    sent = false;
  }
  if (!sent) detail::emit(detail::kTarget, Level::Warn, "discovery batch dropped: consumer channel closed");
}

namespace {

struct LocalOutcome {
  bool skipped = false;
  std::optional<StorageError> stat_error;
  std::optional<UtcTime> mtime;
  bool unchanged = false;
  bool stat_done = false;
  bool read_done = false;
  std::optional<StorageError> read_error;
  std::string bytes;
};

StorageError errno_error(int err) { return StorageError(zelk_storage::IoError::from_errno(err)); }

// Runs on the blocking pool: stat, then read unless the time is the known one.
void local_probe(const std::string& path, const KnownEntry& known, LocalOutcome& out) {
  struct stat st {};
  out.stat_done = true;
  if (::stat(path.c_str(), &st) == 0) {
    out.mtime = UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (known && *known && **known == *out.mtime) {
      out.unchanged = true;
      return;
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    out.stat_error = errno_error(errno);
    return;
  }
  out.read_done = true;
  auto read = zelk::read_untrusted_file(path, kMaxObjectFileBytes);
  if (read) {
    out.bytes = std::move(*read);
  } else {
    out.read_error = zelk_storage::untrusted_read_error(read.error(), kMaxObjectFileBytes);
  }
}

// One item's failure, whatever it is, stays that item's.
void local_probe_guarded(const std::string& path, const KnownEntry& known, LocalOutcome& out) {
  try {
    local_probe(path, known, out);
  } catch (const std::exception& e) {
    out.read_done = true;
    out.bytes.clear();
    out.read_error = StorageError::io(zelk_storage::IoErrorKind::Other, e.what());
  }
}

}  // namespace

asio::awaitable<std::vector<zelk::Result<Probe, Unread>>> ScanCtx::probe_local_batch(std::vector<LocalItem> items) const {
  auto shared = shared_;
  std::vector<zelk::Result<Probe, Unread>> results(items.size(), zelk::unexpected(Unread{}));
  auto outcomes = std::make_shared<std::vector<LocalOutcome>>(items.size());
  auto paths = std::make_shared<std::vector<std::pair<std::string, KnownEntry>>>();
  paths->reserve(items.size());
  std::vector<std::string> texts;
  texts.reserve(items.size());
  std::vector<bool> suppressed(items.size(), false);
  {
    // One look at the skip store for the whole chunk: its probes ask at the
    // same moment.
    std::shared_lock lock(shared->skips->mu);
    for (std::size_t i = 0; i < items.size(); ++i) {
      texts.push_back(items[i].url.to_str());
      suppressed[i] = shared->skips->skips.should_skip(items[i].key) || shared->skips->skips.should_skip(texts[i]);
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (stopped()) {
      results[i] = zelk::unexpected(Unread{items[i].key, "Cancelled"});
      (*outcomes)[i].skipped = true;
    } else if (suppressed[i]) {
      detail::emit(detail::kTarget, Level::Debug, "probe suppressed by an active skip entry", {field("url", texts[i])});
      results[i] = zelk::unexpected(gap(items[i].key, "SuppressedBySkip"));
      (*outcomes)[i].skipped = true;
    }
    paths->emplace_back(items[i].url.path(), items[i].known);
  }
  auto permit = co_await zelk_storage::io_concurrency::io_semaphore(shared->scheme).acquire();
  auto job = [outcomes, paths] {
    for (std::size_t i = 0; i < paths->size(); ++i) {
      if (!(*outcomes)[i].skipped) local_probe_guarded((*paths)[i].first, (*paths)[i].second, (*outcomes)[i]);
    }
    return true;
  };
  auto ran = co_await zelk_storage::exec::run_blocking(std::move(job));
  permit.release();
  std::shared_ptr<zelk_storage::registry::StorageRegistry> storage;
  if (auto p = shared->io->resolve("file")) {
    if (auto* native = p->as_any().get<zelk_io::NativeProvider>()) storage = native->storage();
  }
  std::uint64_t stats = 0;
  std::uint64_t reads = 0;
  // Keys accounted for, and the positions of parsed objects whose file may
  // hold a skip entry to clear; both settled once for the chunk below.
  std::vector<std::size_t> accounted;
  std::vector<std::size_t> vanished;
  std::vector<std::size_t> found;
  accounted.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    LocalOutcome& o = (*outcomes)[i];
    if (o.skipped) continue;
    const std::string& key = items[i].key;
    const std::string& text = texts[i];
    stats += o.stat_done;
    reads += o.read_done;
    if (!ran && !o.stat_done) o.read_error = ran.error();
    auto fail = [&](const char* message, const StorageError& err) {
      detail::emit(detail::kTarget, Level::Warn, message, {field("url", text), field("error", err.to_string())});
      auto reason = skips::classify_storage_error(err, true).value_or(skips::SkipReason::of(skips::SkipReason::Kind::NetworkError));
      const std::string name(reason.name());
      scan_io::record_leaf(shared->skips, text, std::move(reason));
      results[i] = zelk::unexpected(gap(key, name));
    };
    if (o.stat_error) {
      fail("failed to read object metadata", *o.stat_error);
      continue;
    }
    if (o.unchanged) {
      accounted.push_back(i);
      results[i] = Probe(Unchanged{});
      continue;
    }
    if (o.read_error && o.read_error->is_refused_content()) {
      detail::emit(detail::kTarget, Level::Warn, "invalid content in object file",
                   {field("url", text), field("error", o.read_error->to_string())});
      scan_io::record_leaf(shared->skips, text, skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent));
      results[i] = zelk::unexpected(gap(key, "MalformedContent"));
      continue;
    }
    if (o.read_error) {
      if (o.read_error->is_not_found() || is_missing(*o.read_error)) {
        detail::emit(detail::kTarget, Level::Debug, "no file at a listed path", {field("url", text)});
        accounted.push_back(i);
        vanished.push_back(i);
        results[i] = Probe(Vanished{});
      } else {
        fail("failed to read object file", *o.read_error);
      }
      continue;
    }
    auto parsed = parse_json_content(o.bytes);
    if (!parsed) {
      detail::emit(detail::kTarget, Level::Warn, "invalid content in object file", {field("url", text), field("error", parsed.error())});
      scan_io::record_leaf(shared->skips, text, skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent));
      results[i] = zelk::unexpected(gap(key, "MalformedContent"));
      continue;
    }
    found.push_back(i);
    accounted.push_back(i);
    results[i] = Probe(Found{std::move(*parsed), o.mtime});
  }
  if (storage && !items.empty()) {
    const auto scheme = items.front().url.scheme().name();
    if (stats) storage->stats().bump(scheme, zelk_storage::OpKind::Stat, stats);
    if (reads) storage->stats().bump(scheme, zelk_storage::OpKind::Read, reads);
  }
  if (!found.empty()) {
    std::vector<std::size_t> to_clear;
    {
      std::shared_lock lock(shared->skips->mu);
      if (!shared->skips->skips.empty()) to_clear = found;
    }
    for (auto i : to_clear) scan_io::clear_on_success(shared->skips, texts[i]);
  }
  {
    std::lock_guard lock(shared->ledger_mu);
    for (auto i : accounted) shared->ledger.observed.insert(items[i].key);
    for (auto i : vanished) shared->ledger.vanished.insert(items[i].key);
  }
  co_return results;
}

Unread ScanCtx::gap(std::string url, std::string reason) const {
  {
    std::lock_guard lock(shared_->ledger_mu);
    shared_->ledger.gaps.push_back(ScanGap{url, reason});
    shared_->ledger.unread.push_back(url);
  }
  shared_->progress->errors.fetch_add(1, std::memory_order_relaxed);
  return Unread{std::move(url), std::move(reason)};
}

void ScanCtx::mark_covered(const std::string& dir, const std::vector<DirEntry>& entries) const {
  std::lock_guard lock(shared_->ledger_mu);
  shared_->ledger.enumerated.push_back(dir);
  auto& names = shared_->ledger.listed[dir];
  for (const auto& e : entries) {
    std::string_view n = e.name;
    while (!n.empty() && n.back() == '/') n.remove_suffix(1);
    names.emplace(n);
  }
}

void ScanCtx::mark_accounted(const std::string& url) const {
  std::lock_guard lock(shared_->ledger_mu);
  shared_->ledger.observed.insert(url);
}

std::vector<ScanGap> ScanCtx::gaps() const {
  std::lock_guard lock(shared_->ledger_mu);
  return shared_->ledger.gaps;
}

namespace {
bool below_any(const std::vector<std::string>& prefixes, std::string_view u) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return zelk_url::is_prefix_match(p, u); });
}
}  // namespace

std::vector<std::string> ScanCtx::removals_under(const std::string& root, const KnownMap& known) const {
  std::lock_guard lock(shared_->ledger_mu);
  const Ledger& l = shared_->ledger;
  std::vector<std::string> removed;
  std::uint64_t unplaceable = 0;
  for (const auto& [u, mtime] : known) {
    if (!zelk_url::is_prefix_match(root, u)) continue;
    if (l.observed.count(u)) continue;
    if (below_any(l.unread, u)) continue;
    if (below_any(l.enumerated, u)) {
      removed.push_back(u);
      continue;
    }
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

std::vector<std::string> ScanCtx::configs_gone(const std::string& scope, const std::vector<std::string>& configs) const {
  std::lock_guard lock(shared_->ledger_mu);
  const Ledger& l = shared_->ledger;
  std::vector<std::string> gone;
  for (const auto& u : configs) {
    if (!zelk_url::is_prefix_match(scope, u)) continue;
    if (below_any(l.unread, u)) continue;
    if (l.vanished.count(u)) {
      gone.push_back(u);
      continue;
    }
    if (l.observed.count(u)) continue;
    bool is_gone = false;
    for (const auto& [dir_text, names] : l.listed) {
      std::string_view d = dir_text;
      while (!d.empty() && d.back() == '/') d.remove_suffix(1);
      if (d.size() >= u.size() || !zelk_url::is_prefix_match(d, u)) continue;
      std::string_view rest = std::string_view(u).substr(d.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      const std::string_view segment = rest.substr(0, rest.find('/'));
      if (names.empty() || !names.count(std::string(segment))) {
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
  sender = std::move(shared_->sender);
  shared_->sender.reset();
}

}  // namespace zelk_indexing
