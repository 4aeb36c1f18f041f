#include "zelk_indexing/scheduler.hpp"

#include <algorithm>
#include <exception>
#include <list>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log_fields.hpp"
#include "zelk_indexing/change_router.hpp"
#include "zelk_indexing/root_configs.hpp"
#include "zelk_indexing/test_hooks.hpp"
#include "zelk_storage/default_signal.hpp"
#include "zelk_storage/scopes.hpp"
#include "zelk_url/normalize.hpp"

namespace zelk_indexing {

using detail::field;
using zelk_log::Level;
using zelk_storage::StorageError;
using zelk_url::Url;

struct TaskState {
  std::mutex mu;
  bool done = false;
  std::vector<std::function<void()>> on_done;
  std::shared_ptr<zelk_common::Abandon> abort;

  void finish() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      done = true;
      run.swap(on_done);
    }
    for (auto& f : run) f();
  }
  void when_done(std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        on_done.push_back(std::move(f));
        return;
      }
    }
    f();
  }
  void abort_now() {
    if (abort) (*abort)();
  }
};

std::string_view phase_name(std::uint8_t phase) noexcept {
  switch (phase) {
    case 1: return "scanning";
    case 2: return "complete";
    case 3: return "checking";
    default: return "idle";
  }
}

std::string rfc3339_utc(UtcTime t) {
  using namespace std::chrono;
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd(days);
  const auto in_day = t - days;
  const auto secs = duration_cast<seconds>(in_day);
  const auto nanos = (in_day - secs).count();
  const hh_mm_ss<seconds> hms(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "Z";
}

std::uint64_t next_source_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

std::uint64_t millis(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count() / 1000000);
}

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// ---- the drive task ---------------------------------------------------------------

struct Drive {
  std::shared_ptr<IndexStore> store;
  skips::SharedSkips skips;
  std::shared_ptr<zelk_storage::registry::StorageRegistry> storage;
  std::shared_ptr<zelk_io::IoRegistry> io;
  std::shared_ptr<SourceEntry> entry;
  TaskHandle task;
  // The workers' executor, unstranded: the task itself runs on a strand of
  // it, its scan on the executor itself, so that the scan's concurrent
  // listings and probes settle their outcomes on several workers at once.
  asio::any_io_executor workers;
};

// One cycle's scan state, shared with a scan that cancellation abandons.
struct Cycle {
  std::shared_ptr<ObjectSource> source;
  std::shared_ptr<const KnownMap> known;
  std::shared_ptr<BatchChannel> channel;
  std::optional<ScanCtx> ctx;
  std::shared_ptr<IndexStore> store;
  skips::SharedSkips skips;
  std::shared_ptr<ScanProgress> progress;
  std::vector<ObjectType> types;
  std::uint64_t id = 0;
  asio::any_io_executor workers;
};

struct CycleOutcome {
  zelk::Result<void, ScanFailure> result;
  std::vector<std::pair<std::string, std::optional<UtcTime>>> seen;
  // Objects read before a removal of their URL, so not indexed.
  std::unordered_set<std::string> stale;
  std::uint64_t upserted = 0;
};

asio::awaitable<zelk::Result<std::string, StorageError>> scope_change_token(std::shared_ptr<zelk_io::IoRegistry> io,
                                                                            Url root) {
  auto provider = io->resolve(root.scheme().name());
  if (!provider) co_return zelk_storage::default_signal::fresh_token();
  co_return co_await provider->change_token(root);
}

asio::awaitable<void> scan_then_close(std::shared_ptr<Cycle> c,
                                      std::shared_ptr<Race<zelk::Result<void, ScanFailure>>> done) {
  zelk::Result<void, ScanFailure> result = zelk::unexpected(ScanFailure{ScanFailure::Kind::Storage, "scan did not finish"});
  try {
    result = co_await c->source->scan(*c->ctx, c->known);
  } catch (const std::exception& e) {
    // What broke it off, when there is memory to say so.
    try {
      result = zelk::unexpected(ScanFailure{ScanFailure::Kind::Storage, fmt::format("scan broke off: {}", e.what())});
    } catch (...) {
    }
  } catch (...) {
  }
  c->ctx->close();
  done->decide(std::move(result));
  try {
    asio::error_code none;
    std::shared_ptr<DiscoveryBatch> end_of_cycle;
    co_await c->channel->async_send(none, std::move(end_of_cycle), asio::use_awaitable);
  } catch (...) {
  }
}

asio::awaitable<CycleOutcome> scan_and_apply(std::shared_ptr<Cycle> c) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Race<zelk::Result<void, ScanFailure>>>();
  auto body = scan_then_close(c, done);
  asio::co_spawn(c->workers ? c->workers : ex, std::move(body), asio::detached);
  CycleOutcome out{zelk::Result<void, ScanFailure>(), {}, {}, 0};
  for (;;) {
    auto batch = co_await c->channel->async_receive(asio::use_awaitable);
    if (!batch) break;
#ifdef ZELK_TEST_HOOKS
    co_await test_hooks::pass_gate(c->id, "apply");
#endif
    const auto applied = c->store->apply_batch(*batch, c->types, c->id, c->skips);
    // A declined object is known without its time, so that once its type is
    // registered and its skip forgotten, the next scan reads it again; so is
    // a stale one, which the next scan reads again or proves gone.
    for (std::size_t i = 0, d = 0, s = 0; i < batch->objects.size(); ++i) {
      const auto& o = batch->objects[i];
      const bool was_declined = d < applied.declined.size() && applied.declined[d] == i;
      if (was_declined) ++d;
      const bool was_stale = s < applied.stale.size() && applied.stale[s] == i;
      if (was_stale) {
        ++s;
        out.stale.insert(o.url);
      }
      out.seen.emplace_back(o.url, was_declined || was_stale ? std::nullopt : o.mtime);
    }
    out.upserted += batch->objects.size();
    c->progress->objects_found.fetch_add(batch->objects.size());
  }
  out.result = co_await done->wait();
  co_return out;
}

enum class Tick { Stop, Next, Retry };

// Waits for the interval, a wake, cancellation or, when given, the retry of a
// rescan that could not read its root, whichever comes first.
asio::awaitable<Tick> await_next_tick(RefreshStrategy strategy, std::shared_ptr<SourceEntry> entry,
                                      std::optional<std::chrono::nanoseconds> retry_in) {
  if (entry->token.is_cancelled()) co_return Tick::Stop;
  auto race = std::make_shared<Race<Tick>>();
  if (entry->wake.arm([race] { race->decide(Tick::Next); })) co_return Tick::Next;
  auto registration = entry->token.on_cancel([race] { race->decide(Tick::Stop); });
  auto ex = co_await asio::this_coro::executor;
  const auto cap = std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 100));
  auto arm = [&](std::optional<asio::steady_timer>& timer, std::chrono::nanoseconds wait, Tick tick) {
    timer.emplace(ex);
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::min(wait, cap)));
    timer->async_wait([race, tick](const asio::error_code& ec) {
      if (!ec) race->decide(tick);
    });
  };
  std::optional<asio::steady_timer> interval;
  std::optional<asio::steady_timer> retry;
  if (strategy.interval) arm(interval, *strategy.interval, Tick::Next);
  if (retry_in) arm(retry, *retry_in, Tick::Retry);
  const Tick tick = co_await race->wait();
  entry->wake.disarm();
  if (interval) interval->cancel();
  if (retry) retry->cancel();
  registration.reset();
  co_return tick;
}

// The gap list as a JSON array of {"url", "reason"}; bytes that are not UTF-8
// become U+FFFD, so the text parses whatever a listing handed back.
std::string gap_list_json(const std::vector<ScanGap>& gaps) {
  Json list = Json::array();
  for (const auto& g : gaps) list.push_back(Json{{"url", g.url}, {"reason", g.reason}});
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Across cycles.
struct DriveState {
  std::string name;
  std::optional<std::string> root_text;
  std::optional<Url> root;
  // What a cycle must read before it serves a requested rescan or keeps a
  // change token: the root's canonical text, or a file source's file.
  std::optional<std::string> first_read;
  // The root's configuration files were just read at the task's start.
  bool root_configs_read = false;
  std::shared_ptr<KnownMap> known = std::make_shared<KnownMap>();
  // Known objects whose rows another source took out, or that this source
  // read before such a removal: each is read again, or proved gone, by the
  // next cycle. Their removal is reported only when it takes out a row, so
  // that one deletion is reported once. Always a subset of the known map's
  // keys.
  std::unordered_set<std::string> recheck;
  // The store's count of removed sources when this source last took on the
  // rows they left (none: never, so its first cycle takes on what is there).
  std::optional<std::uint64_t> releases_seen;
  std::uint64_t completed = 0;
  // While a requested rescan is unmet because a skip entry held the root
  // back: when the entry runs out and a forced cycle is to try again. It
  // outlives any number of cycles that read nothing of the root (a wake
  // left over from the request itself ends a wait early, and that cycle is
  // suppressed again), and goes once a cycle that read the root publishes.
  std::optional<std::chrono::steady_clock::time_point> retry_at;
};

// One cycle, as far as it got: what its record needs however it ends.
struct CycleRun {
  bool forced = false;
  std::uint64_t generation = 0;
  std::optional<std::string> cycle_token;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::shared_ptr<Cycle> cycle;
  // From before the scan's first read until its last batch is applied; never
  // held while the task waits for its next tick.
  RemovalLog::Lease reads;
};

// The latest expiry among the active entries that keep the root unread
// (with `unmarked`, the root's Unmarked entry counts too: it holds back only
// unforced cycles); none when nothing holds it.
std::optional<std::chrono::nanoseconds> root_suppressed_for(const skips::SharedSkips& store, const std::string& root,
                                                            bool unmarked) {
  std::shared_lock lock(store->mu);
  const auto now = store->skips.now();
  std::optional<skips::Instant> until;
  for (const auto& [scope, entry] : store->skips.applying(root)) {
    if (!entry.active(now) || (!unmarked && entry.reason.kind == skips::SkipReason::Kind::Unmarked)) continue;
    if (!until || entry.retry_at > *until) until = entry.retry_at;
  }
  if (!until) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*until - now);
}

// Whether a requested rescan is still unmet: no cycle that read the root has
// published the generation asked for.
bool request_pending(const SourceEntry& entry) {
  return entry.requested_generation.load(std::memory_order_acquire) > entry.completion()->generation;
}

// Keeps a pending request's retry for when the entries holding the root run
// out (at once when none is left).
void retry_when_released(DriveState& st, const skips::SharedSkips& store, bool unmarked) {
  const auto wait = root_suppressed_for(store, *st.first_read, unmarked).value_or(std::chrono::nanoseconds(0));
  const auto cap = std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 100));
  st.retry_at = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::min(wait, cap));
}

// Whether the cycle read its root: a cycle whose root (or file) a skip entry
// held back reports it as its one gap and read nothing.
bool read_its_root(const DriveState& st, const std::vector<ScanGap>& gaps) {
  if (!st.first_read) return true;
  const std::string& first = st.root_text ? *st.root_text : *st.first_read;
  return std::none_of(gaps.begin(), gaps.end(),
                      [&](const ScanGap& g) { return g.url == first && g.reason == "SuppressedBySkip"; });
}

// Logs the gaps, publishes the cycle's record and keeps the root's Unmarked
// entry; the common end of a finished, failed or broken cycle.
void finish_cycle(Drive& d, DriveState& st, CycleRun& run, std::vector<ScanGap> gaps, std::optional<std::string> error) {
  const auto& entry = d.entry;
  if (!gaps.empty()) {
    detail::emit(detail::kTarget, Level::Warn, "scan cycle completed without reading its whole scope",
                 {field("source", st.name), field("missed", static_cast<std::uint64_t>(gaps.size())),
                  field("urls", gap_list_json(gaps))});
  }
  ++st.completed;
  auto record = std::make_shared<CompletedScan>();
  record->gaps = std::move(gaps);
  record->error = std::move(error);
  record->progress = CompletedScanProgress{entry->progress->items_scanned.load(), entry->progress->items_total.load(),
                                           entry->progress->objects_found.load(), entry->progress->errors.load(),
                                           entry->progress->current_item()};
  record->duration = std::chrono::steady_clock::now() - run.start;
  // A cycle that could not read its root (suppressed by a skip entry) does
  // not satisfy a requested rescan; it is tried again once the entry that
  // held the root expires, not a whole poll interval later.
  const bool read_root = read_its_root(st, record->gaps);
  const std::uint64_t previous = entry->completion()->generation;
  record->generation = read_root ? run.generation : previous;
  if (read_root) {
    st.retry_at.reset();
  } else if (run.generation > previous) {
    retry_when_released(st, d.skips, false);
  }
  record->completed_cycles = st.completed;
  record->completed_at = utc_now();
  entry->publish_completion(std::move(record));
  if (st.root) {
    const bool unmarked = run.cycle_token && zelk_storage::default_signal::is_fresh_token(*run.cycle_token);
    std::unique_lock lock(d.skips->mu);
    if (unmarked && !run.forced) {
      d.skips->skips.record_leaf(st.root->to_str(), skips::SkipReason::of(skips::SkipReason::Kind::Unmarked));
    } else {
      // The cycle's own bookkeeping, not a clear on request: scans of other
      // sources that hold failures back until they deliver them keep them.
      const std::string root = st.root->to_str();
      d.skips->skips.clear_at(root, zelk_url::PrefixKey(root));
    }
  }
}

enum class CycleEnd { Done, Stop };

// Forgets what other sources took out of the shared store since the last
// cycle: each such object this source knew stays known without its time, so
// the next scan reads it again (sending it again if it is still there) or
// proves it gone; that scan is therefore not passed over for an unchanged
// change token.
void forget_removed_elsewhere(Drive& d, DriveState& st) {
  auto urls = d.store->take_forgotten(d.entry->id);
  if (urls.empty()) return;
  // A scan abandoned by a failure may still read the map it was handed.
  if (st.known.use_count() > 1) st.known = std::make_shared<KnownMap>(*st.known);
  bool knew = false;
  for (auto& u : urls) {
    auto it = st.known->find(u);
    if (it == st.known->end()) continue;
    knew = true;
    it->second = KnownTime();
    st.recheck.insert(std::move(u));
  }
  if (knew) d.entry->forget_last_change_token();
}

// Takes on the rows of the store that this source may deliver and does not
// know, at its first cycle and after a source of the store was removed: no
// other source may know them any more. Each is known without its time, so
// the next scan reads it (sending it again) or proves it gone, and is
// rechecked, so that its removal is reported only when it takes out a row;
// that scan is not passed over for an unchanged change token. One pass over
// the store's rows per removal of a source.
void take_on_released(Drive& d, DriveState& st) {
  const std::uint64_t releases = d.store->releases();
  if (st.releases_seen == releases) return;
  st.releases_seen = releases;
  const ObjectSource& source = *d.entry->source;
  auto urls = d.store->rows_where([&](std::string_view url, ObjectType kind) { return source.may_deliver(url, kind); });
  std::erase_if(urls, [&](const std::string& u) { return st.known->count(u) != 0; });
  if (urls.empty()) return;
  // A scan abandoned by a failure may still read the map it was handed.
  if (st.known.use_count() > 1) st.known = std::make_shared<KnownMap>(*st.known);
  st.known->reserve(st.known->size() + urls.size());
  for (auto& u : urls) {
    st.known->emplace(u, KnownTime());
    st.recheck.insert(std::move(u));
  }
  d.entry->forget_last_change_token();
}

// One cycle from the suppression check to its record. An exception escapes
// only from a step that cannot publish (the caller turns it into a failed
// cycle); cancellation answers Stop.
asio::awaitable<CycleEnd> run_cycle(std::shared_ptr<Drive> d, DriveState& st, CycleRun& run) {
  const auto entry = d->entry;
  const auto& source = entry->source;
  const auto& root = st.root;
  forget_removed_elsewhere(*d, st);
  take_on_released(*d, st);
  const bool root_configs_read = std::exchange(st.root_configs_read, false);
  bool go = true;
  if (!run.forced && root) {
    {
      std::shared_lock lock(d->skips->mu);
      go = !d->skips->skips.should_skip(root->to_str());
    }
    // Nothing is published, so a requested rescan stays unmet: it is tried
    // again, forced, once the root is released.
    if (!go && request_pending(*entry)) retry_when_released(st, d->skips, true);
  }
  if (go && !run.forced && root) {
    if (auto last = entry->last_change_token()) {
      entry->progress->set_phase(Phase::Checking);
      auto token = co_await until_cancelled(entry->token, scope_change_token(d->io, *root));
      if (!token) co_return CycleEnd::Stop;
      if (*token) {
        if (**token == *last) {
          detail::emit(detail::kSignalTarget, Level::Trace, "change-token unchanged; skipping scan",
                       {field("source", st.name), field("token", **token)});
          go = false;
        }
      } else {
        detail::emit(detail::kSignalTarget, Level::Debug, "change_token query failed; running scan unconditionally",
                     {field("source", st.name), field("error", token->error().to_string())});
      }
    }
  }
  if (!go) co_return CycleEnd::Done;
  if (root) {
    auto token = co_await until_cancelled(entry->token, scope_change_token(d->io, *root));
    if (!token) co_return CycleEnd::Stop;
    if (*token) {
      run.cycle_token = std::move(**token);
    } else {
      detail::emit(detail::kSignalTarget, Level::Debug, "change_token query failed at scan start; token not recorded",
                   {field("source", st.name), field("error", token->error().to_string())});
    }
  }
  // The root's configuration files stay in force as the source finds them
  // whenever it reads its root; a source whose scan reads configuration
  // files finds them itself.
  if (root && !root_configs_read && !source->config_scope() &&
      zelk_io::is_native_scheme(root->scheme().name())) {
    auto read = config_ingest::ingest_root_configs_into(st.root, d->storage, d->store->configs(), d->skips,
                                                        entry->token, entry->id);
    if (!co_await until_cancelled_void(entry->token, std::move(read))) co_return CycleEnd::Stop;
  }
#ifdef ZELK_TEST_HOOKS
  if (!co_await until_cancelled_void(entry->token, test_hooks::pass_gate(entry->id, "scan"))) co_return CycleEnd::Stop;
#endif
  // What arrived since the cycle began is forgotten too before the scan reads.
  forget_removed_elsewhere(*d, st);
  take_on_released(*d, st);
  run.reads = d->store->removals()->lease();
  entry->progress->reset();
  entry->progress->set_phase(Phase::Scanning);
  run.start = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto cycle = std::make_shared<Cycle>();
  cycle->source = source;
  cycle->known = st.known;
  cycle->channel = std::make_shared<BatchChannel>(ex, 32);
  cycle->types = source->object_types();
  cycle->ctx.emplace(d->io, d->skips, root ? root->scheme() : zelk_url::Scheme(zelk_url::Scheme::File), entry->progress,
                     cycle->channel, d->store->removals());
  cycle->store = d->store;
  cycle->skips = d->skips;
  cycle->progress = entry->progress;
  cycle->id = entry->id;
  cycle->workers = d->workers;
  run.cycle = cycle;
  const std::uint64_t stamp = d->store->configs()->stamp();
  auto outcome = co_await until_cancelled(entry->token, scan_and_apply(cycle));
  // Every batch of the cycle is applied (or none will be).
  run.reads.release();
  if (!outcome) co_return CycleEnd::Stop;
  // The scan is over: the map can change without a copy.
  KnownMap& known = *st.known;
  // What the cycle proved gone, asked before the objects it reported join
  // the map: each of those was observed, so the answer is the same, and the
  // ledger finds the keys it recorded by their place in the map.
  std::vector<std::string> removed;
  if (outcome->result && st.root_text) removed = cycle->ctx->removals_under(*st.root_text, known);
  known.reserve(known.size() + outcome->seen.size());
  for (auto& [url, mtime] : outcome->seen) {
    if (outcome->stale.count(url)) {
      st.recheck.insert(url);
    } else if (!st.recheck.empty()) {
      st.recheck.erase(url);
    }
    known.insert_or_assign(std::move(url), mtime);
  }
  auto gaps = cycle->ctx->gaps();
  std::optional<std::string> error;
  if (!outcome->result) {
    error = outcome->result.error().to_string();
    detail::emit(detail::kTarget, Level::Warn, "scan failed", {field("source", st.name), field("error", *error)});
    entry->progress->set_phase(Phase::Idle);
  } else {
    std::size_t removed_count = 0;
    if (st.root_text) {
      for (const auto& u : removed) known.erase(u);
      removed_count = removed.size();
      // What another source already took out is not reported again.
      std::vector<std::string> report;
      std::vector<std::string> rechecked;
      for (const auto& u : removed) (st.recheck.count(u) ? rechecked : report).push_back(u);
      d->store->set_removed_urls(report);
      auto erased = d->store->apply_removals(removed, entry->id);
      if (!rechecked.empty()) {
        std::erase_if(erased, [&](const std::string& u) { return !st.recheck.count(u); });
        d->store->set_removed_urls(erased);
        for (const auto& u : rechecked) st.recheck.erase(u);
      }
    }
    if (auto scope = source->config_scope()) {
      auto configs = d->store->configs()->under(*scope);
      auto gone = cycle->ctx->configs_gone(*scope, configs);
      for (const auto& u : gone) known.erase(u);
      d->store->configs()->gone_read(gone, stamp, entry->id);
    }
    if (!st.recheck.empty()) std::erase_if(st.recheck, [&](const std::string& u) { return !known.count(u); });
    entry->progress->set_phase(Phase::Complete);
    // A cycle that read nothing of its root learned nothing about it: with
    // the token kept, a later poll would pass over the root as unchanged.
    if (run.cycle_token && read_its_root(st, gaps)) entry->set_last_change_token(*run.cycle_token);
    if (outcome->upserted != 0 || removed_count != 0) {
      detail::emit(detail::kTarget, Level::Info, "index updated",
                   {field("source", st.name), field("upserted", outcome->upserted),
                    field("removed", static_cast<std::uint64_t>(removed_count)),
                    field("total", static_cast<std::uint64_t>(d->store->len())),
                    field("duration_ms", millis(std::chrono::steady_clock::now() - run.start))});
    }
  }
  // The scan's state (its ledger names every object the scan saw) is not
  // kept past the cycle that needed it.
  run.cycle.reset();
  cycle.reset();
  finish_cycle(*d, st, run, std::move(gaps), std::move(error));
  co_return CycleEnd::Done;
}

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("unexpected failure: {}", ex.what());
  } catch (...) {
    return "unexpected failure";
  }
}

asio::awaitable<void> drive_source(std::shared_ptr<Drive> d) {
  const auto entry = d->entry;
  const auto source = entry->source;
  DriveState st;
  st.name = source->name();
  st.root_text = source->root_url();
  st.root = source->root_location();
  if (st.root) {
    st.first_read = st.root->to_str();
  } else {
    st.first_read = source->config_scope();
  }
  detail::emit(detail::kTarget, Level::Debug, "indexing source started", {field("source", st.name)});

  // Root configuration files are read straight from native storage; a root
  // that a Python adapter serves has nothing there to read.
  if (st.root && zelk_io::is_native_scheme(st.root->scheme().name())) {
    auto read = config_ingest::ingest_root_configs_into(st.root, d->storage, d->store->configs(), d->skips,
                                                        entry->token, entry->id);
    if (!co_await until_cancelled_void(entry->token, std::move(read))) co_return;
    st.root_configs_read = true;
  }
  if (entry->token.is_cancelled()) co_return;

  bool retry = false;
  for (;;) {
    CycleRun run;
    const bool due = st.retry_at && std::chrono::steady_clock::now() >= *st.retry_at;
    run.forced = entry->force.exchange(false, std::memory_order_acq_rel) || std::exchange(retry, false) || due;
    run.generation = entry->requested_generation.load(std::memory_order_acquire);
    CycleEnd end = CycleEnd::Done;
    std::exception_ptr broken;
    try {
      end = co_await run_cycle(d, st, run);
    } catch (...) {
      broken = std::current_exception();
    }
    // A cycle that broke off applies nothing more either.
    run.reads.release();
    if (broken) {
      // Whatever of the scan still runs stops at its next step; the cycle is
      // a failed scan and the task goes on.
      if (run.cycle) {
        run.cycle->ctx->stop();
        run.cycle->channel->close();
      }
      const std::string error = failure_text(broken);
      detail::emit(detail::kTarget, Level::Warn, "scan failed", {field("source", st.name), field("error", error)});
      // Idle before the completion is published, as after any failed scan.
      entry->progress->set_phase(Phase::Idle);
      try {
        finish_cycle(*d, st, run, run.cycle ? run.cycle->ctx->gaps() : std::vector<ScanGap>{}, error);
      } catch (...) {
      }
    }
    if (end == CycleEnd::Stop) {
      if (run.cycle) {
        // Whatever of the scan still runs stops at its next step.
        run.cycle->ctx->stop();
        run.cycle->channel->close();
      }
      entry->progress->set_phase(Phase::Idle);
      break;
    }
    entry->progress->set_phase(Phase::Idle);
    std::optional<std::chrono::nanoseconds> retry_in;
    if (st.retry_at) {
      retry_in = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                           *st.retry_at - std::chrono::steady_clock::now()));
    }
    // A configuration file this source read in a state that would take
    // something away is read again, by a forced cycle, once it could have
    // settled: one such cycle per read held back.
    if (auto settle = d->store->configs()->settle_wait(entry->id)) retry_in = std::min(retry_in.value_or(*settle), *settle);
    const Tick tick = co_await await_next_tick(source->refresh_strategy(), entry, retry_in);
    if (tick == Tick::Stop) break;
    retry = tick == Tick::Retry;
  }
  detail::emit(detail::kTarget, Level::Debug, "indexing source stopped", {field("source", st.name)});
}

asio::awaitable<void> drive_and_finish(std::shared_ptr<Drive> d) {
  try {
    co_await drive_source(d);
  } catch (...) {
  }
}

// Waits for the task's end, at most `grace`; true when it ended in time.
asio::awaitable<bool> join_with_grace(TaskHandle task, std::uint64_t id) {
  auto race = std::make_shared<Race<bool>>();
  task->when_done([race] { race->decide(true); });
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(Scheduler::kGrace);
  timer.async_wait([race](const asio::error_code& ec) {
    if (!ec) race->decide(false);
  });
  const bool ended = co_await race->wait();
  timer.cancel();
  if (!ended) {
    detail::emit(detail::kTarget, Level::Warn, "source task did not stop within grace period; aborting", {field("id", id)});
    task->abort_now();
  }
  co_return ended;
}

}  // namespace

// Rows that no registered source may deliver, so that no cycle will ever
// prove them gone, are taken out once a listing of their directory shows
// them gone, as a scan's listing would, and their removal is reported. The
// listings run as background work of the engine, never on the thread of the
// notification: a directory waits for one listing however many of its rows
// are notified meanwhile (one notified while its directory is listed waits
// for the next listing, which sees what the first may have missed), and at
// most Scheduler::kSettlingListings run at once. What waits is each
// directory once, with each of its notified rows once: never more than the
// rows that were indexed when they were notified.
class Settling : public std::enable_shared_from_this<Settling> {
 public:
  Settling(std::shared_ptr<IndexStore> store, std::shared_ptr<zelk_io::IoRegistry> io)
      : store_(std::move(store)), io_(std::move(io)) {}

  // `row` (its URL text and its name in `dir`) is to be settled.
  void add(const Url& dir, std::string row, std::string name, const asio::any_io_executor& executor) {
    std::string key = dir.to_str();
    bool start = false;
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = waiting_.try_emplace(key);
      if (fresh) {
        try {
          it->second.dir = dir;
          it->second.order = order_.insert(order_.end(), it->first);
        } catch (...) {
          waiting_.erase(it);
          throw;
        }
      }
      it->second.rows.insert_or_assign(std::move(row), std::move(name));
      start = listers_ < Scheduler::kSettlingListings && !listing_.contains(key);
      if (start) ++listers_;
    }
    if (!start) return;
    try {
      // Named: GCC 12 destroys a prvalue argument of a coroutine twice.
      auto self = shared_from_this();
      asio::co_spawn(executor, lister(self), asio::detached);
    } catch (...) {
      std::lock_guard lock(mu_);
      --listers_;
      throw;
    }
  }

  // The directories a lister may take now, and those being listed (a
  // directory notified again while it is listed waits for that listing, and
  // counts only there).
  std::pair<std::size_t, std::size_t> pending() const {
    std::lock_guard lock(mu_);
    std::size_t takeable = waiting_.size();
    for (const auto& key : listing_) takeable -= waiting_.contains(key) ? 1 : 0;
    return {takeable, listing_.size()};
  }

  // The engine is gone: listings under way are abandoned, nothing more starts.
  void stop() { stop_.cancel(); }

 private:
  struct Dir {
    Url dir;
    // Row URL text -> its name in the directory.
    std::map<std::string, std::string> rows;
    std::list<std::string>::iterator order;
  };
  struct Job {
    std::string key;
    Dir dir;
  };

  // The oldest waiting directory that no listing has under way, taken out
  // of the queue; none ends the lister, which then gives up its place.
  std::optional<Job> take() {
    std::lock_guard lock(mu_);
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      // At most kSettlingListings directories are skipped here.
      if (listing_.contains(*it)) continue;
      auto node = waiting_.extract(*it);
      order_.erase(it);
      Job job{std::move(node.key()), std::move(node.mapped())};
      listing_.insert(job.key);
      return job;
    }
    --listers_;
    return std::nullopt;
  }
  void listed(const std::string& key) {
    std::lock_guard lock(mu_);
    listing_.erase(key);
  }

  asio::awaitable<void> settle(Job& job) {
    auto provider = provider_for(*io_, job.dir.dir);
    if (!provider) co_return;
    auto listed = co_await until_cancelled(stop_, (*provider)->list_dir(job.dir.dir));
    if (!listed) co_return;
#ifdef ZELK_TEST_HOOKS
    if (!co_await until_cancelled_void(stop_, test_hooks::pass_gate(0, "settle"))) co_return;
#endif
    std::vector<std::string> gone;
    for (auto& [url, name] : job.dir.rows) {
      const bool missing = *listed ? std::none_of((*listed)->begin(), (*listed)->end(),
                                                  [&](const auto& e) { return e.is_dir && e.name == name; })
                                   : is_missing(listed->error());
      if (missing) gone.push_back(url);
    }
    if (gone.empty()) co_return;
    // As a source's removal: every source that may have delivered one of
    // them since (added after the notification) forgets it and reads it
    // again, so an object written back meanwhile comes back.
    auto erased = store_->apply_removals(gone, kNoSource);
    store_->set_removed_urls(erased);
    for (const auto& url : erased) {
      detail::emit(detail::kSignalTarget, Level::Debug, "an object that no source reads is gone; its row is taken out",
                   {field("url", url)});
    }
  }

  // One of the kSettlingListings: lists directory after directory until none
  // is left that no other lister has under way.
  static asio::awaitable<void> lister(std::shared_ptr<Settling> self) {
    for (;;) {
      auto job = self->take();
      if (!job) co_return;
      try {
        co_await self->settle(*job);
      } catch (...) {
        // A listing that broke off settles nothing; its rows stay indexed.
      }
      self->listed(job->key);
    }
  }

  // No source has this id: every enrolled source is told of the removals.
  static constexpr std::uint64_t kNoSource = 0;

  std::shared_ptr<IndexStore> store_;
  std::shared_ptr<zelk_io::IoRegistry> io_;
  CancellationToken stop_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Dir> waiting_;
  // The waiting directories' keys, oldest first: one entry per directory.
  std::list<std::string> order_;
  // Directories being listed now: at most kSettlingListings.
  std::unordered_set<std::string> listing_;
  std::size_t listers_ = 0;
};

namespace {
// Every scheduler alive in the process, for the fork handlers. Leaked: a
// forked child or an exiting process may still reach it.
struct LiveSchedulers {
  std::mutex mu;
  std::vector<Scheduler*> list;
};
LiveSchedulers& live_schedulers() {
  static auto* live = new LiveSchedulers();
  return *live;
}
}  // namespace

Scheduler::Scheduler(std::shared_ptr<IndexStore> store, std::shared_ptr<zelk_storage::registry::StorageRegistry> storage,
                     std::shared_ptr<zelk_io::IoRegistry> io, skips::Clocks clocks)
    : store_(std::move(store)),
      skips_(skips::registry::new_store(std::move(clocks))),
      storage_(std::move(storage)),
      io_(std::move(io)),
      settling_(std::make_shared<Settling>(store_, io_)) {
  LiveSchedulers& live = live_schedulers();
  std::lock_guard lock(live.mu);
  live.list.push_back(this);
}

Scheduler::~Scheduler() {
  {
    // First, and with no other lock held: while a fork's handlers hold the
    // list, this waits, so the scheduler they hold stays whole.
    LiveSchedulers& live = live_schedulers();
    std::lock_guard lock(live.mu);
    std::erase(live.list, this);
  }
  root_.cancel();
  settling_->stop();
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) t->abort_now();
  for (auto& e : entries_) {
    store_->leave(e->id);
    store_->configs()->detach(e->id);
  }
}

void Scheduler::lock_all_for_fork() {
  LiveSchedulers& live = live_schedulers();
  live.mu.lock();
  for (Scheduler* s : live.list) s->mu_.lock();
  for (Scheduler* s : live.list) {
    for (const auto& e : s->entries_) {
      e->lock_for_fork();
      e->progress->lock_for_fork();
    }
  }
}

void Scheduler::unlock_all_after_fork(bool in_child) {
  LiveSchedulers& live = live_schedulers();
  for (auto s = live.list.rbegin(); s != live.list.rend(); ++s) {
    for (auto e = (*s)->entries_.rbegin(); e != (*s)->entries_.rend(); ++e) {
      (*e)->progress->unlock_after_fork(in_child);
      (*e)->unlock_after_fork(in_child);
    }
  }
  for (auto s = live.list.rbegin(); s != live.list.rend(); ++s) zelk::release_after_fork((*s)->mu_, in_child);
  zelk::release_after_fork(live.mu, in_child);
}

std::uint64_t Scheduler::add_source(std::shared_ptr<ObjectSource> source, asio::any_io_executor executor) {
  const std::uint64_t id = next_source_id();
  detail::emit(detail::kTarget, Level::Debug, "adding indexing source", {field("source", source->name()), field("id", id)});
  auto entry = std::make_shared<SourceEntry>();
  entry->token = root_.child();
  entry->source = source;
  entry->progress = std::make_shared<ScanProgress>();
  entry->id = id;
  entry->requested_generation.store(generation_.load(std::memory_order_acquire), std::memory_order_release);

  const auto root = source->root_url();
  std::function<bool(std::string_view)> covers;
  if (root) {
    covers = [root = *root](std::string_view url) { return zelk_url::is_prefix_match(root, url); };
  } else {
    covers = [source = std::weak_ptr<ObjectSource>(source)](std::string_view url) {
      auto s = source.lock();
      return s && s->owns_url(url);
    };
  }
  store_->enroll(id, std::move(covers), [weak = std::weak_ptr<SourceEntry>(entry)] {
    if (auto e = weak.lock()) e->wake.wake();
  });

  auto task = std::make_shared<TaskState>();
  auto drive = std::make_shared<Drive>(Drive{store_, skips_, storage_, io_, entry, task, executor});
  auto strand = asio::make_strand(executor);
  task->abort = zelk_common::Abandon::on(strand);
  {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    sources_.push_back(source);
    tasks_.push_back(task);
  }
  auto body = drive_and_finish(drive);
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(task->abort->slot(), [task](std::exception_ptr) { task->finish(); }));
  return id;
}

bool Scheduler::has_source(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id == id; });
}

std::size_t Scheduler::source_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<Json> Scheduler::source_status() const {
  std::vector<std::shared_ptr<SourceEntry>> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  std::vector<Json> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    const auto record = e->completion();
    const auto strategy = e->source->refresh_strategy();
    const auto root = e->source->root_url();
    bool unmarked = false;
    if (const auto at = e->source->root_location()) {
      const std::string canonical = at->to_str();
      std::shared_lock lock(skips_->mu);
      auto reason = skips_->skips.reason_for(canonical);
      unmarked = reason && reason->kind == skips::SkipReason::Kind::Unmarked;
    }
    Json s = Json::object();
    s["id"] = e->id;
    s["name"] = e->source->name();
    s["root_url"] = root ? Json(*root) : Json();
    s["phase"] = std::string(phase_name(e->progress->phase.load(std::memory_order_acquire)));
    s["items_scanned"] = e->progress->items_scanned.load();
    s["items_total"] = e->progress->items_total.load();
    s["objects_found"] = e->progress->objects_found.load();
    s["errors"] = e->progress->errors.load();
    s["current_item"] = e->progress->current_item();
    s["last_completed"] = record->completed_at ? Json(rfc3339_utc(*record->completed_at)) : Json();
    s["last_duration_ms"] = record->duration ? Json(millis(*record->duration)) : Json();
    s["last_completed_generation"] = record->generation;
    s["last_scan_ok"] = record->completed_at ? Json(!record->error.has_value()) : Json();
    s["last_scan_error"] = record->error ? Json(*record->error) : Json();
    s["last_scan_partial"] = !record->gaps.empty();
    Json gaps = Json::array();
    for (const auto& g : record->gaps) {
      Json one = Json::object();
      one["url"] = g.url;
      one["reason"] = g.reason;
      gaps.push_back(std::move(one));
    }
    s["last_scan_incomplete"] = std::move(gaps);
    if (record->progress) {
      Json p = Json::object();
      p["items_scanned"] = record->progress->items_scanned;
      p["items_total"] = record->progress->items_total;
      p["objects_found"] = record->progress->objects_found;
      p["errors"] = record->progress->errors;
      p["current_item"] = record->progress->current_item;
      s["last_scan_progress"] = std::move(p);
    } else {
      s["last_scan_progress"] = Json();
    }
    s["completed_cycles"] = record->completed_cycles;
    s["poll_interval_ms"] = strategy.interval ? Json(millis(*strategy.interval)) : Json();
    s["unmarked"] = unmarked;
    out.push_back(std::move(s));
  }
  return out;
}

std::uint64_t Scheduler::request_rescan() {
  const std::uint64_t g = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::vector<std::shared_ptr<SourceEntry>> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  for (const auto& e : entries) {
    e->requested_generation.store(g, std::memory_order_release);
    e->force.store(true, std::memory_order_release);
    e->wake.wake();
  }
  return g;
}

#ifdef ZELK_TEST_HOOKS
bool Scheduler::wake_source(std::uint64_t id) {
  std::shared_ptr<SourceEntry> entry;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e->id == id) entry = e;
    }
  }
  if (!entry) return false;
  entry->force.store(true, std::memory_order_release);
  entry->wake.wake();
  return true;
}
#endif

void Scheduler::notify(const Url& at, const asio::any_io_executor& executor) {
  std::vector<std::shared_ptr<SourceEntry>> entries;
  std::vector<std::shared_ptr<ObjectSource>> sources;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
    sources = sources_;
  }
  ChangeRouter router(sources);
  const auto owners = router.route(at);
  const std::string url = at.to_str();
  {
    // A row at the URL, or at its parent (the directory of an object file),
    // that no registered source may deliver is settled in the background.
    Url row = at;
    std::string key = url;
    auto kind = store_->kind_at(key);
    if (!kind) {
      row = at.parent();
      key = row.to_str();
      kind = store_->kind_at(key);
    }
    if (kind && std::none_of(sources.begin(), sources.end(),
                             [&](const auto& s) { return s->may_deliver(key, *kind); })) {
      settling_->add(row.parent(), std::move(key), std::string(row.name()), executor);
    }
  }
  if (owners.empty()) return;
  {
    // The URL's own entry, those covering it and those beneath it: a change
    // at a table's URL or a root reaches the object files below it, and a
    // read that began before this clear records no failure over it.
    std::unique_lock lock(skips_->mu);
    skips_->skips.retry_covering(url);
    skips_->skips.retry_under(zelk_url::PrefixKey(at));
  }
  for (auto p : owners) {
    entries[p]->force.store(true, std::memory_order_release);
    entries[p]->wake.wake();
  }
}

std::pair<std::size_t, std::size_t> Scheduler::settling() const { return settling_->pending(); }

asio::awaitable<std::optional<std::uint64_t>> Scheduler::remove_source(std::uint64_t id) {
  std::shared_ptr<SourceEntry> entry;
  TaskHandle task;
  std::uint64_t cycles = 0;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id == id; });
    if (it == entries_.end()) co_return std::nullopt;
    detail::emit(detail::kTarget, Level::Debug, "removing indexing source", {field("id", id)});
    const auto pos = static_cast<std::size_t>(it - entries_.begin());
    entry = entries_[pos];
    task = tasks_[pos];
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(pos));
    tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(pos));
    entry->token.cancel();
    entry->wake.wake();
    cycles = entry->completion()->completed_cycles;
  }
  co_await join_with_grace(task, id);
  store_->leave(id);
  store_->configs()->detach(id);
  // Once the task can apply nothing more (an aborted one may still be
  // finishing a batch), the sources left take on the rows it delivered.
  task->when_done([store = store_] { store->source_released(); });
  co_return cycles;
}

asio::awaitable<void> Scheduler::shutdown() {
  detail::emit(detail::kTarget, Level::Info, "shutting down indexing scheduler");
  root_.cancel();
  std::vector<std::pair<std::uint64_t, TaskHandle>> tasks;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < entries_.size(); ++i) tasks.emplace_back(entries_[i]->id, tasks_[i]);
    entries_.clear();
    sources_.clear();
    tasks_.clear();
  }
  for (auto& [id, task] : tasks) {
    co_await join_with_grace(task, id);
    store_->leave(id);
    store_->configs()->detach(id);
  }
}

}  // namespace zelk_indexing
