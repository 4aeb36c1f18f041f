#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "engine_fixture.hpp"
#include "zelk_indexing/source.hpp"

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
                                               std::nullopt, true));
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
      ctx.probe("fk://tree/config.zelk.yaml", Url::parse("fk://tree/config.zelk.yaml"), std::nullopt, true));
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
