#include "zelk_indexing/root_configs.hpp"

#include <array>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "log_fields.hpp"
#include "time_util.hpp"
#include "zelk_indexing/scan_io.hpp"
#include "zelk_indexing/config_ingest.hpp"
#include "zelk_indexing/source.hpp"

namespace zelk_indexing::config_ingest {

using detail::field;
using zelk_log::Level;
using zelk_storage::Bytes;
using zelk_storage::StorageError;
using zelk_storage::StorageResult;

namespace {

// A read's outcome: skipped (none), the bytes, or the error.
using Outcome = std::optional<StorageResult<Bytes>>;

// Whether a file held back by its own entry changed since: the entry is then
// gone and the file is read.
asio::awaitable<bool> changed_since_entry(const RootStat& stat, const zelk_url::Url& url, const std::string& text,
                                          const skips::SharedSkips& skips) {
  if (!stat) co_return false;
  auto found = co_await stat(url);
  std::optional<skips::FileStamp> now;
  if (found) {
    std::optional<UtcTime> mtime;
    if (found->mtime) mtime = detail::to_utc(*found->mtime);
    now = file_stamp(mtime, found->is_dir ? std::nullopt : std::optional<std::uint64_t>(found->size));
  } else if (!is_missing(found.error())) {
    co_return false;
  }
  co_return scan_io::drop_if_changed(skips, text, now);
}

asio::awaitable<void> read_one(RootReader read, RootStat stat, zelk_url::Url url, skips::SharedSkips skips,
                               std::shared_ptr<Race<Outcome>> done) {
  const std::string text = url.to_str();
  const auto check = scan_io::probe_check(skips, text, text).first;
  bool skipped = check == skips::ProbeCheck::Suppressed;
  if (check == skips::ProbeCheck::StatFirst) {
    const bool changed = co_await changed_since_entry(stat, url, text, skips);
    skipped = !changed;
  }
  if (skipped) {
    done->decide(Outcome());
    co_return;
  }
  auto result = co_await read(url);
  done->decide(Outcome(std::move(result)));
}

}  // namespace

void ingest_config_bytes(const std::string& url, std::string_view bytes, config_set::ConfigSet& set,
                         const skips::SharedSkips& skips, std::optional<std::uint64_t> watcher) {
  if (auto document = parse_config_bytes(url, bytes, skips)) set.observe(url, *document, watcher);
}

asio::awaitable<void> ingest_root_configs_with(std::optional<std::string> root, RootReader read,
                                               std::shared_ptr<config_set::ConfigSet> set, skips::SharedSkips skips,
                                               std::optional<CancellationToken> cancel,
                                               std::optional<std::uint64_t> watcher, RootStat stat) {
  if (!root) co_return;
  // A file observed or declared while the reads run is newer than what a
  // missing answer says.
  const std::uint64_t stamp = set->stamp();
  const zelk_url::Url base = zelk_url::Url::parse(*root);
  auto ex = co_await asio::this_coro::executor;
  std::array<std::optional<zelk_url::Url>, kConfigFilenames.size()> urls;
  std::array<std::shared_ptr<Race<Outcome>>, kConfigFilenames.size()> races;
  for (std::size_t i = 0; i < kConfigFilenames.size(); ++i) {
    races[i] = std::make_shared<Race<Outcome>>();
    auto joined = base / kConfigFilenames[i];
    if (!joined) {
      races[i]->decide(Outcome());
      continue;
    }
    urls[i] = *joined;
    auto body = read_one(read, stat, *joined, skips, races[i]);
    asio::co_spawn(ex, std::move(body), asio::detached);
  }
  std::array<Outcome, kConfigFilenames.size()> outcomes;
  for (std::size_t i = 0; i < races.size(); ++i) outcomes[i] = co_await races[i]->wait();
  if (cancel && cancel->is_cancelled()) co_return;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i] || !urls[i]) continue;
    const std::string url = urls[i]->to_str();
    auto& result = *outcomes[i];
    if (result) {
      const std::string_view content(reinterpret_cast<const char*>(result->data()), result->size());
      ingest_config_bytes(url, content, *set, skips, watcher);
      continue;
    }
    const StorageError& err = result.error();
    if (is_missing(err)) {
      if (watcher) set->gone_from(url, stamp, *watcher);
      continue;
    }
    detail::emit(detail::kTarget, Level::Warn, "failed to read scan-URL root config; content scan proceeds without it",
                 {field("url", url), field("error", err.to_string())});
    if (err.is_refused_content()) {
      std::unique_lock lock(skips->mu);
      skips->skips.record_leaf(url, skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent));
    } else if (auto reason = skips::classify_storage_error(err, false)) {
      std::unique_lock lock(skips->mu);
      skips->skips.record_leaf(url, std::move(*reason));
    }
  }
}

asio::awaitable<void> ingest_root_configs_into(std::optional<std::string> root,
                                               std::shared_ptr<zelk_storage::registry::StorageRegistry> storage,
                                               std::shared_ptr<config_set::ConfigSet> set, skips::SharedSkips skips,
                                               std::optional<CancellationToken> cancel,
                                               std::optional<std::uint64_t> watcher) {
  RootReader read = [storage](zelk_url::Url url) { return storage->read_untrusted(std::move(url), kMaxObjectFileBytes); };
  RootStat stat = [storage](zelk_url::Url url) { return storage->stat(std::move(url)); };
  co_await ingest_root_configs_with(std::move(root), std::move(read), std::move(set), std::move(skips),
                                    std::move(cancel), watcher, std::move(stat));
}

}  // namespace zelk_indexing::config_ingest
