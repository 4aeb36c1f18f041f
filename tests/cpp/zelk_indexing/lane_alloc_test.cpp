// A scan cycle ends whatever allocation fails while a lane of a local tree's
// scan delivers a walked project (on the lane's thread) and while the scan
// finishes one (on its own): each allocation of those sections in turn is
// failed, once and from then on, through replacements of the allocation
// functions for this binary. Every such cycle ends, failed or partial, and
// the next rescan is served and indexes the whole tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "engine_fixture.hpp"
#include "support/failing_allocation.hpp"
#include "zelk_indexing/source_fs.hpp"
#include "zelk_indexing/test_hooks.hpp"

namespace {

using namespace std::chrono_literals;
using zelk_indexing::ObjectType;
namespace hooks = zelk_indexing::test_hooks;
namespace fs = std::filesystem;

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class LaneAllocTest : public engine_test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    hooks::set_lane_delivery([](bool entering) { zelk_test::t_counted = entering; });
  }
  void TearDown() override {
    zelk_test::g_allocations_left.store(-1);
    hooks::set_lane_delivery(nullptr);
    EngineFixture::TearDown();
  }
  std::set<std::string> run_urls() const {
    std::set<std::string> out;
    for (const auto& r : store->list_runs()) out.insert(std::string(r.url()));
    return out;
  }
  // Waits for a rescan's cycle to end; false when it never did.
  bool rescanned() {
    const auto g = scheduler->request_rescan();
    return eventually([&] { return served(g); });
  }

  zelk_io::test::TempDir tree;
};

TEST_F(LaneAllocTest, ACycleEndsWhateverAllocationOfADeliveryFails) {
  // Each project has a run that every cycle reads again (it is rewritten
  // before each), one whose file is malformed (an error the lane holds until
  // the project's turn) and one with nothing to read; one has a
  // configuration file to probe at its turn, and one has nothing at all.
  std::set<std::string> runs;
  std::vector<fs::path> rewritten;
  for (int p = 0; p < 4; ++p) {
    const fs::path project = tree.path() / ("project-with-a-long-name-" + std::to_string(p));
    write_file(project / "runs" / "ok" / "object.zelk.json", R"({"type": "Run"})");
    write_file(project / "runs" / "bad" / "object.zelk.json", "{not json");
    fs::create_directories(project / "runs" / "empty");
    runs.insert((project / "runs" / "ok").string());
    rewritten.push_back(project / "runs" / "ok" / "object.zelk.json");
  }
  write_file(tree.path() / "project-with-a-long-name-0" / "config.zelk.yaml", "aliases:\n  IXLANE: /data/lane\n");
  fs::create_directories(tree.path() / "nothing");
  auto stamp = fs::last_write_time(rewritten.front());
  auto rewrite = [&] {
    stamp += 1s;
    for (const auto& f : rewritten) fs::last_write_time(f, stamp);
  };
  add(std::make_shared<zelk_indexing::FsProjectSource>(
      zelk_url::Url::parse(tree.str()), std::vector<ObjectType>{ObjectType::Run, ObjectType::ConfigFile}, 1h));
  ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
  ASSERT_EQ(run_urls(), runs);
  for (const bool keep_failing : {false, true}) {
    // Bounded by the allocations of the sections: the walk ends at the first
    // count that no cycle reaches.
    for (long k = 0;; ++k) {
      SCOPED_TRACE(testing::Message() << (keep_failing ? "from allocation " : "allocation ") << k);
      ASSERT_LT(k, 100000);
      zelk_test::g_failures.store(0);
      zelk_test::g_keep_failing.store(keep_failing);
      rewrite();
      zelk_test::g_allocations_left.store(k);
      const bool ended = rescanned();
      zelk_test::g_allocations_left.store(-1);
      ASSERT_TRUE(ended) << status().dump();
      const auto hit = zelk_test::g_failures.load();
      const auto failed = status();
      if (hit == 0) {
        EXPECT_EQ(failed["last_scan_ok"], true) << failed.dump();
        break;
      }
      // What the failed or partial cycle left is whole again after a rescan.
      rewrite();
      ASSERT_TRUE(rescanned()) << status().dump();
      const auto whole = status();
      EXPECT_EQ(whole["last_scan_ok"], true) << failed.dump() << "\n" << whole.dump();
      EXPECT_EQ(run_urls(), runs);
    }
  }
}

}  // namespace
