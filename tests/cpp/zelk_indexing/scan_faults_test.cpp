// Faults that strike a scan from inside the process (a failed allocation, a
// lane whose job breaks off), injected through the indexer's test hooks, and
// what callers see of a local tree's projects while lanes walk them ahead of
// their turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "zelk_indexing/source_fs.hpp"
#include "zelk_indexing/test_hooks.hpp"

namespace {

using namespace std::chrono_literals;
using zelk_indexing::ObjectType;
using Json = nlohmann::ordered_json;
namespace hooks = zelk_indexing::test_hooks;
namespace fs = std::filesystem;

void write_run(const fs::path& project, const std::string& run, const std::string& text) {
  fs::create_directories(project / "runs" / run);
  std::ofstream(project / "runs" / run / "object.zelk.json") << text;
}

class ScanFaultsTest : public engine_test::EngineFixture {
 protected:
  void TearDown() override {
    EngineFixture::TearDown();
    hooks::set_project_walk(nullptr);
    hooks::set_json_check(nullptr);
    hooks::set_batch_send(nullptr);
  }
  std::uint64_t add_tree() {
    return add(std::make_shared<zelk_indexing::FsProjectSource>(zelk_url::Url::parse(tree.str()),
                                                                std::vector<ObjectType>{ObjectType::Run}, 1h));
  }
  std::uint64_t rescan() {
    const auto g = scheduler->request_rescan();
    EXPECT_TRUE(eventually([&] { return served(g); })) << status().dump();
    return g;
  }
  std::set<std::string> run_urls() const {
    std::set<std::string> out;
    for (const auto& r : store->list_runs()) out.insert(std::string(r.url()));
    return out;
  }
  // The skip entries but a root's Unmarked one (the trees carry no marker).
  std::vector<std::pair<std::string, std::string>> skip_entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::shared_lock lock(scheduler->skips()->mu);
    for (const auto& [scope, entry] : scheduler->skips()->skips.snapshot()) {
      if (entry.reason.kind == zelk_indexing::skips::SkipReason::Kind::Unmarked) continue;
      out.emplace_back(scope.text, std::string(entry.reason.name()));
    }
    return out;
  }

  zelk_io::test::TempDir tree;
};

// A project whose walk breaks off (here a failed allocation as the lane
// starts it) leaves a gap at the project that the cycle reports; its known
// objects stay indexed, although the root listing enumerated its directory,
// and the next cycle reads it again.
TEST_F(ScanFaultsTest, AProjectThatBreaksOffIsAGapAndRemovesNothing) {
  for (int p = 0; p < 6; ++p) write_run(tree.path() / ("p" + std::to_string(p)), "r1", R"({"type": "Run"})");
  const std::string broken = (tree.path() / "p3").string();
  auto breaking = std::make_shared<std::atomic<bool>>(true);
  hooks::set_project_walk([broken, breaking](std::size_t, const std::string& project, bool walked) {
    if (!walked && project == broken && breaking->load()) throw std::bad_alloc();
  });
  const Json gap = Json::array({Json{{"url", broken}, {"reason", "NetworkError"}}});
  add_tree();
  // The first cycle: the project is reported, the others indexed.
  ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
  EXPECT_EQ(status()["last_scan_incomplete"], gap) << status().dump();
  EXPECT_EQ(run_urls().size(), 5u);
  EXPECT_FALSE(run_urls().count(broken + "/runs/r1"));
  breaking->store(false);
  rescan();
  EXPECT_EQ(status()["last_scan_incomplete"], Json::array());
  ASSERT_EQ(run_urls().size(), 6u);
  // A rescan in which it breaks off again removes nothing under it.
  breaking->store(true);
  rescan();
  EXPECT_EQ(status()["last_scan_incomplete"], gap) << status().dump();
  EXPECT_EQ(run_urls().size(), 6u);
  EXPECT_TRUE(store->get_by_url(broken + "/runs/r1").has_value());
}

// An allocation that fails while an object file is checked is the process's
// failure, not the file's: a transient skip entry (NetworkError, backed off)
// instead of MalformedContent, and once it runs out the next cycle indexes
// the object. Through a local tree's lanes and through a provider's probes.
TEST_F(ScanFaultsTest, AResourceFailureInTheJsonCheckIsTransient) {
  {
    std::unique_lock lock(scheduler->skips()->mu);
    scheduler->skips()->skips.set_multiplier(0.001);  // a NetworkError holds for 10 ms
  }
  auto failures = std::make_shared<std::atomic<int>>(0);
  hooks::set_json_check([failures](std::string_view bytes) {
    if (bytes.find("under pressure") != std::string_view::npos && failures->fetch_sub(1) > 0) throw std::bad_alloc();
  });
  const std::string doc = R"({"type": "Run", "note": "under pressure"})";
  write_run(tree.path() / "p0", "r1", doc);
  const std::string fk_root = "fk://tree/pressure/runs";
  provider->add_file(fk_root + "/r1/object.zelk.json", doc);
  struct Case {
    const char* name;
    std::function<std::uint64_t()> add_source;
    std::string run;
  };
  const std::vector<Case> cases = {
      {"local tree", [&] { return add_tree(); }, (tree.path() / "p0/runs/r1").string()},
      {"provider",
       [&] {
         return add(std::make_shared<zelk_indexing::FsSingleDirSource>(zelk_url::Url::parse(fk_root), ObjectType::Run,
                                                                       1h));
       },
       fk_root + "/r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failures->store(1);
    const auto id = c.add_source();
    ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
    const std::string file = c.run + "/object.zelk.json";
    EXPECT_EQ(skip_entries(), (std::vector<std::pair<std::string, std::string>>{{file, "NetworkError"}}));
    EXPECT_EQ(status()["last_scan_incomplete"], Json::array({Json{{"url", c.run}, {"reason", "NetworkError"}}}));
    EXPECT_FALSE(store->get_by_url(c.run).has_value());
    ASSERT_TRUE(eventually([&] {
      std::shared_lock lock(scheduler->skips()->mu);
      return !scheduler->skips()->skips.should_skip(file);
    }));
    rescan();
    EXPECT_TRUE(store->get_by_url(c.run).has_value()) << status().dump();
    EXPECT_TRUE(skip_entries().empty());
    ASSERT_TRUE(zelk_io::test::run(scheduler->remove_source(id)).has_value());
  }
}

// A batch of found objects whose send fails to start (a failed allocation
// inside the channel's send) ends the cycle as a failure that is reported,
// not the process; nothing is removed, and the next cycle indexes the tree.
TEST_F(ScanFaultsTest, ABatchSendThatFailsToStartFailsTheCycle) {
  for (int p = 0; p < 3; ++p) write_run(tree.path() / ("p" + std::to_string(p)), "r1", R"({"type": "Run"})");
  auto failing = std::make_shared<std::atomic<bool>>(true);
  hooks::set_batch_send([failing] {
    if (failing->load()) throw std::bad_alloc();
  });
  add_tree();
  ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
  EXPECT_EQ(status()["last_scan_ok"], false) << status().dump();
  EXPECT_TRUE(run_urls().empty());
  failing->store(false);
  rescan();
  EXPECT_EQ(status()["last_scan_ok"], true) << status().dump();
  EXPECT_EQ(run_urls().size(), 3u);
  // Failing again, with a changed run to send, removes none of them.
  const fs::path changed = tree.path() / "p0/runs/r1/object.zelk.json";
  std::ofstream(changed) << R"({"type": "Run", "note": "changed"})";
  fs::last_write_time(changed, fs::last_write_time(changed) + 10s);
  failing->store(true);
  rescan();
  EXPECT_EQ(status()["last_scan_ok"], false) << status().dump();
  EXPECT_EQ(run_urls().size(), 3u);
}

// While lanes walk a local tree's projects ahead of their turn, callers see
// a project's errors only once the scan delivers it, as they see its
// objects: with the first project held back, the later ones all walked and
// all failing, neither the error count nor the skip entries show any of
// them. Once the first is let go, all of them come, the gaps in listing
// order. A clear on request that comes while they wait clears them as it
// would have cleared them had they been recorded at once.
TEST_F(ScanFaultsTest, ErrorsOfProjectsNotYetDeliveredAreNotShown) {
  constexpr std::size_t kProjects = 8;
  for (std::size_t p = 0; p < kProjects; ++p) write_run(tree.path() / ("p" + std::to_string(p)), "bad", "{not json");
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::set<std::size_t> walked;
    std::vector<std::string> order;
  };
  auto gate = std::make_shared<Gate>();
  hooks::set_project_walk([gate](std::size_t index, const std::string& project, bool walked) {
    std::unique_lock lock(gate->mu);
    if (!walked) {
      if (gate->order.size() <= index) gate->order.resize(index + 1);
      gate->order[index] = project;
      return;
    }
    gate->walked.insert(index);
    gate->cv.notify_all();
    // Bounded, so that a scan that never lets the others be walked still ends.
    if (index == 0) gate->cv.wait_for(lock, 30s, [&] { return gate->open; });
  });
  struct Opener {
    std::shared_ptr<Gate> gate;
    void operator()() {
      std::lock_guard lock(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    }
    ~Opener() { (*this)(); }
  } opener{gate};
  add_tree();
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 20s, [&] { return gate->walked.size() == kProjects; }));
  }
  const auto mid = status();
  EXPECT_EQ(mid["phase"], "scanning");
  EXPECT_EQ(mid["items_scanned"], 0);
  EXPECT_EQ(mid["errors"], 0) << mid.dump();
  EXPECT_TRUE(skip_entries().empty());
  opener();
  ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
  const auto done = status();
  EXPECT_EQ(done["last_scan_progress"]["errors"], kProjects);
  EXPECT_EQ(skip_entries().size(), kProjects);
  Json gaps = Json::array();
  for (const auto& project : gate->order) {
    gaps.push_back(Json{{"url", project + "/runs/bad"}, {"reason", "MalformedContent"}});
  }
  EXPECT_EQ(done["last_scan_incomplete"], gaps);

  // A clear on request while the failures wait (entries of the tree
  // retried) clears them as it would have cleared them recorded at once;
  // the cycle still reports every one.
  {
    std::unique_lock lock(scheduler->skips()->mu);
    scheduler->skips()->skips.retry_under(zelk_url::PrefixKey(tree.str()));
  }
  {
    std::lock_guard lock(gate->mu);
    gate->open = false;
    gate->walked.clear();
  }
  const auto g = scheduler->request_rescan();
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 20s, [&] { return gate->walked.size() == kProjects; }));
  }
  {
    std::unique_lock lock(scheduler->skips()->mu);
    scheduler->skips()->skips.retry_under(zelk_url::PrefixKey(tree.str()));
  }
  opener();
  ASSERT_TRUE(eventually([&] { return served(g); }));
  EXPECT_TRUE(skip_entries().empty());
  EXPECT_EQ(status()["last_scan_incomplete"], gaps);
}

}  // namespace
