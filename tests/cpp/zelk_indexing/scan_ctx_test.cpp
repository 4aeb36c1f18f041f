#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <asio/io_context.hpp>

#include "engine_fixture.hpp"
#include "zelk_indexing/source.hpp"
#include "zelk_indexing/source_fs.hpp"
#include "zelk_storage/io_concurrency.hpp"
#include "zelk_storage/object_store/local.hpp"

namespace {

using engine_test::DirEntry;
using zelk_indexing::KnownMap;
using zelk_indexing::ScanCtx;
using zelk_url::Url;

DirEntry named(std::string name) { return DirEntry{std::move(name), {}, false, 0, std::nullopt, std::nullopt}; }

class ScanCtxTest : public ::testing::Test {
 protected:
  ScanCtx make() {
    return ScanCtx(io, zelk_indexing::skips::registry::new_store(), zelk_url::Scheme::custom("fk"),
                   std::make_shared<zelk_indexing::ScanProgress>(),
                   std::make_shared<zelk_indexing::BatchChannel>(context, 1));
  }
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  asio::io_context context;
  std::shared_ptr<engine_test::MemoryProvider> provider = std::make_shared<engine_test::MemoryProvider>();
  std::shared_ptr<zelk_io::IoRegistry> io = [this] {
    auto r = std::make_shared<zelk_io::IoRegistry>();
    r->register_provider("fk", provider);
    return r;
  }();
};

// Deletion needs evidence: a completed listing at or above the object, and
// no failed read at or above it.
TEST_F(ScanCtxTest, RemovalsNeedAListingAndNoUnreadLocation) {
  auto ctx = make();
  ctx.mark_covered("fk://tree/a", {});
  ctx.mark_covered("fk://tree/b", {});
  ctx.report_unread("fk://tree/b/sick", "NetworkError");
  ctx.mark_accounted("fk://tree/a/seen");
  KnownMap known;
  for (const char* u : {"fk://tree/a/seen", "fk://tree/a/gone", "fk://tree/a", "fk://tree/a/deep/gone",
                        "fk://tree/b/sick/x", "fk://tree/b/sick", "fk://tree/b/gone", "fk://tree/ab/x",
                        "fk://tree/c/x", "fk://other/a/x", "fk://tree/a/"}) {
    known.emplace(u, std::nullopt);
  }
  EXPECT_EQ(sorted(ctx.removals_under("fk://tree", known)),
            (std::vector<std::string>{"fk://tree/a", "fk://tree/a/", "fk://tree/a/deep/gone", "fk://tree/a/gone",
                                      "fk://tree/b/gone"}));
  // A root the cycle never reached removes nothing.
  EXPECT_TRUE(ctx.removals_under("fk://nowhere", known).empty());
}

// A configuration file is gone when it vanished when read, or when a listing
// of a directory above it did not show the next step of its path.
TEST_F(ScanCtxTest, ConfigsGoneOnlyOnEvidence) {
  auto ctx = make();
  ctx.mark_covered("fk://tree/p", {named("a"), named("keep.zelk.yaml")});
  ctx.mark_covered("fk://tree/empty", {});
  ctx.mark_covered("fk://tree/slash/", {named("config.zelk.yaml")});
  ctx.mark_covered("fk://tree/sick", {});
  ctx.report_unread("fk://tree/sick/config.zelk.yaml", "PermissionDenied");
  ctx.mark_accounted("fk://tree/p/seen.zelk.yaml");
  provider->add_file("fk://tree/q/other", "x");
  auto vanished = zelk_io::test::run(ctx.probe("fk://tree/q/config.zelk.yaml", Url::parse("fk://tree/q/config.zelk.yaml"),
                                               std::nullopt, zelk_indexing::ScanCtx::Content::YamlValue));
  ASSERT_TRUE(vanished && std::holds_alternative<zelk_indexing::Vanished>(*vanished));
  struct Case {
    std::string url;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"fk://tree/q/config.zelk.yaml", true},         // vanished when read
      {"fk://tree/p/config.zelk.yaml", true},         // listing of p lacks it
      {"fk://tree/p/keep.zelk.yaml", false},          // listed
      {"fk://tree/p/a/config.zelk.yaml", false},      // p shows a; a was never listed
      {"fk://tree/p/b/config.zelk.yaml", true},       // p does not show b
      {"fk://tree/empty/config.zelk.yaml", true},     // an empty listing shows nothing
      {"fk://tree/slash/config.zelk.yaml", false},    // the listed directory's trailing "/" is dropped
      {"fk://tree/sick/config.zelk.yaml", false},     // unread protects it
      {"fk://tree/p/seen.zelk.yaml", false},          // observed
      {"fk://tree/elsewhere/config.zelk.yaml", false},  // under no listing
      {"fk://outside/p/config.zelk.yaml", false},     // outside the scope
  };
  std::vector<std::string> configs;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    configs.push_back(c.url);
    if (c.gone) expected.push_back(c.url);
  }
  EXPECT_EQ(sorted(ctx.configs_gone("fk://tree", configs)), sorted(expected));
}

// YAML content is parsed by the library itself: nothing has to be installed
// before a configuration file under a root can be read.
TEST_F(ScanCtxTest, YamlProbeNeedsNoSetUp) {
  provider->add_file("fk://tree/config.zelk.yaml", "aliases:\n  DATA: /data\n");
  auto ctx = make();
  auto probe = zelk_io::test::run(
      ctx.probe("fk://tree/config.zelk.yaml", Url::parse("fk://tree/config.zelk.yaml"), std::nullopt,
                zelk_indexing::ScanCtx::Content::YamlValue));
  ASSERT_TRUE(probe.has_value()) << probe.error().reason;
  const auto* found = std::get_if<zelk_indexing::Found>(&*probe);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->value, nlohmann::ordered_json::parse(R"({"aliases": {"DATA": "/data"}})"));
  EXPECT_TRUE(ctx.gaps().empty());
}

}  // namespace

namespace {

// A local listing needs no stat per entry unless a leaf skip entry under the
// directory is to be reconciled with the listed times.
TEST(ScanCtxLocalListing, TimesOnlyWhenALeafEntryNeedsThem) {
  zelk_io::test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  std::ofstream(dir.path() / "config.zelk.yaml") << "aliases: [\n";
  auto storage = zelk_storage::registry::StorageRegistry::create().value();
  auto io = std::make_shared<zelk_io::IoRegistry>();
  io->set_native_storage(storage);
  auto skips = zelk_indexing::skips::registry::new_store();
  asio::io_context context;
  ScanCtx ctx(io, skips, zelk_url::Scheme::File, std::make_shared<zelk_indexing::ScanProgress>(),
              std::make_shared<zelk_indexing::BatchChannel>(context, 1));
  const Url url = Url::parse(dir.str());
  const std::string file = (dir.path() / "config.zelk.yaml").string();
  auto listed = [&] {
    auto r = zelk_io::test::run(ctx.list_dir(url));
    EXPECT_TRUE(r.has_value());
    auto entries = std::get<std::vector<DirEntry>>(*r);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
  };
  auto plain = listed();
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].name, "config.zelk.yaml");
  EXPECT_FALSE(plain[0].is_dir);
  EXPECT_EQ(plain[1].name, "sub");
  EXPECT_TRUE(plain[1].is_dir);
  EXPECT_FALSE(plain[0].mtime || plain[1].mtime);
  // A failure recorded after the file was last written survives the listing
  // that needs its time.
  {
    std::unique_lock lock(skips->mu);
    skips->skips.record_leaf(file, zelk_indexing::skips::SkipReason::of(zelk_indexing::skips::SkipReason::Kind::MalformedContent));
  }
  auto timed = listed();
  EXPECT_TRUE(timed[0].mtime && timed[1].mtime);
  std::shared_lock lock(skips->mu);
  EXPECT_TRUE(skips->skips.should_skip(file));
}

}  // namespace

namespace {

// A local walk records the known keys it observed by their place in the
// known map; removals and gone configuration files are decided from that
// record as from texts, for the map itself and for any other map.
TEST(ScanCtxLocalWalk, KeysObservedByAddressDecideAsTexts) {
  using zelk_indexing::Found;
  using zelk_indexing::Unchanged;
  using zelk_indexing::Vanished;
  using zelk_storage::OpKind;
  using zelk_storage::op_stats::op_index;
  zelk_io::test::TempDir dir;
  const std::string root = dir.str();
  const std::string runs = root + "/runs";
  for (const char* name : {"a", "b", "c"}) std::filesystem::create_directories(dir.path() / "runs" / name);
  for (const char* name : {"a", "b"}) std::ofstream(dir.path() / "runs" / name / "object.zelk.json") << R"({"type": "Run"})";
  auto storage = zelk_storage::registry::StorageRegistry::create().value();
  auto io = std::make_shared<zelk_io::IoRegistry>();
  io->set_native_storage(storage);
  asio::io_context context;
  ScanCtx ctx(io, zelk_indexing::skips::registry::new_store(), zelk_url::Scheme::File,
              std::make_shared<zelk_indexing::ScanProgress>(), std::make_shared<zelk_indexing::BatchChannel>(context, 1));
  struct ::stat st {};
  ASSERT_EQ(::stat((runs + "/a/object.zelk.json").c_str(), &st), 0);
  const zelk_indexing::UtcTime a_time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto known = std::make_shared<KnownMap>();
  known->emplace(runs + "/a", a_time);        // unchanged: stat only
  known->emplace(runs + "/b", std::nullopt);  // read again
  known->emplace(runs + "/c", a_time);        // listed, its file gone
  known->emplace(runs + "/gone", a_time);     // no longer listed
  known->emplace("/elsewhere/x", a_time);     // outside the root
  const auto before = storage->stats().snapshot()["file"];

  ScanCtx::LocalWalk walk(ctx);
  ASSERT_TRUE(walk.native());
  auto listed = walk.list_dir(Url::parse(runs));
  ASSERT_TRUE(listed && std::holds_alternative<std::vector<DirEntry>>(*listed));
  // A run made after the listing, not known yet: observed as a text.
  std::filesystem::create_directories(dir.path() / "runs" / "late");
  std::ofstream(dir.path() / "runs" / "late" / "object.zelk.json") << R"({"type": "Run"})";
  const std::vector<std::string> texts = {runs + "/a", runs + "/b", runs + "/c", runs + "/late"};
  const std::vector<std::string_view> keys(texts.begin(), texts.end());
  auto results = walk.probe_objects(keys, "object.zelk.json", known);
  walk.finish();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0] && std::holds_alternative<Unchanged>(*results[0]));
  EXPECT_TRUE(results[1] && std::holds_alternative<Found>(*results[1]));
  EXPECT_TRUE(results[2] && std::holds_alternative<Vanished>(*results[2]));
  EXPECT_TRUE(results[3] && std::holds_alternative<Found>(*results[3]));
  const auto after = storage->stats().snapshot()["file"];
  auto counted = [&](OpKind kind) { return after[op_index(kind)] - before[op_index(kind)]; };
  EXPECT_EQ(counted(OpKind::ListDir), 1u);
  EXPECT_EQ(counted(OpKind::Stat), 4u);
  EXPECT_EQ(counted(OpKind::Read), 3u);

  const std::vector<std::string> removed = {runs + "/gone"};
  EXPECT_EQ(ctx.removals_under(root, *known), removed);
  const KnownMap copy = *known;
  EXPECT_EQ(ctx.removals_under(root, copy), removed);
  // Observed by address or as a text (though the listing of runs lacks
  // it), vanished, and missing from the listing of runs.
  EXPECT_EQ(ctx.configs_gone(root, {runs + "/a", runs + "/late", runs + "/c", runs + "/zzz"}),
            (std::vector<std::string>{runs + "/c", runs + "/zzz"}));
  // Once every key of the map is one observed, nothing goes.
  known->erase(runs + "/gone");
  known->erase("/elsewhere/x");
  EXPECT_TRUE(ctx.removals_under(root, *known).empty());
  known->emplace(runs + "/gone", a_time);
  EXPECT_EQ(ctx.removals_under(root, *known), removed);
  EXPECT_TRUE(ctx.gaps().empty());
}

}  // namespace

namespace {

std::atomic<int> g_runs_listed{0};
std::atomic<bool> g_gate_open{false};

// A local project scan holds a permit for a project at a time: whoever
// starts waiting for one while the projects are walked is served in its
// turn, not after the whole tree.
TEST(LocalProjectScan, AWaiterIsServedBetweenTwoProjects) {
  using zelk_storage::exec::Semaphore;
  constexpr int kProjects = 12;
  zelk_io::test::TempDir dir;
  for (int p = 0; p < kProjects; ++p) {
    const auto run = dir.path() / ("p" + std::to_string(p)) / "runs" / "r1";
    std::filesystem::create_directories(run);
    std::ofstream(run / "object.zelk.json") << R"({"type": "Run"})";
  }
  auto& semaphore = zelk_storage::io_concurrency::local_semaphore();
  const int lanes = static_cast<int>(std::min<std::size_t>(kProjects, semaphore.capacity()));
  ASSERT_LT(lanes, kProjects);
  // One permit is left to the scan, so one lane walks while the others wait.
  std::vector<Semaphore::Permit> held;
  while (semaphore.available() > 1) held.push_back(*semaphore.try_acquire());
  ASSERT_EQ(semaphore.available(), 1u);
  // The first listing of a project's runs waits until the gate opens.
  g_runs_listed = 0;
  g_gate_open = false;
  zelk_storage::object_store::testing::set_walk_hook([](int, const char* name) {
    if (std::string_view(name) != "r1" || g_runs_listed.fetch_add(1) != 0) return;
    while (!g_gate_open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });

  auto storage = zelk_storage::registry::StorageRegistry::create().value();
  auto io = std::make_shared<zelk_io::IoRegistry>();
  io->set_native_storage(storage);
  asio::io_context context;
  auto progress = std::make_shared<zelk_indexing::ScanProgress>();
  ScanCtx ctx(io, zelk_indexing::skips::registry::new_store(), zelk_url::Scheme::File, progress,
              std::make_shared<zelk_indexing::BatchChannel>(context, kProjects));
  auto source = std::make_shared<zelk_indexing::FsProjectSource>(
      Url::parse(dir.str()), std::vector<zelk_indexing::ObjectType>{zelk_indexing::ObjectType::Run},
      std::chrono::hours(1));
  auto scan = std::async(std::launch::async,
                         [&] { return zelk_io::test::run(source->scan(ctx, std::make_shared<KnownMap>())); });
  auto wait_until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return g_runs_listed >= 1 && semaphore.waiting() == static_cast<std::size_t>(lanes - 1); }));
  std::promise<int> served;
  auto waiter = [&]() -> asio::awaitable<void> {
    auto permit = co_await semaphore.acquire();
    served.set_value(g_runs_listed.load());
  };
  asio::co_spawn(zelk_storage::exec::worker_executor(), waiter(), asio::detached);
  ASSERT_TRUE(wait_until([&] { return semaphore.waiting() == static_cast<std::size_t>(lanes); }));
  g_gate_open = true;
  // The lane walking and each lane that waited before walk a project each.
  EXPECT_EQ(served.get_future().get(), lanes);
  EXPECT_TRUE(scan.get().has_value());
  EXPECT_EQ(progress->items_scanned.load(), static_cast<std::uint64_t>(kProjects));
  zelk_storage::object_store::testing::set_walk_hook(nullptr);
}

}  // namespace
