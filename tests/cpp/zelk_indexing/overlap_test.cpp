// Sources whose roots overlap, and the order of reads, removals and
// notifications between them: the removal log's tombstones and leases, an
// object another source took out staying a removal candidate, failures met
// by a read that a later notification reaches, and the test gates that put
// cycles in a chosen order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "zelk_indexing/forget_notices.hpp"
#include "zelk_indexing/removal_log.hpp"
#include "zelk_indexing/source_fs.hpp"
#include "zelk_indexing/test_hooks.hpp"

namespace {

using namespace std::chrono_literals;
using zelk_indexing::ObjectType;
using zelk_indexing::RemovalLog;
using Json = nlohmann::ordered_json;
namespace hooks = zelk_indexing::test_hooks;
namespace fs = std::filesystem;

// A removal is remembered only while a cycle that began before it still
// runs, once per URL; a read that began before it sees it, one that began
// after does not.
TEST(RemovalLogTest, TombstonesLiveOnlyWhileAnEarlierLeaseIsHeld) {
  auto log = std::make_shared<RemovalLog>();
  log->removed({"a"});
  EXPECT_EQ(log->remembered(), 0u);
  EXPECT_FALSE(log->removed_since("a", 0));
  auto first = log->lease();
  const auto before = log->now();
  log->removed({"a", "b"});
  log->removed({"a"});
  EXPECT_EQ(log->remembered(), 2u);
  EXPECT_TRUE(log->removed_since("a", before));
  EXPECT_TRUE(log->removed_since("b", before));
  EXPECT_FALSE(log->removed_since("a", log->now()));
  EXPECT_FALSE(log->removed_since("c", before));
  // A later lease keeps nothing alive that the first one did not.
  auto second = log->lease();
  log->removed({"c"});
  first.release();
  EXPECT_EQ(log->remembered(), 1u);
  EXPECT_TRUE(log->removed_since("c", before));
  EXPECT_FALSE(log->removed_since("a", before));
  second = RemovalLog::Lease();
  EXPECT_EQ(log->remembered(), 0u);
}

// However many passes remove the same URLs while a lease is held, the log
// and a source's notices hold one record per URL; a URL removed again keeps
// its place only by its latest removal.
TEST(RemovalLogTest, RepeatedRemovalsHoldOneRecordPerUrl) {
  auto log = std::make_shared<RemovalLog>();
  zelk_indexing::ForgetNotices notices;
  int wakes = 0;
  notices.open(7, [&] { ++wakes; });
  auto held = log->lease();
  for (int pass = 0; pass < 1000; ++pass) {
    log->removed({"a", "b", "a"});
    notices.post({{7, "a"}, {7, "b"}, {8, "a"}});
  }
  EXPECT_EQ(log->remembered(), 2u);
  EXPECT_EQ(notices.pending(7), 2u);
  EXPECT_EQ(wakes, 1);
  auto taken = notices.take(7);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(notices.pending(7), 0u);
  // b is removed after a second lease began, then a again: releasing the
  // first lease keeps both (a's latest removal is after the second lease).
  auto later = log->lease();
  const auto at_later = log->now();
  log->removed({"b"});
  log->removed({"a"});
  held.release();
  EXPECT_EQ(log->remembered(), 2u);
  EXPECT_TRUE(log->removed_since("a", at_later));
  EXPECT_TRUE(log->removed_since("b", at_later));
  later.release();
  EXPECT_EQ(log->remembered(), 0u);
}

// A source takes on another's row only where its own scan looks, so that
// not finding the object there proves it gone.
TEST(MayDeliverTest, OnlyWhereTheScanLooks) {
  using zelk_indexing::FsProjectSource;
  using zelk_indexing::FsSingleDirSource;
  const auto project = std::make_shared<FsProjectSource>(
      zelk_url::Url::parse("fk://tree"), std::vector<ObjectType>{ObjectType::Table, ObjectType::Run}, 1h);
  const auto runs_only = std::make_shared<FsProjectSource>(zelk_url::Url::parse("/"),
                                                           std::vector<ObjectType>{ObjectType::Run}, 1h);
  const auto single = std::make_shared<FsSingleDirSource>(zelk_url::Url::parse("fk://tree/p/runs"), ObjectType::Run, 1h);
  struct Case {
    const zelk_indexing::ObjectSource* source;
    const char* url;
    ObjectType kind;
    bool expected;
  };
  const Case cases[] = {
      {project.get(), "fk://tree/p/runs/r", ObjectType::Run, true},
      {project.get(), "fk://tree/p/datasets/d/tables/t", ObjectType::Table, true},
      // A document's type decides the row's kind wherever it was found.
      {project.get(), "fk://tree/p/runs/r", ObjectType::Table, true},
      {project.get(), "fk://tree/p/datasets/d/tables/t", ObjectType::Run, true},
      {project.get(), "fk://tree/p/runs/r", ObjectType::ConfigFile, false},
      {project.get(), "fk://tree/p/runs/r/x", ObjectType::Run, false},
      {project.get(), "fk://tree/p/runs", ObjectType::Run, false},
      {project.get(), "fk://tree/p/datasets/d/t", ObjectType::Table, false},
      {project.get(), "fk://treeX/p/runs/r", ObjectType::Run, false},
      {project.get(), "fk://tree/p//runs/r", ObjectType::Run, false},
      {project.get(), "fk://tree/p/runs/..", ObjectType::Run, false},
      {project.get(), "fk://tree/config.zelk.yaml", ObjectType::ConfigFile, false},
      {runs_only.get(), "/p/runs/r", ObjectType::Run, true},
      {runs_only.get(), "/p/datasets/d/tables/t", ObjectType::Table, false},
      {runs_only.get(), "/p/datasets/d/tables/t", ObjectType::Run, false},
      {runs_only.get(), "/p/runs/r", ObjectType::Table, false},
      {single.get(), "fk://tree/p/runs/r", ObjectType::Run, true},
      {single.get(), "fk://tree/p/runs/r", ObjectType::Table, false},
      {single.get(), "fk://tree/p/runs/r/s", ObjectType::Run, false},
      {single.get(), "fk://tree/p/runsx", ObjectType::Run, false},
      {single.get(), "fk://tree/p/runs", ObjectType::Run, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.source->may_deliver(c.url, c.kind), c.expected) << c.source->name() << " " << c.url;
  }
}

class OverlapTest : public engine_test::EngineFixture {
 protected:
  void TearDown() override {
    EngineFixture::TearDown();
    hooks::clear_gates();
    hooks::set_json_check(nullptr);
  }
  std::uint64_t cycles(std::uint64_t id) const {
    for (const auto& s : scheduler->source_status()) {
      if (s["id"] == id) return s["completed_cycles"].get<std::uint64_t>();
    }
    return 0;
  }
  // One forced cycle of `id`, run to its end.
  void cycle(std::uint64_t id) {
    const auto before = cycles(id);
    hooks::set_gate(id, "scan", true, 1);
    scheduler->wake_source(id);
    ASSERT_TRUE(eventually([&] { return cycles(id) > before; })) << id;
  }
  void notify(const std::string& url) { scheduler->notify(zelk_url::Url::parse(url), zelk_storage::exec::worker_executor()); }
  std::vector<std::string> leaves() const {
    std::vector<std::string> out;
    std::shared_lock lock(scheduler->skips()->mu);
    for (const auto& [scope, entry] : scheduler->skips()->skips.snapshot()) {
      if (entry.reason.kind != zelk_indexing::skips::SkipReason::Kind::Unmarked) out.push_back(scope.text);
    }
    return out;
  }
};

// Another source proved r1 gone and this one was told to forget it; a row
// written back meanwhile by a read the log could not order (one of no
// store's) is taken out by this source's next cycle, which still counts r1
// among what it may prove gone.
TEST_F(OverlapTest, AForgottenObjectStaysARemovalCandidate) {
  provider->add_file("fk://tree/p/runs/r1/object.zelk.json", R"({"type": "Run"})");
  provider->add_file("fk://tree/p/runs/r2/object.zelk.json", R"({"type": "Run"})");
  const auto project = add(std::make_shared<zelk_indexing::FsProjectSource>(
      zelk_url::Url::parse("fk://tree"), std::vector<ObjectType>{ObjectType::Run}, 1h));
  const auto runs = add(std::make_shared<zelk_indexing::FsSingleDirSource>(zelk_url::Url::parse("fk://tree/p/runs"),
                                                                           ObjectType::Run, 1h));
  ASSERT_TRUE(eventually([&] { return cycles(project) >= 1 && cycles(runs) >= 1; }));
  hooks::set_gate(project, "scan", true, 0);
  hooks::set_gate(runs, "scan", true, 0);
  provider->remove("fk://tree/p/runs/r1");
  cycle(runs);
  ASSERT_FALSE(store->get_by_url("fk://tree/p/runs/r1"));
  zelk_indexing::DiscoveryBatch late;
  late.objects.push_back({"fk://tree/p/runs/r1", Json::object({{"type", "Run"}}), std::nullopt});
  store->apply_batch(late, {ObjectType::Run}, project, scheduler->skips());
  ASSERT_TRUE(store->get_by_url("fk://tree/p/runs/r1"));
  cycle(project);
  EXPECT_FALSE(store->get_by_url("fk://tree/p/runs/r1"));
  EXPECT_TRUE(store->get_by_url("fk://tree/p/runs/r2"));
  // No cycle runs now (each waits for its next tick, or at its gate before
  // it reads), so no removal is remembered.
  EXPECT_TRUE(eventually([&] { return store->removals()->remembered() == 0; }));
}

// A read that began before a notification of its object records no failure
// over it: the object file, corrected as the notification says (here with
// the same size and time, which no stat tells apart), is read again by the
// cycle the notification forces. Through a local tree's lanes and a
// provider's probes, for a malformed file met by the read and for an
// unregistered type met when the batch lands.
TEST_F(OverlapTest, AFailureMetBeforeANotificationIsNotRecordedOverIt) {
  const std::string half = R"({"type": "Run", "note": "half)";
  const std::string whole = R"({"type": "Run", "note": "ok"})";
  ASSERT_EQ(half.size(), whole.size());
  zelk_io::test::TempDir tree;
  const fs::path local_file = tree.path() / "p" / "runs" / "r1" / "object.zelk.json";
  fs::create_directories(local_file.parent_path());
  std::ofstream(local_file) << half;
  provider->add_file("fk://tree/p/runs/r1/object.zelk.json", half);
  const std::string local_run = local_file.parent_path().string();
  for (const std::string& run : {local_run, std::string("fk://tree/p/runs/r1")}) {
    SCOPED_TRACE(run);
    const std::string root = run.substr(0, run.size() - std::string("/p/runs/r1").size());
    auto notified = std::make_shared<std::atomic<bool>>(false);
    auto sched = scheduler;
    auto fake = provider;
    // The file is completed, and the notification comes, while the read's
    // bytes are being checked.
    hooks::set_json_check([=](std::string_view bytes) {
      if (bytes.find("half") == std::string_view::npos || notified->exchange(true)) return;
      if (run == local_run) {
        const auto time = fs::last_write_time(local_file);
        std::ofstream(local_file, std::ios::in | std::ios::out) << whole;
        fs::last_write_time(local_file, time);
      } else {
        fake->add_file(run + "/object.zelk.json", whole);
      }
      std::thread([&] { sched->notify(zelk_url::Url::parse(run), zelk_storage::exec::worker_executor()); }).join();
    });
    add(std::make_shared<zelk_indexing::FsProjectSource>(zelk_url::Url::parse(root),
                                                         std::vector<ObjectType>{ObjectType::Run}, 1h));
    ASSERT_TRUE(eventually([&] { return store->get_by_url(run).has_value(); }));
    EXPECT_TRUE(notified->load());
    EXPECT_EQ(leaves(), std::vector<std::string>{});
    hooks::set_json_check(nullptr);
  }
  // An unregistered type, met when the batch lands after the notification.
  provider->add_file("fk://typed/p/runs/r1/object.zelk.json", R"({"type": "Rnu"})");
  const auto id = add(std::make_shared<zelk_indexing::FsProjectSource>(
      zelk_url::Url::parse("fk://typed"), std::vector<ObjectType>{ObjectType::Run}, 1h));
  ASSERT_TRUE(eventually([&] { return cycles(id) >= 1; }));
  ASSERT_EQ(leaves().size(), 1u);
  hooks::set_gate(id, "scan", true, 0);
  {
    std::unique_lock lock(scheduler->skips()->mu);
    scheduler->skips()->skips.retry("fk://typed/p/runs/r1/object.zelk.json");
  }
  hooks::set_gate(id, "apply", true, 0);
  hooks::set_gate(id, "scan", true, 1);
  scheduler->wake_source(id);
  ASSERT_TRUE(eventually([&] { return hooks::gate_counts(id, "apply").first == 1; }));
  scheduler->notify(zelk_url::Url::parse("fk://typed/p/runs/r1"), zelk_storage::exec::worker_executor());
  const auto before = cycles(id);
  hooks::set_gate(id, "apply", false, 0);
  ASSERT_TRUE(eventually([&] { return cycles(id) > before; }));
  EXPECT_EQ(leaves(), std::vector<std::string>{});
}

// A source removed: the one left over the same root takes on what the
// removed one alone delivered and proves it gone; a row no source left reads
// goes with a notification once a listing shows its object gone.
TEST_F(OverlapTest, ARemovedSourcesRowsAreTakenOnOrSettledByANotification) {
  // A marked root: neither first cycle leaves an Unmarked entry that would
  // hold the other's back.
  provider->token = [] { return std::string("marked"); };
  provider->add_file("fk://tree/p/runs/r1/object.zelk.json", R"({"type": "Run"})");
  provider->add_file("fk://tree/p/datasets/d/tables/t1/object.zelk.json", R"({"type": "Table"})");
  auto source = [](std::vector<ObjectType> types) {
    return std::make_shared<zelk_indexing::FsProjectSource>(zelk_url::Url::parse("fk://tree"), std::move(types), 1h);
  };
  const auto runs = add(source({ObjectType::Run}));
  const auto both = add(source({ObjectType::Table, ObjectType::Run}));
  ASSERT_TRUE(eventually([&] { return cycles(runs) >= 1 && cycles(both) >= 1; }));
  hooks::set_gate(runs, "scan", true, 0);
  hooks::set_gate(both, "scan", true, 0);
  provider->add_file("fk://tree/p/runs/r2/object.zelk.json", R"({"type": "Run"})");
  cycle(both);
  ASSERT_TRUE(store->get_by_url("fk://tree/p/runs/r2"));
  provider->remove("fk://tree/p/runs/r2");
  ASSERT_TRUE(zelk_io::test::run(scheduler->remove_source(both)).has_value());
  cycle(runs);
  EXPECT_FALSE(store->get_by_url("fk://tree/p/runs/r2"));
  EXPECT_EQ(store->take_removed_urls(), std::vector<std::string>{"fk://tree/p/runs/r2"});
  // The table: no source left reads tables. Its listing runs in the
  // background; once none waits or runs, it has settled the row.
  notify("fk://tree/p/datasets/d/tables/t1");
  ASSERT_TRUE(eventually([&] { return scheduler->settling() == std::pair<std::size_t, std::size_t>{0, 0}; }));
  EXPECT_TRUE(store->get_by_url("fk://tree/p/datasets/d/tables/t1"));
  provider->remove("fk://tree/p/datasets/d/tables/t1");
  notify("fk://tree/p/datasets/d/tables/t1/object.zelk.json");
  ASSERT_TRUE(eventually([&] { return scheduler->settling() == std::pair<std::size_t, std::size_t>{0, 0}; }));
  EXPECT_FALSE(store->get_by_url("fk://tree/p/datasets/d/tables/t1"));
  EXPECT_EQ(store->take_removed_urls(), std::vector<std::string>{"fk://tree/p/datasets/d/tables/t1"});
  EXPECT_TRUE(store->get_by_url("fk://tree/p/runs/r1"));
}

// A closed gate holds an arrival no longer than its limit.
TEST_F(OverlapTest, AClosedGateLetsACycleGoAfterItsLimit) {
  provider->add_file("fk://gated/p/runs/r1/object.zelk.json", R"({"type": "Run"})");
  const auto id = add(std::make_shared<zelk_indexing::FsSingleDirSource>(zelk_url::Url::parse("fk://gated/p/runs"),
                                                                         ObjectType::Run, 1h));
  ASSERT_TRUE(eventually([&] { return cycles(id) >= 1; }));
  hooks::set_gate_limit(50ms);
  hooks::set_gate(id, "scan", true, 0);
  const auto before = cycles(id);
  scheduler->wake_source(id);
  ASSERT_TRUE(eventually([&] { return cycles(id) > before; }));
  EXPECT_EQ(hooks::gate_counts(id, "scan"), std::make_pair(std::size_t{0}, std::size_t{1}));
}

}  // namespace
