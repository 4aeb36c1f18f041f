// Once a writer of the alias registry has begun to change the table it must
// not allocate: a failure there would leave the table half changed. Checked
// by failing every allocation from that point on, through a replacement of
// the global allocation functions for this binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zelk_aliases/registry.hpp"
#include "zelk_aliases/test_hooks.hpp"
#include "support/failing_allocation.hpp"

using zelk_test::t_fail_allocations;

namespace {

using zelk_aliases::AliasRegistry;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every writer, with tokens, tiers and sources that keep appearing, so that
// each of the table's indexes grows through many sizes.
TEST(AliasWriterAllocation, NothingIsAllocatedOnceAChangeBegan) {
  zelk_aliases::test_hooks::set_writer_step([](bool changing) {
    if (changing) t_fail_allocations = true;
  });
  AliasRegistry r;
  std::mt19937 rng(7);
  // Whether a replace or a removal keeps to one tier, drawn apart from the
  // main sequence of steps.
  std::mt19937 one_tier(11);
  auto token = [&](int step) { return "T" + std::to_string(rng() % (step + 2)); };
  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t tier = rng() % 4;
    const std::string source = "s" + std::to_string(rng() % (step / 8 + 2));
    const unsigned op = rng() % 10;
    if (op < 4) {
      (void)r.register_alias(token(step), "/p" + std::to_string(step), tier, source, rng() % 2 == 0);
    } else if (op < 7) {
      Pairs batch;
      for (unsigned n = rng() % 6; n > 0; --n) batch.emplace_back(token(step), "/b" + std::to_string(n));
      if (one_tier() % 2 == 0) {
        (void)r.replace_source_aliases_in_tier(tier, source, batch);
      } else {
        (void)r.replace_source_aliases(tier, source, batch);
      }
    } else if (op < 9) {
      (void)r.unregister(token(step), tier, source);
    } else if (one_tier() % 2 == 0) {
      r.remove_source_aliases_in_tier(tier, source);
    } else {
      r.remove_aliases_from_sources(std::vector<std::string>{source});
    }
    t_fail_allocations = false;
    ASSERT_FALSE(r.poisoned()) << "step " << step << ", operation " << op;
  }
  zelk_aliases::test_hooks::set_writer_step(nullptr);
  EXPECT_GT(r.len(), 0u);
}

}  // namespace
