// Publishing a configuration document: its aliases at the file's tier, its
// static marker at precedence 3, both under the file's URL as source, and the
// warnings for keys a kind of file does not honour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config_fixture.hpp"
#include "zelk_indexing/config_ingest.hpp"

namespace {

using V = std::vector<std::string>;
using zelk_indexing::config_ingest::Document;
namespace ingest = zelk_indexing::config_ingest;

class PublishTest : public config_test::ConfigFixture {
 protected:
  // A failed ASSERT here returns only from this helper, so the calling test goes on with the
  // failure recorded and nothing published.
  void publish(std::string_view url, std::uint32_t tier, std::string_view yaml) {
    auto doc = ingest::parse_yaml(yaml);
    ASSERT_TRUE(doc) << doc.error();
    ingest::publish(url, tier, *doc, *aliases_);
  }
};

constexpr const char* kBucketCfg = "s3://b/proj/config.zelk.yaml";

TEST_F(PublishTest, AliasesAtTheTierAndMarkerAtThreeUnderTheFileUrl) {
  publish(kBucketCfg, 3, "aliases:\n  DATA: $./data\nstatic: true\n");
  EXPECT_EQ(alias_entries(), (V{"<DATA> s3://b/proj/data s3://b/proj/config.zelk.yaml 3"}));
  EXPECT_EQ(markers("s3://b/proj/x"), (V{"s3://b/proj/ true 3 s3://b/proj/config.zelk.yaml"}));
  // events() drains the sink, so each later check sees only what the following publish logged.
  EXPECT_EQ(events(),
              (V{"INFO registered config aliases url=s3://b/proj/config.zelk.yaml count=1",
                          "INFO registered scope marker from config url=s3://b/proj/config.zelk.yaml "
                          "axis=static scope=s3://b/proj value=true"}));

  // The same file without `static`: the marker goes, the alias stays.
  publish(kBucketCfg, 3, "aliases:\n  DATA: $./data\n");
  EXPECT_TRUE(markers("s3://b/proj/x").empty());
  EXPECT_EQ(alias_entries().size(), 1u);
  EXPECT_EQ(events(), (V{"INFO registered config aliases url=s3://b/proj/config.zelk.yaml count=1"}));

  // A declared file at tier 5 publishes its aliases there, its marker at 3.
  publish("/home/u/proj/config.zelk.yaml", 5, "aliases: {HOME_DATA: /d}\nstatic: false\n");
  // Tier 5 applies only to the aliases; the marker still reports precedence 3.
  EXPECT_EQ(markers("/home/u/proj/a"), (V{"/home/u/proj/ false 3 /home/u/proj/config.zelk.yaml"}));
  EXPECT_EQ(aliases_->get_with_source("HOME_DATA"),
            (std::pair<std::string, std::string>{"/d", "/home/u/proj/config.zelk.yaml"}));
}

TEST_F(PublishTest, AliasesThatAreNotAMappingChangeNothing) {
  publish(kBucketCfg, 3, "aliases: {A: /a}\nstatic: true\n");
  // Drains the events of the setup publish, so each pass of the loop sees only its own warning.
  events();
  // A scalar and a sequence are both refused the same way; after each, the earlier alias A and the
  // marker are still registered, although the bad text has no static key.
  for (const char* bad : {"aliases: 5\n", "aliases: [a, b]\n"}) {
    publish(kBucketCfg, 3, bad);
    EXPECT_EQ(events(), (V{"WARN aliases must be a mapping; retaining previous config "
                                      "url=s3://b/proj/config.zelk.yaml"}));
    EXPECT_EQ(alias_entries().size(), 1u);
    EXPECT_EQ(markers("s3://b/proj/x").size(), 1u);
  }
}

TEST_F(PublishTest, NonTextPathsAreSkippedAndEarlierAliasesWithdrawn) {
  publish(kBucketCfg, 3, "aliases: {A: /a}\n");
  events();
  // A is now a number and B is null, so neither registers, yet the file's earlier A is withdrawn
  // anyway, leaving the registry empty; one warning per token is logged in document order.
  publish(kBucketCfg, 3, "aliases: {A: 5, B: ~}\n");
  EXPECT_TRUE(alias_entries().empty());
  EXPECT_EQ(events(),
              (V{"WARN alias path must be a string; ignoring url=s3://b/proj/config.zelk.yaml token=A",
                          "WARN alias path must be a string; ignoring url=s3://b/proj/config.zelk.yaml token=B"}));
}

// A marker key that holds no boolean, as a file cut inside its marker line
// does, says nothing about the marker: the one the file registered before
// stays. `static: false` or a file without any marker key decides.
TEST_F(PublishTest, AnUnreadableMarkerKeepsTheOneRegisteredBefore) {
  struct Case {
    const char* yaml;
    std::optional<bool> marker;
  };
  // Each case first registers a true marker, then republishes. Values that are not booleans (t,
  // tru, an empty value, a quoted 'true', null, an empty scope section) keep true, even when an
  // unreadable top-level static sits beside scope.static false. An explicit false sets false. A
  // file with no marker key removes the marker, so the lookup gives nullopt.
  for (const Case& c : {Case{"static: t\n", true}, Case{"static: tru\n", true}, Case{"static:\n", true},
                        Case{"static: 'true'\n", true}, Case{"scope:\n  static: tru\n", true},
                        Case{"scope:\n", true}, Case{"scope.static: ~\n", true},
                        Case{"static: tr\nscope: {static: false}\n", true}, Case{"static: false\n", false},
                        Case{"aliases: {}\n", std::nullopt}, Case{"scope: {static: false}\n", false}}) {
    publish(kBucketCfg, 3, "static: true\n");
    publish(kBucketCfg, 3, c.yaml);
    EXPECT_EQ(zelk_storage::scopes::lookup("s3://b/proj/x"), c.marker) << c.yaml;
    // Clears the scope registry so each case starts from only its own setup marker.
    zelk_storage::scopes::registry().clear();
  }
}

TEST_F(PublishTest, RejectedAliasesAreLoggedWithoutExpandedValues) {
  ::setenv("ZELK_TEST_SECRET", "hunter2-<A>", 1);
  // The LEAK path refers to an environment variable set just above; the check at the end shows the
  // variable's value never reaches any log line, only the unexpanded text.
  publish(kBucketCfg, 3, "aliases:\n  ok: /fine\n  GOOD: /g\n  LEAK: $ZELK_TEST_SECRET/x\n  EMPTY: ' '\n");
  ::unsetenv("ZELK_TEST_SECRET");
  // Only GOOD registers: lowercase ok breaks the token rule, LEAK's $ reference is refused as
  // nesting, and a blank path counts as empty. The INFO line comes first and counts only the alias
  // that registered.
  EXPECT_EQ(alias_entries(), (V{"<GOOD> /g s3://b/proj/config.zelk.yaml 3"}));
  const auto logged = events();
  EXPECT_EQ(
      logged,
      (V{
          "INFO registered config aliases url=s3://b/proj/config.zelk.yaml count=1",
          "WARN failed to register config alias url=s3://b/proj/config.zelk.yaml token=ok error=invalid "
          "alias token: ok. Must be uppercase letters, digits, underscores, starting with a letter",
          "WARN failed to register config alias url=s3://b/proj/config.zelk.yaml token=LEAK "
          "error=cannot nest aliases in path: $ZELK_TEST_SECRET/x",
          "WARN failed to register config alias url=s3://b/proj/config.zelk.yaml token=EMPTY "
          "error=alias path cannot be empty"}));
  // Checks every logged line, not just the expected ones, so any message carrying the expanded
  // value fails here.
  for (const auto& line : logged) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// One parameterised publish. name becomes the test's suffix, events are the expected lines with
// the file's URL written as U, and marker is the lookup result for a path in the file's directory.
struct MarkerCase {
  const char* name;
  const char* url;
  const char* yaml;
  std::vector<std::string> events;  // after the alias events, with url=U shortened
  std::optional<bool> marker;       // on the file's directory
};

class PublishMarkers : public config_test::ConfigFixture,
                       public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(PublishMarkers, WarnInDocumentOrderAndDecideTheMarker) {
  const auto& c = GetParam();
  auto doc = ingest::parse_yaml(c.yaml);
  ASSERT_TRUE(doc) << doc.error();
  ingest::publish(c.url, 3, *doc, *aliases_);
  std::vector<std::string> got;
  const std::string url_field = std::string("url=") + c.url;
  for (auto line : events()) {
    // Only the first url= field is rewritten; each expected line here carries one.
    if (auto at = line.find(url_field); at != std::string::npos) line.replace(at, url_field.size(), "url=U");
    got.push_back(std::move(line));
  }
  EXPECT_EQ(got, c.events);
  const std::string dir = std::string(c.url).substr(0, std::string(c.url).rfind('/') + 1);
  EXPECT_EQ(zelk_storage::scopes::lookup(dir + "x"), c.marker);
}

const std::string kLocation =
    "WARN a location marker applies to the directory its config sits in, so it is honored only in a "
    "config.zelk.yaml beside the data; ignoring url=U key=";
const std::string kRestricted =
    "WARN discovered config is restricted to data keys (aliases, static); ignoring url=U key=";
const std::string kOnlyAliases = "WARN this file only honors the 'aliases' key; ignoring url=U key=";
const std::string kMarkerInfo = "INFO registered scope marker from config url=U axis=static scope=";

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishMarkers,
    ::testing::Values(
        MarkerCase{"TextStatic", kBucketCfg, "static: 'yes'\n",
                   {"WARN scope marker must be a boolean; ignoring url=U key=static"}, std::nullopt},
        MarkerCase{"UnknownScopeSubKey", kBucketCfg, "scope:\n  read_only: true\n",
                   {"WARN unrecognized scope marker; ignoring url=U key=scope.read-only"}, std::nullopt},
        MarkerCase{"TopLevelStaticWinsOverScope", kBucketCfg, "scope: {static: false}\nstatic: true\n",
                   {"WARN `scope.static` is deprecated and this file also declares the top-level `static`, "
                    "which wins; remove the `scope` section url=U",
                    kMarkerInfo + "s3://b/proj value=true"},
                   true},
        MarkerCase{"DottedScopeKey", kBucketCfg, "scope.static: true\n",
                   {"WARN `scope.static` is deprecated; declare `static` at the top level of the config "
                    "instead url=U",
                    kMarkerInfo + "s3://b/proj value=true"},
                   true},
        MarkerCase{"ScopeNotAMapping", kBucketCfg, "scope: 3\nother: 1\nstatic: ~\n",
                   {kRestricted + "scope", kRestricted + "other"}, std::nullopt},
        MarkerCase{"ScanLocationsRefused", kBucketCfg, "scan-urls: [s3://x]\nproject-root-url: ~\n",
                   {"WARN a discovered config cannot add scan locations; ignoring url=U key=scan-urls"},
                   std::nullopt},
        MarkerCase{"DefaultAliasesHonoursOnlyAliases", "s3://b/proj/default_aliases.zelk.yaml",
                   "static: true\nscope: {static: true}\nnothing: ~\nscan-urls: [a]\n",
                   {kOnlyAliases + "static", kOnlyAliases + "scope", kOnlyAliases + "scan-urls"},
                   std::nullopt},
        MarkerCase{"OtherFileRefusesMarkers", "/etc/zelk/user.yaml",
                   "static: true\nscan-urls: [a]\nscope.static: true\nanything: 1\n",
                   {kLocation + "static", kLocation + "scope.static"}, std::nullopt},
        MarkerCase{"DirectoryThatIsNoScope", "s3://config.zelk.yaml", "aliases: {A: /a}\nstatic: true\n",
                   {"INFO registered config aliases url=U count=1",
                    "WARN config directory is not a valid scope; marker ignored url=U axis=static "
                    "error=scope url is degenerate (no path segment to bound the scope): \"s3://.\""},
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The Api marker on the same directory belongs to another source. Unregistering by the file's URL
// removes only the file's own marker and returns the number removed; a second call, or a file that
// registered nothing, returns 0.
TEST_F(PublishTest, UnregisterScopeMarkerRemovesOnlyTheFilesOwnMarker) {
  publish(kBucketCfg, 3, "static: true\n");
  zelk_storage::scopes::register_scope(*zelk_storage::ScopeUrl::parse("s3://b/proj/"), false,
                                       zelk_config::Precedence::Api, "API");
  EXPECT_EQ(ingest::unregister_scope_marker(kBucketCfg), 1u);
  EXPECT_EQ(ingest::unregister_scope_marker(kBucketCfg), 0u);
  EXPECT_EQ(ingest::unregister_scope_marker("s3://config.zelk.yaml"), 0u);
  EXPECT_EQ(markers("s3://b/proj/x").size(), 1u);
}

// The marker lands on the directory that holds the file, read from the
// file's location: a local directory whose name holds "?" or ends in white
// space is that whole name, and a query on a file whose store takes one names
// a version of config.zelk.yaml, not another file.
TEST_F(PublishTest, TheMarkerLandsOnTheDirectoryThatHoldsTheFile) {
  struct Case {
    std::string file, directory, above;
  };
  // Each case publishes a marker, finds it through the directory plus x, and checks that it is
  // bound to exactly that directory and not the one above. It then unregisters it by the file's
  // URL, so the next case starts with no marker.
  for (const Case& c : std::vector<Case>{
           {"/w/exports?v2/config.zelk.yaml", "/w/exports?v2/", "/w/"},
           {"/w/settled /config.zelk.yaml", "/w/settled /", "/w/"},
           {"/w/nl\n/config.zelk.yaml", "/w/nl\n/", "/w/"},
           {"/w/a/ lead/config.zelk.yaml", "/w/a/ lead/", "/w/a/"},
           {"mem://b/d/config.zelk.yaml?versionId=3", "mem://b/d/", "mem://b/"},
           {"https://h/d/config.zelk.yaml?sig=x", "https://h/d/", "https://h/"},
       }) {
    SCOPED_TRACE(c.file);
    publish(c.file, 3, "static: true\n");
    auto marker = zelk_storage::scopes::provenance(zelk_url::PrefixKey::as_built(c.directory + "x"));
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->scope.to_string(), c.directory);
    EXPECT_EQ(marker->source, c.file);
    EXPECT_FALSE(zelk_storage::scopes::provenance(zelk_url::PrefixKey::as_built(c.above + "x")).has_value());
    EXPECT_EQ(ingest::unregister_scope_marker(c.file), 1u);
    EXPECT_FALSE(zelk_storage::scopes::provenance(zelk_url::PrefixKey::as_built(c.directory + "x")).has_value());
  }
}

// The two parsers differ on empty input: parse_config_bytes refuses empty text, ~ and null as not
// a mapping and logs so, while parse_config_document accepts them as an empty object without
// logging. Both refuse sequences and scalars. A stream with two documents is invalid YAML; a plain
// mapping loads and logs loaded config file.
TEST(ParseConfig, EmptyAndNonMappingOutcomes) {
  auto& sink = zelk_log::MemorySink::install();
  zelk_log::set_filter(zelk_log::Filter({{"zelk", zelk_log::Level::Trace}}));
  sink.take();
  // Drains the sink so each check sees only the messages of the calls made since the last check.
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& r : sink.take()) out.push_back(r.message);
    return out;
  };
  for (const char* empty : {"", "~\n", "null\n"}) {
    EXPECT_FALSE(ingest::parse_config_bytes("u", empty));
    EXPECT_EQ(messages(), (V{"config file is not a mapping; ignoring"}));
    auto doc = ingest::parse_config_document("u", empty);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, Document::object());
    EXPECT_TRUE(messages().empty());
  }
  for (const char* not_map : {"[1, 2]\n", "just text\n"}) {
    EXPECT_FALSE(ingest::parse_config_bytes("u", not_map));
    EXPECT_FALSE(ingest::parse_config_document("u", not_map));
    EXPECT_EQ(messages(), (V{"config file is not a mapping; ignoring",
                                        "config file is not a mapping; ignoring"}));
  }
  EXPECT_FALSE(ingest::parse_config_document("u", "a: 1\n---\nb: 2\n"));
  EXPECT_EQ(messages(), (V{"invalid YAML in config file; ignoring"}));
  EXPECT_TRUE(ingest::parse_config_bytes("u", "a: 1\n"));
  EXPECT_EQ(messages(), (V{"loaded config file"}));
}

}  // namespace
