/*
 * Tests the skip store that suppresses rescans of URLs and prefixes after failures. Each failure
 * kind has backoff delays that grow with each repeat and then saturate, and a multiplier stretches
 * only some kinds. Expired entries stay listed but stop suppressing. Further cases cover prefixes
 * that cover at slash boundaries, the removal calls, reconciling entries against a directory
 * listing, dropping an object file's entry once a stat shows it changed, and probe decisions.
 * Every store reads a FakeClock, so expiry happens only at explicit advance calls. The last cases
 * check process-wide registries and the held records that scan_io weighs against a store's clear
 * counter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "zelk_indexing/scan_io.hpp"
#include "zelk_indexing/skips.hpp"
#include "zelk_storage/error.hpp"

namespace {

using namespace std::chrono_literals;
using zelk_indexing::skips::Instant;
using zelk_indexing::skips::SkipReason;
using zelk_indexing::skips::Skips;
using zelk_indexing::skips::WallTime;
using zelk_url::PrefixKey;
using Kind = SkipReason::Kind;

// A monotonic clock and a wall clock that only move when told to.
struct FakeClock {
  // Both clocks start far from their epoch, so expressions such as recording - 1s or seen - 1s
  // stay well above zero.
  Instant mono = Instant{} + 1000h;
  WallTime wall = WallTime{} + 480000h;
  // The lambdas capture this, so the FakeClock must outlive every Skips built from it. A later
  // advance then moves the time those stores see.
  zelk_indexing::skips::Clocks clocks() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
  // Both clocks move by the same amount, so wall and monotonic time stay in step. Each cast
  // truncates d to that clock's own tick.
  void advance(std::chrono::nanoseconds d) {
    mono += std::chrono::duration_cast<Instant::duration>(d);
    wall += std::chrono::duration_cast<WallTime::duration>(d);
  }
};

// Takes the first Leaf-scoped entry that applying returns and gives retry_at minus recorded_at in
// whole seconds. It returns -1s when no leaf entry applies, a value no delay table produces.
std::chrono::seconds delay_of(Skips& s, const std::string& url) {
  for (const auto& [scope, entry] : s.applying(url)) {
    if (scope.kind == zelk_indexing::skips::SkipScope::Kind::Leaf) {
      return std::chrono::duration_cast<std::chrono::seconds>(entry.retry_at - entry.recorded_at);
    }
  }
  return std::chrono::seconds(-1);
}

// Each row lists the delay expected after the 1st, 2nd, ... recording of one kind on the same
// leaf, and the last value repeats. For NetworkError, five recordings give 10, 30, 60, 120 and 120
// seconds, so the table stops growing at its final step.
TEST(SkipBackoff, DelayTablesSaturate) {
  struct Case {
    Kind kind;
    std::vector<int> delays;
  };
  const Case cases[] = {
      {Kind::NetworkError, {10, 30, 60, 120, 120}},
      {Kind::Timeout, {10, 30, 60, 120, 120}},
      {Kind::RaceNotFound, {10, 10, 10, 10}},
      {Kind::Unmarked, {30, 300, 1800, 3600, 3600}},
      {Kind::PermissionDenied, {3600, 3600}},
      {Kind::MalformedContent, {21600, 21600}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Skips s(clock.clocks());
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      s.record_leaf("s3://b/x", SkipReason::of(c.kind));
      EXPECT_EQ(delay_of(s, "s3://b/x").count(), c.delays[i]) << SkipReason::of(c.kind).name() << " #" << i;
      // The first recording leaves retries at 0 and each repeat adds one. front() is the leaf,
      // since nothing else was recorded in this store.
      EXPECT_EQ(s.applying("s3://b/x").front().second.retries, i);
    }
  }
}

// In these rows NetworkError and Unmarked scale with the multiplier, while PermissionDenied and
// MalformedContent keep their table values. A multiplier of -1.0 leaves Timeout at its base 10s,
// and 1e300 turns the 10s NetworkError delay into kNeverExpires.
TEST(SkipBackoff, MultiplierScalesOnlyTransient) {
  struct Case {
    double multiplier;
    Kind kind;
    std::chrono::nanoseconds delay;
  };
  const Case cases[] = {
      {2.0, Kind::NetworkError, 20s},  {2.0, Kind::PermissionDenied, 3600s}, {0.5, Kind::NetworkError, 5s},
      {0.0, Kind::Unmarked, 0s},       {0.0, Kind::MalformedContent, 21600s}, {-1.0, Kind::Timeout, 10s},
      {1e300, Kind::NetworkError, zelk_indexing::skips::kNeverExpires},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Skips s(clock.clocks());
    s.set_multiplier(c.multiplier);
    s.record_leaf("u", SkipReason::of(c.kind));
    const auto e = s.applying("u").front().second;
    EXPECT_EQ(e.retry_at - e.recorded_at, c.delay) << c.multiplier << " " << SkipReason::of(c.kind).name();
  }
  // Multiplier 0: expired at once, so it no longer suppresses.
  FakeClock clock;
  Skips s(clock.clocks());
  // A zero multiplier makes retry_at equal recorded_at, so the entry already counts as expired at
  // the instant it was written.
  s.set_multiplier(0.0);
  s.record_leaf("u", SkipReason::of(Kind::NetworkError));
  EXPECT_FALSE(s.should_skip("u"));
}

TEST(SkipBackoff, UnregisteredTypeNeverExpiresAndReasonIsReplaced) {
  FakeClock clock;
  Skips s(clock.clocks());
  // record_leaf reports whether an active entry already existed. It gives false for this first
  // recording and true below, because the never-expiring entry is still active.
  EXPECT_FALSE(s.record_leaf("u", SkipReason::unregistered_type("Widget")));
  const auto e = s.applying("u").front().second;
  EXPECT_EQ(e.retry_at - e.recorded_at, zelk_indexing::skips::kNeverExpires);
  // Fifty years of clock time still leaves the UnregisteredType entry in force.
  clock.advance(std::chrono::hours(24 * 365 * 50));
  EXPECT_TRUE(s.should_skip("u"));
  // A different reason replaces the old one but keeps counting.
  EXPECT_TRUE(s.record_leaf("u", SkipReason::of(Kind::NetworkError)));
  const auto f = s.applying("u").front().second;
  EXPECT_EQ(f.reason.kind, Kind::NetworkError);
  // The retry count carries over from the replaced reason, so NetworkError starts at its second
  // step: retries is 1 and the delay is 30s rather than 10s.
  EXPECT_EQ(f.retries, 1u);
  EXPECT_EQ(f.retry_at - f.recorded_at, 30s);
}

TEST(SkipStore, ExpiredEntriesStayButStopSuppressing) {
  FakeClock clock;
  Skips s(clock.clocks());
  s.record_leaf("s3://b/d/x", SkipReason::of(Kind::NetworkError));
  EXPECT_TRUE(s.should_skip("s3://b/d/x"));
  // 10s is exactly the first NetworkError delay, so an entry whose retry_at has been reached
  // already counts as expired.
  clock.advance(10s);
  EXPECT_FALSE(s.should_skip("s3://b/d/x"));
  ASSERT_EQ(s.snapshot().size(), 1u);
  EXPECT_EQ(s.reason_for("s3://b/d/x")->kind, Kind::NetworkError);
  // Recording into an expired entry reports it inactive and counts on.
  EXPECT_FALSE(s.record_leaf("s3://b/d/x", SkipReason::of(Kind::NetworkError)));
  EXPECT_EQ(delay_of(s, "s3://b/d/x"), 30s);
  // An expired leaf under an active covering prefix is still suppressed.
  clock.advance(31s);
  s.record_prefix(PrefixKey("s3://b/d"), SkipReason::of(Kind::PermissionDenied));
  EXPECT_TRUE(s.should_skip("s3://b/d/x"));
}

TEST(SkipStore, PrefixEntriesCoverAtSlashBoundaries) {
  FakeClock clock;
  Skips s(clock.clocks());
  s.record_prefix(PrefixKey("s3://bucket/data"), SkipReason::of(Kind::NetworkError));
  EXPECT_TRUE(s.should_skip("s3://bucket/data"));
  EXPECT_TRUE(s.should_skip("s3://bucket/data/x/object.zelk.json"));
  EXPECT_FALSE(s.should_skip("s3://bucket/database"));
  // reason_for finds the prefix entry under its key with or without a trailing slash. It returns
  // nothing for a child URL, because it looks up entries recorded at that location, not entries
  // that cover it.
  EXPECT_EQ(s.reason_for("s3://bucket/data/")->kind, Kind::NetworkError);
  EXPECT_FALSE(s.reason_for("s3://bucket/data/x"));
}

TEST(SkipStore, Removals) {
  FakeClock clock;
  Skips s(clock.clocks());
  auto reason = SkipReason::of(Kind::NetworkError);
  // retry: the exact leaf text and the prefix entry of its key.
  s.record_leaf("s3://bucket/data/", reason);
  s.record_leaf("s3://bucket/data", reason);
  s.record_prefix(PrefixKey("s3://bucket/data"), reason);
  EXPECT_TRUE(s.retry("s3://bucket/data/"));
  EXPECT_TRUE(s.reason_for("s3://bucket/data"));
  EXPECT_EQ(s.snapshot().size(), 1u);
  // The result is false when no entry matched.
  EXPECT_FALSE(s.retry("s3://nothing"));

  // retry_under: at or below the key, not siblings or parents.
  Skips u(clock.clocks());
  u.record_leaf("s3://bucket/data/a", reason);
  u.record_prefix(PrefixKey("s3://bucket/data/sub"), reason);
  u.record_leaf("s3://bucket/database", reason);
  u.record_prefix(PrefixKey("s3://bucket"), reason);
  EXPECT_EQ(u.retry_under(PrefixKey("s3://bucket/data/")), 2u);
  EXPECT_EQ(u.snapshot().size(), 2u);

  // retry_covering: the leaf and every covering prefix.
  Skips c(clock.clocks());
  c.record_leaf("s3://b/p/x", reason);
  c.record_prefix(PrefixKey("s3://b/p"), reason);
  c.record_prefix(PrefixKey("s3://b"), reason);
  c.record_prefix(PrefixKey("s3://b/p/x/deeper"), reason);
  // The leaf and the two prefixes above it go, giving 3. The deeper prefix below the leaf stays as
  // the one remaining entry.
  EXPECT_EQ(c.retry_covering("s3://b/p/x"), 3u);
  EXPECT_EQ(c.snapshot().size(), 1u);

  // forget_by_type: exactly that type name.
  Skips f(clock.clocks());
  f.record_leaf("a", SkipReason::unregistered_type("Widget"));
  f.record_leaf("b", SkipReason::unregistered_type("Widgets"));
  f.record_prefix(PrefixKey("s3://b/w"), SkipReason::unregistered_type("Widget"));
  // Matching is on the exact type name across both leaves and prefixes, so the Widgets leaf
  // survives.
  EXPECT_EQ(f.forget_by_type("Widget"), 2u);
  EXPECT_EQ(f.snapshot().size(), 1u);
}

TEST(SkipStore, ClearableLooksAtTheLeafFirst) {
  FakeClock clock;
  Skips s(clock.clocks());
  auto not_type = [](const zelk_indexing::skips::SkipEntry& e) { return e.reason.kind != Kind::UnregisteredType; };
  s.record_leaf("s3://b/x", SkipReason::unregistered_type("W"));
  s.record_prefix(PrefixKey("s3://b/x"), SkipReason::of(Kind::NetworkError));
  // The leaf's own UnregisteredType entry fails the predicate, so the result is empty even though
  // a NetworkError prefix with the same key would pass.
  EXPECT_FALSE(s.clearable("s3://b/x", not_type));
  s.record_prefix(PrefixKey("s3://b/y"), SkipReason::of(Kind::NetworkError));
  EXPECT_EQ(s.clearable("s3://b/y", not_type)->str(), "s3://b/y");
}

TEST(SkipStore, ReconcileListing) {
  FakeClock clock;
  Skips s(clock.clocks());
  auto reason = SkipReason::of(Kind::NetworkError);
  s.record_leaf("/d/gone", reason);
  s.record_leaf("/d/later", reason);
  s.record_leaf("/d/same", reason);
  s.record_leaf("/d/sub/y", reason);
  s.record_leaf("/e/x", reason);
  const WallTime recorded = clock.wall;
  clock.advance(5s);
  // The listing gives each child of /d with a modification time. gone is absent and its entry
  // goes. later changed after the recording and goes. same is unchanged and stays. sub is listed,
  // so the nested y entry stays. /e/x lies outside /d and is untouched.
  s.reconcile_listing(PrefixKey("/d"), {{"/d/later", recorded + 1s}, {"/d/same", recorded}, {"/d/sub", recorded}});
  EXPECT_FALSE(s.reason_for("/d/gone"));
  EXPECT_FALSE(s.reason_for("/d/later"));
  EXPECT_TRUE(s.reason_for("/d/same"));
  EXPECT_TRUE(s.reason_for("/d/sub/y"));
  EXPECT_TRUE(s.reason_for("/e/x"));
}

// An object file's own entry of a reason a change lifts (malformed, an
// unregistered type, permission) goes once a stat finds the file changed
// since the failure: another time or size than the read saw, a time later
// than the recording when the read saw none, or no file at all. Other
// reasons, and a file as it was, keep it.
TEST(SkipStore, AnObjectFilesEntryGoesOnceTheFileChanged) {
  using zelk_indexing::skips::FileStamp;
  // seen lies well before the FakeClock wall time, so comparisons against the recorded stamp stay
  // apart from comparisons against the recording time.
  const WallTime seen = WallTime{} + 470000h;
  const FileStamp as_read{seen, 100};
  struct Case {
    const char* name;
    SkipReason reason;
    std::optional<FileStamp> recorded;
    // A time relative to the recording (when the stamp has one, `seen`).
    std::optional<FileStamp> now;
    bool dropped;
  };
  const auto at = [](WallTime t, std::uint64_t size) { return std::optional<FileStamp>(FileStamp{t, size}); };
  FakeClock clock;
  // Every FakeClock starts at the same wall time, so recording is the time each fresh store stamps
  // on its record_leaf below.
  const WallTime recording = clock.wall;
  const Case cases[] = {
      {"as read", SkipReason::of(Kind::MalformedContent), as_read, as_read, false},
      {"another time", SkipReason::of(Kind::MalformedContent), as_read, at(seen + 1ns, 100), true},
      {"an earlier time", SkipReason::of(Kind::MalformedContent), as_read, at(seen - 1s, 100), true},
      {"another size", SkipReason::unregistered_type("Tabel"), as_read, at(seen, 101), true},
      {"gone", SkipReason::of(Kind::PermissionDenied), as_read, std::nullopt, true},
      {"without a time", SkipReason::of(Kind::MalformedContent), as_read, FileStamp{std::nullopt, 100}, true},
      {"no stamp, older", SkipReason::of(Kind::PermissionDenied), std::nullopt, at(recording - 1s, 7), false},
      {"no stamp, as old", SkipReason::of(Kind::PermissionDenied), std::nullopt, at(recording, 7), false},
      {"no stamp, newer", SkipReason::of(Kind::PermissionDenied), std::nullopt, at(recording + 1s, 7), true},
      {"transient", SkipReason::of(Kind::NetworkError), as_read, at(seen + 1s, 100), false},
      {"transient, gone", SkipReason::of(Kind::Timeout), as_read, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock fresh;
    Skips s(fresh.clocks());
    s.record_leaf("/p/t/object.zelk.json", c.reason, c.recorded);
    fresh.advance(10s);
    // drop_if_changed returns whether it removed the entry, and reason_for confirms the store
    // agrees.
    EXPECT_EQ(s.drop_if_changed("/p/t/object.zelk.json", c.now), c.dropped);
    EXPECT_EQ(s.reason_for("/p/t/object.zelk.json").has_value(), !c.dropped);
  }
  Skips s(clock.clocks());
  // With no entry there is nothing to drop, even when the stat finds no file.
  EXPECT_FALSE(s.drop_if_changed("/p/none", std::nullopt));
}

// What a probe of an object file does about the store: read freely, stay
// away, or stat the file first because only its own entry of a reason a
// change lifts holds it.
TEST(SkipStore, ProbeCheck) {
  using zelk_indexing::skips::ProbeCheck;
  FakeClock clock;
  Skips s(clock.clocks());
  s.record_leaf("/r/p/t1/object.zelk.json", SkipReason::of(Kind::MalformedContent));
  s.record_leaf("/r/p/t2/object.zelk.json", SkipReason::of(Kind::NetworkError));
  s.record_leaf("/r/p/t3/object.zelk.json", SkipReason::unregistered_type("Tabel"));
  s.record_prefix(PrefixKey("/r/q"), SkipReason::of(Kind::PermissionDenied));
  s.record_leaf("/r/q/t1/object.zelk.json", SkipReason::of(Kind::MalformedContent));
  s.record_leaf("/r/p/t4", SkipReason::of(Kind::NetworkError));
  s.record_leaf("/r/p/t4/object.zelk.json", SkipReason::of(Kind::MalformedContent));
  s.record_leaf("/r/c.yaml", SkipReason::of(Kind::PermissionDenied));
  const struct {
    const char* key;
    const char* url;
    ProbeCheck check;
  } cases[] = {
      {"/r/p/t0", "/r/p/t0/object.zelk.json", ProbeCheck::Free},
      {"/r/p/t1", "/r/p/t1/object.zelk.json", ProbeCheck::StatFirst},
      {"/r/p/t2", "/r/p/t2/object.zelk.json", ProbeCheck::Suppressed},
      {"/r/p/t3", "/r/p/t3/object.zelk.json", ProbeCheck::StatFirst},
      {"/r/q/t1", "/r/q/t1/object.zelk.json", ProbeCheck::Suppressed},
      {"/r/p/t4", "/r/p/t4/object.zelk.json", ProbeCheck::Suppressed},
      {"/r/c.yaml", "/r/c.yaml", ProbeCheck::StatFirst},
  };
  // t0 has no entry and reads freely. t1 and t3 are held only by their own leaf with a reason a
  // change lifts, so they need StatFirst. t2 is held by NetworkError, /r/q/t1 by an active
  // PermissionDenied prefix, and t4 by its directory's own NetworkError leaf. c.yaml is its own
  // key with PermissionDenied, so it needs StatFirst.
  for (const auto& c : cases) EXPECT_EQ(s.probe_check(c.key, c.url), c.check) << c.url;
  // An entry that ran out holds nothing.
  clock.advance(21601s);
  EXPECT_EQ(s.probe_check("/r/p/t1", "/r/p/t1/object.zelk.json"), ProbeCheck::Free);
}

TEST(SkipClassify, OrderOfTests) {
  using zelk_storage::IoErrorKind;
  using zelk_storage::StorageError;
  auto nf = StorageError::io(IoErrorKind::NotFound, "gone");
  // The boolean decides what NotFound means: true yields no reason at all, false yields
  // RaceNotFound.
  EXPECT_FALSE(zelk_indexing::skips::classify_storage_error(nf, true));
  EXPECT_EQ(zelk_indexing::skips::classify_storage_error(nf, false)->kind, Kind::RaceNotFound);
  auto denied = StorageError::io(IoErrorKind::PermissionDenied, "timed out while refusing");
  // The message mentions timing out, but the error kind decides, so the result is
  // PermissionDenied.
  EXPECT_EQ(zelk_indexing::skips::classify_storage_error(denied, false)->kind, Kind::PermissionDenied);
  EXPECT_EQ(zelk_indexing::skips::classify_storage_error(StorageError::io(IoErrorKind::TimedOut, "t"), false)->kind,
            Kind::Timeout);
  EXPECT_EQ(zelk_indexing::skips::classify_storage_error(StorageError::http("boom"), false)->kind, Kind::NetworkError);
}

// The fork reset's step: no store is passed over because a thread reads it.
TEST(SkipRegistry, ClearAllEmptiesEveryLiveStoreWaitingForABusyOne) {
  auto a = zelk_indexing::skips::registry::new_store();
  auto b = zelk_indexing::skips::registry::new_store();
  a->skips.record_leaf("u", SkipReason::of(Kind::NetworkError));
  a->skips.set_multiplier(3.0);
  b->skips.record_leaf("u", SkipReason::of(Kind::NetworkError));
  {
    // Holding b's shared lock makes clear_all wait on b. The 50ms sleep would have let it finish
    // if it had passed b over.
    std::shared_lock busy(b->mu);
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
      zelk_indexing::skips::registry::clear_all();
      cleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cleared.load());
    busy.unlock();
    clearer.join();
  }
  EXPECT_TRUE(a->skips.snapshot().empty());
  // clear_all also puts the multiplier back to 1.0.
  EXPECT_EQ(a->skips.multiplier(), 1.0);
  EXPECT_TRUE(b->skips.snapshot().empty());
  // live holds shared pointers, which keep both stores alive until it is cleared.
  auto live = zelk_indexing::skips::registry::live_stores();
  auto listed = [](const zelk_indexing::skips::SkipStore* store) {
    const auto now = zelk_indexing::skips::registry::live_stores();
    return std::any_of(now.begin(), now.end(), [&](const auto& s) { return s.get() == store; });
  };
  EXPECT_TRUE(listed(a.get()));
  EXPECT_TRUE(listed(b.get()));
  // No store is created between the drop and the check, so the dropped one's
  // address cannot have been taken by another.
  const auto* dropped = b.get();
  b.reset();
  // b leaves live_stores only once both the test's pointer and the live copy are released.
  live.clear();
  EXPECT_FALSE(listed(dropped));
  EXPECT_TRUE(listed(a.get()));
}

TEST(SkipWarnedTypes, RecordForgetClear) {
  using namespace zelk_indexing::skips::warned_types;
  // record_and_check is true only the first time a name is seen since the last forget or
  // clear_all.
  EXPECT_TRUE(record_and_check("SkipTestType"));
  EXPECT_FALSE(record_and_check("SkipTestType"));
  forget("SkipTestType");
  EXPECT_TRUE(record_and_check("SkipTestType"));
  clear_all();
  EXPECT_TRUE(record_and_check("SkipTestType"));
}

TEST(ScanIo, ClearOnSuccessSparesUnregisteredTypeAndCoveringPrefixes) {
  auto store = zelk_indexing::skips::registry::new_store();
  zelk_indexing::scan_io::record_leaf(store, "s3://b/p/x", SkipReason::of(Kind::NetworkError));
  EXPECT_TRUE(zelk_indexing::scan_io::clear_on_success(store, "s3://b/p/x"));
  zelk_indexing::scan_io::record_leaf(store, "s3://b/p/w", SkipReason::unregistered_type("W"));
  // A success does not clear an UnregisteredType leaf.
  EXPECT_FALSE(zelk_indexing::scan_io::clear_on_success(store, "s3://b/p/w"));
  zelk_indexing::scan_io::record_prefix(store, PrefixKey("s3://b/p/q"), SkipReason::of(Kind::Timeout));
  zelk_indexing::scan_io::record_prefix(store, PrefixKey("s3://b"), SkipReason::of(Kind::Timeout));
  EXPECT_TRUE(zelk_indexing::scan_io::clear_on_success(store, "s3://b/p/q"));
  EXPECT_TRUE(store->skips.reason_for("s3://b"));
}

// A failure held back from recording (a project waiting for its turn) is
// dropped by a clear made meanwhile only when that clear would have removed
// its entry; clears of other locations leave it to be recorded.
TEST(ScanIo, HeldRecordsAreDroppedOnlyByClearsThatCoverThem) {
  using Clear = std::function<void(Skips&)>;
  const auto retry = [](std::string u) { return Clear([u](Skips& s) { s.retry(u); }); };
  const auto covering = [](std::string u) { return Clear([u](Skips& s) { s.retry_covering(u); }); };
  const auto under = [](std::string k) { return Clear([k](Skips& s) { s.retry_under(PrefixKey(k)); }); };
  struct Case {
    const char* name;
    Clear clear;
    bool leaf_kept;    // a held leaf record at s3://b/p/runs/r1/object.zelk.json
    bool prefix_kept;  // a held prefix record at s3://b/p/runs
  };
  const Case cases[] = {
      {"retry of another URL", retry("s3://b/q/x"), true, true},
      {"retry of the leaf", retry("s3://b/p/runs/r1/object.zelk.json"), false, true},
      {"retry of the directory", retry("s3://b/p/runs/"), true, false},
      {"retry_under of another prefix", under("s3://b/q"), true, true},
      {"retry_under of a sibling that extends the name", under("s3://b/p/run"), true, true},
      {"retry_under above both", under("s3://b/p"), false, false},
      {"retry_covering below the prefix", covering("s3://b/p/runs/r2"), true, false},
      {"retry_covering elsewhere", covering("s3://b/other/x"), true, true},
      {"reset", [](Skips& s) { s.reset(); }, false, false},
  };
  const std::string leaf = "s3://b/p/runs/r1/object.zelk.json";
  const std::string dir = "s3://b/p/runs";
  for (const auto& c : cases) {
    auto store = zelk_indexing::skips::registry::new_store();
    // met is the clear count taken before the clear runs. Passing it to the record calls lets them
    // weigh every clear made since the failure.
    const std::uint64_t met = store->skips.clears();
    c.clear(store->skips);
    zelk_indexing::scan_io::record_leaf(store, leaf, SkipReason::of(Kind::NetworkError), met);
    zelk_indexing::scan_io::record_prefix(store, PrefixKey(dir), SkipReason::of(Kind::Timeout), met);
    EXPECT_EQ(store->skips.reason_for(leaf).has_value(), c.leaf_kept) << c.name;
    EXPECT_EQ(store->skips.reason_for(dir).has_value(), c.prefix_kept) << c.name;
  }
  // A record held past every clear the store remembers counts as cleared.
  auto store = zelk_indexing::skips::registry::new_store();
  const std::uint64_t met = store->skips.clears();
  // 5000 unrelated clears carry met beyond what the store remembers, so the held leaf is dropped
  // even though none of those clears covered it.
  for (int i = 0; i < 5000; ++i) store->skips.retry("s3://b/elsewhere");
  zelk_indexing::scan_io::record_leaf(store, leaf, SkipReason::of(Kind::NetworkError), met);
  EXPECT_FALSE(store->skips.reason_for(leaf));
}

}  // namespace
