/*
 * Tests log filtering. A target is matched to the directive with the longest prefix, and events at
 * that directive's level or higher are passed. Targets matching no directive are dropped. The file
 * also covers the initial filter and the subscriber, which can be set only once.
 */
#include <gtest/gtest.h>

#include "zelk_log/log.hpp"
#include "zelk_log/memory_sink.hpp"

namespace {

using zelk_log::Directive;
using zelk_log::Filter;
using zelk_log::Level;

TEST(LogFilter, LongestPrefixDecidesAndUnmatchedIsSilent) {
  Filter f({Directive{"zelk", Level::Error}, Directive{"zelk.native", Level::Debug},
            Directive{"zelk.native.storage", Level::Warn}});
  // Example: "zelk.storage.signal" matches only "zelk" at Error, so Warn is dropped.
  // "zelk.native.storage.registry" takes Warn from its longest prefix, overriding zelk.native's
  // Debug.
  struct Case {
    const char* target;
    Level level;
    bool pass;
  } cases[] = {
      {"zelk.native.aliases", Level::Debug, true},
      {"zelk.native.aliases", Level::Trace, false},
      {"zelk.native.storage.registry", Level::Info, false},
      {"zelk.native.storage.registry", Level::Warn, true},
      {"zelk.storage.signal", Level::Warn, false},
      {"zelk.storage.signal", Level::Error, true},
      {"other", Level::Error, false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.target, c.level), c.pass) << c.target;
}

TEST(LogFilter, InitialPassesOnlyNativeTargetsAtWarn) {
  // The initial filter passes zelk.native targets at Warn and drops even Error for other zelk
  // targets.
  Filter f = Filter::initial();
  EXPECT_TRUE(f.enabled("zelk.native.runtime", Level::Warn));
  EXPECT_FALSE(f.enabled("zelk.native.runtime", Level::Info));
  EXPECT_FALSE(f.enabled("zelk.storage.scopes", Level::Error));
}

TEST(LogFacade, SubscriberIsSetOnceAndReceivesFilteredEvents) {
  auto& sink = zelk_log::MemorySink::install();
  // A second subscriber is refused once `install` has set one.
  EXPECT_FALSE(zelk_log::set_subscriber(std::make_shared<zelk_log::MemorySink>()));
  zelk_log::set_filter(Filter({Directive{"zelk.native.test", Level::Info}}));
  // Only this event survives: the next one is below Info, and the one after it names a target no
  // directive matches.
  ZELK_INFO("zelk.native.test", "hello {}", 42);
  ZELK_DEBUG("zelk.native.test", "dropped");
  ZELK_ERROR("zelk.native.other", "dropped too");
  auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "hello 42");
  EXPECT_EQ(records[0].level, Level::Info);
  // The filter is process-wide, so the test puts back the initial one for the tests that follow.
  zelk_log::set_filter(Filter::initial());
}

}  // namespace
