#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "zelk_aliases/registry.hpp"
#include "zelk_isolation/process_state.hpp"
#include "zelk_native_core/process_holders.hpp"

namespace {

// The holder list is registered at load and again (idempotently) on demand;
// either way each holder appears once, the alias registry among them.
TEST(ProcessHolders, ListedOnceAndReachTheGlobalAliasRegistry) {
  zelk_native_core::register_process_holders();
  zelk_native_core::register_process_holders();
  auto fps = zelk_isolation::fingerprint_all();
  auto count = std::count_if(fps.begin(), fps.end(), [](const auto& p) {
    return p.first == "zelk_aliases::AliasRegistry";
  });
  EXPECT_EQ(count, 1);

  auto reg = zelk_aliases::global_registry();
  auto snap = zelk_isolation::snapshot_all();
  ASSERT_TRUE(reg->register_alias("HOLDERS_T", "/h", 8, "test").has_value());
  EXPECT_NE(zelk_isolation::fingerprint_all(), fps);
  ASSERT_TRUE(zelk_isolation::restore_all(snap).has_value());
  EXPECT_FALSE(reg->contains("HOLDERS_T"));
  EXPECT_EQ(zelk_isolation::fingerprint_all(), fps);
}

}  // namespace
