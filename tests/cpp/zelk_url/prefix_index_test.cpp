/*
 * Checks that PrefixKey turns a location into one canonical text and covers another key only at a
 * "/" boundary, and that PrefixIndex builds its lookups on that rule. The key cases run through
 * both the text constructor and Url::parse, while as_built is held to keeping its text as given. A
 * fixture index of seven keys drives the longest-first covering walk, the range-under walk and the
 * plain map operations. A seeded random test compares both walks with full scans over the index's
 * ordered map.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "zelk_url/prefix_index.hpp"

namespace {

using zelk_url::PrefixIndex;
using zelk_url::PrefixKey;
using zelk_url::Url;

// Collects each key's text in the range's own order, so a test compares both which keys come back
// and their order.
template <class Range>
std::vector<std::string> keys_of(Range&& r) {
  std::vector<std::string> out;
  for (auto& [k, v] : r) out.push_back(k.str());
  return out;
}

TEST(PrefixKey, IsTheCanonicalPrefixText) {
  // Canonical text lowercases the scheme, trims blanks, collapses "//" and drops the trailing "/".
  // A relative path gains "./", backslashes become "/", and the root "/" becomes the empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"s3://b/x/", "s3://b/x"}, {"S3://b/x", "s3://b/x"}, {" s3://b//x ", "s3://b/x"},
      {"/", ""},                 {"//", ""},               {"a/b/", "./a/b"},
      {"C:\\data\\", "C:/data"}, {"<A>/x/", "<A>/x"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(PrefixKey(in).str(), want) << "input: " << in;
    EXPECT_EQ(PrefixKey(Url::parse(in)).str(), want) << "url: " << in;
  }
  // A parsed path that ends in a blank keeps it: the key names that directory.
  const PrefixKey blank(Url::parse("/data/proj /"));
  EXPECT_EQ(blank.str(), "/data/proj ");
  EXPECT_TRUE(blank.covers(PrefixKey(Url::parse("/data/proj /x"))));
  EXPECT_FALSE(blank.covers(PrefixKey(Url::parse("/data/proj/x"))));
  EXPECT_EQ(fmt::format("{}", PrefixKey("s3://b/x/")), "s3://b/x");
  // Two spellings with the same canonical text are equal and hash alike, so the set keeps one
  // element.
  std::unordered_set<PrefixKey> set{PrefixKey("s3://b/x/"), PrefixKey("S3://b/x")};
  EXPECT_EQ(set.size(), 1u);
}

// A location's text is a key as it stands: only its trailing "/" goes.
// Names that the text constructor would cut at "?" or trim stay whole.
TEST(PrefixKey, AsBuiltKeepsTheTextItIsGiven) {
  const std::pair<std::string, std::string> cases[] = {
      {"/w/exports?v2/frozen", "/w/exports?v2/frozen"},
      {"/w/settled ", "/w/settled "},
      {"/w/settled /", "/w/settled "},
      {" /w/lead", " /w/lead"},
      {"/w/tab\t", "/w/tab\t"},
      {"/w/nl\n", "/w/nl\n"},
      {"/w/nbsp\u00a0", "/w/nbsp\u00a0"},
      {"mem://b/p#x/", "mem://b/p#x"},
      {"mem:///", "mem:"},
      {"/", ""},
      {"//", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PrefixKey::as_built(in).str(), want) << "input: " << in;
  // The text constructor reads its text as a caller's, trimmed.
  EXPECT_EQ(PrefixKey("/w/settled ").str(), "/w/settled");
  EXPECT_TRUE(PrefixKey::as_built("/w/exports?v2").covers(PrefixKey::as_built("/w/exports?v2/frozen/x")));
  // The byte after "/w/settled" in the other key is a blank, not "/", so it is no boundary.
  EXPECT_FALSE(PrefixKey::as_built("/w/settled").covers(PrefixKey::as_built("/w/settled /x")));
}

TEST(PrefixKey, CoversOnlyAtSlashBoundaries) {
  struct Case {
    std::string prefix, url;
    bool want;
  };
  // A prefix covers a key when it matches that key's start and is followed by "/" or the end, so
  // "/a/b" fails on "/a/bc" at 'c'. The root key "" covers only keys that begin with "/", not
  // relative, drive, placeholder or scheme keys.
  const Case cases[] = {
      {"/a/b", "/a/b/c", true},
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/bc", false},
      {"/a/b/c", "/a/b", false},
      {"s3://b/data", "S3://b/data/x/", true},
      {"s3://b/data", "s3://b/database", false},
      {"/", "/x/y", true},
      {"/", "//srv/s", true},
      {"/", "/", true},
      {"/", "rel/x", false},
      {"/", "C:/x", false},
      {"/", "<A>/x", false},
      {"/", "s3://b", false},
      {"a/b/", "a/b/c", true},  // both sides are keys: "./a/b" over "./a/b/c"
      {"s3://b", "gs://b/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PrefixKey(c.prefix).covers(PrefixKey(c.url)), c.want) << c.prefix << " over " << c.url;
  // The raw text "./a/b" is not a prefix of "a/b/c", so the text match fails where the keys agree.
  EXPECT_FALSE(zelk_url::is_prefix_match(PrefixKey("a/b/").str(), "a/b/c"));  // raw text differs
}

class PrefixIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"s3://b", "s3://b/data", "s3://b/data-x", "s3://b/database", "/", "/tmp/x", "s3://c"})
      index.insert(PrefixKey(k), PrefixKey(k).str());
  }
  PrefixIndex<std::string> index;
};

TEST_F(PrefixIndexTest, CoveringEntriesLongestFirst) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"s3://b/data/x/y", {"s3://b/data", "s3://b"}},
      {"s3://b/data", {"s3://b/data", "s3://b"}},
      {"s3://b/data-x/1", {"s3://b/data-x", "s3://b"}},
      {"s3://b/datab", {"s3://b"}},
      {"s3://bb/x", {}},
      {"/tmp/x/y", {"/tmp/x", ""}},
      {"/tmp/xy", {""}},
      {"/", {""}},
      {"tmp/x", {}},
  };
  for (const auto& [url, want] : cases) {
    PrefixKey key(url);
    EXPECT_EQ(keys_of(index.all_covering_entries(key)), want) << url;     // borrowed key
    // The same walk is built from a temporary key, so the range must not depend on the caller
    // keeping the key alive.
    EXPECT_EQ(keys_of(index.all_covering_entries(PrefixKey(url))), want);  // owned temporary
    EXPECT_EQ(index.all_covering(key), want) << url;
    const auto* first = index.longest_covering(key);
    if (want.empty())
      EXPECT_EQ(first, nullptr);
    else
      EXPECT_EQ(first->first.str(), want.front());
  }
  EXPECT_TRUE(keys_of(PrefixIndex<int>().all_covering_entries(PrefixKey("/x"))).empty());
}

TEST_F(PrefixIndexTest, RangeUnderStopsAtTheByteRangeAndSkipsNonBoundaries) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"s3://b/data", {"s3://b/data"}},
      {"s3://b", {"s3://b", "s3://b/data", "s3://b/data-x", "s3://b/database"}},
      {"s3://b/dat", {}},
      {"s3://", {}},  // key "s3://." covers nothing here
      {"/", {"", "/tmp/x"}},
      {"/tmp", {"/tmp/x"}},
  };
  for (const auto& [prefix, want] : cases) {
    EXPECT_EQ(keys_of(index.range_under_entries(PrefixKey(prefix))), want) << prefix;
  }
}

TEST_F(PrefixIndexTest, MapOperationsAndRetain) {
  EXPECT_EQ(index.insert(PrefixKey("s3://b/"), "again"), std::optional<std::string>("s3://b"));
  EXPECT_EQ(*index.get(PrefixKey("/")), "");
  EXPECT_EQ(*index.get(PrefixKey("S3://b")), "again");
  EXPECT_EQ(index.get(PrefixKey("s3://zz")), nullptr);
  EXPECT_EQ(index.remove(PrefixKey("s3://c")), std::optional<std::string>("s3://c"));
  EXPECT_EQ(index.remove(PrefixKey("s3://c")), std::nullopt);
  // entry stores its value only when the key is absent and returns what is stored.
  EXPECT_EQ(index.entry(PrefixKey("s3://new"), "made"), "made");
  EXPECT_EQ(index.entry(PrefixKey("s3://new"), "ignored"), "made");
  EXPECT_EQ(index.size(), 7u);

  // Values found through a covering walk can be changed in place.
  for (auto& [k, v] : index.all_covering_entries(PrefixKey("s3://b/data/z"))) v += "!";
  EXPECT_EQ(*index.get(PrefixKey("s3://b/data")), "s3://b/data!");

  index.retain([](const PrefixKey& k, const std::string&) { return k.str().starts_with("s3://b/"); });
  EXPECT_EQ(keys_of(index), (std::vector<std::string>{"s3://b/data", "s3://b/data-x", "s3://b/database"}));
  index.retain([](const PrefixKey&, std::string&) { return false; });
  EXPECT_TRUE(index.empty());
}

// The covering walk probes only the key's own "/" boundaries; it must find
// what a full descending scan with the covering rule finds, in the same order.
TEST(PrefixIndexWalks, AgreeWithFullScans) {
  // "a-b" and "ab" sort right after "a" without being under it, which tests the walks' boundary
  // skipping.
  const std::vector<std::string> parts = {"a", "b", "a-b", "ab", "\xC3\xA9", "."};
  std::mt19937 rng(7);
  auto random_key = [&] {
    std::string text = (rng() % 3 == 0) ? "s3://" : "/";
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) text += parts[rng() % parts.size()] + "/";
    return PrefixKey(text);
  };
  PrefixIndex<int> index;
  for (int i = 0; i < 60; ++i) index.insert(random_key(), i);
  for (int i = 0; i < 300; ++i) {
    PrefixKey u = random_key();
    std::vector<std::string> covering, under;
    // Reference scan: descending map order, keeping each key that sorts at or before u and covers
    // it.
    for (auto it = index.map().rbegin(); it != index.map().rend(); ++it)
      if (it->first <= u && it->first.covers(u)) covering.push_back(it->first.str());
    for (const auto& [k, v] : index)
      if (u.covers(k)) under.push_back(k.str());
    EXPECT_EQ(keys_of(index.all_covering_entries(u)), covering) << u;
    EXPECT_EQ(keys_of(index.range_under_entries(u)), under) << u;
  }
}

TEST(PrefixIndexLists, AllCoveringConcatenatesListsLongestFirst) {
  PrefixIndex<std::vector<int>> routes;
  routes.entry(PrefixKey("s3://b")).push_back(1);
  routes.entry(PrefixKey("s3://b/p")).push_back(2);
  routes.entry(PrefixKey("s3://b/p/")).push_back(3);
  routes.entry(PrefixKey("s3://b/px")).push_back(4);
  EXPECT_EQ(routes.all_covering(PrefixKey("s3://b/p/q")), (std::vector<int>{2, 3, 1}));
}

}  // namespace
