// A configuration file rewritten in place is met empty, then partial. What a
// read of it leaves unread keeps what the file published, whoever reads it;
// a read by the indexer that would take something away applies only once the
// same source read the same text again a settle interval later.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "config_fixture.hpp"
#include "zelk_indexing/config_set.hpp"
#include "zelk_indexing/root_configs.hpp"
#include "zelk_indexing/store.hpp"

namespace {

using namespace std::chrono_literals;
using zelk_indexing::config_set::ConfigSet;
using zelk_indexing::config_set::Document;
using zelk_indexing::config_set::kSettleInterval;
using zelk_indexing::config_set::Taken;
using V = std::vector<std::string>;
namespace ci = zelk_indexing::config_ingest;

constexpr const char* kUrl = "/srv/settled/config.zelk.yaml";
const V kFull = {"<DATA> /srv/settled/other", "<RAW> s3://b/raw", "static"};

// The same file with its marker first (as a host writes it), in the middle,
// last, and in the older scope form.
const std::vector<std::string> kForms = {
    "static: true\naliases:\n  DATA: $./other\n  RAW: s3://b/raw\n",
    "aliases:\n  DATA: $./other\n  RAW: s3://b/raw\nstatic: true\nnote: settled data\n",
    "aliases:\n  DATA: $./other\n  RAW: s3://b/raw\nstatic: true\n",
    "aliases:\n  DATA: $./other\n  RAW: s3://b/raw\nscope:\n  static: true\n",
};

class SettleTest : public config_test::ConfigFixture {
 protected:
  // What the file publishes now: "token path" per alias, then "static" while
  // its directory is static.
  V published() const {
    V out;
    for (const auto& e : aliases_->iter_entries()) {
      if (e.source == kUrl) out.push_back(e.token + " " + e.path);
    }
    std::sort(out.begin(), out.end());
    if (zelk_storage::scopes::is_set("/srv/settled/x")) out.push_back("static");
    return out;
  }
  static std::optional<Document> parsed(std::string_view text) {
    auto doc = ci::parse_yaml(text);
    if (!doc) return std::nullopt;
    return *doc;
  }
  Taken read(std::string_view text, std::optional<std::uint64_t> reader = 1) {
    auto doc = parsed(text);
    EXPECT_TRUE(doc) << text;
    return set_.observe_read(kUrl, doc ? *doc : Document(), reader);
  }

  config_test::ManualClock clock_;
  ConfigSet set_{aliases_, clock_.fn()};
};

// The host's declaration, its handed-over content and the indexer's read
// alike: a text cut short at what it leaves unread keeps everything the file
// published, the marker and every alias.
TEST_F(SettleTest, TornTextsKeepWhatTheFilePublished) {
  struct Torn {
    const char* name;
    const char* text;
  };
  const std::vector<Torn> torn = {
      {"empty", ""},
      {"comment only", "# rewritten by a tool\n"},
      {"aliases alone", "aliases:\n"},
      {"static alone", "static:\n"},
      {"cut in the marker", "static: t"},
      {"cut later in the marker", "static: tru"},
      {"marker cut, older form", "scope:\n  static: tru"},
      {"scope alone", "scope:\n"},
      {"cut after a key", "static: true\naliases:\n"},
      {"cut after an alias name", "static: true\naliases:\n  DATA: $./other\n  RAW:"},
  };
  enum class Way { Declare, Ingest, Read };
  for (Way way : {Way::Declare, Way::Ingest, Way::Read}) {
    for (const auto& t : torn) {
      zelk_storage::scopes::registry().clear();
      aliases_->clear();
      set_.clear_entries();
      const std::string full = kForms[0];
      if (way == Way::Declare) {
        set_.declare(kUrl, 5, full);
        set_.declare(kUrl, 5, t.text);
      } else if (way == Way::Ingest) {
        set_.observe(kUrl, *parsed(full));
        set_.observe(kUrl, *ci::parse_handed_over(kUrl, t.text));
      } else {
        EXPECT_EQ(read(full), Taken::Applied);
        read(t.text);
      }
      EXPECT_EQ(published(), kFull) << t.name << " way " << static_cast<int>(way);
    }
  }
}

// The indexer's read of each form cut at every byte, the file whole again
// between the cuts: nothing it published is ever withdrawn or re-pointed,
// however the cut text parses, and the whole file settles nothing.
TEST_F(SettleTest, AReadCutAtEveryByteTakesNothingAway) {
  for (const auto& full : kForms) {
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
      ASSERT_EQ(read(full), Taken::Applied) << full;
      const std::string text = full.substr(0, cut);
      // What the scans take in: any document; a text that is no YAML is
      // refused before it reaches the set.
      if (auto doc = parsed(text)) set_.observe_read(kUrl, *doc, 1);
      EXPECT_EQ(published(), kFull) << "cut at " << cut << " of\n" << full;
    }
    EXPECT_EQ(read(full), Taken::Applied);
    EXPECT_EQ(set_.settling(), 0u);
  }
}

// The host owns a cut text that is a valid shorter document: with the marker
// on the first line, no cut of its declaration lifts the static scope, and an
// alias goes only where the cut text is such a document.
TEST_F(SettleTest, AHostDeclarationCutAtEveryByteKeepsTheStaticScope) {
  const std::string& full = kForms[0];
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    set_.declare(kUrl, 5, full);
    const std::string text = full.substr(0, cut);
    set_.declare(kUrl, 5, text);
    const V now = published();
    EXPECT_NE(std::find(now.begin(), now.end(), "static"), now.end()) << "cut at " << cut;
    auto doc = parsed(text);
    const bool shorter = doc && doc->is_object() && !ci::leaves_unread(kUrl, *doc);
    if (!shorter) {
      EXPECT_EQ(now, kFull) << "cut at " << cut;
    }
  }
}

// What a valid shorter document takes away, the host's declaration applies
// and the indexer's read holds back.
TEST_F(SettleTest, AShorterDocumentSettlesOnlyForTheIndexer) {
  struct Shorter {
    const char* full;
    const char* text;
    V declared;  // what the host's declaration of `text` publishes
  };
  const std::vector<Shorter> cases = {
      {kForms[0].c_str(), "static: true\naliases:\n  DATA: $./other\n", {"<DATA> /srv/settled/other", "static"}},
      {kForms[0].c_str(), "static: true\naliases:\n  DATA: $./o", {"<DATA> /srv/settled/o", "static"}},
      {kForms[2].c_str(), "aliases:\n  DATA: $./other\n  RAW: s3://b/raw\n", {"<DATA> /srv/settled/other", "<RAW> s3://b/raw"}},
  };
  for (const auto& c : cases) {
    set_.declare(kUrl, 5, c.full);
    set_.declare(kUrl, 5, c.text);
    EXPECT_EQ(published(), c.declared) << c.text;
    set_.declare(kUrl, 5, c.full);
    EXPECT_EQ(read(c.text), Taken::Settling) << c.text;
    EXPECT_EQ(published(), kFull) << c.text;
  }
}

// A deliberate edit: the same text read by the same source at least the
// settle interval after its first read applies; a read before then, another
// source's first read, a read on no source's behalf or another text in
// between does not.
TEST_F(SettleTest, AChangeAppliesOnceTheSameSourceReadsTheSameTextAgainAfterTheInterval) {
  const char* edit = "aliases:\n  DATA: $./moved\n";
  const V edited = {"<DATA> /srv/settled/moved"};
  ASSERT_EQ(read(kForms[0]), Taken::Applied);

  EXPECT_EQ(read(edit), Taken::Settling);
  clock_.now += kSettleInterval - 1ms;
  EXPECT_EQ(read(edit), Taken::Settling);
  EXPECT_EQ(read(edit, 2), Taken::Settling);
  EXPECT_EQ(read(edit, std::nullopt), Taken::Settling);
  EXPECT_EQ(published(), kFull);
  clock_.now += 1ms;
  EXPECT_EQ(read(edit, 2), Taken::Settling);
  EXPECT_EQ(read(edit, std::nullopt), Taken::Settling);
  EXPECT_EQ(read(edit), Taken::Applied);
  EXPECT_EQ(published(), edited);
  EXPECT_EQ(set_.settling(), 0u);

  // Another text between two reads of one starts the wait again.
  const char* other = "aliases:\n  DATA: $./elsewhere\n";
  set_.observe(kUrl, *parsed(kForms[0]));
  EXPECT_EQ(read(edit), Taken::Settling);
  clock_.now += kSettleInterval;
  EXPECT_EQ(read(other), Taken::Settling);
  clock_.now += kSettleInterval;
  EXPECT_EQ(read(edit), Taken::Settling);
  EXPECT_EQ(published(), kFull);
  clock_.now += kSettleInterval;
  EXPECT_EQ(read(edit), Taken::Applied);
  EXPECT_EQ(published(), edited);

  // The file read as it is published ends the wait.
  EXPECT_EQ(read(other), Taken::Settling);
  EXPECT_EQ(read(edit), Taken::Applied);
  EXPECT_EQ(set_.settling(), 0u);
}

TEST_F(SettleTest, WhatOnlyAddsAppliesAtOnce) {
  ASSERT_EQ(read("aliases:\n  DATA: $./other\n"), Taken::Applied);
  EXPECT_EQ(read("aliases:\n  DATA: $./other\n  RAW: s3://b/raw\n"), Taken::Applied);
  EXPECT_EQ(read(kForms[2]), Taken::Applied);
  EXPECT_EQ(published(), kFull);
  // Keys that publish nothing change nothing published.
  EXPECT_EQ(read(std::string(kForms[2]) + "note: settled\n"), Taken::Applied);
  EXPECT_EQ(set_.settling(), 0u);
}

// A file missing from a source's read settles as a change does: a tool that
// deletes a file and writes it anew leaves the same moment behind.
TEST_F(SettleTest, AMissingFileIsWithdrawnOnceItStaysMissing) {
  ASSERT_EQ(read(kForms[0]), Taken::Applied);
  const V url{kUrl};
  set_.gone_read(url, set_.stamp(), 1);
  EXPECT_EQ(published(), kFull);
  EXPECT_TRUE(set_.get(kUrl));
  // Back in time: nothing was taken away.
  EXPECT_EQ(read(kForms[0]), Taken::Applied);
  EXPECT_EQ(set_.settling(), 0u);

  set_.gone_read(url, set_.stamp(), 1);
  clock_.now += kSettleInterval;
  set_.gone_read(url, set_.stamp(), 2);
  EXPECT_EQ(published(), kFull);
  set_.gone_read(url, set_.stamp(), 1);
  EXPECT_TRUE(published().empty());
  EXPECT_FALSE(set_.known(kUrl));
  EXPECT_EQ(set_.settling(), 0u);
}

// The scheduler waits for each read held back, then runs one cycle: asked
// again before the wait is over, it gets what is left of it; once it is over,
// no more until the source read the file again. A removed source's reads are
// forgotten.
TEST_F(SettleTest, EachReadHeldBackAsksForOneConfirmingCycle) {
  const char* edit = "aliases:\n  DATA: $./moved\n";
  ASSERT_EQ(read(kForms[0]), Taken::Applied);
  EXPECT_FALSE(set_.settle_wait(1));
  ASSERT_EQ(read(edit), Taken::Settling);
  EXPECT_EQ(set_.settle_wait(1), std::chrono::nanoseconds(kSettleInterval));
  EXPECT_FALSE(set_.settle_wait(2));
  clock_.now += 500ms;  // a wake before its time, which read the file again
  EXPECT_EQ(set_.settle_wait(1), std::chrono::nanoseconds(kSettleInterval - 500ms));
  ASSERT_EQ(read(edit), Taken::Settling);
  EXPECT_EQ(set_.settle_wait(1), std::chrono::nanoseconds(kSettleInterval - 500ms));

  // Its wait is over and the cycle after it could not read the file.
  clock_.now += kSettleInterval;
  EXPECT_FALSE(set_.settle_wait(1));
  EXPECT_FALSE(set_.settle_wait(1));
  EXPECT_EQ(read(edit), Taken::Applied);

  // A read whose time passed before a wait was asked for: one cycle at once.
  set_.observe(kUrl, *parsed(kForms[0]));
  ASSERT_EQ(read(edit, 1), Taken::Settling);
  ASSERT_EQ(read(edit, 2), Taken::Settling);
  clock_.now += 2 * kSettleInterval;
  EXPECT_EQ(set_.settle_wait(1), std::chrono::nanoseconds(0));
  EXPECT_FALSE(set_.settle_wait(1));
  set_.detach(1);
  EXPECT_EQ(set_.settling(), 1u);
  set_.detach(2);
  EXPECT_EQ(set_.settling(), 0u);
  EXPECT_FALSE(set_.settle_wait(2));
  EXPECT_EQ(published(), kFull);
}

TEST_F(SettleTest, AZeroIntervalAppliesEveryReadAtOnce) {
  config_test::SettleFor at_once(0ns);
  ASSERT_EQ(read(kForms[0]), Taken::Applied);
  EXPECT_EQ(read("aliases: {}\n"), Taken::Applied);
  EXPECT_TRUE(published().empty());
}

// A scan's read held back is not indexed as read: the next scan reads the
// file again rather than pass it over for an unchanged time.
TEST_F(SettleTest, AScanReadHeldBackIsReadAgainByTheNextScan) {
  auto set = std::make_shared<ConfigSet>(aliases_, clock_.fn());
  zelk_indexing::IndexStore store(set);
  auto skips = zelk_indexing::skips::registry::new_store();
  auto batch_of = [](std::string_view text) {
    zelk_indexing::DiscoveryBatch batch;
    zelk_indexing::Json record = zelk_indexing::Json::object();
    record["type"] = "ConfigFile";
    record["config"] = *ci::parse_yaml(text);
    batch.objects.push_back({kUrl, std::move(record), std::nullopt});
    return batch;
  };
  const std::vector<zelk_indexing::ObjectType> kinds = {zelk_indexing::ObjectType::ConfigFile};
  auto whole = batch_of(kForms[0]);
  EXPECT_TRUE(store.apply_batch(whole, kinds, 1, skips).declined.empty());
  auto edit = batch_of("aliases:\n  DATA: $./moved\n");
  EXPECT_EQ(store.apply_batch(edit, kinds, 1, skips).declined, std::vector<std::size_t>{0});
  EXPECT_EQ(published(), kFull);
}

// The root read of a source: a torn file and a missing one settle; a file
// refused as no mapping keeps what it published.
TEST_F(SettleTest, ARootReadHoldsBackWhatWouldTakeAway) {
  auto set = std::make_shared<ConfigSet>(aliases_, clock_.fn());
  auto skips = zelk_indexing::skips::registry::new_store();
  std::optional<std::string> text;
  auto run = [&](std::optional<std::uint64_t> watcher) {
    using R = zelk_storage::StorageResult<zelk_storage::Bytes>;
    ci::RootReader reader = [&](zelk_url::Url url) {
      R r = zelk::unexpected(zelk_storage::StorageError::io(zelk_storage::IoErrorKind::NotFound, "missing"));
      if (url.name() == "config.zelk.yaml" && text) r = zelk_storage::Bytes(*text);
      return [](R answer) -> asio::awaitable<R> { co_return answer; }(std::move(r));
    };
    skips->skips.reset();
    asio::io_context io;
    asio::co_spawn(io, ci::ingest_root_configs_with(zelk_url::Url::parse("/srv/settled"), reader, set, skips, std::nullopt, watcher),
                   asio::detached);
    io.run();
  };
  text = kForms[2];
  run(std::nullopt);
  EXPECT_EQ(published(), kFull);
  for (const char* torn : {"", "aliases:\n  DATA: $./other\n  RAW: s3://b/raw\nstatic: tr", "aliases:\n  DATA: $./oth"}) {
    text = torn;
    run(std::nullopt);
    run(1);
    EXPECT_EQ(published(), kFull) << torn;
  }
  text.reset();
  run(1);
  EXPECT_EQ(published(), kFull);
  clock_.now += kSettleInterval;
  run(std::nullopt);
  EXPECT_EQ(published(), kFull);
  run(1);
  EXPECT_TRUE(published().empty());
}

}  // namespace

namespace {

// Sources reading one file half-written and whole, asking for their waits
// and being removed, from several threads at once; run under ThreadSanitizer
// by `make test`. No read is ever twice the same text a settle interval
// apart, so what the file published never moves.
TEST(ConfigSetConcurrency, ReadsThatSettleFromManyThreads) {
  auto aliases = std::make_shared<zelk_aliases::AliasRegistry>();
  config_test::ManualClock clock;
  ConfigSet set(aliases, clock.fn());
  const std::string url = "s3://b/settle/config.zelk.yaml";
  const std::string full = "aliases:\n  DATA: s3://b/d\n  RAW: s3://b/raw\nstatic: true\n";
  set.observe(url, *ci::parse_yaml(full));
  constexpr int kReaders = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const auto reader = static_cast<std::uint64_t>(r + 1);
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = full.substr(0, static_cast<std::size_t>(i) % full.size());
        if (auto doc = ci::parse_yaml(text)) set.observe_read(url, *doc, reader);
        (void)set.settle_wait(reader);
        if (i % 50 == 49) set.detach(reader);
        if (i % 3 == 0) set.observe_read(url, *ci::parse_yaml(full), reader);
        if (i % 7 == 0) set.gone_read(std::vector<std::string>{url}, set.stamp(), reader);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(aliases->get("DATA"), "s3://b/d");
  EXPECT_EQ(aliases->get("RAW"), "s3://b/raw");
  EXPECT_TRUE(zelk_storage::scopes::lookup("s3://b/settle/x").value_or(false));
  zelk_storage::scopes::registry().clear();
}

}  // namespace
