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

// What the read of one file came to.
struct Outcome {
  // None when the skip store held the file back.
  std::optional<StorageResult<Bytes>> read;
  // The parse of the bytes read.
  std::optional<zelk::Result<Document, std::string>> parsed;
  // What a stat taken before the read saw of the file: a failure recorded
  // with it stands until the file's time or size differ from it.
  std::optional<skips::FileStamp> file;
};

// A stat of the file: its stamp, none when it is missing, or the error.
using Seen = zelk::Result<std::optional<skips::FileStamp>, StorageError>;

asio::awaitable<Seen> stat_file(const RootStat& stat, const zelk_url::Url& url) {
  auto found = co_await stat(url);
  if (!found) {
    if (is_missing(found.error())) co_return Seen(std::nullopt);
    co_return zelk::unexpected(std::move(found).error());
  }
  std::optional<UtcTime> mtime;
  if (found->mtime) mtime = detail::to_utc(*found->mtime);
  co_return Seen(file_stamp(mtime, found->is_dir ? std::nullopt : std::optional<std::uint64_t>(found->size)));
}

// Whether a read's outcome would be recorded with a reason a change of the
// file lifts, so that the entry needs the file's stamp.
bool lifted_by_a_change(const Outcome& o) {
  if (!o.read) return false;
  if (*o.read) return o.parsed && !is_mapping(*o.parsed);
  const StorageError& err = o.read->error();
  if (err.is_refused_content()) return true;
  if (is_missing(err)) return false;
  auto reason = skips::classify_storage_error(err, false);
  return reason && skips::lifted_by_change(*reason);
}

asio::awaitable<void> read_into(const RootReader& read, const zelk_url::Url& url, Outcome& o) {
  auto result = co_await read(url);
  o.read.emplace(std::move(result));
  if (*o.read) {
    const std::string_view content(reinterpret_cast<const char*>((*o.read)->data()), (*o.read)->size());
    o.parsed.emplace(parse_yaml(content));
  } else {
    o.parsed.reset();
  }
}

asio::awaitable<void> read_one(RootReader read, RootStat stat, zelk_url::Url url, skips::SharedSkips skips,
                               std::shared_ptr<Race<Outcome>> done) {
  const std::string text = url.to_str();
  const auto check = scan_io::probe_check(skips, text, text).first;
  Outcome o;
  if (check == skips::ProbeCheck::Suppressed) {
    done->decide(std::move(o));
    co_return;
  }
  bool stamped = false;
  if (check == skips::ProbeCheck::StatFirst) {
    // The file's own entry holds it back until the file changed: then the
    // entry goes and the file is read.
    std::optional<Seen> seen;
    if (stat) {
      auto found = co_await stat_file(stat, url);
      seen.emplace(std::move(found));
    }
    if (!seen || !*seen || !scan_io::drop_if_changed(skips, text, **seen)) {
      done->decide(std::move(o));
      co_return;
    }
    o.file = **seen;
    stamped = true;
  }
  co_await read_into(read, url, o);
  if (!stamped && stat && lifted_by_a_change(o)) {
    // The failure is kept with the file's stamp, taken before a second read
    // whose outcome is the one kept: a stamp taken after the failed read
    // could be that of a version written since, which would then never be
    // read. Once per file and root read: one stat and one read more. When
    // the stat fails too, the first outcome is kept without a stamp (its
    // entry then yields to a file time later than its recording).
    auto seen = co_await stat_file(stat, url);
    if (seen) {
      o.file = *seen;
      co_await read_into(read, url, o);
    }
  }
  done->decide(std::move(o));
}

}  // namespace

void ingest_config_bytes(const std::string& url, std::string_view bytes, config_set::ConfigSet& set,
                         const skips::SharedSkips& skips, std::optional<std::uint64_t> watcher) {
  if (auto document = parse_config_bytes(url, bytes, skips)) set.observe_read(url, *document, watcher);
}

asio::awaitable<void> ingest_root_configs_with(std::optional<zelk_url::Url> root, RootReader read,
                                               std::shared_ptr<config_set::ConfigSet> set, skips::SharedSkips skips,
                                               std::optional<CancellationToken> cancel,
                                               std::optional<std::uint64_t> watcher, RootStat stat) {
  if (!root) co_return;
  // A file observed or declared while the reads run is newer than what a
  // missing answer says.
  const std::uint64_t stamp = set->stamp();
  const zelk_url::Url& base = *root;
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
  std::array<std::optional<Outcome>, kConfigFilenames.size()> outcomes;
  for (std::size_t i = 0; i < races.size(); ++i) outcomes[i] = co_await races[i]->wait();
  if (cancel && cancel->is_cancelled()) co_return;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i] || !urls[i] || !outcomes[i]->read) continue;
    const std::string url = urls[i]->to_str();
    Outcome& o = *outcomes[i];
    if (*o.read) {
      if (auto document = accept_config(url, std::move(*o.parsed), skips, std::move(o.file))) {
        set->observe_read(url, *document, watcher);
      }
      continue;
    }
    const StorageError& err = o.read->error();
    if (is_missing(err)) {
      if (watcher) set->gone_from(url, stamp, *watcher);
      continue;
    }
    detail::emit(detail::kTarget, Level::Warn, "failed to read scan-URL root config; content scan proceeds without it",
                 {field("url", url), field("error", err.to_string())});
    std::optional<skips::SkipReason> reason;
    if (err.is_refused_content()) {
      reason = skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent);
    } else {
      reason = skips::classify_storage_error(err, false);
    }
    if (reason) {
      std::unique_lock lock(skips->mu);
      skips->skips.record_leaf(url, std::move(*reason), std::move(o.file));
    }
  }
}

asio::awaitable<void> ingest_root_configs_into(std::optional<zelk_url::Url> root,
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
