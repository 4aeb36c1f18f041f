#include "zelk_indexing/source_fs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <array>
#include <functional>
#include <limits>
#include <shared_mutex>
#include <map>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "log_fields.hpp"
#include "zelk_indexing/async.hpp"
#include "zelk_indexing/scan_io.hpp"
#include "zelk_indexing/test_hooks.hpp"
#include "zelk_io/native_provider.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/io_concurrency.hpp"
#include "zelk_storage/local_location.hpp"
#include "zelk_storage/scopes.hpp"
#include "zelk_url/normalize.hpp"

namespace zelk_indexing {

using detail::field;
using zelk_log::Level;
using zelk_storage::adapter::DirEntry;
using zelk_url::Url;

bool is_config_file_name(std::string_view name) noexcept {
  return name == "config.zelk.yaml" || name == "default_aliases.zelk.yaml";
}

namespace {

Url place_at(zelk_storage::Location at) {
  const auto kind = at.url.scheme().kind();
  if (kind == zelk_url::Scheme::File || kind == zelk_url::Scheme::Relative) {
    // The location's key is the absolute path, built once; read again as a
    // text it would lose a trailing blank.
    // Its trailing "/" is dropped; the root directory keeps its one "/".
    std::string path = at.key.prefix.str();
    if (path.empty()) path = "/";
    return Url::from_parts(zelk_url::Scheme(zelk_url::Scheme::File), std::move(path));
  }
  return std::move(at.url);
}

}  // namespace

zelk::Result<Url, zelk_storage::StorageError> root_place(std::string_view text) {
  auto at = zelk_storage::locate(text);
  if (!at) return zelk::unexpected(std::move(at).error());
  return place_at(std::move(*at));
}

Url place_of(std::string_view text) {
  auto at = zelk_storage::locate(text);
  if (!at) return Url::parse(text);
  return place_at(std::move(*at));
}

namespace {

using ScanResult = zelk::Result<void, ScanFailure>;
using Objects = std::vector<DiscoveredObject>;

// `url / name`, or none (with a warning) for a name that is not a relative path.
std::optional<Url> child(const Url& url, std::string_view name) {
  auto joined = url / name;
  if (!joined) {
    detail::emit(detail::kTarget, Level::Warn, "skipping a listed entry whose name cannot be a child path",
                 {field("url", url.to_str()), field("name", name)});
    return std::nullopt;
  }
  return std::move(*joined);
}

Json config_record(Json config) {
  Json record = Json::object();
  record["type"] = "ConfigFile";
  record["config"] = std::move(config);
  return record;
}

// Runs make(i) for i in [0, n), at most `limit` at once, and hands each
// result to `consume` in the order they finish. An item that fails is not
// passed over as if it had found nothing: once every item has finished, the
// first failure is thrown again, for the caller to account for what that
// item did not read. A worker hands its result over without allocating (each
// item has its place, made before any starts, and the wake-up allocates
// nothing), so the run ends whatever fails on the way; the caller looks at
// the places again after every wait, which lasts at most kRecheck.
template <class R>
struct LimitedRun {
  static constexpr std::chrono::milliseconds kRecheck{200};
  // The result of an item, or the failure of one that gave none.
  struct Outcome {
    std::optional<R> result;
    std::exception_ptr failure;
  };
  std::mutex mu;
  std::vector<Outcome> outcomes;
  // The items in the order they finished; room for all of them is made
  // before any starts.
  std::vector<std::size_t> finished;
  std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>();
  std::atomic<std::size_t> next{0};
  std::size_t n = 0;
  std::function<asio::awaitable<R>(std::size_t)> make;

  void hand_over(std::size_t i, Outcome&& out) noexcept {
    {
#ifdef ZELK_TEST_HOOKS
      test_hooks::ScanHandOver section;
#endif
      std::lock_guard lock(mu);
      outcomes[i] = std::move(out);
      finished.push_back(i);
    }
    bell->ring();
  }
};

template <class R>
asio::awaitable<void> limited_worker(std::shared_ptr<LimitedRun<R>> run) {
  for (;;) {
    const std::size_t i = run->next.fetch_add(1);
    if (i >= run->n) co_return;
    typename LimitedRun<R>::Outcome out;
    try {
      out.result.emplace(co_await run->make(i));
    } catch (...) {
      out.failure = std::current_exception();
    }
    run->hand_over(i, std::move(out));
  }
}

template <class R>
asio::awaitable<void> run_limited(std::size_t n, std::size_t limit, std::function<asio::awaitable<R>(std::size_t)> make,
                                  std::function<asio::awaitable<void>(R)> consume) {
  if (n == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<LimitedRun<R>>();
  run->outcomes.resize(n);
  run->finished.reserve(n);
  run->n = n;
  run->make = std::move(make);
  const std::size_t workers = std::min(n, std::max<std::size_t>(limit, 1));
  for (std::size_t w = 0; w < workers; ++w) {
    auto body = limited_worker<R>(run);
    asio::co_spawn(ex, std::move(body), asio::detached);
  }
  std::exception_ptr failure;
  // Each pass takes in one finished item or waits at most kRecheck.
  for (std::size_t taken = 0; taken < n;) {
    std::optional<typename LimitedRun<R>::Outcome> out;
    {
#ifdef ZELK_TEST_HOOKS
      test_hooks::ScanHandOver section;
#endif
      std::lock_guard lock(run->mu);
      if (taken < run->finished.size()) out.emplace(std::move(run->outcomes[run->finished[taken++]]));
    }
    if (!out) {
      co_await run->bell->wait(LimitedRun<R>::kRecheck);
      continue;
    }
    if (out->result) {
      co_await consume(std::move(*out->result));
    } else if (!failure) {
      failure = out->failure;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Probes each candidate's object.zelk.json, at most 32 at once; the found
// objects in the order the probes finish.
asio::awaitable<Objects> probe_candidates(ScanCtx ctx, std::shared_ptr<const KnownMap> known,
                                          std::shared_ptr<std::vector<Url>> candidates) {
  auto found = std::make_shared<Objects>();
  std::function<asio::awaitable<std::optional<DiscoveredObject>>(std::size_t)> make =
      [ctx, known, candidates](std::size_t i) -> asio::awaitable<std::optional<DiscoveredObject>> {
    return [](ScanCtx ctx, std::shared_ptr<const KnownMap> known, Url dir) -> asio::awaitable<std::optional<DiscoveredObject>> {
      auto file = child(dir, kObjectFile);
      if (!file) co_return std::nullopt;
      std::string key = dir.to_str();
      auto entry = known_entry(*known, key);
      auto probe = co_await ctx.probe(key, std::move(*file), std::move(entry), ScanCtx::Content::JsonText);
      if (!probe) co_return std::nullopt;
      auto* f = std::get_if<Found>(&*probe);
      if (!f) co_return std::nullopt;
      co_return discovered(std::move(key), std::move(*f));
    }(ctx, known, (*candidates)[i]);
  };
  std::function<asio::awaitable<void>(std::optional<DiscoveredObject>)> consume =
      [found](std::optional<DiscoveredObject> o) -> asio::awaitable<void> {
    if (o) found->push_back(std::move(*o));
    co_return;
  };
  co_await run_limited<std::optional<DiscoveredObject>>(candidates->size(), 32, std::move(make), std::move(consume));
  co_return std::move(*found);
}

std::vector<const DirEntry*> dirs_of(const std::vector<DirEntry>& entries) {
  std::vector<const DirEntry*> out;
  for (const auto& e : entries) {
    if (e.is_dir) out.push_back(&e);
  }
  return out;
}

asio::awaitable<Objects> scan_tables(ScanCtx ctx, std::shared_ptr<const KnownMap> known, Url project) {
  auto datasets_url = child(project, "datasets");
  if (!datasets_url) co_return Objects{};
  auto datasets = co_await ctx.list_dir(*datasets_url);
  if (!datasets) co_return Objects{};
  auto* listing = std::get_if<std::vector<DirEntry>>(&*datasets);
  if (!listing) co_return Objects{};
  auto candidates = std::make_shared<std::vector<Url>>();
  for (const DirEntry* ds : dirs_of(*listing)) {
    auto dataset = child(*datasets_url, ds->name);
    if (!dataset) continue;
    auto tables_url = child(*dataset, "tables");
    if (!tables_url) continue;
    auto tables = co_await ctx.list_dir(*tables_url);
    if (!tables) continue;
    auto* tl = std::get_if<std::vector<DirEntry>>(&*tables);
    if (!tl) continue;
    for (const DirEntry* t : dirs_of(*tl)) {
      if (auto table = child(*tables_url, t->name)) candidates->push_back(std::move(*table));
    }
  }
  co_return co_await probe_candidates(ctx, known, candidates);
}

asio::awaitable<Objects> scan_runs(ScanCtx ctx, std::shared_ptr<const KnownMap> known, Url project) {
  auto runs_url = child(project, "runs");
  if (!runs_url) co_return Objects{};
  auto runs = co_await ctx.list_dir(*runs_url);
  if (!runs) co_return Objects{};
  auto* listing = std::get_if<std::vector<DirEntry>>(&*runs);
  if (!listing) co_return Objects{};
  auto candidates = std::make_shared<std::vector<Url>>();
  for (const DirEntry* r : dirs_of(*listing)) {
    if (auto run = child(*runs_url, r->name)) candidates->push_back(std::move(*run));
  }
  co_return co_await probe_candidates(ctx, known, candidates);
}

// The configuration files among a listing's plain files, probed one after
// another.
asio::awaitable<Objects> config_files_in(ScanCtx ctx, std::shared_ptr<const KnownMap> known, Url dir,
                                         std::vector<DirEntry> entries, bool yaml_by_name) {
  Objects out;
  for (const auto& e : entries) {
    if (e.is_dir || !is_config_file_name(e.name)) continue;
    auto file = child(dir, e.name);
    if (!file) continue;
    std::string key = file->to_str();
    const bool yaml = !yaml_by_name || e.name.ends_with(".yaml") || e.name.ends_with(".yml");
    auto entry = known_entry(*known, key);
    auto probe = co_await ctx.probe_config_file(key, std::move(*file), std::move(entry), yaml);
    if (!probe) continue;
    if (auto* f = std::get_if<Found>(&*probe)) {
      out.push_back(DiscoveredObject{std::move(key), config_record(std::move(f->value)), f->mtime});
    }
  }
  co_return out;
}

asio::awaitable<Objects> scan_configs(ScanCtx ctx, std::shared_ptr<const KnownMap> known, Url project) {
  auto listed = co_await ctx.list_dir(project);
  if (!listed) co_return Objects{};
  auto* listing = std::get_if<std::vector<DirEntry>>(&*listed);
  if (!listing) co_return Objects{};
  co_return co_await config_files_in(ctx, known, project, std::move(*listing), false);
}

// ---- a project of a local tree -------------------------------------------------

// The projects of a local tree under the native provider are walked in
// blocking jobs, not listing by listing and probe by probe: a hand-over to
// the blocking pool and back costs more than many stats, and a project has
// hundreds of them. (A root with a query keeps the ordinary way: its
// children's texts are not their paths.)
bool walks_locally(const ScanCtx& ctx, const Url& root) {
  if (ctx.scheme().kind() != zelk_url::Scheme::File || !root.query().empty()) return false;
  auto p = ctx.io()->resolve("file");
  return p && p->as_any().is<zelk_io::NativeProvider>();
}

// A listed name whose join onto a directory is the plain concatenation
// "{dir}/{name}": one segment of letters, digits, "_", "-" and "." that does
// not start with "." parses as itself, relative, without a query.
bool plain_segment(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// The candidate texts of one batch of probes.
class KeyList {
 public:
  // Adds the text of `dir / name`, unless the name cannot be a child path
  // (warned as `child` warns). `dir_text` is the text of `dir`, a URL of the
  // file scheme without a query.
  void add_child(const Url& dir, std::string_view dir_text, std::string_view name) {
    if (plain_segment(name) && !dir_text.empty() && dir_text != "/" && dir_text != "//" && dir_text != ".") {
      run_.bytes.append(dir_text).push_back('/');
      run_.bytes.append(name);
    } else if (auto joined = child(dir, name)) {
      joined->append_to(run_.bytes);
    } else {
      return;
    }
    run_.close();
  }
  std::vector<std::string_view> views() const { return run_.views(); }
  bool empty() const { return run_.empty(); }
  void clear() {
    run_.bytes.clear();
    run_.ends.clear();
  }

 private:
  TextRun run_;
};

// The objects of the keys found by their probes, in order.
void probe_keys(ScanCtx::LocalWalk& walk, const KeyList& keys, const std::shared_ptr<const KnownMap>& known,
                Objects& out) {
  if (keys.empty()) return;
  const auto views = keys.views();
  auto results = walk.probe_objects(views, kObjectFile, known);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) continue;
    if (auto* f = std::get_if<Found>(&*results[i])) {
      out.push_back(discovered(std::string(views[i]), std::move(*f)));
    }
  }
}

// One project as a lane walks it: its tables and runs and, for a source of
// configuration files, the project's own listing when it shows any; those
// are probed as anywhere else once the project's turn comes.
struct WalkedProject {
  Objects objects;
  std::optional<std::vector<DirEntry>> listing;
  // The project's scan broke off: nothing of it is delivered or counted,
  // and a gap at the project keeps its known objects.
  bool broken = false;
  std::string failure;
  // Its errors, recorded when the scan finishes the project.
  std::shared_ptr<ScanCtx::Held> held;
};

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// What a project that broke off leaves: a gap at the project, which keeps
// every known object under it (its directory was enumerated by the root
// listing, so without the gap they would count as proved gone), and the
// cycle's report names it. The failure is the process's (an allocation,
// say), so the project is read again by the next cycle, as after a failed
// listing.
void project_broke_off(const ScanCtx& ctx, const Url& project, const std::string& failure) {
  const std::string text = project.to_str();
  detail::emit(detail::kTarget, Level::Warn, "scan of a project broke off; its indexed objects are kept",
               {field("url", text), field("error", failure)});
  ctx.report_unread(text, std::string(skips::SkipReason::of(skips::SkipReason::Kind::NetworkError).name()));
}

// The held errors of a project, recorded at its turn.
void release_held(const ScanCtx& ctx, const std::shared_ptr<ScanCtx::Held>& held) {
  if (held) ctx.release(*held);
}

// scan_tables, scan_runs and the listing of scan_configs of one project: the
// same listings and probes in the same order, one after another.
WalkedProject walk_project(const FsProjectSource& source, ScanCtx::LocalWalk& walk,
                           const std::shared_ptr<const KnownMap>& known, const Url& project) {
  WalkedProject out;
  KeyList keys;
  auto datasets_url = source.yields(ObjectType::Table) ? child(project, "datasets") : std::nullopt;
  if (datasets_url) {
    auto datasets = walk.list_dir(*datasets_url);
    auto* listing = datasets ? std::get_if<std::vector<DirEntry>>(&*datasets) : nullptr;
    for (const DirEntry* ds : listing ? dirs_of(*listing) : std::vector<const DirEntry*>{}) {
      auto dataset = child(*datasets_url, ds->name);
      if (!dataset) continue;
      auto tables_url = child(*dataset, "tables");
      if (!tables_url) continue;
      auto tables = walk.list_dir(*tables_url);
      auto* tl = tables ? std::get_if<std::vector<DirEntry>>(&*tables) : nullptr;
      if (!tl) continue;
      const std::string tables_text = tables_url->to_str();
      for (const DirEntry* t : dirs_of(*tl)) keys.add_child(*tables_url, tables_text, t->name);
    }
    probe_keys(walk, keys, known, out.objects);
  }
  auto runs_url = source.yields(ObjectType::Run) ? child(project, "runs") : std::nullopt;
  if (runs_url) {
    auto runs = walk.list_dir(*runs_url);
    auto* listing = runs ? std::get_if<std::vector<DirEntry>>(&*runs) : nullptr;
    if (listing) {
      keys.clear();
      const std::string runs_text = runs_url->to_str();
      for (const DirEntry* r : dirs_of(*listing)) keys.add_child(*runs_url, runs_text, r->name);
      probe_keys(walk, keys, known, out.objects);
    }
  }
  if (source.yields(ObjectType::ConfigFile)) {
    auto listed = walk.list_dir(project);
    auto* listing = listed ? std::get_if<std::vector<DirEntry>>(&*listed) : nullptr;
    const auto config_file = [](const DirEntry& e) { return !e.is_dir && is_config_file_name(e.name); };
    if (listing && std::any_of(listing->begin(), listing->end(), config_file)) out.listing = std::move(*listing);
  }
  return out;
}

asio::awaitable<Objects> scan_project(std::shared_ptr<const FsProjectSource> source, ScanCtx ctx,
                                      std::shared_ptr<const KnownMap> known, Url project) {
  auto parts = std::make_shared<std::array<Objects, 3>>();
  std::function<asio::awaitable<int>(std::size_t)> make = [source, ctx, known, project,
                                                           parts](std::size_t i) -> asio::awaitable<int> {
    return [](std::shared_ptr<const FsProjectSource> source, ScanCtx ctx, std::shared_ptr<const KnownMap> known,
              Url project, std::shared_ptr<std::array<Objects, 3>> parts, std::size_t i) -> asio::awaitable<int> {
      if (i == 0 && source->yields(ObjectType::Table)) (*parts)[0] = co_await scan_tables(ctx, known, project);
      if (i == 1 && source->yields(ObjectType::Run)) (*parts)[1] = co_await scan_runs(ctx, known, project);
      if (i == 2 && source->yields(ObjectType::ConfigFile)) (*parts)[2] = co_await scan_configs(ctx, known, project);
      co_return 0;
    }(source, ctx, known, project, parts, i);
  };
  std::function<asio::awaitable<void>(int)> consume = [](int) -> asio::awaitable<void> { co_return; };
  co_await run_limited<int>(3, 3, std::move(make), std::move(consume));
  Objects all = std::move((*parts)[0]);
  for (int k = 1; k < 3; ++k) {
    std::move((*parts)[k].begin(), (*parts)[k].end(), std::back_inserter(all));
  }
  co_return all;
}

struct ProjectDone {
  std::size_t index = 0;
  std::string name;
  Url project;
  Objects objects;
  // The project's scan broke off: nothing of it is delivered or counted.
  bool broken = false;
  std::string failure;
  // Where projects finish in listing order, its errors until its turn.
  std::shared_ptr<ScanCtx::Held> held;
};

// The projects through the ordinary listings and probes, at most `limit`
// at once; where that is one, finished in listing order.
asio::awaitable<void> scan_projects(std::shared_ptr<const FsProjectSource> source, ScanCtx ctx,
                                    std::shared_ptr<const KnownMap> known,
                                    std::shared_ptr<std::vector<std::pair<std::string, Url>>> projects,
                                    std::size_t limit) {
  const bool in_order = limit <= 1;
  const std::size_t started =
      in_order ? std::max<std::size_t>(zelk_storage::io_concurrency::io_semaphore(ctx.scheme()).capacity(), 1) : limit;
  std::function<asio::awaitable<ProjectDone>(std::size_t)> make = [source, ctx, known, projects,
                                                                   in_order](std::size_t i) -> asio::awaitable<ProjectDone> {
    return [](std::shared_ptr<const FsProjectSource> source, ScanCtx ctx, std::shared_ptr<const KnownMap> known,
              std::size_t index, std::string name, Url project, bool in_order) -> asio::awaitable<ProjectDone> {
      ProjectDone done{index, std::move(name), project, {}, true, {}, nullptr};
      if (in_order) {
        done.held = std::make_shared<ScanCtx::Held>();
        ctx = ctx.holding(done.held);
      }
      try {
        done.objects = co_await scan_project(source, ctx, known, project);
        done.broken = false;
      } catch (...) {
        done.failure = failure_text(std::current_exception());
      }
      co_return done;
    }(source, ctx, known, i, (*projects)[i].first, (*projects)[i].second, in_order);
  };
  struct Finished {
    std::map<std::size_t, ProjectDone> waiting;
    std::size_t next = 0;
  };
  auto finished = std::make_shared<Finished>();
  std::function<asio::awaitable<void>(ProjectDone)> consume = [ctx, finished,
                                                               in_order](ProjectDone done) -> asio::awaitable<void> {
    return [](ScanCtx ctx, std::shared_ptr<Finished> finished, bool in_order, ProjectDone done) -> asio::awaitable<void> {
      std::vector<ProjectDone> ready;
      if (in_order) {
        finished->waiting.emplace(done.index, std::move(done));
        while (!finished->waiting.empty() && finished->waiting.begin()->first == finished->next) {
          ready.push_back(std::move(finished->waiting.begin()->second));
          finished->waiting.erase(finished->waiting.begin());
          ++finished->next;
        }
      } else {
        ready.push_back(std::move(done));
      }
      for (auto& d : ready) {
        release_held(ctx, d.held);
        if (d.broken) {
          project_broke_off(ctx, d.project, d.failure);
          continue;
        }
        co_await ctx.emit(std::move(d.objects));
        ctx.progress()->items_scanned.fetch_add(1);
        ctx.progress()->set_current_item(std::move(d.name));
      }
    }(ctx, finished, in_order, std::move(done));
  };
  co_await run_limited<ProjectDone>(projects->size(), started, std::move(make), std::move(consume));
}

// The projects of a local tree, walked by lanes. A lane is one blocking job
// under one permit that walks project after project, so that a project
// costs no hand-over between the workers and the blocking pool; it gives its
// permit back after any project during which someone started waiting for
// one, so a waiter gets a permit no later than from a job per project. The
// lanes deliver each walked project by its place in the listing; the scan
// finishes them in that order.
//
// Whatever fails on the way, the scan ends. It learns what to do from the
// lanes' state, which it reads after every wait, and a lane's wake-up costs
// no allocation, so a lane out of memory still reaches it. A project a lane
// cannot finish where it stands (its errors cannot all be recorded) fails
// the scan, which then removes nothing; one that no lane will deliver (its
// lane broke off) is a gap.
struct LocalLanes {
  // How long the scan waits for news from the lanes before it looks at
  // their state again.
  static constexpr std::chrono::milliseconds kRecheck{200};

  std::shared_ptr<const FsProjectSource> source;
  ScanCtx ctx;
  std::shared_ptr<const KnownMap> known;
  std::shared_ptr<std::vector<std::pair<std::string, Url>>> projects;
  std::atomic<std::size_t> next{0};
  // Rung by the lanes when the scan has something to do.
  std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>();
  // Lanes spawned and not yet ended: each gives up its hold on these lanes
  // before it counts itself out.
  std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex mu;
  std::vector<std::optional<WalkedProject>> walked;
  std::vector<bool> delivered;
  std::size_t finished = 0;  // projects finished, in listing order
  bool handed = false;       // the one at `finished` is for the scan to finish
  bool taken = false;        // and the scan took it
  bool faulted = false;      // a lane could not finish a project: the scan fails

  LocalLanes(std::shared_ptr<const FsProjectSource> s, ScanCtx c, std::shared_ptr<const KnownMap> k,
             std::shared_ptr<std::vector<std::pair<std::string, Url>>> p)
      : source(std::move(s)), ctx(std::move(c)), known(std::move(k)), projects(std::move(p)),
        walked(projects->size()), delivered(projects->size(), false) {}

  // The index of the next project no lane has taken, or none.
  std::optional<std::size_t> take() {
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= projects->size()) return std::nullopt;
    return i;
  }
  // No lane takes another project.
  void stop_taking() { next.store(projects->size(), std::memory_order_relaxed); }
  // Delivers project `i` unless it was delivered already. Never throws.
  void deliver(std::size_t i, WalkedProject&& w) noexcept {
#ifdef ZELK_TEST_HOOKS
    test_hooks::ScanHandOver section;
#endif
    bool news = false;
    {
      std::lock_guard lock(mu);
      if (delivered[i]) return;
      delivered[i] = true;
      walked[i].emplace(std::move(w));
      news = advance_locked();
    }
    if (news) bell->ring();
  }
  // The scan finished the project it took.
  void finished_one() noexcept {
    bool news = false;
    {
      std::lock_guard lock(mu);
      walked[finished].reset();
      ++finished;
      handed = false;
      taken = false;
      news = advance_locked();
    }
    if (news) bell->ring();
  }

 private:
  // Finishes, in listing order, each delivered project that sends nothing
  // (a broken one, or one with no objects and no configuration files to
  // probe) right here, as the scan would, and hands the first other one to
  // the scan. True when the scan has something new to do.
  bool advance_locked() noexcept {
    const std::size_t n = projects->size();
    while (!handed && !faulted && finished < n && walked[finished]) {
      WalkedProject& w = *walked[finished];
      if (!w.broken && (!w.objects.empty() || w.listing)) {
        handed = true;
        return true;
      }
      try {
        release_held(ctx, w.held);
        if (w.broken) {
          project_broke_off(ctx, (*projects)[finished].second, w.failure);
        } else {
          ctx.progress()->items_scanned.fetch_add(1);
          ctx.progress()->set_current_item((*projects)[finished].first);
        }
      } catch (...) {
        // Its errors may be recorded only in part, so nothing tells what the
        // cycle proved: the scan fails and removes nothing.
        faulted = true;
        return true;
      }
      walked[finished].reset();
      ++finished;
    }
    return finished == n;
  }
};

// The failure of a scan whose lanes could not finish a project; made
// without allocating, as the failure may be the lack of memory itself.
struct LanesFaulted final : std::exception {
  const char* what() const noexcept override { return "a walked project could not be finished"; }
};

// What a lane's job did: whether it walked at all, and the projects it took.
struct LaneJob {
  bool started = false;
  std::vector<std::size_t> taken;
};

asio::awaitable<void> lane_walk(std::shared_ptr<LocalLanes> lanes) {
  auto& semaphore = zelk_storage::io_concurrency::io_semaphore(lanes->ctx.scheme());
  while (lanes->next.load(std::memory_order_relaxed) < lanes->projects->size()) {
    auto permit = co_await semaphore.acquire();
    auto state = std::make_shared<LaneJob>();
    state->taken.reserve(lanes->projects->size());  // taking a project never fails
    auto job = [lanes, state, permit = std::move(permit)]() mutable {
      ScanCtx::LocalWalk walk(lanes->ctx);
      if (!walk.native()) return;
      state->started = true;
      while (auto i = lanes->take()) {
        state->taken.push_back(*i);
        WalkedProject w;
        try {
          auto held = std::make_shared<ScanCtx::Held>();
          walk.hold(held);
          try {
#ifdef ZELK_TEST_HOOKS
            test_hooks::project_walk(*i, (*lanes->projects)[*i].second.to_str(), false);
#endif
            w = walk_project(*lanes->source, walk, lanes->known, (*lanes->projects)[*i].second);
#ifdef ZELK_TEST_HOOKS
            test_hooks::project_walk(*i, (*lanes->projects)[*i].second.to_str(), true);
#endif
          } catch (...) {
            w = WalkedProject{};
            w.broken = true;
            w.failure = failure_text(std::current_exception());
          }
          // What the walk met before it broke off is recorded too.
          w.held = std::move(held);
        } catch (...) {
          // Not even the failure could be told: a gap without words.
          w = WalkedProject{};
          w.broken = true;
        }
        walk.hold(nullptr);
        // What the walk read counts, also for a project that broke off.
        try {
          walk.finish();
        } catch (...) {
        }
        lanes->deliver(*i, std::move(w));
        if (zelk_storage::io_concurrency::io_semaphore(lanes->ctx.scheme()).waiting() > 0) break;
      }
      permit.release();
    };
    auto ran = co_await zelk_storage::exec::run_blocking(std::move(job));
    if (!ran) {
      // The job broke off: a project it took and did not deliver is broken.
      for (std::size_t i : state->taken) {
        WalkedProject broken;
        broken.broken = true;
        broken.failure = ran.error().to_string();
        lanes->deliver(i, std::move(broken));
      }
    }
    if (state->started) continue;
    // The pool could not start the job, or the native provider no longer
    // serves the scheme: the next project goes through the ordinary
    // listings and probes, which record whatever fails as theirs.
    auto i = lanes->take();
    if (!i) break;
    WalkedProject w;
    w.broken = true;
    w.held = std::make_shared<ScanCtx::Held>();
    const ScanCtx holding = lanes->ctx.holding(w.held);
    try {
      w.objects = co_await scan_project(lanes->source, holding, lanes->known, (*lanes->projects)[*i].second);
      w.broken = false;
    } catch (...) {
      w.failure = failure_text(std::current_exception());
    }
    lanes->deliver(*i, std::move(w));
  }
}

// A lane reports its end once it holds nothing of the scan any more: no
// permit, no reference to the context. A project it took and could not
// deliver (it broke off past the deliveries above) the scan finds left over.
asio::awaitable<void> local_lane(std::shared_ptr<LocalLanes> lanes) {
  try {
    co_await lane_walk(lanes);
  } catch (...) {
  }
  auto bell = lanes->bell;
  auto running = lanes->running;
  lanes.reset();
  running->fetch_sub(1, std::memory_order_acq_rel);
  bell->ring();
}

// Every project of a local tree through the lanes; each is finished in
// listing order, as a sequential scan would finish it, and the walk ends
// when the lanes have. Each pass of the loop below either finishes a
// project, gives a gap to a project no lane will deliver, or waits at most
// LocalLanes::kRecheck; a failure stops the lanes, waits for their end the
// same way and is then thrown.
asio::awaitable<void> walk_projects(std::shared_ptr<const FsProjectSource> source, ScanCtx ctx,
                                    std::shared_ptr<const KnownMap> known,
                                    std::shared_ptr<std::vector<std::pair<std::string, Url>>> projects) {
  const std::size_t n = projects->size();
  if (n == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto lanes = std::make_shared<LocalLanes>(source, ctx, known, projects);
  const std::size_t count =
      std::min(n, std::max<std::size_t>(zelk_storage::io_concurrency::io_semaphore(ctx.scheme()).capacity(), 1));
  std::exception_ptr failure;
  for (std::size_t l = 0; l < count && !failure; ++l) {
    try {
      auto lane = local_lane(lanes);
      lanes->running->fetch_add(1, std::memory_order_acq_rel);
      try {
        asio::co_spawn(ex, std::move(lane), asio::detached);
      } catch (...) {
        lanes->running->fetch_sub(1, std::memory_order_acq_rel);
        throw;
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (;;) {
    if (failure) {
      lanes->stop_taking();
      if (lanes->running->load(std::memory_order_acquire) == 0) std::rethrow_exception(failure);
      co_await lanes->bell->wait(LocalLanes::kRecheck);
      continue;
    }
    try {
      std::optional<WalkedProject> w;
      std::size_t i = 0;
      bool orphans = false;
      bool done = false;
      {
        std::lock_guard lock(lanes->mu);
        if (lanes->faulted) throw LanesFaulted();
        if (lanes->handed && !lanes->taken) {
          i = lanes->finished;
          w.emplace(std::move(*lanes->walked[i]));
          lanes->taken = true;
        } else if (lanes->running->load(std::memory_order_acquire) == 0) {
          done = lanes->finished == n;
          // Otherwise every lane ended, and a project none of them
          // delivered is left.
          orphans = !done;
        }
      }
      if (done) co_return;
      if (orphans) {
        for (std::size_t k = 0; k < n; ++k) {
          bool left = false;
          {
            std::lock_guard lock(lanes->mu);
            left = !lanes->delivered[k];
          }
          if (!left) continue;
          WalkedProject broken;
          broken.broken = true;
          broken.failure = "its lane ended without delivering it";
          lanes->deliver(k, std::move(broken));
        }
        continue;
      }
      if (!w) {
        co_await lanes->bell->wait(LocalLanes::kRecheck);
        continue;
      }
      const auto& [name, project] = (*projects)[i];
      {
#ifdef ZELK_TEST_HOOKS
        test_hooks::ScanHandOver section;
#endif
        release_held(ctx, w->held);
      }
      bool broken = false;
      if (w->listing) {
        try {
          auto configs = co_await config_files_in(ctx, known, project, std::move(*w->listing), false);
          std::move(configs.begin(), configs.end(), std::back_inserter(w->objects));
        } catch (...) {
          broken = true;
          project_broke_off(ctx, project, failure_text(std::current_exception()));
        }
      }
      if (!broken) co_await ctx.emit_found(std::move(w->objects));
      {
#ifdef ZELK_TEST_HOOKS
        test_hooks::ScanHandOver section;
#endif
        if (!broken) {
          ctx.progress()->items_scanned.fetch_add(1);
          ctx.progress()->set_current_item(name);
        }
        lanes->finished_one();
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
}

asio::awaitable<ScanResult> project_scan(std::shared_ptr<const FsProjectSource> source, ScanCtx ctx,
                                         std::shared_ptr<const KnownMap> known) {
  auto listed = co_await ctx.list_dir(source->root());
  if (!listed) co_return zelk::unexpected(listed.error().to_failure());
  auto* root_listing = std::get_if<std::vector<DirEntry>>(&*listed);
  if (!root_listing) co_return ScanResult();
  auto projects = std::make_shared<std::vector<std::pair<std::string, Url>>>();
  for (const DirEntry* d : dirs_of(*root_listing)) {
    if (auto p = child(source->root(), d->name)) projects->emplace_back(d->name, std::move(*p));
  }
  ctx.progress()->items_total.store(projects->size());
  const std::size_t limit = zelk_storage::io_concurrency::scan_concurrency(source->root().scheme());
  // Where projects are scanned one at a time, they are finished one at a
  // time in listing order: each project's batch, progress and current item
  // come exactly as they would from a sequential scan. Only the storage
  // calls of the next projects start early, under the same permits, so the
  // hand-overs of one project's listings and probes overlap another's
  // instead of adding up (on a local tree, the lanes leave none to overlap).
  // Projects never share a location, so no project's outcome depends on
  // another's.
  const bool in_order = limit <= 1;
  if (in_order && walks_locally(ctx, source->root())) {
    co_await walk_projects(source, ctx, known, projects);
  } else {
    co_await scan_projects(source, ctx, known, projects, limit);
  }
  if (source->yields(ObjectType::ConfigFile)) {
    for (const auto& e : *root_listing) {
      if (e.is_dir || !is_config_file_name(e.name)) continue;
      auto file = child(source->root(), e.name);
      if (!file) continue;
      std::string key = file->to_str();
      auto entry = known_entry(*known, key);
      auto probe = co_await ctx.probe_config_file(key, std::move(*file), std::move(entry), true);
      if (!probe) continue;
      if (auto* f = std::get_if<Found>(&*probe)) {
        Objects one;
        one.push_back(DiscoveredObject{std::move(key), config_record(std::move(f->value)), f->mtime});
        co_await ctx.emit(std::move(one));
      }
    }
  }
  co_return ScanResult();
}

// The root's own Unmarked entry only holds back unforced cycles, which the
// drive task already skips; a cycle that runs anyway must read the root.
bool suppressed_ignoring_unmarked(const skips::SharedSkips& store, const std::string& url) {
  std::shared_lock lock(store->mu);
  const auto now = store->skips.now();
  for (const auto& [scope, entry] : store->skips.applying(url)) {
    if (entry.active(now) && entry.reason.kind != skips::SkipReason::Kind::Unmarked) return true;
  }
  return false;
}

asio::awaitable<ScanResult> single_dir_scan(std::shared_ptr<const FsSingleDirSource> source, ScanCtx ctx,
                                            std::shared_ptr<const KnownMap> known) {
  const std::string root_text = *source->root_url();
  if (suppressed_ignoring_unmarked(ctx.skips(), root_text)) {
    detail::emit(detail::kTarget, Level::Debug, "scan URL suppressed by an active skip entry", {field("url", root_text)});
    ctx.report_unread(root_text, "SuppressedBySkip");
    co_return ScanResult();
  }
  auto listed = co_await ctx.list_dir(source->root());
  if (!listed) co_return zelk::unexpected(listed.error().to_failure());
  auto* listing = std::get_if<std::vector<DirEntry>>(&*listed);
  if (!listing) co_return ScanResult();
  Objects found;
  if (source->type() == ObjectType::ConfigFile) {
    found = co_await config_files_in(ctx, known, source->root(), *listing, true);
  } else {
    for (const DirEntry* d : dirs_of(*listing)) {
      auto dir = child(source->root(), d->name);
      if (!dir) continue;
      auto file = child(*dir, kObjectFile);
      if (!file) continue;
      std::string key = dir->to_str();
      auto entry = known_entry(*known, key);
      auto probe = co_await ctx.probe(key, std::move(*file), std::move(entry), ScanCtx::Content::JsonText);
      if (!probe) continue;
      if (auto* f = std::get_if<Found>(&*probe)) found.push_back(discovered(std::move(key), std::move(*f)));
    }
  }
  ctx.progress()->items_total.store(found.size());
  co_await ctx.emit(std::move(found));
  co_return ScanResult();
}

asio::awaitable<ScanResult> file_scan(std::shared_ptr<const FsFileSource> source, ScanCtx ctx,
                                      std::shared_ptr<const KnownMap> known) {
  // An entry of the file that a change lifts is looked at by the probe.
  auto entry = known_entry(*known, source->file_text());
  auto probe = co_await ctx.probe_config_file(source->file_text(), source->url(), std::move(entry), true);
  if (!probe) co_return zelk::unexpected(probe.error().to_failure());
  if (auto* f = std::get_if<Found>(&*probe)) {
    Objects one;
    one.push_back(DiscoveredObject{source->file_text(), config_record(std::move(f->value)), f->mtime});
    co_await ctx.emit(std::move(one));
  }
  co_return ScanResult();
}

// The names of the path below the root text `root` that lead to `url`, or
// none when `url` does not lie strictly below it.
std::optional<std::vector<std::string_view>> names_below(std::string_view root, std::string_view url) {
  if (!url.starts_with(root) || url.size() <= root.size()) return std::nullopt;
  std::string_view rest = url.substr(root.size());
  if (!root.ends_with('/')) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
  }
  std::vector<std::string_view> names;
  for (;;) {
    const auto slash = rest.find('/');
    const auto name = rest.substr(0, slash);
    if (name.empty()) return std::nullopt;
    names.push_back(name);
    if (slash == std::string_view::npos) return names;
    rest.remove_prefix(slash + 1);
  }
}

// Whether `url`, the text of `root` followed by `names` each after a "/"
// (as names_below found them), is the very text a scan makes by joining the
// names onto `root` one after another: at once for plain names under a local
// root, as the lanes join them, else by joining.
bool joined_text_is(const Url& root, const std::vector<std::string_view>& names, std::string_view url) {
  if (root.scheme().kind() == zelk_url::Scheme::File && root.query().empty() && !url.starts_with("//") &&
      std::all_of(names.begin(), names.end(), plain_segment)) {
    return true;
  }
  Url at = root;
  for (auto name : names) {
    auto next = at / name;
    if (!next) return false;
    at = std::move(*next);
  }
  return at.to_str() == url;
}

}  // namespace

// ---- project ------------------------------------------------------------------

FsProjectSource::FsProjectSource(Url root, std::vector<ObjectType> object_types, std::chrono::nanoseconds interval)
    : root_(std::move(root)),
      root_text_(root_.to_str()),
      name_("fs-project:" + root_text_),
      root_key_(zelk_storage::location_key(root_).prefix),
      types_(std::move(object_types)),
      interval_(interval) {}

RefreshStrategy FsProjectSource::refresh_strategy() const {
  if (zelk_storage::scopes::is_set(root_key_)) return RefreshStrategy::wake_only();
  return RefreshStrategy::poll(interval_);
}

bool FsProjectSource::yields(ObjectType t) const { return std::find(types_.begin(), types_.end(), t) != types_.end(); }

asio::awaitable<ScanResult> FsProjectSource::scan(ScanCtx ctx, std::shared_ptr<const KnownMap> known) const {
  return project_scan(shared_from_this(), std::move(ctx), std::move(known));
}

bool FsProjectSource::owns_url(std::string_view url) const { return zelk_url::is_prefix_match(root_text_, url); }

bool FsProjectSource::may_deliver(std::string_view url, ObjectType kind) const {
  // A row's kind is its document's type, whichever of the two places the
  // scan found it in.
  if (kind == ObjectType::ConfigFile || !yields(kind)) return false;
  auto names = names_below(root_text_, url);
  if (!names) return false;
  const auto& n = *names;
  const bool looked_at = (yields(ObjectType::Table) && n.size() == 5 && n[1] == "datasets" && n[3] == "tables") ||
                         (yields(ObjectType::Run) && n.size() == 3 && n[1] == "runs");
  return looked_at && joined_text_is(root_, n, url);
}

std::optional<std::string> FsProjectSource::config_scope() const {
  if (yields(ObjectType::ConfigFile)) return root_text_;
  return std::nullopt;
}

// ---- single directory -----------------------------------------------------------

FsSingleDirSource::FsSingleDirSource(Url root, ObjectType object_type, std::chrono::nanoseconds interval)
    : root_(std::move(root)), root_text_(root_.to_str()), name_("fs-single:" + root_text_), type_(object_type),
      interval_(interval) {}

asio::awaitable<ScanResult> FsSingleDirSource::scan(ScanCtx ctx, std::shared_ptr<const KnownMap> known) const {
  return single_dir_scan(shared_from_this(), std::move(ctx), std::move(known));
}

bool FsSingleDirSource::owns_url(std::string_view url) const { return zelk_url::is_prefix_match(root_text_, url); }

bool FsSingleDirSource::may_deliver(std::string_view url, ObjectType kind) const {
  if (kind != type_ || kind == ObjectType::ConfigFile) return false;
  auto names = names_below(root_text_, url);
  return names && names->size() == 1 && joined_text_is(root_, *names, url);
}

std::optional<std::string> FsSingleDirSource::config_scope() const {
  if (type_ == ObjectType::ConfigFile) return root_text_;
  return std::nullopt;
}

// ---- file -----------------------------------------------------------------------

FsFileSource::FsFileSource(Url url, std::chrono::nanoseconds interval)
    : url_(std::move(url)), file_text_(url_.to_str()), name_("fs-file:" + file_text_), interval_(interval) {}

asio::awaitable<ScanResult> FsFileSource::scan(ScanCtx ctx, std::shared_ptr<const KnownMap> known) const {
  return file_scan(shared_from_this(), std::move(ctx), std::move(known));
}

}  // namespace zelk_indexing
