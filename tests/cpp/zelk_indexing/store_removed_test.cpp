// The removed list of an index store: what a program that drains it late,
// or never, finds in it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zelk_aliases/registry.hpp"
#include "zelk_indexing/config_set.hpp"
#include "zelk_indexing/store.hpp"
#include "zelk_log/memory_sink.hpp"

namespace {

using zelk_indexing::IndexStore;

std::shared_ptr<IndexStore> new_store() {
  return IndexStore::with_configs(
      std::make_shared<zelk_indexing::config_set::ConfigSet>(std::make_shared<zelk_aliases::AliasRegistry>()));
}

// Each URL once, at the place of its latest removal; a drain empties it.
TEST(RemovedListTest, EachUrlOnceInTheOrderOfItsLatestRemoval) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> passes;
    std::vector<std::string> drained;
  };
  const Case cases[] = {
      {"one pass", {{"a", "b", "c"}}, {"a", "b", "c"}},
      {"two passes, appended in order", {{"a", "b"}, {"c"}}, {"a", "b", "c"}},
      {"removed again moves to the back", {{"a", "b", "c"}, {"a"}}, {"b", "c", "a"}},
      {"twice in one pass", {{"a", "b", "a"}}, {"b", "a"}},
      {"the same pass over and over", {{"a", "b"}, {"a", "b"}, {"a", "b"}}, {"a", "b"}},
      {"an empty pass", {{}, {"a"}, {}}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = new_store();
    for (const auto& pass : c.passes) store->set_removed_urls(pass);
    EXPECT_EQ(store->take_removed_urls(), c.drained);
    EXPECT_EQ(store->take_removed_urls(), std::vector<std::string>{});
    // A URL drained and removed again is listed again.
    store->set_removed_urls({"a"});
    EXPECT_EQ(store->take_removed_urls(), std::vector<std::string>{"a"});
  }
}

// Past kRemovedUrlsKept URLs the oldest go, with one WARN for the store's
// first drop and none for the later ones, drained or not in between.
TEST(RemovedListTest, KeepsAtMostItsBoundDroppingTheOldest) {
  auto& sink = zelk_log::MemorySink::install();
  zelk_log::set_filter(zelk_log::Filter({{"zelk", zelk_log::Level::Warn}}));
  sink.take();
  constexpr std::size_t kept = IndexStore::kRemovedUrlsKept;
  auto url = [](std::size_t i) { return "s3://b/t" + std::to_string(i); };
  auto store = new_store();
  std::vector<std::string> first;
  for (std::size_t i = 0; i < kept; ++i) first.push_back(url(i));
  store->set_removed_urls(first);
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& r : sink.take()) n += r.message.starts_with("the removed-URL list is full") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(warnings(), 0u);
  // Removing a kept URL again drops nothing.
  store->set_removed_urls({url(0)});
  EXPECT_EQ(warnings(), 0u);
  store->set_removed_urls({url(kept), url(kept + 1)});
  EXPECT_EQ(warnings(), 1u);
  store->set_removed_urls({url(kept + 2)});
  EXPECT_EQ(warnings(), 0u);
  auto drained = store->take_removed_urls();
  ASSERT_EQ(drained.size(), kept);
  // url(0) moved to the back; url(1), url(2) and url(3) went first.
  EXPECT_EQ(drained.front(), url(4));
  EXPECT_EQ(std::vector<std::string>(drained.end() - 4, drained.end()),
            (std::vector<std::string>{url(0), url(kept), url(kept + 1), url(kept + 2)}));
  for (std::size_t i = 0; i <= kept; ++i) store->set_removed_urls({url(i)});
  EXPECT_EQ(warnings(), 0u);
  EXPECT_EQ(store->take_removed_urls().size(), kept);
}

}  // namespace
