// The configuration set: when declare, observe, gone and detach publish,
// withdraw and advance the revision, and what its queries answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "config_fixture.hpp"
#include "zelk_indexing/config_set.hpp"
#include "zelk_storage/exec.hpp"

namespace {

using zelk_indexing::config_set::ConfigEntries;
using zelk_indexing::config_set::ConfigSet;
using zelk_indexing::config_set::Document;
using V = std::vector<std::string>;

// Each test gets a set bound to the fixture's alias registry, so what the set publishes shows in
// alias_entries() and in the scope registry that the fixture clears.
class ConfigSetTest : public config_test::ConfigFixture {
 protected:
  ConfigSet set_{aliases_};

  // Records a parse failure but returns an empty document, so the test goes on to its own checks.
  static Document yaml(std::string_view text) {
    auto doc = zelk_indexing::config_ingest::parse_yaml(text);
    EXPECT_TRUE(doc) << doc.error();
    return doc ? *doc : Document();
  }
  std::vector<std::string> row_urls() const {
    std::vector<std::string> out;
    for (const auto& row : set_.rows()) out.push_back(row.url);
    return out;
  }
};

constexpr const char* kFile = "/cfg/proj/config.zelk.yaml";
constexpr const char* kContent = "aliases: {DATA: /data}\nstatic: true\n";

TEST_F(ConfigSetTest, DeclareRepublishesUnchangedContentWithoutAdvancing) {
  // declare returns the canonical URL, and the first content takes the revision to 1.
  EXPECT_EQ(set_.declare(kFile, 5, kContent), kFile);
  EXPECT_EQ(set_.revision(), 1u);
  EXPECT_EQ(alias_entries(), (V{"<DATA> /data /cfg/proj/config.zelk.yaml 5"}));
  EXPECT_TRUE(zelk_storage::scopes::is_set("/cfg/proj/x"));

  aliases_->clear();  // the republish puts it back
  // Unchanged text republishes what the clear removed, but the revision stays at 1.
  set_.declare(kFile, 5, kContent);
  EXPECT_EQ(set_.revision(), 1u);
  EXPECT_EQ(alias_entries().size(), 1u);

  // Changed text advances the revision to 2, and because static is now absent, the file's marker
  // is withdrawn.
  set_.declare(kFile, 5, "aliases: {DATA: /other}\n");
  EXPECT_EQ(set_.revision(), 2u);
  EXPECT_EQ(alias_entries(), (V{"<DATA> /other /cfg/proj/config.zelk.yaml 5"}));
  EXPECT_FALSE(zelk_storage::scopes::is_set("/cfg/proj/x"));
}

TEST_F(ConfigSetTest, DeclareAtAnotherTierWarnsRepublishesAndAdvancesOnce) {
  set_.declare(kFile, 5, kContent);
  events();
  // The same text at tier 4 moves the aliases to tier 4 and advances the revision exactly once.
  set_.declare(kFile, 4, kContent);
  EXPECT_EQ(set_.revision(), 2u);
  EXPECT_EQ(alias_entries(), (V{"<DATA> /data /cfg/proj/config.zelk.yaml 4"}));
  const auto logged = events();
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0], "INFO loaded config file url=/cfg/proj/config.zelk.yaml");
  EXPECT_EQ(logged[1],
            "WARN config file loaded again at a different tier; the latest load wins "
            "url=/cfg/proj/config.zelk.yaml from=5 to=4");
  // Static markers stay at 3 whatever the tier.
  EXPECT_EQ(markers("/cfg/proj/x"), (V{"/cfg/proj/ true 3 /cfg/proj/config.zelk.yaml"}));
}

TEST_F(ConfigSetTest, InvalidDeclarationsKeepWhatWasPublished) {
  set_.declare(kFile, 5, kContent);
  // A non-mapping aliases value and a stream with two documents each leave the published content
  // and the revision as they were.
  set_.declare(kFile, 5, "aliases: [nope]\n");
  set_.declare(kFile, 5, "a: 1\n---\nb: 2\n");
  EXPECT_EQ(set_.revision(), 1u);
  EXPECT_EQ(alias_entries().size(), 1u);

  // An unparsable new file is still recorded as declared, and listed before kFile though declared
  // after it, but it gets no row and no revision step.
  set_.declare("/cfg/new.yaml", 5, "{{{");
  EXPECT_EQ(set_.declared_urls(), (V{"/cfg/new.yaml", kFile}));
  EXPECT_EQ(row_urls(), (V{kFile}));
  EXPECT_EQ(set_.revision(), 1u);
}

TEST_F(ConfigSetTest, ObserveStoresNullAsEmptyAndFollowsTheLeastWatcher) {
  // A null document is stored as an empty object; an observation without a watcher index leaves
  // the row's source_index empty.
  set_.observe("s3://b/p/config.zelk.yaml", Document());
  EXPECT_EQ(set_.revision(), 1u);
  EXPECT_EQ(set_.get("s3://b/p/config.zelk.yaml"), Document::object());

  const std::string url = "s3://b/q/config.zelk.yaml";
  const Document doc = yaml("aliases: {Q: s3://b/q/data}\n");
  // The row's source_index is the smallest watcher index seen, and the revision advances only when
  // it changes: 7 gives 2, then 9 keeps 7 and 2, then 4 gives 3.
  set_.observe(url, doc, 7);
  EXPECT_EQ(set_.revision(), 2u);
  set_.observe(url, doc, 9);  // a higher index: the row keeps source 7
  EXPECT_EQ(set_.revision(), 2u);
  set_.observe(url, doc, 4);  // a lower one: the row's source changes
  EXPECT_EQ(set_.revision(), 3u);
  const auto rows = set_.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].source_index, 4u);
  EXPECT_EQ(rows[1].tier, 3u);
  EXPECT_EQ(rows[0].source_index, std::nullopt);

  // A non-mapping changes nothing but may add a watcher.
  set_.observe(url, Document::array(), 2);
  // The array is refused as content, so doc stays, but index 2 is below 4, so the source changes
  // and the revision goes to 4.
  EXPECT_EQ(set_.revision(), 4u);
  EXPECT_EQ(set_.get(url), doc);
  // A scalar for an unknown URL creates no row and no revision step.
  set_.observe("s3://b/none/config.zelk.yaml", Document(5), 1);
  EXPECT_FALSE(set_.known("s3://b/none/config.zelk.yaml"));
  EXPECT_EQ(set_.revision(), 4u);
}

TEST_F(ConfigSetTest, ObservingADeclaredFileKeepsItsTier) {
  set_.declare(kFile, 5, "aliases: {A: /a}\n");
  // Observing a declared file replaces its content but publishes at the declared tier 5, not at 3,
  // in one revision step.
  set_.observe(kFile, yaml("aliases: {A: /b}\n"));
  EXPECT_EQ(alias_entries(), (V{"<A> /b /cfg/proj/config.zelk.yaml 5"}));
  EXPECT_EQ(set_.revision(), 2u);
}

TEST_F(ConfigSetTest, GoneWithdrawsAndForgetsOnlyFilesNotSeenSince) {
  const std::string scanned = "s3://b/p/config.zelk.yaml";
  set_.declare(kFile, 5, kContent);
  set_.observe(scanned, yaml("aliases: {P: s3://b/p/d}\nstatic: true\n"), 1);
  // stamp() marks a point; gone withdraws only the listed files that have not been seen since that
  // mark.
  const auto since = set_.stamp();
  const auto before = set_.revision();

  // The unknown URL is skipped, and one revision step covers both removals. The declared file
  // keeps its declaration but loses its row and what it published, while the scanned file is
  // forgotten entirely.
  set_.gone(std::vector<std::string>{kFile, scanned, "s3://unknown/config.zelk.yaml"}, since);
  EXPECT_EQ(set_.revision(), before + 1);
  EXPECT_TRUE(alias_entries().empty());
  EXPECT_FALSE(zelk_storage::scopes::is_set("/cfg/proj/x"));
  EXPECT_FALSE(zelk_storage::scopes::is_set("s3://b/p/x"));
  EXPECT_EQ(set_.declared_urls(), (V{kFile}));
  EXPECT_TRUE(row_urls().empty());
  EXPECT_FALSE(set_.known(scanned));

  set_.declare(kFile, 5, kContent);  // comes back in full
  EXPECT_EQ(alias_entries().size(), 1u);
  EXPECT_TRUE(zelk_storage::scopes::is_set("/cfg/proj/x"));

  // Seen again after `since` was read: left alone.
  const auto mark = set_.stamp();
  set_.observe(kFile, yaml(kContent));
  set_.gone(std::vector<std::string>{kFile}, mark);
  EXPECT_EQ(row_urls(), (V{kFile}));
}

// In a forked child, a file that the parent's sources watched and the
// child's source finds gone notifies only the child's sources: a wake of the
// parent's would post to the parent's executor.
std::atomic<std::uint32_t> g_fake_pid{0};
// Returns the pid set by the test; once installed as the exec layer's pid source, it makes this
// process report a pid other than its own.
std::uint32_t fake_pid() { return g_fake_pid.load(); }

TEST_F(ConfigSetTest, GoneNotifiesNoSourceOfTheParentOfAFork) {
  const std::string url = "s3://b/p/config.zelk.yaml";
  std::atomic<int> parents_wakes{0}, childs_wakes{0};
  set_.open_notices(1, [&] { ++parents_wakes; });
  set_.observe(url, yaml("aliases: {P: s3://b/p/d}\n"), 1);
  // From here the process reports a different pid, so the set treats notice channel 1, opened
  // earlier, as the parent's and channel 2 as the child's.
  g_fake_pid = ::getpid() + 1;
  zelk_storage::exec::testing::set_pid_source(&fake_pid);
  struct Restore {
    ~Restore() { zelk_storage::exec::testing::set_pid_source(nullptr); }
  } restore;
  set_.open_notices(2, [&] { ++childs_wakes; });
  set_.observe(url, yaml("aliases: {P: s3://b/p/d}\n"), 2);
  set_.observe(url, yaml("aliases: {P: s3://b/p/d}\n"), 3);
  // gone from source 3 wakes only channel 2, once, and its notices hold the URL; channel 1 gets
  // neither a wake nor a notice.
  set_.gone(V{url}, set_.stamp(), 3);
  EXPECT_EQ(parents_wakes.load(), 0);
  EXPECT_TRUE(set_.take_notices(1).empty());
  EXPECT_EQ(childs_wakes.load(), 1);
  EXPECT_EQ(set_.take_notices(2), (V{url}));
}

TEST_F(ConfigSetTest, DetachAdvancesOnlyWhenARowLosesItsSource) {
  const std::string url = "s3://b/p/config.zelk.yaml";
  set_.observe(url, yaml("aliases: {P: s3://b/p/d}\n"), 3);
  set_.observe(url, yaml("aliases: {P: s3://b/p/d}\n"), 5);
  const auto before = set_.revision();
  // 9 watches nothing and 5 is not the row's smallest index, so neither detach changes the
  // revision; detaching 3 leaves no watcher and advances it once.
  set_.detach(9);
  set_.detach(5);
  EXPECT_EQ(set_.revision(), before);
  set_.detach(3);
  EXPECT_EQ(set_.revision(), before + 1);
  EXPECT_EQ(alias_entries().size(), 1u);  // what it published stays
  EXPECT_EQ(set_.rows().at(0).source_index, std::nullopt);
}

TEST_F(ConfigSetTest, UnderMatchesAtSlashBoundaries) {
  for (const char* url : {"s3://b/data/config.zelk.yaml", "s3://b/data/x/config.zelk.yaml",
                          "s3://b/database/config.zelk.yaml", "s3://b/data"}) {
    set_.observe(url, Document());
  }
  EXPECT_EQ(set_.under("s3://b/data/"),
            (V{"s3://b/data", "s3://b/data/config.zelk.yaml", "s3://b/data/x/config.zelk.yaml"}));
  EXPECT_EQ(set_.under("s3://b/data/x"), (V{"s3://b/data/x/config.zelk.yaml"}));
  EXPECT_TRUE(set_.under("s3://b/dat").empty());
}

TEST_F(ConfigSetTest, CanonicalUrlsOfRelativePaths) {
  const std::string cwd = std::filesystem::current_path().string();
  // A relative path is anchored at the working directory; known then trims white space and
  // resolves . and .. to the same URL.
  const std::string url = set_.declare("sub/user.yaml", 5, "aliases: {}\n");
  EXPECT_EQ(url, cwd + "/sub/user.yaml");
  EXPECT_EQ(set_.known("  sub/user.yaml\t"), url);
  EXPECT_EQ(set_.known("./sub/../sub/user.yaml"), url);
  EXPECT_FALSE(set_.known("sub/other.yaml"));
  // The scheme is lowercased, doubled slashes are folded and surrounding spaces dropped; a text
  // that starts with an alias token is left as written.
  EXPECT_EQ(ConfigSet::canonical(" S3://b//x/config.zelk.yaml "), "s3://b/x/config.zelk.yaml");
  EXPECT_EQ(ConfigSet::canonical("<DATA>/config.zelk.yaml"), "<DATA>/config.zelk.yaml");
  // Every spelling the file system takes against the working directory: on
  // this system the drive-letter forms name a directory "C:" there.
  for (const char* text : {"C:/cfg/config.zelk.yaml", "c:\\cfg\\config.zelk.yaml", "/C:/cfg/config.zelk.yaml",
                           "file:///c:/cfg/config.zelk.yaml"}) {
    EXPECT_EQ(ConfigSet::canonical(text), cwd + "/C:/cfg/config.zelk.yaml") << text;
  }
  EXPECT_EQ(ConfigSet::canonical("FILE://cfg/config.zelk.yaml"), cwd + "/cfg/config.zelk.yaml");
  // A location fixed to a directory at its call is known there.
  EXPECT_EQ(ConfigSet::canonical(zelk_url::Url::parse("C:/cfg/config.zelk.yaml").anchored("/work/a")),
            "/work/a/C:/cfg/config.zelk.yaml");
}

TEST_F(ConfigSetTest, AFileNamedThroughAnAliasIsKnownWhereTheAliasLeads) {
  ASSERT_TRUE(aliases_->register_alias("<ROOT>", "/cfg", 8, "test").has_value());
  // locate trims the text and expands a leading registered token, so the file has one declaration
  // under its expanded URL.
  EXPECT_EQ(set_.locate(" <ROOT>/proj/config.zelk.yaml").value(), kFile);
  EXPECT_EQ(set_.declare("<ROOT>/proj/config.zelk.yaml", 5, kContent), kFile);
  EXPECT_EQ(set_.known("<ROOT>/proj/config.zelk.yaml"), kFile);
  EXPECT_EQ(set_.declared_urls(), (V{kFile}));
  // The marker lies where the file does, not under the token's spelling.
  EXPECT_TRUE(zelk_storage::scopes::is_set("/cfg/proj/x"));
  auto where = zelk_storage::scopes::provenance("/cfg/proj/x");
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->scope.to_string(), "/cfg/proj/");

  auto unknown = set_.locate("<NOPE>/proj/config.zelk.yaml");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "alias not registered: <NOPE>");
  // A token that is not at the start of the path is not expanded.
  EXPECT_EQ(set_.locate("s3://b/<ROOT>/config.zelk.yaml").value(), "s3://b/<ROOT>/config.zelk.yaml");
}

// snapshot_entries and restore_entries round-trip the content. Restore and clear each add one
// revision step. The fingerprint follows what the set holds and not the watcher stamps.
TEST_F(ConfigSetTest, SnapshotRestoreAndFingerprint) {
  set_.declare(kFile, 5, kContent);
  set_.observe("s3://b/p/config.zelk.yaml", Document(), 2);
  const ConfigEntries snap = set_.snapshot_entries();
  const auto print = set_.fingerprint();
  const auto rev = set_.revision();

  set_.declare(kFile, 6, "aliases: {}\n");
  EXPECT_NE(set_.fingerprint(), print);
  set_.restore_entries(snap);
  EXPECT_EQ(set_.fingerprint(), print);
  EXPECT_EQ(set_.snapshot_entries(), snap);
  EXPECT_EQ(set_.revision(), rev + 2);  // the declare, then the restore

  // Stamps are not content: seeing the same file again keeps the print.
  set_.observe("s3://b/p/config.zelk.yaml", Document(), 2);
  EXPECT_EQ(set_.fingerprint(), print);

  set_.clear_entries();
  EXPECT_TRUE(set_.snapshot_entries().empty());
  // An emptied set fingerprints the same as a fresh set over the same registry.
  EXPECT_EQ(set_.fingerprint(), ConfigSet(aliases_).fingerprint());
  EXPECT_EQ(set_.revision(), rev + 3);
}

// Row counts and rows come from what the set keeps, never from reading the
// stored text again: every query of one content hands out the same document,
// also after a restore, until the content changes.
TEST_F(ConfigSetTest, QueriesShareTheDocumentKeptForEachContent) {
  set_.declare(kFile, 5, kContent);
  // A declared file whose text does not parse is known but has no row, so row_count stays at 2.
  set_.declare("/cfg/broken/config.zelk.yaml", 5, "a: [");  // known, without content
  set_.observe("s3://b/p/config.zelk.yaml", Document(), 2);
  EXPECT_EQ(set_.row_count(), 2u);
  const auto first = set_.rows();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].config->dump(), R"({"aliases":{"DATA":"/data"},"static":true})");
  EXPECT_EQ(first[1].config->dump(), "{}");
  // Compares pointers: a second query hands out the same shared document, not a new parse.
  EXPECT_EQ(set_.rows()[0].config, first[0].config);
  EXPECT_EQ(set_.get(kFile), *first[0].config);

  const ConfigEntries snap = set_.snapshot_entries();
  set_.declare(kFile, 5, "aliases: {}\n");
  EXPECT_NE(set_.rows()[0].config, first[0].config);
  EXPECT_EQ(set_.rows()[0].config->dump(), R"({"aliases":{}})");
  set_.restore_entries(snap);
  // Restoring the snapshot brings back the first document's pointer, not merely an equal copy.
  EXPECT_EQ(set_.rows()[0].config, first[0].config);

  set_.gone(V{"s3://b/p/config.zelk.yaml"}, set_.stamp());
  EXPECT_EQ(set_.row_count(), 1u);
  EXPECT_EQ(set_.rows().size(), 1u);
}

TEST(ConfigSetHolder, RefusesAForeignSnapshot) {
  // The process-wide holder refuses an int payload with an error, while a snapshot it took itself
  // restores.
  auto holder = zelk_indexing::config_set::process_state();
  EXPECT_EQ(holder->state_name(), "zelk_indexing::ConfigSet");
  zelk_isolation::TypedPayload<int> wrong(3);
  auto restored = holder->restore(wrong);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "ProcessState::restore received a snapshot of the wrong type");
  auto snap = holder->snapshot();
  EXPECT_TRUE(holder->restore(*snap));
}

}  // namespace

namespace {

// Writers of different files and readers of the set and the registries at
// once; run under ThreadSanitizer by `make test`.
TEST(ConfigSetConcurrency, PublishesAndQueriesFromManyThreads) {
  auto aliases = std::make_shared<zelk_aliases::AliasRegistry>();
  ConfigSet set(aliases);
  constexpr int kWriters = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // Four writers alternate on their own URL, calling observe with watcher index w on even rounds
  // and declare on odd rounds, while one reader loops over the queries.
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string url = "s3://b/w" + std::to_string(w) + "/config.zelk.yaml";
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "aliases: {W" + std::to_string(w) + ": s3://b/" + std::to_string(i) + "}\n";
        if (i % 2) {
          set.declare(url, 5, text);
        } else {
          set.observe(url, *zelk_indexing::config_ingest::parse_yaml(text), static_cast<std::uint64_t>(w));
        }
      }
    });
  }
  // Set only after every writer has joined, so the reader runs through all the writes.
  std::atomic<bool> done{false};
  threads.emplace_back([&] {
    while (!done.load()) {
      for (const auto& row : set.rows()) EXPECT_TRUE(row.config->is_object());
      (void)set.fingerprint();
      (void)set.under("s3://b");
      (void)aliases->get("W0");
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  done = true;
  threads.back().join();
  EXPECT_EQ(set.rows().size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(set.revision(), static_cast<std::uint64_t>(kWriters * kRounds));
  EXPECT_EQ(aliases->get("W3"), "s3://b/" + std::to_string(kRounds - 1));
}

}  // namespace
