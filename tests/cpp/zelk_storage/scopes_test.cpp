/*
 * Tests the registry of static and non-static scopes, which are declared on URL prefixes and
 * consulted before writes, deletes and change notifications. The tests cover scope URL parsing,
 * lookup order, provenance, filtered removal, the refusals for writing inside or reaching a static
 * scope, and how different spellings collapse to one location key. They also check the once-only
 * change warning, the custom-scheme warning, and the process-state snapshot, restore and
 * fingerprint. The fixture clears the registry before and after each test and drains the in-memory
 * log sink, so each test sees only its own scopes and records.
 */
#include "zelk_storage/scopes.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelk_aliases/registry.hpp"
#include "zelk_isolation/siphash.hpp"
#include "zelk_log/memory_sink.hpp"

namespace zelk_storage::scopes {
namespace {

using zelk_config::Precedence;
using zelk_url::PrefixKey;

// Lets tables write precedences as plain numbers, e.g. P(5), through the same conversion the
// configuration uses.
Precedence P(std::uint32_t v) { return zelk_config::precedence_from_u32(v); }

// Every text passed here by the tests is expected to parse; a failure is recorded with the
// offending text before the value is unwrapped.
ScopeUrl S(std::string_view text) {
  auto s = ScopeUrl::parse(text);
  EXPECT_TRUE(s.has_value()) << text;
  return std::move(s).value();
}

class ScopesTest : public ::testing::Test {
 protected:
  // Order matters: the registry is emptied, the sink installed, and "zelk" targets opened down to
  // Trace, and then take() discards anything already buffered so later drains hold only this
  // test's records.
  void SetUp() override {
    registry().clear();
    sink_ = &zelk_log::MemorySink::install();
    zelk_log::set_filter(zelk_log::Filter({{"zelk", zelk_log::Level::Trace}}));
    sink_->take();
  }
  // Clears again so scopes registered here do not reach the next test.
  void TearDown() override { registry().clear(); }

  // take() drains the sink, so a second call sees only records logged since the first; only Warn
  // records of the given target are kept.
  std::vector<zelk_log::Record> warnings(std::string_view target) {
    std::vector<zelk_log::Record> out;
    for (auto& r : sink_->take())
      if (r.target == target && r.level == zelk_log::Level::Warn) out.push_back(r);
    return out;
  }

  // Points at the sink that install() returned; the fixture never frees it.
  zelk_log::MemorySink* sink_ = nullptr;
};

TEST(ScopeUrlTest, CanonicalFormsAndRefusals) {
  struct C { const char* in; const char* scope; ScopeError::Kind kind; };
  using K = ScopeError::Kind;
  for (const auto& c : std::vector<C>{
           {"s3://b", "s3://b/", {}},
           {"s3://b/proj", "s3://b/proj/", {}},
           {"s3://b/proj/", "s3://b/proj/", {}},
           {"/data/proj", "/data/proj/", {}},
           {"rel", "./rel/", {}},
           {"<DATA>/x", "<DATA>/x/", {}},
           {"s3://b/p?v=1", "s3://b/p/?v=1", {}},
           {"s3://b/proj/index.zelk.json/sub", "s3://b/proj/index.zelk.json/sub/", {}},
           {"s3://b/proj/index.zelk.json", nullptr, K::ReservedMarker},
           {"/", nullptr, K::Degenerate},
           {"//", nullptr, K::Degenerate},
           {".", nullptr, K::Degenerate},
           {"..", nullptr, K::Degenerate},
           {"../..", nullptr, K::Degenerate},
           {"s3://", nullptr, K::Degenerate},
           {"s3://..", nullptr, K::Degenerate},
       }) {
    SCOPED_TRACE(c.in);
    auto s = ScopeUrl::parse(c.in);
    // The reserved marker is refused only as the last segment; "index.zelk.json/sub" is an
    // ordinary scope.
    if (c.scope != nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error();
      EXPECT_EQ(s->to_string(), c.scope);
    } else {
      ASSERT_FALSE(s.has_value()) << s->to_string();
      EXPECT_EQ(s.error().kind(), c.kind);
    }
  }
  // The degenerate message quotes the input, while the reserved-marker message prints the URL
  // bare.
  EXPECT_EQ(ScopeUrl::parse("..").error().to_string(),
            "scope url is degenerate (no path segment to bound the scope): \"..\"");
  EXPECT_EQ(ScopeUrl::parse("s3://b/p/index.zelk.json").error().to_string(),
            "scope url names a reserved marker file (not a scope directory): "
            "s3://b/p/index.zelk.json");
}

// Resolution order: the longest matching prefix wins first, then the highest precedence on that
// prefix, then the identity registered last.
TEST_F(ScopesTest, LongestPrefixDecidesThenPrecedenceThenLastAdded) {
  register_scope(S("s3://b/proj/"), true, P(5), "cfg");
  register_scope(S("s3://b/proj/raw/"), false, P(5), "cfg");
  // A shorter prefix at a higher precedence never overrides a longer one.
  register_scope(S("s3://b"), false, P(8), "api");
  // A value of nullopt means no registered scope covers the URL.
  struct Q { const char* url; std::optional<bool> value; };
  for (const auto& q : std::vector<Q>{{"s3://b/proj/x", true},
                                      {"s3://b/proj", true},
                                      {"s3://b/proj/raw/y", false},
                                      {"s3://b/projects", false},  // only s3://b covers it
                                      {"s3://c/proj/x", std::nullopt},
                                      {"/b/proj/x", std::nullopt}}) {
    SCOPED_TRACE(q.url);
    // is_set is true only when the winning value is true, and it must agree whether given URL text
    // or the key's prefix.
    EXPECT_EQ(lookup(q.url), q.value);
    EXPECT_EQ(is_set(q.url), q.value == true);
    EXPECT_EQ(is_set(key_of(q.url).prefix), q.value == true);
  }

  // One prefix: the highest precedence, then the identity added last.
  ScopeUrl d = S("/data/d");
  // Adding a new (scope, precedence, source) identity returns nullopt, while re-registering an
  // existing one returns its previous value.
  EXPECT_EQ(register_scope(d, true, P(3), "a"), std::nullopt);
  EXPECT_EQ(register_scope(d, false, P(7), "b"), std::nullopt);
  // "b" at P(7) beats "a" at P(3), so the answer is false.
  EXPECT_EQ(lookup("/data/d/f"), false);
  // "c" ties "b" at P(7) and is added later, so it wins and the lookup turns true.
  EXPECT_EQ(register_scope(d, true, P(7), "c"), std::nullopt);
  EXPECT_EQ(lookup("/data/d/f"), true);
  // Replacing a value keeps the identity's place: "c" stays the later one.
  EXPECT_EQ(register_scope(d, false, P(7), "b"), false);
  EXPECT_EQ(register_scope(d, true, P(7), "b"), false);
  EXPECT_EQ(register_scope(d, false, P(7), "b"), true);
  EXPECT_EQ(provenance("/data/d/f")->source, "c");
  EXPECT_EQ(lookup("/data/d/f"), true);
}

// all_provenance lists every covering entry, longest prefix first, and within one prefix by higher
// precedence, then by later registration.
TEST_F(ScopesTest, ProvenanceIsOrderedAndCopied) {
  register_scope(S("s3://b/proj/"), true, P(5), "cfg");
  register_scope(S("s3://b/proj/raw/"), false, P(5), "cfg");
  register_scope(S("s3://b/proj/raw/"), true, P(5), "later");
  register_scope(S("s3://b/proj/raw/"), true, P(9), "top");
  auto all = all_provenance("s3://b/proj/raw/y");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : all) got.emplace_back(p.scope.to_string(), p.source);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"s3://b/proj/raw/", "top"},
                     {"s3://b/proj/raw/", "later"},
                     {"s3://b/proj/raw/", "cfg"},
                     {"s3://b/proj/", "cfg"}}));
  auto w = provenance("s3://b/proj/raw/y");
  ASSERT_TRUE(w.has_value());
  // The single winner equals the first entry of the full list.
  EXPECT_EQ(*w, all.front());
  EXPECT_EQ(w->precedence, P(9));
  EXPECT_FALSE(provenance("gs://other").has_value());
  EXPECT_TRUE(all_provenance("gs://other").empty());
}

TEST_F(ScopesTest, UnregisterFilters) {
  ScopeUrl s = S("s3://b/p");
  // Fills three entries on one scope: (P1, "a"), (P2, "a") and (P2, "b").
  auto fill = [&] {
    register_scope(s, true, P(1), "a");
    register_scope(s, true, P(2), "a");
    register_scope(s, false, P(2), "b");
  };
  // An absent precedence or source means no filter on that field; gone is how many entries
  // unregister reports removed.
  struct C { std::optional<Precedence> prec; std::optional<std::string_view> src; std::size_t gone; bool remains; };
  // For example, source "a" removes (P1,a) and (P2,a), so two are gone and (P2,b) keeps the scope
  // alive.
  for (const auto& c : std::vector<C>{{std::nullopt, std::nullopt, 3, false},
                                      {std::nullopt, "zzz", 0, true},
                                      {std::nullopt, "a", 2, true},
                                      {P(2), std::nullopt, 2, true},
                                      {P(2), "b", 1, true},
                                      {P(9), "a", 0, true}}) {
    // Each case starts from the same three entries.
    registry().clear();
    fill();
    EXPECT_EQ(unregister(s, c.prec, c.src), c.gone);
    EXPECT_EQ(lookup("s3://b/p/x").has_value(), c.remains);
    // Exactly the entries not removed stay listed.
    EXPECT_EQ(all_provenance("s3://b/p/x").size(), 3 - c.gone);
  }
  // Removing a scope that was never registered reports zero.
  EXPECT_EQ(unregister(S("s3://nothing/here")), 0u);
}

// A write is refused when the winning value at its destination is static, and the refusal names
// the winning scope and the source that declared it.
TEST_F(ScopesTest, RejectIfStaticNamesTheWinningScope) {
  register_scope(S("s3://b/proj/"), true, P(5), "cfg");
  register_scope(S("s3://b/proj/raw/"), false, P(5), "cfg");
  auto r = reject_if_static("write_binary", "s3://b/proj/x", key_of("s3://b/proj/x"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (StaticScopeWrite{"write_binary", "s3://b/proj/x", "s3://b/proj/", "cfg"}));
  EXPECT_EQ(r->to_string(),
            "write_binary to s3://b/proj/x is refused: the destination is inside the static scope "
            "s3://b/proj/, declared by cfg. A static scope is scanned once and then parked, so "
            "nothing written there is ever picked up \u2014 consumers in other processes will not "
            "see it. Either carve an exception out with `static: false` in a config.zelk.yaml at "
            "the location you need to write, or stop declaring s3://b/proj/ static.");
  // The carved-out child and a location no scope covers are both let through.
  EXPECT_FALSE(reject_if_static("copy", "s3://b/proj/raw/y", key_of("s3://b/proj/raw/y")).has_value());
  EXPECT_FALSE(reject_if_static("copy", "s3://elsewhere/y", key_of("s3://elsewhere/y")).has_value());
}

// A delete or copy is refused both when the target lies inside a static scope and when a static
// scope lies below the target; below tells the two apart.
TEST_F(ScopesTest, ReachingAScopeBelowTheTargetIsRefusedUnlessItIsCarvedOut) {
  register_scope(S("s3://b/p/frozen"), true, P(5), "cfg");
  register_scope(S("s3://b/p/frozen/open"), false, P(5), "cfg");
  register_scope(S("/data/p/frozen"), true, P(5), "cfg");
  register_scope(S("mem://b/p/frozen"), true, P(5), "cfg");
  struct Case {
    const char* url;
    // Non-null scope means the call must be refused naming that scope.
    const char* scope;  // null: nothing reached
    bool below;
  };
  for (const Case& c : std::vector<Case>{{"s3://b/p", "s3://b/p/frozen/", true},
                                         {"s3://b/p/", "s3://b/p/frozen/", true},
                                         {"s3://b", "s3://b/p/frozen/", true},
                                         {"s3://b/p/frozen", "s3://b/p/frozen/", false},
                                         {"s3://b/p/frozen/x", "s3://b/p/frozen/", false},
                                         {"s3://b/p/frozen/open", nullptr, false},
                                         {"s3://b/p/fro", nullptr, false},
                                         {"s3://b/p/frozenx", nullptr, false},
                                         {"s3://b/q", nullptr, false},
                                         {"s3://c", nullptr, false},
                                         {"/data", "/data/p/frozen/", true},
                                         {"//data/p", "/data/p/frozen/", true},
                                         {"/", "/data/p/frozen/", true},
                                         {"/other", nullptr, false},
                                         // An adapter's store may drop a query: the key does.
                                         {"mem://b/p?versionId=3", "mem://b/p/frozen/", true},
                                         {"mem://b?x", "mem://b/p/frozen/", true},
                                         {"mem://b/p/frozen/x?y", "mem://b/p/frozen/", false},
                                         // A path that climbs out of the buckets may reach them all.
                                         {"mem://", "mem://b/p/frozen/", true},
                                         {"mem://b/..", "mem://b/p/frozen/", true},
                                         {"mem://../x", "mem://b/p/frozen/", true},
                                         {"s3://..", "s3://b/p/frozen/", true}}) {
    SCOPED_TRACE(c.url);
    auto r = reject_if_reaches_static("delete", c.url, key_of(c.url));
    if (c.scope == nullptr) {
      EXPECT_FALSE(r.has_value()) << r->to_string();
      continue;
    }
    ASSERT_TRUE(r.has_value());
    // The fifth field is the below flag from the table.
    EXPECT_EQ(*r, (StaticScopeWrite{"delete", c.url, c.scope, "cfg", c.below}));
  }
  // A refusal caused by a scope below the target has its own wording: "copy of", and "lies below
  // it".
  EXPECT_EQ(reject_if_reaches_static("copy", "s3://b/p", key_of("s3://b/p"))->to_string(),
            "copy of s3://b/p is refused: the static scope s3://b/p/frozen/, declared by cfg, lies below "
            "it, and a static scope keeps its content \u2014 it is scanned once and then parked, so "
            "consumers in other processes will not see the change. Either carve the scope out with "
            "`static: false` in a config.zelk.yaml there, or stop declaring s3://b/p/frozen/ static.");
  // The lookup is made for the pinned location; the message names the URL.
  EXPECT_EQ(reject_if_reaches_static("delete", "p", key_of("/data/p"))->url, "p");
  // A carve-out that wins at the scope itself lets everything through.
  register_scope(S("s3://b/p/frozen"), false, P(9), "carve");
  EXPECT_FALSE(reject_if_reaches_static("delete", "s3://b", key_of("s3://b")).has_value());
}

TEST_F(ScopesTest, OneKeyForEverySpellingOfALocation) {
  // The alias is registered at precedence 8 with a named source; the fixture does not clear
  // aliases, so it is removed again at the end with the same precedence and source.
  auto aliases = zelk_aliases::global_registry();
  ASSERT_TRUE(aliases->register_alias("<ZSCOPE>", "/data/real", 8, "scopes-test").has_value());
  register_scope(S("abfss://c/frozen"), true, P(5), "a");
  register_scope(S("abfs://d/frozen"), true, P(5), "a");
  register_scope(S("<ZSCOPE>/frozen"), true, P(5), "a");
  // "<NOTSET>" is never registered as an alias, so its scope is filed under the literal token.
  register_scope(S("<NOTSET>/frozen"), true, P(5), "a");
  register_scope(S("myproto://b/frozen"), true, P(5), "a");
  // A relative scope fixed to a directory is filed where it leads from there.
  register_scope(*ScopeUrl::make(zelk_url::Url::parse("rel/frozen").anchored("/work/a")), true, P(5), "a");
  // key is the canonical prefix expected for url; static_ is the expected answer of is_set.
  struct Case {
    const char* url;
    const char* key;
    bool static_;
  };
  // "abfss" and upper-case schemes fold to "abfs". The alias expands even with a leading space and
  // backslash separators. An alias token in the middle of an s3 path stays literal.
  for (const Case& c : std::vector<Case>{{"abfs://c/frozen/k", "abfs://c/frozen/k", true},
                                         {"ABFSS://c/frozen/k", "abfs://c/frozen/k", true},
                                         {"abfss://d/frozen/k", "abfs://d/frozen/k", true},
                                         {"abfs://d/frozen/k", "abfs://d/frozen/k", true},
                                         {"abfss://c/open/k", "abfs://c/open/k", false},
                                         {"<ZSCOPE>/frozen/x", "/data/real/frozen/x", true},
                                         {" <ZSCOPE>\\frozen\\x", "/data/real/frozen/x", true},
                                         {"/data/real/frozen/x", "/data/real/frozen/x", true},
                                         {"<ZSCOPE>/open", "/data/real/open", false},
                                         // A token nobody registered stands for itself.
                                         {"<NOTSET>/frozen/x", "<NOTSET>/frozen/x", true},
                                         {"s3://b/<ZSCOPE>/x", "s3://b/<ZSCOPE>/x", false},
                                         // A query never moves a location to another path.
                                         {"myproto://b/frozen/k?v=3", "myproto://b/frozen/k", true},
                                         {"myproto://b/frozen?x", "myproto://b/frozen", true},
                                         {"/work/a/rel/frozen/x", "/work/a/rel/frozen/x", true}}) {
    SCOPED_TRACE(c.url);
    // Compares the key's prefix with the expected canonical text.
    EXPECT_EQ(key_of(c.url).prefix, PrefixKey(c.key));
    // A parsed location gives the key its text gives.
    EXPECT_EQ(location_key(zelk_url::Url::parse(c.url)), key_of(c.url));
    EXPECT_EQ(is_set(c.url), c.static_);
    EXPECT_EQ(is_set(location_key(zelk_url::Url::parse(c.url)).prefix), c.static_);
  }
  // Removes the alias so other tests do not resolve "<ZSCOPE>".
  ASSERT_TRUE(aliases->unregister("<ZSCOPE>", 8, "scopes-test").has_value());
}

// Legal directory names that the URL model would misread as text: a query
// or fragment mark, percent signs, separators, white space at one end.
constexpr const char* kOddNames[] = {"exports?v2", "exp#v2", "exp%v2", "exp%3Fv2", "exp;v2", "exp@v2",
                                     "exp:v2",     "settled ", " lead", "tab\t",  "nl\n",   "nbsp\u00a0"};

// The location a check is given, made once from a URL as a call makes it.
LocationKey at(zelk_url::Url url) {
  // If locate fails, the failure is recorded and an empty key is returned so the remaining checks
  // still run.
  auto location = locate(std::move(url));
  EXPECT_TRUE(location.has_value()) << location.error();
  return location ? location->key : LocationKey{};
}

// A scope declared in a directory of such a name, and the lookups of the
// calls made there, are keyed by one function from one value: the key is
// never read as text again, so it is neither cut at "?" nor trimmed.
TEST_F(ScopesTest, AKeyMadeOnceMeetsTheScopeOfItsPlaceWhateverTheDirectoryIsCalled) {
  // Each name is a legal directory name that URL text parsing would split, decode or trim.
  for (const char* name : kOddNames) {
    SCOPED_TRACE(std::string("directory: \"") + name + "\"");
    // Every name starts from an empty registry.
    registry().clear();
    const std::string w = std::string("/w/") + name;
    // Relative paths given in `w`, as a call made there fixes them.
    auto in_w = [&](const char* rel) { return zelk_url::Url::parse(rel).anchored(w); };
    // The scope keeps its relative spelling, which is why the refusals below report "./frozen/".
    register_scope(*ScopeUrl::make(in_w("frozen")), true, P(5), "rel");
    // "frozen/x" lies inside the scope, so below is false.
    EXPECT_EQ(reject_if_static("write", "frozen/x", at(in_w("frozen/x"))),
              (StaticScopeWrite{"write", "frozen/x", "./frozen/", "rel", false}));
    EXPECT_TRUE(reject_if_reaches_static("delete", "frozen", at(in_w("frozen"))).has_value());
    // "." is w itself, which holds frozen below it, so below is true.
    EXPECT_EQ(reject_if_reaches_static("delete", ".", at(in_w("."))),
              (StaticScopeWrite{"delete", ".", "./frozen/", "rel", true}));
    EXPECT_FALSE(reject_if_static("write", "out", at(in_w("out"))).has_value());
    EXPECT_TRUE(is_set(at(in_w("frozen/x")).prefix));
    // The key for "out" in w must not fall under the frozen scope.
    EXPECT_FALSE(is_set(at(in_w("out")).prefix));

    // The directory itself, as a configuration file inside it declares it:
    // the path as the file's location holds it, never parsed.
    registry().clear();
    // from_parts takes the path as given, with no parsing, so a "?" or blank in the name stays
    // part of the directory.
    register_scope(*ScopeUrl::make(zelk_url::Url::from_parts(zelk_url::Scheme::File, w)), true, P(3), "cfg");
    EXPECT_TRUE(reject_if_static("write", "x", at(in_w("x"))).has_value());
    EXPECT_TRUE(reject_if_reaches_static("delete", ".", at(in_w("."))).has_value());
    // "/w" is the parent of the declared directory, so the scope lies below it.
    EXPECT_TRUE(reject_if_reaches_static("delete", "/w", at(zelk_url::Url::parse("/w")))->below);
    // Names containing "?" are skipped, since parsing them as absolute path text would read a
    // query out of the name.
    if (std::string_view(name).find('?') == std::string_view::npos) {
      // Spelled as an absolute path; a trailing "/" keeps a last blank.
      EXPECT_TRUE(reject_if_static("write", "", at(zelk_url::Url::parse(w + "/x"))).has_value());
      EXPECT_TRUE(reject_if_reaches_static("delete", "", at(zelk_url::Url::parse(w + "/"))).has_value());
      EXPECT_TRUE(is_set(at(zelk_url::Url::parse(w + "/")).prefix));
    }

    // On an adapter's scheme, declared and looked up by the URL texts.
    registry().clear();
    // On the mem scheme both the declaration and the lookups are built from URL text, so both pass
    // through the same parsing.
    const std::string m = std::string("mem://b/") + name;
    register_scope(S(m + "/"), true, P(5), "api");
    EXPECT_TRUE(reject_if_static("write", "", at(zelk_url::Url::parse(m + "/x"))).has_value());
    EXPECT_TRUE(reject_if_reaches_static("delete", "", at(zelk_url::Url::parse(m + "/"))).has_value());
    EXPECT_TRUE(reject_if_reaches_static("delete", "", at(zelk_url::Url::parse("mem://b/")))->below);
  }
}

// The root of a scheme, in every spelling, and a path that climbs out of
// the buckets may be taken by a store as its whole store: a write there is
// held back by any static scope of the scheme, as a delete is.
TEST_F(ScopesTest, TheRootOfASchemeIsWrittenAsItsWholeStore) {
  // Only one scope is declared, so every refusal here must name it.
  register_scope(S("mem://b/p/frozen"), true, P(5), "cfg");
  struct Case {
    const char* url;
    bool held;
  };
  for (const Case& c : std::vector<Case>{{"mem:///", true},
                                         {"mem:////", true},
                                         {"mem:///..", true},
                                         {"mem:///./", true},
                                         {"MEM:///", true},
                                         {"mem://", true},
                                         {"mem://b/..", true},
                                         {"mem://../b/p/frozen/x", true},
                                         {"mem:///x", false},
                                         {"mem://b/p/x", false},
                                         {"other:///", false},
                                         {"/", false}}) {
    SCOPED_TRACE(c.url);
    // One key is made per URL and shared by every check below.
    const LocationKey key = at(zelk_url::Url::parse(c.url));
    auto write = reject_if_static("write_binary", c.url, key);
    // reject_if_static and holding_write must agree on whether the write is held.
    ASSERT_EQ(write.has_value(), c.held);
    EXPECT_EQ(holding_write(key).has_value(), c.held);
    if (c.held) {
      // A held root write reports the scope as lying below, exactly as the delete does.
      EXPECT_EQ(*write, (StaticScopeWrite{"write_binary", c.url, "mem://b/p/frozen/", "cfg", true}));
      EXPECT_EQ(reject_if_reaches_static("delete", c.url, key),
                (StaticScopeWrite{"delete", c.url, "mem://b/p/frozen/", "cfg", true}));
    }
  }
  // Carved out again, the scheme's root is the store's to take.
  register_scope(S("mem://b/p/frozen"), false, P(9), "carve");
  // The P(9) carve-out outranks the only static scope, so the root write is let through.
  EXPECT_FALSE(reject_if_static("write_binary", "mem:///", at(zelk_url::Url::parse("mem:///"))).has_value());
}

TEST_F(ScopesTest, WarnStaticNotifyOncePerScopeAcrossThreads) {
  register_scope(S("gs://w/static/"), true, P(5), "cfg");
  register_scope(S("gs://w/static/open/"), false, P(5), "cfg");
  // Drains the records from the registrations so only notification warnings remain to count.
  sink_->take();
  // Neither a carved-out location nor an uncovered one warns or reports true.
  EXPECT_FALSE(warn_static_notify(PrefixKey("gs://w/static/open/f")));
  EXPECT_FALSE(warn_static_notify(PrefixKey("gs://w/none")));

  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  // Eight threads notify the same static scope at once; exactly one of them must see true.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (warn_static_notify(PrefixKey("gs://w/static/a/b"))) ++firsts;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(firsts.load(), 1);
  // Forgotten declarations are not warned about again either.
  unregister(S("gs://w/static/"));
  register_scope(S("gs://w/static/"), true, P(5), "cfg");
  EXPECT_FALSE(warn_static_notify(PrefixKey("gs://w/static/c")));

  // Across all the calls above, the registry target logged exactly one warning.
  auto logged = warnings("zelk.native.storage.registry");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message,
            "notified a change in the static scope gs://w/static/ (declared by cfg); this process "
            "will rescan, but indexers in other processes are parked and will not see it \u2014 if "
            "consumers elsewhere need to see updates here, the scope should not be static");
}

// Each registration on a custom scheme warns, so the two "myproto" registrations give two
// warnings. The "api" and "<DATA>" registrations log none under this target.
TEST_F(ScopesTest, CustomSchemeRegistrationWarnsEveryTime) {
  register_scope(S("myproto://b/x"), true, P(1), "a");
  register_scope(S("myproto://b/x"), false, P(1), "a");
  register_scope(S("api://svc/x"), true, P(1), "a");
  register_scope(S("<DATA>/x"), true, P(1), "a");
  auto logged = warnings("zelk.storage.scopes");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message,
            "scope myproto://b/x/ registered on axis Static with non-built-in URL scheme "
            "\"myproto\": kept verbatim, but it will only match URLs with that exact scheme "
            "\u2014 check for a typo or a missing custom adapter");
}

TEST_F(ScopesTest, ProcessStateSnapshotRestoreFingerprint) {
  // The registry exposes its contents as named process state that can be fingerprinted,
  // snapshotted and restored.
  auto state = process_state();
  EXPECT_EQ(state->state_name(), "zelk_storage::static_scopes");
  // The registered entry's factory hands back this same state object.
  EXPECT_EQ(process_state_entry().factory(), state);

  // With nothing registered, the fingerprint is SipHash-1-3 over a length of zero.
  zelk_isolation::SipHasher13 empty;
  empty.write_len(0);
  EXPECT_EQ(state->fingerprint(), empty.finish());

  // The expected stream is the key count, then for the key its text, its entry count, and the
  // scope's scheme, "://", path with slash, "?" and query. It ends with the value as one byte, the
  // precedence as a little-endian u32, and the source.
  register_scope(S("s3://b/p?v=1"), true, P(5), "cfg");
  zelk_isolation::SipHasher13 one;
  one.write_len(1);
  one.write_str("s3://b/p");  // the key drops the path's last "/" and the query
  one.write_len(1);
  one.write_str("s3");
  one.write_str("://");
  one.write_str("b/p/");
  one.write_str("?");
  one.write_str("v=1");
  one.write_u8(1);
  one.write_u32_le(5);
  one.write_str("cfg");
  EXPECT_EQ(state->fingerprint(), one.finish());

  register_scope(S("/data/x"), false, P(2), "api");
  // The snapshot holds the s3 entry and "/data/x" set to false.
  auto snap = state->snapshot();
  const auto fp = state->fingerprint();

  register_scope(S("/data/y"), true, P(2), "api");
  unregister(S("/data/x"));
  // Adding "/data/y" and removing "/data/x" must change the fingerprint.
  EXPECT_NE(state->fingerprint(), fp);

  // Restore reports success and brings back exactly the snapshotted entries: "/data/x" is false
  // again and "/data/y" is gone.
  ASSERT_TRUE(state->restore(*snap).has_value());
  EXPECT_EQ(state->fingerprint(), fp);
  EXPECT_EQ(lookup("/data/x/f"), false);
  EXPECT_FALSE(lookup("/data/y/f").has_value());
  // The payload stays usable.
  state->clear();
  EXPECT_EQ(state->fingerprint(), empty.finish());
  ASSERT_TRUE(state->restore(*snap).has_value());
  EXPECT_EQ(state->fingerprint(), fp);

  // A payload of another type is refused, and the current entries stay as they were.
  zelk_isolation::TypedPayload<int> wrong(3);
  EXPECT_FALSE(state->restore(wrong).has_value());
  EXPECT_EQ(state->fingerprint(), fp);
}

}  // namespace
}  // namespace zelk_storage::scopes
