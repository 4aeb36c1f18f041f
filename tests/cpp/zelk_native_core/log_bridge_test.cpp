/*
 * Tests the bridge that turns native log events into packets and delivers them in batches to one
 * installed sink: level parsing, message formatting, filtering by target, redaction of
 * credentials, restarting the queue, and the true or false answer of flush. Every test shares one
 * process-wide TestSink installed on first use, because the bridge keeps its first sink. So each
 * test first takes away what earlier tests left, and tests that set a filter put an empty one back
 * at the end. The sink's fail and refuse flags each act on one delivery only, since exchange
 * clears them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <stdexcept>
#include <vector>

#include "zelk_native_core/log_bridge.hpp"
#include "zelk_native_core/test_hooks.hpp"

namespace znc = zelk_native_core;
namespace lb = zelk_native_core::log_bridge;
using zelk_log::Level;

TEST(LogBridge, LevelNamesInAnyCase) {
  // Matching ignores case but not whitespace. "warning" maps to Warn, "CRITICAL" to Error and
  // "NotSet" to Trace. Numeric text such as "10" is not parsed.
  const std::pair<const char*, std::optional<Level>> cases[] = {
      {"trace", Level::Trace},  {"DEBUG", Level::Debug},    {"Info", Level::Info},
      {"warn", Level::Warn},    {"warning", Level::Warn},   {"ERROR", Level::Error},
      {"CRITICAL", Level::Error}, {"NotSet", Level::Trace}, {"", std::nullopt},
      {"fatal", std::nullopt},  {"warn ", std::nullopt},    {"10", std::nullopt},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(lb::level_from_str(text), level) << text;
  // These are Python logging numbers. Trace maps to 5, below DEBUG's 10, and Warn and Error map to
  // 30 and 40.
  EXPECT_EQ(lb::python_level(Level::Trace), 5);
  EXPECT_EQ(lb::python_level(Level::Warn), 30);
  EXPECT_EQ(lb::python_level(Level::Error), 40);
}

TEST(LogBridge, MessageJoinsFields) {
  using F = zelk_log::Field;
  struct Case {
    std::string message;
    std::vector<F> fields;
    std::string expected;
  };
  // Other fields follow the message as key=value pairs separated by spaces, and a double keeps its
  // ".0". A field named "message" is combined with the given message in the ways these cases pin
  // down: an empty message takes its value, "a" with "b" gives "ab", and "formatted" with 5 gives
  // "5".
  const Case cases[] = {
      {"", {F{"a", std::int64_t{1}}}, "a=1"},
      {"hello", {F{"a", std::int64_t{1}}}, "hello a=1"},
      {"hello", {}, "hello"},
      {"x", {F{"s", std::string("t u")}, F{"b", true}, F{"d", 1.0}}, "x s=t u b=true d=1.0"},
      {"", {F{"message", std::string("m")}, F{"n", std::uint64_t{2}}}, "m n=2"},
      {"", {F{"message", std::int64_t{5}}}, "5"},
      {"a", {F{"message", std::string("b")}}, "ab"},
      {"formatted", {F{"message", std::int64_t{5}}, F{"n", true}}, "5 n=true"},
  };
  for (const auto& c : cases) {
    // The packet keeps the event's file and line, and takes module_path from the function name
    // "fn".
    zelk_log::Event e{"zelk.t", Level::Warn, "f.cpp", 12, "fn", c.message, c.fields};
    auto p = lb::packet_from_event(e);
    EXPECT_EQ(p.message, c.expected);
    EXPECT_EQ(p.file, "f.cpp");
    EXPECT_EQ(p.line, 12u);
    EXPECT_EQ(p.module_path, "fn");
  }
}

namespace {

// The process's bridge delivers here (the bridge keeps its first sink).
class TestSink : public znc::BatchSink {
 public:
  // A throwing delivery is what ends the drain thread in
  // DeadDrainThreadMakesFlushAnswerFalseAtOnce. A delivery that returns false makes the batch
  // count as lost in FlushAnswersFalseForRecordsThatNeverReachedTheSink.
  bool deliver(std::vector<znc::LogPacket>& batch) override {
    if (fail.exchange(false)) throw std::runtime_error("sink failed");
    if (refuse.exchange(false)) return false;
    std::lock_guard lock(mu);
    for (auto& p : batch) received.push_back(p.message);
    return true;
  }
  // Drop counts from the bridge are summed, so BurstLargerThanTheQueueAddsUp can compare them with
  // what arrived.
  void report_drops(std::uint64_t n) override { drops += n; }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(received, {});
  }
  std::mutex mu;
  std::vector<std::string> received;
  std::atomic<std::uint64_t> drops{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> refuse{false};
};

// Both statics are set up once, by whichever test calls first. Later calls return the same sink
// without installing again.
TestSink& sink() {
  static auto s = std::make_shared<TestSink>();
  static bool installed = [] {
    EXPECT_TRUE(lb::install(s).has_value());
    return true;
  }();
  (void)installed;
  return *s;
}

}  // namespace

TEST(LogBridge, FilteredEventsReachTheSinkInOrder) {
  auto& s = sink();
  // The filter gives a minimum level per target prefix. "zelk.native.indexing.scan" falls under
  // the indexing entry at Debug. Targets with no matching entry are silenced at any level, even
  // Error.
  ASSERT_TRUE(lb::set_filter({{"zelk.native.indexing", Level::Debug}}).has_value());
  ZELK_DEBUG("zelk.native.indexing.scan", "one");
  ZELK_DEBUG("zelk.native.storage.registry", "silenced");
  ASSERT_TRUE(lb::emit_test_event(Level::Info, "zelk.native.indexing", "two").has_value());
  ASSERT_TRUE(lb::emit_test_event(Level::Error, "zelk.native.other", "silenced").has_value());
  // A flush with no deadline waits until every earlier record has been handed to the sink. It
  // answers true when none of them was lost, so the sink then holds exactly "one" and "two", in
  // the order they were logged.
  EXPECT_EQ(lb::flush(std::nullopt).value(), true);
  EXPECT_EQ(s.take(), (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(lb::set_filter({}).has_value());
  // An empty filter silences every target.
  ZELK_ERROR("zelk.native.indexing", "silenced");
  EXPECT_TRUE(lb::flush(std::nullopt).value());
  EXPECT_TRUE(s.take().empty());
}

// However a record came in (an event with fields, a diagnostic event, a
// packet queued as it is), it reaches the sink without a password or a
// signature, and a record without one reaches it as written.
TEST(LogBridge, EveryRecordReachesTheSinkRedacted) {
  auto& s = sink();
  ASSERT_TRUE(lb::set_filter({{"zelk.native.redact", Level::Trace}}).has_value());
  // This flush and take clear out records left by earlier tests, so only this test's records are
  // compared.
  ASSERT_TRUE(lb::flush(std::nullopt).value());
  s.take();
  ZELK_EVENT("zelk.native.redact", Level::Warn, "failed to list directory",
             {"url", std::string("s3://KEY:SECRET@bucket/p")},
             {"error", std::string("invalid bucket name \"KEY:SECRET@bucket\"")});
  ZELK_DEBUG("zelk.native.redact", "resolving credentials for s3 bucket {} via the chain", "user:SECRET@bucket");
  ZELK_TRACE("zelk.native.redact", "read https://h/k?X-Amz-Signature=SECRET&a=1");
  // The password in the userinfo and the sig query value are both redacted, even for a scheme
  // other than s3, https or gs.
  ASSERT_TRUE(lb::emit_test_event(Level::Error, "zelk.native.redact", "memx://u:SECRET@h/x?sig=SECRET").has_value());
  // Packets queued directly bypass the event path, and they are still redacted on the way to the
  // sink.
  lb::queue_packet(*lb::current_queue().value(), Level::Info, "t", "gs://:SECRET@b/k");
  // Here "a:b@c" sits in the path, not in the userinfo, so it is left as written.
  lb::queue_packet(*lb::current_queue().value(), Level::Info, "t", "as written: s3://b/a:b@c");
  EXPECT_TRUE(lb::flush(std::nullopt).value());
  EXPECT_EQ(s.take(), (std::vector<std::string>{
                          "failed to list directory url=s3://KEY:<redacted>@bucket/p error=invalid bucket name "
                          "\"KEY:<redacted>@bucket\"",
                          "resolving credentials for s3 bucket user:<redacted>@bucket via the chain",
                          "read https://h/k?X-Amz-Signature=<redacted>&a=1",
                          "memx://u:<redacted>@h/x?sig=<redacted>",
                          "gs://:<redacted>@b/k",
                          "as written: s3://b/a:b@c",
                      }));
  ASSERT_TRUE(lb::set_filter({}).has_value());
}

TEST(LogBridge, RestartDispatchesWhatTheOldQueueHeld) {
  auto& s = sink();
  auto old = lb::current_queue().value();
  // These 100 packets sit on the queue that is about to be replaced.
  for (int i = 0; i < 100; ++i) lb::queue_packet(*old, Level::Warn, "t", std::to_string(i));
  // Resetting installs a new queue, but the records already on the old one are still dispatched.
  // Each of the 100 is then either delivered or counted as dropped on the old queue, and order is
  // kept: the first to arrive is "0".
  lb::reset_for_fork();
  EXPECT_NE(lb::current_queue().value(), old);
  EXPECT_TRUE(old->wait_handed_on(old->flush_mark(), std::nullopt).value());
  EXPECT_TRUE(lb::flush(std::nullopt).value());
  auto got = s.take();
  ASSERT_EQ(got.size() + old->dropped.load(), 100u);
  EXPECT_EQ(got.front(), "0");
}

TEST(LogBridge, DeadDrainThreadMakesFlushAnswerFalseAtOnce) {
  auto& s = sink();
  auto q = lb::current_queue().value();
  // The next delivery throws, which ends the drain thread.
  s.fail = true;
  lb::queue_packet(*q, Level::Warn, "t", "boom");
  (void)q->wait_handed_on(q->flush_mark(), std::nullopt);
  // The thread has ended; later packets are dropped and flush does not wait.
  lb::queue_packet(*q, Level::Warn, "t", "after");
  // With no drain thread left, "after" can never be delivered, so the flush answers false without
  // waiting.
  EXPECT_FALSE(lb::flush(std::nullopt).value());
  // The reset starts a fresh queue and drain, and delivery works again.
  lb::reset_for_fork();
  lb::queue_packet(*lb::current_queue().value(), Level::Warn, "t", "restarted");
  EXPECT_TRUE(lb::flush(std::nullopt).value());
  auto got = s.take();
  EXPECT_EQ(got, std::vector<std::string>{"restarted"});
}

TEST(LogBridge, FlushAnswersFalseForRecordsThatNeverReachedTheSink) {
  auto& s = sink();
  ASSERT_TRUE(lb::set_filter({{"zelk.native.lost", Level::Debug}}).has_value());
  ASSERT_TRUE(lb::flush(std::nullopt).value());
  s.take();
  // The next batch is refused, so "lost" counts as lost and the flush after it answers false.
  s.refuse = true;
  ASSERT_TRUE(lb::emit_test_event(Level::Error, "zelk.native.lost", "lost").has_value());
  EXPECT_FALSE(lb::flush(std::nullopt).value());
  // Answered for once: a later flush speaks for its own records.
  ASSERT_TRUE(lb::emit_test_event(Level::Error, "zelk.native.lost", "kept").has_value());
  // The earlier loss was already reported, so it does not turn this answer false as well.
  EXPECT_TRUE(lb::flush(std::nullopt).value());
  EXPECT_EQ(s.take(), std::vector<std::string>{"kept"});
}

// A step that fails while holding the bridge's lock before it changed
// anything (an allocation) passes its failure on and leaves the bridge as
// it was, usable.
TEST(LogBridge, AStepThatFailedBeforeChangingAnythingLeavesTheLockUsable) {
  auto& s = sink();
  std::string failing;
  // The hook runs at named steps while the bridge's lock is held. Throwing bad_alloc there stands
  // for an allocation that fails before anything changed.
  znc::test_hooks::set_locked_step([&](std::string_view step) {
    if (step == failing) throw std::bad_alloc();
  });
  failing = "log_bridge.set_filter";
  EXPECT_THROW((void)lb::set_filter({{"zelk.native.held", Level::Debug}}), std::bad_alloc);
  failing = "log_bridge.install";
  EXPECT_THROW((void)lb::install(std::make_shared<TestSink>()), std::bad_alloc);
  znc::test_hooks::set_locked_step(nullptr);

  EXPECT_TRUE(lb::installed());
  ASSERT_TRUE(lb::set_filter({{"zelk.native.held", Level::Debug}}).has_value());
  ASSERT_TRUE(lb::flush(std::nullopt).value());
  s.take();
  ASSERT_TRUE(lb::emit_test_event(Level::Info, "zelk.native.held", "after").has_value());
  EXPECT_TRUE(lb::flush(std::nullopt).value());
  EXPECT_EQ(s.take(), std::vector<std::string>{"after"});
}

TEST(LogBridge, BurstLargerThanTheQueueAddsUp) {
  auto& s = sink();
  s.take();
  s.drops = 0;
  auto q = lb::current_queue().value();
  // Four threads push 20000 packets with nothing waiting between them, so the queue fills and some
  // are dropped.
  constexpr int kWorkers = 4, kEach = 5000;
  std::vector<std::thread> ts;
  for (int w = 0; w < kWorkers; ++w) {
    ts.emplace_back([q] {
      for (int i = 0; i < kEach; ++i) lb::queue_packet(*q, Level::Warn, "t", "x");
    });
  }
  for (auto& t : ts) t.join();
  // Records of the flush's own span that found the queue full make it False,
  // once.
  const bool answer = lb::flush(std::nullopt).value();
  // The answer is false exactly when some of these packets were dropped.
  EXPECT_EQ(answer, s.drops.load() == 0);
  // The drops were reported by the first flush, so a second flush answers true.
  EXPECT_TRUE(lb::flush(std::nullopt).value());
  // Every packet is either delivered or reported as dropped.
  EXPECT_EQ(s.take().size() + s.drops.load(), std::uint64_t{kWorkers} * kEach);
}
