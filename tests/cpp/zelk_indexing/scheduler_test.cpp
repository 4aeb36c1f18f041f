#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "engine_fixture.hpp"
#include "zelk_indexing/change_router.hpp"
#include "zelk_indexing/source_fs.hpp"
#include "zelk_log/memory_sink.hpp"

namespace {

using namespace std::chrono_literals;
using engine_test::ScriptedSource;
using engine_test::StorageError;
using zelk_indexing::ObjectType;
using zelk_indexing::ScanCtx;
using zelk_indexing::ScanFailure;
using Json = nlohmann::ordered_json;

class SchedulerTest : public engine_test::EngineFixture {};

// An exception anywhere in a cycle (the change-token call, a call on the
// source) fails that cycle's scan; the task keeps serving rescans.
TEST_F(SchedulerTest, ABrokenCycleIsAFailedScanAndTheTaskGoesOn) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSource&)> inject;
    const char* error;
  };
  auto token_throws = std::make_shared<std::atomic<bool>>(false);
  provider->token = [token_throws] {
    if (token_throws->exchange(false)) throw std::runtime_error("token service broke");
    return std::string("t");
  };
  const std::vector<Case> cases = {
      {"change token", [&](ScriptedSource&) { token_throws->store(true); }, "token service broke"},
      {"source call", [](ScriptedSource& s) { s.throw_in_object_types = true; }, "object types unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedSource>(c.name, std::string("fk://tree/") + c.name);
    c.inject(*source);
    const auto id = add(source);
    ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
    const auto failed = status();
    EXPECT_EQ(failed["last_scan_ok"], false);
    EXPECT_NE(failed["last_scan_error"].get<std::string>().find(c.error), std::string::npos) << failed.dump();
    EXPECT_EQ(failed["phase"], "idle");
    const auto g = scheduler->request_rescan();
    ASSERT_TRUE(eventually([&] { return served(g); })) << status().dump();
    EXPECT_EQ(status()["last_scan_ok"], true);
    EXPECT_EQ(status()["completed_cycles"], 2);
    ASSERT_TRUE(zelk_io::test::run(scheduler->remove_source(id)).has_value());
  }
}

// A requested rescan whose cycle found its root held back by a skip entry is
// tried again when that entry runs out, not a poll interval later.
TEST_F(SchedulerTest, ARescanThatCouldNotReadItsRootRetriesWhenTheSkipExpires) {
  const std::string root = "fk://tree/runs";
  provider->add_file(root + "/r1/object.zelk.json", R"({"type": "Run"})");
  provider->fail("list", root, StorageError::http("connection reset"));
  {
    std::unique_lock lock(scheduler->skips()->mu);
    scheduler->skips()->skips.set_multiplier(0.3);  // a NetworkError holds for 3 s
  }
  add(std::make_shared<zelk_indexing::FsSingleDirSource>(zelk_url::Url::parse(root), ObjectType::Run, 1h));
  ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
  const auto g = scheduler->request_rescan();
  ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 2; }));
  const auto held = status();
  ASSERT_EQ(held["last_scan_incomplete"], Json::parse(R"([{"url": "fk://tree/runs", "reason": "SuppressedBySkip"}])"))
      << held.dump();
  EXPECT_LT(held["last_completed_generation"].get<std::uint64_t>(), g);
  provider->heal("list", root);
  ASSERT_TRUE(eventually([&] { return served(g); })) << status().dump();
  EXPECT_EQ(store->list_runs().size(), 1u);
}

// A requested rescan stays pending while a skip entry holds the source's
// root back: it is served by the first cycle that reads the root once the
// entry runs out, whether the request came before the source was added or
// right after (then its wake may still be pending when the held-back cycle
// ends), and polls of a marked root scan again once the entry is gone. The
// root's change token never changes, so a token kept by a cycle that read
// nothing would let every later poll pass over the root.
TEST_F(SchedulerTest, ARescanOfAHeldBackRootIsServedOnceTheSkipRunsOut) {
  provider->token = [] { return std::string("marked"); };
  {
    std::unique_lock lock(scheduler->skips()->mu);
    scheduler->skips()->skips.set_multiplier(0.02);  // a NetworkError holds for 0.2 s
  }
  struct Case {
    const char* name;
    bool request_first;
    std::chrono::nanoseconds interval;
  };
  const std::vector<Case> cases = {
      {"requested before the source", true, 1h},
      {"requested right after", false, 1h},
      {"requested right after, polled", false, 300ms},
  };
  std::size_t indexed = 0;
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      SCOPED_TRACE(testing::Message() << c.name << ", attempt " << attempt);
      const std::string root = "fk://tree/held" + std::to_string(indexed) + "/runs";
      provider->add_file(root + "/r1/object.zelk.json", R"({"type": "Run"})");
      {
        std::unique_lock lock(scheduler->skips()->mu);
        scheduler->skips()->skips.record_prefix(
            zelk_url::PrefixKey(root),
            zelk_indexing::skips::SkipReason::of(zelk_indexing::skips::SkipReason::Kind::NetworkError));
      }
      std::uint64_t g = c.request_first ? scheduler->request_rescan() : 0;
      const auto id =
          add(std::make_shared<zelk_indexing::FsSingleDirSource>(zelk_url::Url::parse(root), ObjectType::Run, c.interval));
      if (!c.request_first) g = scheduler->request_rescan();
      ASSERT_TRUE(eventually([&] { return served(g); })) << status().dump();
      EXPECT_TRUE(store->get_by_url(root + "/r1").has_value());
      EXPECT_EQ(store->list_runs().size(), ++indexed);
      ASSERT_TRUE(zelk_io::test::run(scheduler->remove_source(id)).has_value());
    }
  }
}

// The WARN of a partial cycle carries its gaps as JSON, whatever bytes the
// locations hold.
TEST_F(SchedulerTest, PartialScanWarningListsGapsAsJson) {
  auto& sink = zelk_log::MemorySink::install();
  zelk_log::set_filter(zelk_log::Filter({{"zelk", zelk_log::Level::Warn}}));
  const std::vector<std::string> urls = {"fk://tree/say \"hi\"", "fk://tree/back\\slash", "fk://tree/line\nbreak",
                                         "fk://tree/tab\there", std::string("fk://tree/bad\xff\xfe")};
  auto source = std::make_shared<ScriptedSource>("gappy", "fk://tree");
  source->script = [urls](ScanCtx ctx) -> asio::awaitable<zelk::Result<void, ScanFailure>> {
    return [](ScanCtx ctx, std::vector<std::string> urls) -> asio::awaitable<zelk::Result<void, ScanFailure>> {
      for (const auto& u : urls) ctx.report_unread(u, "NetworkError");
      co_return zelk::Result<void, ScanFailure>();
    }(std::move(ctx), urls);
  };
  sink.take();
  add(source);
  ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
  std::optional<std::string> listed;
  for (const auto& r : sink.take()) {
    if (r.message != "scan cycle completed without reading its whole scope") continue;
    for (const auto& f : r.fields) {
      if (f.name == "urls") listed = std::get<std::string>(f.value);
    }
  }
  ASSERT_TRUE(listed);
  const Json parsed = Json::parse(*listed, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << *listed;
  ASSERT_EQ(parsed.size(), urls.size());
  for (std::size_t i = 0; i + 1 < urls.size(); ++i) {
    EXPECT_EQ(parsed[i], Json({{"url", urls[i]}, {"reason", "NetworkError"}}));
  }
  EXPECT_EQ(parsed.back()["url"], "fk://tree/bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(SchedulerTest, SourceStatusKeysInTheirFixedOrder) {
  add(std::make_shared<ScriptedSource>("keys", "fk://tree/keys"));
  ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
  const auto s = status();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "name", "root_url", "phase", "items_scanned", "items_total", "objects_found", "errors",
                      "current_item", "last_completed", "last_duration_ms", "last_completed_generation",
                      "last_scan_ok", "last_scan_error", "last_scan_partial", "last_scan_incomplete",
                      "last_scan_progress", "completed_cycles", "poll_interval_ms", "unmarked"}));
  std::vector<std::string> progress;
  for (const auto& [k, v] : s["last_scan_progress"].items()) progress.push_back(k);
  EXPECT_EQ(progress,
            (std::vector<std::string>{"items_scanned", "items_total", "objects_found", "errors", "current_item"}));
}

// Rooted owners by their root, longest first and same roots in registration
// order; then the rootless ones that claim the URL; nobody twice.
// Two sources over one tree: when one proves a run gone that the other still
// finds, the other is woken without a request and sends the run again; the
// removal of a run that really is gone stands.
TEST_F(SchedulerTest, AnotherSourcesRemovalWakesASourceThatStillFindsTheObject) {
  const std::string run = "fk://tree/p1/runs/r1";
  const std::string gone = "fk://tree/p1/runs/r9";
  provider->add_file(run + "/object.zelk.json", R"({"type":"Run","status":1})");
  provider->token = [] { return std::string("marked"); };
  auto project = std::make_shared<zelk_indexing::FsProjectSource>(zelk_url::Url::parse("fk://tree"),
                                                                  std::vector<ObjectType>{ObjectType::Run}, 1h);
  // Delivers both runs once; later lists the runs directory as empty, once
  // the test lets it (after the project's own cycle).
  auto lister = std::make_shared<ScriptedSource>("lister", std::string("fk://tree/p1/runs"));
  auto cycle = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  lister->script = [cycle, release, run, gone](ScanCtx ctx) -> asio::awaitable<zelk::Result<void, ScanFailure>> {
    if (cycle->fetch_add(1) == 0) {
      std::vector<zelk_indexing::DiscoveredObject> objects;
      for (const auto& u : {run, gone}) objects.push_back({u, Json{{"type", "Run"}, {"status", 1}}, std::nullopt});
      co_await ctx.emit(std::move(objects));
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!release->load()) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      ctx.mark_covered("fk://tree/p1/runs", {});
    }
    co_return zelk::Result<void, ScanFailure>();
  };
  add(project);
  add(lister);
  auto runs = [&] {
    std::vector<std::string> out;
    for (const auto& r : store->list_runs()) out.emplace_back(r.url());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return served(0, 0) && served(0, 1); }));
  ASSERT_EQ(runs(), (std::vector<std::string>{run, gone}));
  // A notification wakes both; the lister takes the runs out after the
  // project's cycle has passed over them.
  scheduler->notify(zelk_url::Url::parse("fk://tree/p1/runs/elsewhere"), zelk_storage::exec::worker_executor());
  ASSERT_TRUE(eventually([&] { return status(0)["completed_cycles"] == 2; }));
  release->store(true);
  ASSERT_TRUE(eventually([&] { return status(1)["completed_cycles"] == 2; }));
  EXPECT_TRUE(eventually([&] { return runs() == std::vector<std::string>{run}; })) << Json(runs()).dump();
  EXPECT_TRUE(eventually([&] { return status(0)["completed_cycles"] == 3; }));
}

TEST(ChangeRouterTest, RoutesOwnersInOrder) {
  std::vector<std::shared_ptr<zelk_indexing::ObjectSource>> sources = {
      std::make_shared<ScriptedSource>("p", "s3://b/p"),
      std::make_shared<ScriptedSource>("pq", "s3://b/p/q"),
      std::make_shared<ScriptedSource>("p again", "s3://b/p"),
      std::make_shared<ScriptedSource>("file", std::nullopt, "s3://b/p/q/x"),
      std::make_shared<ScriptedSource>("other file", std::nullopt, "s3://b/elsewhere"),
  };
  const zelk_indexing::ChangeRouter router(sources);
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> cases = {
      {"s3://b/p/q/x", {1, 0, 2, 3}},
      {"s3://b/p/q", {1, 0, 2}},
      {"s3://b/p", {0, 2}},
      {"s3://b/pq", {}},
      {"s3://b/elsewhere", {4}},
      {"gs://b/p/q/x", {}},
  };
  for (const auto& [url, owners] : cases) EXPECT_EQ(router.route(zelk_url::Url::parse(url)), owners) << url;
}

}  // namespace

namespace {

// The place a root names, and the place a notification names, as the I/O
// calls locate theirs: taken against the directory of the call, a local one
// absolute, a trailing blank kept; what they refuse a root refuses, while a
// notification that names no place stays as written.
TEST(PlaceTest, RootsAndNotificationsAreLocatedAtTheCall) {
  zelk_io::test::TempDir cwd;
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  const std::string dir = std::filesystem::current_path().string();
  struct Case {
    std::string text;
    std::optional<std::string> root;  // none: refused
    std::string notified;
  };
  const Case cases[] = {
      {"proj", dir + "/proj", dir + "/proj"},
      {"./proj/", dir + "/proj", dir + "/proj"},
      {"file://proj/x", dir + "/proj/x", dir + "/proj/x"},
      {".", dir, dir},
      {"/data/proj /", "/data/proj ", "/data/proj "},
      {"//data/x", "/data/x", "/data/x"},
      {"s3://b/p/", "s3://b/p", "s3://b/p"},
      {"mem://b/p?v=1", "mem://b/p?v=1", "mem://b/p?v=1"},
      {"/data/exp?v2", std::nullopt, "/data/exp?v2"},
      {"exp?v2", std::nullopt, "./exp?v2"},
      {"s3://b/p?versionId=3", std::nullopt, "s3://b/p?versionId=3"},
      {std::string("/data/landing\0x", 15), std::nullopt, std::string("/data/landing\0x", 15)},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto root = zelk_indexing::root_place(c.text);
    if (c.root) {
      ASSERT_TRUE(root.has_value()) << root.error().to_string();
      EXPECT_EQ(root->to_str(), *c.root);
    } else {
      EXPECT_FALSE(root.has_value());
    }
    EXPECT_EQ(zelk_indexing::place_of(c.text).to_str(), c.notified);
  }
  std::filesystem::current_path(here);
}

// A root whose name ends in a blank is routed by its own key: a change below
// it reaches it, one below the name without the blank does not.
TEST(ChangeRouterTest, RoutesByTheRootAsLocated) {
  std::vector<std::shared_ptr<zelk_indexing::ObjectSource>> sources = {
      std::make_shared<zelk_indexing::FsProjectSource>(*zelk_indexing::root_place("/data/proj /"),
                                                       std::vector<ObjectType>{ObjectType::Run}, 1h),
      std::make_shared<zelk_indexing::FsProjectSource>(*zelk_indexing::root_place("/data/other"),
                                                       std::vector<ObjectType>{ObjectType::Run}, 1h),
  };
  const zelk_indexing::ChangeRouter router(sources);
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> cases = {
      {"/data/proj /p/runs/r", {0}},
      {"/data/proj /", {0}},
      {"/data/proj/p/runs/r", {}},
      {"/data/proj", {}},
      {"/data/other/p", {1}},
  };
  for (const auto& [url, owners] : cases) {
    EXPECT_EQ(router.route(zelk_indexing::place_of(url)), owners) << url;
  }
}

}  // namespace
