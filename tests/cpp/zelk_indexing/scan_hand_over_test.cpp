// How the parts of a scan hand over what they found. A scan cycle ends
// whatever allocation fails while a part of its scan hands over what it found (a lane of a local tree's scan delivering a walked
// project, on the lane's thread; a worker of a provider's scan its result)
// and while the scan takes it in: each allocation of those sections in turn
// is failed, once and from then on, through replacements of the allocation
// functions for this binary. Every such cycle ends, failed or partial, and
// the next rescan is served and indexes the whole tree. And a scan that
// waits for a slow part longer than its wait's bound looks again and goes on
// waiting, missing nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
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

class HandOverAllocTest : public engine_test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    hooks::set_scan_hand_over([](bool entering) { zelk_test::t_counted = entering; });
  }
  void TearDown() override {
    zelk_test::g_allocations_left.store(-1);
    hooks::set_scan_hand_over(nullptr);
    hooks::set_project_walk(nullptr);
    hooks::set_json_check(nullptr);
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

TEST_F(HandOverAllocTest, ACycleEndsWhateverAllocationOfAHandOverFails) {
  // Each project has a run that every cycle reads again, one whose file is
  // malformed (an error the scan may hold until the project's turn) and one
  // with nothing to read; one has a configuration file to probe at its
  // turn, and one has nothing at all. The names are long enough that a
  // project's name costs an allocation.
  struct Case {
    const char* name;
    std::string root;
    std::function<void(const std::string& file, const std::string& text)> write;
    // Makes the next cycle read the runs again.
    std::function<void()> rewrite;
  };
  std::vector<std::string> local_runs;
  auto stamp = fs::file_time_type::clock::now();
  const Case cases[] = {
      {"local tree", tree.str(),
       [&](const std::string& file, const std::string& text) {
         write_file(file, text);
         if (file.ends_with("/ok/object.zelk.json")) local_runs.push_back(file);
       },
       [&] {
         stamp += 1s;
         for (const auto& f : local_runs) fs::last_write_time(f, stamp);
       }},
      // The provider's listings carry no times: every cycle reads each run.
      {"provider", "fk://alloc", [&](const std::string& file, const std::string& text) { provider->add_file(file, text); },
       [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> runs;
    for (int p = 0; p < 4; ++p) {
      const std::string project = c.root + "/project-with-a-long-name-" + std::to_string(p);
      c.write(project + "/runs/ok/object.zelk.json", R"({"type": "Run"})");
      c.write(project + "/runs/bad/object.zelk.json", "{not json");
      c.write(project + "/runs/empty/nothing.txt", "");
      runs.insert(project + "/runs/ok");
    }
    c.write(c.root + "/project-with-a-long-name-0/config.zelk.yaml", "aliases:\n  IXLANE: /data/lane\n");
    c.write(c.root + "/nothing-but-a-long-name/nothing.txt", "");
    const auto id = add(std::make_shared<zelk_indexing::FsProjectSource>(
        zelk_url::Url::parse(c.root), std::vector<ObjectType>{ObjectType::Run, ObjectType::ConfigFile}, 1h));
    ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
    ASSERT_EQ(run_urls(), runs);
    for (const bool keep_failing : {false, true}) {
      // Bounded by the allocations of the sections: the walk ends at the
      // first count that no cycle reaches.
      for (long k = 0;; ++k) {
        SCOPED_TRACE(testing::Message() << (keep_failing ? "from allocation " : "allocation ") << k);
        ASSERT_LT(k, 100000);
        zelk_test::g_failures.store(0);
        zelk_test::g_keep_failing.store(keep_failing);
        c.rewrite();
        zelk_test::g_allocations_left.store(k);
        const bool ended = rescanned();
        zelk_test::g_allocations_left.store(-1);
        ASSERT_TRUE(ended) << status().dump();
        const auto failed = status();
        if (zelk_test::g_failures.load() == 0) {
          EXPECT_EQ(failed["last_scan_ok"], true) << failed.dump();
          break;
        }
        // What the failed or partial cycle left is whole again after a rescan.
        c.rewrite();
        ASSERT_TRUE(rescanned()) << status().dump();
        const auto whole = status();
        EXPECT_EQ(whole["last_scan_ok"], true) << failed.dump() << "\n" << whole.dump();
        EXPECT_EQ(run_urls(), runs);
      }
    }
    ASSERT_TRUE(zelk_io::test::run(scheduler->remove_source(id)).has_value());
    for (const auto& r : runs) store->apply_removals({r});
  }
}

// A part that takes several times the scan's wait bound (a project's walk,
// a provider's probe) holds the scan back, no more: the scan looks at the
// parts again at each bound, finishes every project in its order and
// indexes the whole tree.
TEST_F(HandOverAllocTest, AScanWaitsOutAPartSlowerThanItsWaitBound) {
  constexpr auto slow = 3 * 200ms;
  struct Case {
    const char* name;
    std::string root;
    std::function<void(const std::string& file, const std::string& text)> write;
    std::function<void()> slow_down;
  };
  const std::string local_slow = tree.str() + "/b-slow";
  const Case cases[] = {
      {"local tree, a slow walk", tree.str(), [](const std::string& f, const std::string& t) { write_file(f, t); },
       [&] {
         hooks::set_project_walk([&](std::size_t, const std::string& project, bool walked) {
           if (walked && project == local_slow) std::this_thread::sleep_for(slow);
         });
       }},
      {"provider, a slow probe", "fk://slow",
       [&](const std::string& f, const std::string& t) { provider->add_file(f, t); },
       [&] {
         hooks::set_json_check([&](std::string_view bytes) {
           if (bytes.find("slow") != std::string_view::npos) std::this_thread::sleep_for(slow);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> runs;
    for (const char* p : {"a", "b-slow", "c", "d"}) {
      const std::string run = c.root + "/" + p + "/runs/r";
      c.write(run + "/object.zelk.json", std::string(R"({"type": "Run", "note": ")") + p + R"("})");
      runs.insert(run);
    }
    c.slow_down();
    const auto id = add(std::make_shared<zelk_indexing::FsProjectSource>(
        zelk_url::Url::parse(c.root), std::vector<ObjectType>{ObjectType::Run}, 1h));
    ASSERT_TRUE(eventually([&] { return status()["completed_cycles"] == 1; }));
    hooks::set_project_walk(nullptr);
    hooks::set_json_check(nullptr);
    const auto s = status();
    EXPECT_EQ(s["last_scan_ok"], true) << s.dump();
    EXPECT_EQ(s["last_scan_progress"]["items_scanned"], 4) << s.dump();
    EXPECT_EQ(s["last_scan_progress"]["current_item"], "d") << s.dump();
    EXPECT_EQ(run_urls(), runs);
    ASSERT_TRUE(zelk_io::test::run(scheduler->remove_source(id)).has_value());
    for (const auto& r : runs) store->apply_removals({r});
  }
}

}  // namespace
