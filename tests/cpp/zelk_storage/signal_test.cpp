/*
 * Tests the change-signal layer of zelk_storage: the timestamp payload, tokens built from metadata
 * or freshly minted, not-found classification, and the async operations change_token,
 * mark_changed, seed_if_unmarked and write_local_atomic against real files. Each async call is
 * driven to completion on the worker executor by run, which blocks the test thread on a promise.
 * SignalStorageTest gives each test its own mkdtemp directory and a new StorageRegistry, and
 * removes the directory in TearDown. Tests that change the working directory or register a
 * process-wide scope undo that before their assertions, so a failing assertion cannot leave the
 * change behind for later tests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelk_log/log.hpp"
#include "zelk_log/memory_sink.hpp"
#include "zelk_storage/async_signal.hpp"
#include "zelk_storage/default_signal.hpp"
#include "zelk_storage/exec.hpp"
#include "zelk_storage/registry.hpp"
#include "zelk_storage/scopes.hpp"

namespace {

namespace fs = std::filesystem;
namespace ds = zelk_storage::default_signal;
namespace as = zelk_storage::async_signal;
using zelk_storage::StorageError;
using zelk_storage::registry::StorageRegistry;
using zelk_url::Url;

// Awaits op and stores its value in out. The promise lives in run's frame, which stays alive
// because run blocks on the future until set_value has been called.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> op, std::promise<T>& out) {
  out.set_value(co_await std::move(op));
}

// Drives one awaitable on the worker pool and waits for its value.
template <class T>
T run(asio::awaitable<T> op) {
  std::promise<T> out;
  auto value = out.get_future();
  // Detached, so the promise is the only channel for the result.
  asio::co_spawn(zelk_storage::exec::worker_executor(), deliver(std::move(op), out),
                 asio::detached);
  return value.get();
}

// Builds a system_clock time from civil UTC fields. The nanosecond part is duration_cast to the
// clock's own period, so on a coarser clock it is truncated.
std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                                          std::int64_t ns) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         duration_cast<system_clock::duration>(nanoseconds(ns));
}

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string,
// because the stream iterator starts at end.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the filenames of dir's direct entries only. directory_iterator throws if dir does not
// exist.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The fraction is truncated to microseconds, not rounded: 250'999 ns gives .000250. The 1969 case
// shows that a time just before the epoch keeps its calendar second and yields .999999.
TEST(SignalPayload, RendersMicrosecondsTruncatedWithNumericOffset) {
  struct Case {
    std::chrono::system_clock::time_point at;
    const char* timestamp;
  } cases[] = {
      {utc(2025, 3, 7, 9, 5, 1, 250'999), "2025-03-07T09:05:01.000250+00:00"},
      {utc(1970, 1, 1, 0, 0, 0, 0), "1970-01-01T00:00:00.000000+00:00"},
      {utc(2024, 2, 29, 23, 59, 59, 999'999'999), "2024-02-29T23:59:59.999999+00:00"},
      {utc(1969, 12, 31, 23, 59, 59, 999'999'999), "1969-12-31T23:59:59.999999+00:00"},
      {utc(2000, 12, 31, 12, 0, 0, 1'000), "2000-12-31T12:00:00.000001+00:00"},
  };
  for (const auto& c : cases) {
    const std::string payload = ds::render_timestamp_payload_at(c.at);
    EXPECT_EQ(payload, std::string("{\"timestamp\":\"") + c.timestamp + "\"}");
    // 48 is the 14-character prefix {"timestamp":" plus a 32-character timestamp plus the closing
    // "}.
    EXPECT_EQ(payload.size(), 48u);
  }
}

TEST(SignalPayload, CurrentPayloadIsOneTimestampMember) {
  const auto before = std::chrono::system_clock::now();
  const std::string payload = ds::render_timestamp_payload();
  auto json = nlohmann::json::parse(payload);
  ASSERT_TRUE(json.is_object());
  ASSERT_EQ(json.size(), 1u);
  const std::string ts = json.at("timestamp").get<std::string>();
  // 32 characters: 19 for YYYY-MM-DDTHH:MM:SS, 7 for .ffffff, and 6 for +00:00, which therefore
  // starts at offset 26.
  EXPECT_EQ(ts.size(), 32u);
  EXPECT_EQ(ts.substr(26), "+00:00");
  // Not earlier than the second we started in.
  EXPECT_GE(ts.substr(0, 19), ds::render_timestamp_payload_at(before).substr(14, 19));
}

// The etag wins whenever one is present. An mtime of 2^70 ns renders in full, so Nanos must be
// wider than 64 bits. With neither field set, the token is empty.
TEST(SignalTokens, MetadataTokenForms) {
  struct Case {
    std::optional<ds::Nanos> mtime;
    std::optional<std::string> etag;
    const char* token;
  } cases[] = {
      {1'700'000'000'123'456'789, std::string("\"abc\""), "etag:\"abc\""},
      {std::nullopt, std::string("v1"), "etag:v1"},
      {1'700'000'000'123'456'789, std::nullopt, "mtime:1700000000123456789"},
      {ds::Nanos(1) << 70, std::nullopt, "mtime:1180591620717411303424"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((ds::SignalMetadata{c.mtime, c.etag}.as_token()), c.token);
  }
}

// 1000 tokens minted in a row must all be distinct and all recognised as fresh.
TEST(SignalTokens, FreshTokensNeverRepeatAndAreRecognised) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string t = ds::fresh_token();
    EXPECT_TRUE(ds::is_fresh_token(t)) << t;
    EXPECT_TRUE(seen.insert(t).second) << t;
  }
  const std::string t = ds::fresh_token();
  // A fresh token begins with the process id and then a thread id.
  const std::string head = "fresh:" + std::to_string(::getpid()) + ":ThreadId(";
  EXPECT_EQ(t.rfind(head, 0), 0u) << t;

  struct Case {
    const char* text;
    bool fresh;
  } cases[] = {{"fresh:x", true}, {"fresh:", true},   {"fresh", false},
               {"Fresh:x", false}, {"mtime:1", false}, {"", false}};
  // Recognition is a case-sensitive prefix test on "fresh:", so "fresh:" alone counts but "fresh"
  // and "Fresh:x" do not.
  for (const auto& c : cases) EXPECT_EQ(ds::is_fresh_token(c.text), c.fresh) << c.text;
}

// Only a structured NotFound kind counts. An HTTP error whose text mentions 404 does not.
TEST(SignalTokens, NotFoundClassification) {
  namespace os = zelk_storage::object_store;
  struct Case {
    StorageError error;
    bool not_found;
  } cases[] = {
      {StorageError(os::Error(os::ErrorKind::NotFound, "gone")), true},
      {StorageError::io(zelk_storage::IoErrorKind::NotFound, "no such file"), true},
      {StorageError(os::Error(os::ErrorKind::PermissionDenied, "no")), false},
      {StorageError::io(zelk_storage::IoErrorKind::PermissionDenied, "no"), false},
      {StorageError::http("status 404 not found"), false},
      {StorageError::no_adapter("api"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(as::is_not_found(c.error), c.not_found) << c.error;
}

TEST(SignalTokens, MetadataFromEntryDropsTimesBeforeTheEpoch) {
  using zelk_storage::adapter::DirEntry;
  using zelk_storage::adapter::Time;
  // An mtime one nanosecond before the epoch has no Nanos form and is dropped.
  DirEntry before;
  before.mtime = Time(std::chrono::nanoseconds(-1));
  EXPECT_EQ(as::metadata_from_entry(before).mtime, std::nullopt);

  DirEntry after;
  after.mtime = Time(std::chrono::nanoseconds(42));
  after.etag = "t";
  // A non-negative mtime converts to nanoseconds, and the etag is carried across unchanged.
  const auto meta = as::metadata_from_entry(after);
  EXPECT_EQ(meta.mtime, std::optional<ds::Nanos>(42));
  EXPECT_EQ(meta.etag, std::optional<std::string>("t"));
}

class SignalStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelk-signal-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the directory it created.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    auto created = StorageRegistry::create();
    ASSERT_TRUE(created.has_value()) << created.error();
    storage = std::move(created).value();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing when removal fails.
    fs::remove_all(dir, ec);
  }
  // Plain string concatenation: rel is not escaped, so an odd name reaches Url::parse as written.
  Url at(const std::string& rel) const { return Url::parse(dir.string() + "/" + rel); }
  // Moves the marker's modification time far into the past, as if written
  // long ago, so a rewrite shows even on a file system with coarse times.
  void age_marker(const fs::path& marker) const {
    // Sets both access and modification time to 1e9 seconds after the epoch, which reads back as
    // the token mtime:1000000000000000000.
    struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
  }

  fs::path dir;
  std::shared_ptr<StorageRegistry> storage;
};

TEST_F(SignalStorageTest, TokensForMissingPresentAndRewrittenMarkers) {
  const Url root = at("scope");
  const fs::path marker = dir / "scope" / "index.zelk.json";

  // With no marker yet, each call mints a new fresh token, so two calls never agree.
  auto a = run(as::change_token(storage, root));
  auto b = run(as::change_token(storage, root));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(ds::is_fresh_token(*a));
  EXPECT_NE(*a, *b);

  ASSERT_TRUE(run(as::mark_changed(storage, root)).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // Recomputes the expected token from stat: seconds times 1e9 plus nanoseconds, the same form
  // as_token renders.
  const std::string expected = "mtime:" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec) *
                                                             1'000'000'000LL +
                                                         st.st_mtim.tv_nsec);
  auto present = run(as::change_token(storage, root));
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, expected);
  // A marker that has not changed gives the same token on every call.
  EXPECT_EQ(run(as::change_token(storage, root)).value(), expected);

  // After aging, the rewrite below lands far from the old time, so the token changes even where
  // timestamps are coarse.
  age_marker(marker);
  const std::string aged = run(as::change_token(storage, root)).value();
  EXPECT_EQ(aged, "mtime:1000000000000000000");
  ASSERT_TRUE(run(as::mark_changed(storage, root)).has_value());
  const std::string rewritten = run(as::change_token(storage, root)).value();
  EXPECT_NE(rewritten, aged);
  EXPECT_EQ(rewritten.rfind("mtime:", 0), 0u);

  // The marker's body is the one-member timestamp payload.
  auto json = nlohmann::json::parse(slurp(marker));
  EXPECT_EQ(json.size(), 1u);
  EXPECT_TRUE(json.at("timestamp").is_string());
}

TEST_F(SignalStorageTest, StatFailureOtherThanNotFoundIsReturned) {
  {
    // A regular file used as a root makes stat fail with something other than not-found.
    std::ofstream(dir / "plain") << "x";
  }
  struct Case {
    Url root;
  } cases[] = {{at("plain")}, {Url::parse("api://x/y")}};
  for (const auto& c : cases) {
    auto token = run(as::change_token(storage, c.root));
    ASSERT_FALSE(token.has_value()) << c.root;
    EXPECT_FALSE(as::is_not_found(token.error())) << token.error();
    auto seeded = run(as::seed_if_unmarked(storage, c.root));
    ASSERT_FALSE(seeded.has_value()) << c.root;
    // seed_if_unmarked passes the stat error through unchanged instead of writing a marker.
    EXPECT_EQ(seeded.error(), token.error());
  }
  // Neither failing root created anything.
  EXPECT_EQ(names_in(dir), std::set<std::string>{"plain"});
}

TEST_F(SignalStorageTest, SeedsOnlyWhenUnmarked) {
  const Url root = at("proj");
  const fs::path marker = dir / "proj" / "index.zelk.json";

  auto first = run(as::seed_if_unmarked(storage, root));
  ASSERT_TRUE(first.has_value()) << first.error();
  // true means a marker was written just now.
  EXPECT_TRUE(*first);
  ASSERT_TRUE(fs::is_regular_file(marker));
  // Aging the marker pins its mtime, so a second write would show up in the token checked below.
  age_marker(marker);
  const std::string content = slurp(marker);

  auto second = run(as::seed_if_unmarked(storage, root));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  // Same content and the aged mtime together show that the second call wrote nothing.
  EXPECT_EQ(slurp(marker), content);
  EXPECT_EQ(run(as::change_token(storage, root)).value(), "mtime:1000000000000000000");
}

TEST_F(SignalStorageTest, StaticRootIsStattedButNeverSeeded) {
  auto& sink = zelk_log::MemorySink::install();
  zelk_log::set_filter(zelk_log::Filter({{"zelk", zelk_log::Level::Trace}}));
  // Called here to discard anything recorded before this test's own calls.
  sink.take();
  const std::string scope = dir.string() + "/static";
  const auto scope_url = zelk_storage::ScopeUrl::parse(scope);
  ASSERT_TRUE(scope_url.has_value());
  // Registers the scope as static; the root used below lies inside it.
  zelk_storage::scopes::register_scope(*scope_url, true, zelk_config::Precedence::Api, "test");

  const Url root = at("static/sub");
  auto seeded = run(as::seed_if_unmarked(storage, root));
  // Unregistered before any assertion, so a failure cannot leave the static scope in place.
  zelk_storage::scopes::unregister(*scope_url);
  ASSERT_TRUE(seeded.has_value()) << seeded.error();
  EXPECT_FALSE(*seeded);
  // Not even the parent directory was created for a static root.
  EXPECT_FALSE(fs::exists(dir / "static"));

  bool logged = false;
  for (const auto& r : sink.take()) {
    if (r.target == "zelk.storage.signal" && r.level == zelk_log::Level::Debug &&
        r.message == root.to_str() + " is static; no marker seeded") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  // The static test comes after the stat, which counts.
  EXPECT_EQ(storage->stats().snapshot().at("file")[zelk_storage::op_stats::op_index(
                zelk_storage::OpKind::Stat)],
            1u);
}

// The seed is a write: it goes only where the static check sees it land.
TEST_F(SignalStorageTest, ARootThatNamesNoOneLocationIsNeverSeeded) {
  // frozen becomes a static scope; gone becomes a working directory that is removed while still in
  // use.
  fs::create_directories(dir / "frozen");
  fs::create_directories(dir / "gone");
  const auto scope_url = zelk_storage::ScopeUrl::parse((dir / "frozen").string());
  ASSERT_TRUE(scope_url.has_value());
  zelk_storage::scopes::register_scope(*scope_url, true, zelk_config::Precedence::Api, "test");
  const fs::path back = fs::current_path();
  // A working directory that another program removed: the kernel still
  // resolves "../frozen" from it.
  fs::current_path(dir / "gone");
  // From here on, relative paths resolve from a directory that no longer exists.
  fs::remove(dir / "gone");
  std::vector<zelk_storage::StorageResult<bool>> seeded;
  // A bare relative path, a file URL with a relative path, and an empty Url all fail to name one
  // location.
  for (const Url& root : {Url::parse("../frozen"), Url::parse("file://../frozen"), Url()}) {
    seeded.push_back(run(as::seed_if_unmarked(storage, root)));
  }
  fs::current_path(back);
  zelk_storage::scopes::unregister(*scope_url);
  for (const auto& s : seeded) {
    ASSERT_FALSE(s.has_value());
    // Each is refused as an invalid path before anything is written.
    EXPECT_TRUE(s.error().is<StorageError::InvalidPath>()) << s.error();
  }
  EXPECT_EQ(names_in(dir / "frozen"), std::set<std::string>{});
  // A query that the store would drop.
  auto queried = run(as::seed_if_unmarked(storage, Url::parse("s3://b/p?versionId=3")));
  ASSERT_FALSE(queried.has_value());
  EXPECT_NE(queried.error().to_string().find("carries a query"), std::string::npos) << queried.error();
  // The query is refused before any storage operation is counted.
  EXPECT_TRUE(storage->stats().snapshot().empty());
}

// A static root is never seeded, whatever its directory is called: the
// check keys the root's location as made, so a name that holds "?" or ends
// in a blank is not read as another directory.
TEST_F(SignalStorageTest, AStaticRootUnderAnOddNameIsNeverSeeded) {
  // A trailing space, a question mark, a newline and a non-breaking space each appear in a
  // directory name.
  for (const std::string name : {"settled ", "exports?v2", "nl\n", "nbsp\u00a0"}) {
    SCOPED_TRACE(name);
    const fs::path w = dir / name;
    fs::create_directories(w / "frozen");
    // The directory itself, as its configuration file declares it, and a
    // directory below it, as a call made there declares it.
    for (const Url& root : {Url::from_parts(zelk_url::Scheme::File, w.string()),
                            Url::parse("frozen").anchored(w.string())}) {
      // The scope is made from the same Url that is seeded, so the static check must match it
      // exactly.
      const auto scope = zelk_storage::ScopeUrl::make(root);
      ASSERT_TRUE(scope.has_value());
      zelk_storage::scopes::register_scope(*scope, true, zelk_config::Precedence::Api, "test");
      auto seeded = run(as::seed_if_unmarked(storage, root));
      zelk_storage::scopes::unregister(*scope);
      ASSERT_TRUE(seeded.has_value()) << seeded.error();
      EXPECT_FALSE(*seeded) << root;
    }
    // Nothing was written beside frozen or inside it.
    EXPECT_EQ(names_in(w), std::set<std::string>{"frozen"});
    EXPECT_EQ(names_in(w / "frozen"), std::set<std::string>{});
  }
}

TEST_F(SignalStorageTest, LocalWriteCreatesParentsAndLeavesNoTemporary) {
  const fs::path target = dir / "a" / "b" / "c" / "index.zelk.json";
  // The parents a, b and c do not exist yet, so the write must create them.
  auto w = run(as::write_local_atomic(target.string(), zelk_storage::Bytes(std::string("one"))));
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(slurp(target), "one");
  auto again = run(as::write_local_atomic(target.string(), zelk_storage::Bytes(std::string("two"))));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(slurp(target), "two");
  // After two writes only the target remains: no temporary file is left behind.
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"index.zelk.json"});
  // This write goes around the registry, so no operation is counted.
  EXPECT_TRUE(storage->stats().snapshot().empty());  // not counted
}

TEST_F(SignalStorageTest, FailedLocalWriteLeavesNoTemporary) {
  // A non-empty directory where the marker should go makes the rename fail.
  const fs::path target = dir / "m" / "index.zelk.json";
  // target is a directory holding a child, so a rename onto it cannot replace it.
  fs::create_directories(target / "child");
  auto w = run(as::write_local_atomic(target.string(), zelk_storage::Bytes(std::string("x"))));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is<StorageError::Io>()) << w.error();
  // Only the blocking directory is in m, so the temporary file was removed after the failure.
  EXPECT_EQ(names_in(dir / "m"), std::set<std::string>{"index.zelk.json"});
  EXPECT_TRUE(fs::is_directory(target / "child"));

  // A parent that is a file cannot be created: reported, nothing written.
  {
    std::ofstream(dir / "file") << "x";
  }
  auto p = run(as::write_local_atomic((dir / "file" / "sub" / "index.zelk.json").string(),
                                      zelk_storage::Bytes(std::string("x"))));
  ASSERT_FALSE(p.has_value());
  // Nothing new appeared under dir after the failed parent creation.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"file", "m"}));
}

// The temporary name is predictable, so a link planted under it must not
// redirect the write to the link's target.
TEST_F(SignalStorageTest, PlantedLinkAtTemporaryNameIsNotFollowed) {
  const fs::path victim = dir / "victim";
  {
    std::ofstream(victim) << "precious";
  }
  fs::create_directories(dir / "s");
  // Occupies the first 256 temporary names this process could use, each with a link to victim.
  for (int seq = 0; seq < 256; ++seq) {
    fs::create_symlink(victim, dir / "s" /
                                   ("index.zelk.json.tmp." + std::to_string(::getpid()) + "." +
                                    std::to_string(seq)));
  }
  auto w = run(as::mark_changed(storage, at("s")));
  EXPECT_EQ(slurp(victim), "precious");
  // The call may fail once those names are taken. If it succeeds, the marker must be a real file
  // and not a link.
  if (w.has_value()) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "s" / "index.zelk.json")));
  }
}

// A link planted at the marker's own name is replaced, never written through:
// the marker lives in shared trees and is not the user's file.
TEST_F(SignalStorageTest, PlantedLinkAtMarkerNameIsReplaced) {
  const fs::path victim = dir / "victim";
  {
    std::ofstream(victim) << "precious";
  }
  fs::create_directories(dir / "s");
  // The marker's own name is a link to victim before mark_changed runs.
  fs::create_symlink(victim, dir / "s" / "index.zelk.json");
  auto w = run(as::mark_changed(storage, at("s")));
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(slurp(victim), "precious");
  // symlink_status checks the entry itself, so this passes only if the link was replaced by a
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "s" / "index.zelk.json")));
}

TEST_F(SignalStorageTest, RelativeRootWritesInCurrentDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  // "." resolves against the working directory, which at this point is dir.
  auto w = run(as::mark_changed(storage, Url::parse(".")));
  auto token = run(as::change_token(storage, Url::parse(".")));
  // Restored before the assertions so a failure does not change later tests' working directory.
  fs::current_path(cwd);
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_TRUE(fs::is_regular_file(dir / "index.zelk.json"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->rfind("mtime:", 0), 0u);
}

}  // namespace
