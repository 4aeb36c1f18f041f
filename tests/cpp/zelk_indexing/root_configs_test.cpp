#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config_fixture.hpp"
#include "zelk_indexing/config_set.hpp"
#include "zelk_indexing/root_configs.hpp"
#include "zelk_indexing/skips.hpp"

namespace {

using namespace std::chrono_literals;
using zelk_storage::Bytes;
using zelk_storage::IoErrorKind;
using zelk_storage::StorageError;
using zelk_storage::StorageResult;
namespace ci = zelk_indexing::config_ingest;

// A reader whose answer and delay are chosen per file name; it counts reads
// and the most reads in flight at once.
struct FakeReader {
  struct Answer {
    std::chrono::milliseconds delay{0};
    StorageResult<Bytes> result = zelk::unexpected(StorageError::io(IoErrorKind::NotFound, "missing"));
  };
  std::map<std::string, Answer> answers;
  // Answers given before `answers`, one per read, in order.
  std::map<std::string, std::deque<Answer>> queued;
  // What a stat of each file answers, one per stat in order (the last one
  // stays); none: the file is missing.
  std::map<std::string, std::deque<StorageResult<zelk_storage::adapter::DirEntry>>> stats;
  int stat_calls = 0;
  int in_flight = 0;
  int max_in_flight = 0;
  int reads = 0;

  ci::RootReader reader() {
    return [this](zelk_url::Url url) -> asio::awaitable<StorageResult<Bytes>> {
      return [](FakeReader* self, zelk_url::Url url) -> asio::awaitable<StorageResult<Bytes>> {
        ++self->reads;
        self->max_in_flight = std::max(self->max_in_flight, ++self->in_flight);
        const std::string name(url.name());
        Answer answer = self->answers[name];
        if (auto& q = self->queued[name]; !q.empty()) {
          answer = q.front();
          q.pop_front();
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(answer.delay);
        co_await timer.async_wait(asio::use_awaitable);
        --self->in_flight;
        co_return answer.result;
      }(this, std::move(url));
    };
  }

  ci::RootStat stat() {
    return [this](zelk_url::Url url) -> asio::awaitable<StorageResult<zelk_storage::adapter::DirEntry>> {
      ++stat_calls;
      auto& q = stats[std::string(url.name())];
      StorageResult<zelk_storage::adapter::DirEntry> answer =
          zelk::unexpected(StorageError::io(IoErrorKind::NotFound, "missing"));
      if (!q.empty()) {
        answer = q.front();
        if (q.size() > 1) q.pop_front();
      }
      return [](StorageResult<zelk_storage::adapter::DirEntry> a)
                 -> asio::awaitable<StorageResult<zelk_storage::adapter::DirEntry>> { co_return a; }(std::move(answer));
    };
  }
};

StorageResult<Bytes> bytes(std::string text) { return Bytes(std::move(text)); }

// A stat's answer for a file of `size` bytes written at `seconds`.
StorageResult<zelk_storage::adapter::DirEntry> file_at(std::int64_t seconds, std::uint64_t size) {
  zelk_storage::adapter::DirEntry e;
  e.name = "config.zelk.yaml";
  e.size = size;
  e.mtime = zelk_storage::adapter::Time(std::chrono::seconds(seconds));
  return e;
}

class RootConfigRead : public config_test::ConfigFixture {
 protected:
  void run(std::optional<zelk_indexing::CancellationToken> cancel = std::nullopt, std::chrono::milliseconds cancel_after = 0ms) {
    asio::io_context io;
    auto body = ci::ingest_root_configs_with(zelk_url::Url::parse("/data/root"), reader.reader(), set, store, cancel,
                                             std::nullopt, with_stat ? reader.stat() : nullptr);
    asio::co_spawn(io, std::move(body), asio::detached);
    asio::steady_timer timer(io);
    if (cancel) {
      timer.expires_after(cancel_after);
      timer.async_wait([c = *cancel](const asio::error_code&) { c.cancel(); });
    }
    io.run();
  }
  std::shared_ptr<zelk_aliases::AliasRegistry> registry = std::make_shared<zelk_aliases::AliasRegistry>();
  std::shared_ptr<zelk_indexing::config_set::ConfigSet> set =
      std::make_shared<zelk_indexing::config_set::ConfigSet>(registry);
  zelk_indexing::skips::SharedSkips store = zelk_indexing::skips::registry::new_store();
  FakeReader reader;
  bool with_stat = false;
};

TEST_F(RootConfigRead, BothFilesReadAtOnceAndAppliedInNameOrder) {
  reader.answers["default_aliases.zelk.yaml"] = {30ms, bytes("aliases:\n  ONE: /one\n")};
  reader.answers["config.zelk.yaml"] = {0ms, bytes("aliases:\n  TWO: /two\n")};
  run();
  EXPECT_EQ(reader.max_in_flight, 2);
  std::vector<std::string> loaded;
  for (auto& e : events()) {
    if (e.starts_with("INFO loaded")) loaded.push_back(e);
  }
  EXPECT_EQ(loaded, (std::vector<std::string>{"INFO loaded config file url=/data/root/default_aliases.zelk.yaml",
                                              "INFO loaded config file url=/data/root/config.zelk.yaml"}));
  EXPECT_EQ(registry->get("ONE"), "/one");
  EXPECT_EQ(set->rows().size(), 2u);
}

TEST_F(RootConfigRead, MissingFilesAreSilent) {
  run();
  EXPECT_EQ(reader.reads, 2);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(store->skips.snapshot().empty());
  EXPECT_TRUE(set->rows().empty());
}

TEST_F(RootConfigRead, FailuresAreLoggedRecordedAndThenSuppressed) {
  reader.answers["config.zelk.yaml"] = {0ms, zelk::unexpected(StorageError::io(IoErrorKind::PermissionDenied, "no"))};
  reader.answers["default_aliases.zelk.yaml"] = {0ms, bytes("")};
  run();
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], "WARN config file is not a mapping; ignoring url=/data/root/default_aliases.zelk.yaml");
  EXPECT_EQ(ev[1],
            "WARN failed to read scan-URL root config; content scan proceeds without it "
            "url=/data/root/config.zelk.yaml error=I/O error: no");
  EXPECT_EQ(store->skips.reason_for("/data/root/config.zelk.yaml")->name(), "PermissionDenied");
  EXPECT_EQ(store->skips.reason_for("/data/root/default_aliases.zelk.yaml")->name(), "MalformedContent");
  // Both entries are active: the next read touches neither file.
  reader.reads = 0;
  run();
  EXPECT_EQ(reader.reads, 0);
}

TEST_F(RootConfigRead, AFileThatParsesAgainIsNoLongerSuppressed) {
  const std::string url = "/data/root/config.zelk.yaml";
  for (const char* bad : {"a: [\n", "", "- 1\n"}) {
    store->skips.reset();
    EXPECT_FALSE(ci::parse_config_bytes(url, bad, store)) << bad;
    ASSERT_TRUE(store->skips.reason_for(url)) << bad;
    EXPECT_EQ(store->skips.reason_for(url)->name(), "MalformedContent");
    EXPECT_TRUE(ci::parse_config_bytes(url, "a: 1\n", store));
    EXPECT_FALSE(store->skips.reason_for(url)) << bad;
  }
  // Without a store nothing is recorded anywhere.
  EXPECT_FALSE(ci::parse_config_bytes(url, "", nullptr));
  EXPECT_FALSE(store->skips.reason_for(url));
}

// A file refused by a read is kept with the stamp of a stat taken before a
// second read, whose outcome is the one kept: the stat may already see the
// version that completes the file, and then the second read takes it in. A
// kept failure holds the file back until its time or its size differ, earlier
// or later alike.
TEST_F(RootConfigRead, ARefusedFileIsKeptWithItsStampAndReadAgainOnceItChanged) {
  // Each corrected file re-points the alias, which a read on no source's
  // behalf would otherwise leave to settle.
  config_test::SettleFor at_once(std::chrono::nanoseconds(0));
  with_stat = true;
  const std::string url = "/data/root/config.zelk.yaml";
  const std::string half = "aliases: {ONE: /o";
  const std::string whole = "aliases: {ONE: /one}\n";
  const auto too_large = zelk::unexpected(zelk_storage::untrusted_read_error(
      zelk::UntrustedReadError{zelk::UntrustedReadError::Kind::TooLarge, 0}, 16));

  // Completed between the first read and the stat.
  reader.queued["config.zelk.yaml"] = {{0ms, bytes(half)}, {0ms, bytes(whole)}};
  reader.stats["config.zelk.yaml"] = {file_at(100, whole.size())};
  run();
  EXPECT_EQ(registry->get("ONE"), "/one");
  EXPECT_FALSE(store->skips.reason_for(url));
  EXPECT_EQ(reader.stat_calls, 1);

  int round = 0;
  for (const auto& refused : {StorageResult<Bytes>(bytes(half)), StorageResult<Bytes>(too_large)}) {
    store->skips.reset();
    const std::string corrected = fmt::format("aliases: {{ONE: /one{}}}\n", ++round);
    reader.answers["config.zelk.yaml"] = {0ms, refused};
    reader.stats["config.zelk.yaml"] = {file_at(100, 9)};
    run();
    ASSERT_TRUE(store->skips.reason_for(url));
    EXPECT_EQ(store->skips.reason_for(url)->name(), "MalformedContent");
    // Unchanged: looked at, not read.
    reader.reads = 0;
    run();
    EXPECT_EQ(reader.reads, 1);  // the other file
    for (const auto& changed : {file_at(50, 9), file_at(100, 10), file_at(150, 9)}) {
      reader.stats["config.zelk.yaml"] = {changed};
      reader.reads = 0;
      run();
      EXPECT_EQ(reader.reads, 2) << changed->size;
      ASSERT_TRUE(store->skips.reason_for(url));
      // The stamp now kept is the changed one: the same stat holds it back.
      reader.reads = 0;
      run();
      EXPECT_EQ(reader.reads, 1);
    }
    reader.answers["config.zelk.yaml"] = {0ms, bytes(corrected)};
    reader.stats["config.zelk.yaml"] = {file_at(20, corrected.size())};
    run();
    EXPECT_EQ(registry->get("ONE"), fmt::format("/one{}", round));
    EXPECT_FALSE(store->skips.reason_for(url));
  }
}

TEST_F(RootConfigRead, ACancelledReadAppliesNothing) {
  reader.answers["default_aliases.zelk.yaml"] = {0ms, bytes("aliases:\n  ONE: /one\n")};
  reader.answers["config.zelk.yaml"] = {50ms, bytes("aliases:\n  TWO: /two\n")};
  zelk_indexing::CancellationToken cancel;
  run(cancel, 10ms);
  EXPECT_TRUE(set->rows().empty());
  EXPECT_FALSE(registry->get("ONE"));
  EXPECT_TRUE(events().empty());
}

}  // namespace
