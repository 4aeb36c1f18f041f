// The YAML layer of configuration files: one document, merge keys, core-schema
// scalars, key order, and the limits that keep shared files from exhausting
// memory or the stack.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zelk_indexing/config_ingest.hpp"

namespace {

using zelk_indexing::config_ingest::Document;
using zelk_indexing::config_ingest::from_json_text;
using zelk_indexing::config_ingest::parse_yaml;
using zelk_indexing::config_ingest::to_json_text;

// One accepted case: the name becomes the test's name through the instantiation's name lambda, and
// the expected value is compared as the text of dump(), so key order and number form (2.0 against
// 2, 1e+20) must match exactly.
struct Accepted {
  const char* name;
  std::string_view yaml;
  const char* json;  // compact dump of the expected value
};

class ParseYamlAccepts : public ::testing::TestWithParam<Accepted> {};

// The error text is streamed only when parsing fails, so a refusal shows its reason; a success is
// checked by its compact dump, not by comparing values.
TEST_P(ParseYamlAccepts, GivesTheExpectedJson) {
  const auto& c = GetParam();
  auto parsed = parse_yaml(c.yaml);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->dump(), c.json);
}

constexpr std::string_view kBase = "base: &b {x: 1, y: 2}\n";

// Worked cases: 0x1F gives 31 and 0o17 gives 15; 012 gives decimal 12, not octal; yes, on and
// 1_000 stay text; 100000000000000000000 is past the largest unsigned 64-bit integer, so it
// becomes the float 1e+20.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseYamlAccepts,
    ::testing::Values(
        Accepted{"Empty", "", "null"},
        Accepted{"CommentsOnly", "# nothing here\n", "null"},
        Accepted{"Tilde", "~\n", "null"},
        Accepted{"ExplicitEndMarker", "a: 1\n...\n", R"({"a":1})"},
        Accepted{"KeyOrderKept", "z: 1\na: 2\nm: 3\n", R"({"z":1,"a":2,"m":3})"},
        Accepted{"CoreSchemaScalars",
                 "a: yes\nb: on\nc: ~\nd: 0x1F\ne: 0o17\nf: '12'\ng: \"3.5\"\nh: 1.5e3\ni: True\n"
                 "j: -7\nk: +12\nl: .5\nm: 1_000\nn: NULL\no: FALSE\np: 012\nq: 0x\nr: 1e5x\n",
                 R"({"a":"yes","b":"on","c":null,"d":31,"e":15,"f":"12","g":"3.5","h":1500.0,)"
                 R"("i":true,"j":-7,"k":12,"l":0.5,"m":"1_000","n":null,"o":false,"p":12,"q":"0x",)"
                 R"("r":"1e5x"})"},
        Accepted{"EmptyValueIsNull", "a:\nb: ''\n", R"({"a":null,"b":""})"},
        Accepted{"IntegersAtTheEdges",
                 "- 18446744073709551615\n- -9223372036854775808\n- 100000000000000000000\n",
                 "[18446744073709551615,-9223372036854775808,1e+20]"},
        Accepted{"CoreTags", "a: !!str 5\nb: !!int '7'\nc: !!float 2\nd: ! 12\ne: !!bool true\n",
                 R"({"a":"5","b":7,"c":2.0,"d":"12","e":true})"},
        Accepted{"BlockScalarsAreText", "a: |\n  12\nb: >-\n  true\n", R"({"a":"12\n","b":"true"})"},
        Accepted{"NonTextKeysAsWritten", "1: a\ntrue: b\n~: c\n0x1F: d\n",
                 R"({"1":"a","true":"b","~":"c","0x1F":"d"})"},
        Accepted{"AnchorSharedByKeys", "a: &x [1, {k: v}]\nb: *x\nc: *x\n",
                 R"({"a":[1,{"k":"v"}],"b":[1,{"k":"v"}],"c":[1,{"k":"v"}]})"},
        Accepted{"AnchorRedefinedLaterWins", "a: &x 1\nb: *x\nc: &x 2\nd: *x\n",
                 R"({"a":1,"b":1,"c":2,"d":2})"},
        Accepted{"MergeSingle", std::string_view("base: &b {x: 1, y: 2}\nm:\n  <<: *b\n  z: 3\n"),
                 R"({"base":{"x":1,"y":2},"m":{"x":1,"y":2,"z":3}})"},
        Accepted{"MergeWrittenKeyWinsAfter", "base: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n",
                 R"({"base":{"x":1,"y":2},"m":{"x":1,"y":3}})"},
        Accepted{"MergeWrittenKeyWinsBefore", "base: &b {x: 1, y: 2}\nm:\n  y: 3\n  <<: *b\n",
                 R"({"base":{"x":1,"y":2},"m":{"y":3,"x":1}})"},
        Accepted{"MergeListEarlierWins",
                 "a: &a {x: 1}\nb: &b {x: 2, z: 3}\nm:\n  <<: [*a, *b]\n  w: 0\n",
                 R"({"a":{"x":1},"b":{"x":2,"z":3},"m":{"x":1,"z":3,"w":0}})"},
        Accepted{"MergeInline", "m: {<<: {a: 1}, b: 2}\n", R"({"m":{"a":1,"b":2}})"},
        Accepted{"MergeOfMerge", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nm: {<<: *b}\n",
                 R"({"a":{"x":1},"b":{"x":1,"y":2},"m":{"x":1,"y":2}})"},
        Accepted{"QuotedMergeKeyIsAKey", "m: {'<<': {a: 1}}\n", R"({"m":{"<<":{"a":1}}})"},
        Accepted{"WideText", "a: \"caf\\u00e9 \\U0001F600\"\nb: é\n",
                 "{\"a\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"b\":\"\xc3\xa9\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// One refused case; error_part need only appear somewhere in the error text, so a case pins a
// phrase and not the whole message.
struct Refused {
  const char* name;
  std::string yaml;
  const char* error_part;  // a piece of the error text
};

class ParseYamlRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseYamlRefuses, WithAnErrorText) {
  const auto& c = GetParam();
  auto parsed = parse_yaml(c.yaml);
  // The failure message dereferences parsed, and it is only built when the assertion fails, that
  // is when parsing gave a value.
  ASSERT_FALSE(parsed) << parsed->dump();
  EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
}

// a0 holds 9 scalars and each later anchor lists 9 aliases of the one before, so a9 expands to
// 9^10 (3,486,784,401) scalars; already a6 expands to 9^7 (4,782,969) and passes the
// 1,000,000-node limit while the file stays a few hundred bytes.
std::string billion_laughs() {
  std::string doc = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) doc += (k ? ", *a" : "*a") + std::to_string(i - 1);
    doc += "]\n";
  }
  return doc;
}

// One anchored scalar of `size` bytes used `uses` times: a file of about
// `size` bytes that expands to `size * (uses + 1)`.
std::string aliased_text(std::size_t size, int uses) {
  // With size 1 << 20: 40 uses give 41 MiB (42,991,616 bytes), past the 33,554,432-byte budget; 20
  // uses give 21 MiB (22,020,096 bytes), within it.
  std::string doc = "a: &big " + std::string(size, 'x') + "\nl: [";
  for (int i = 0; i < uses; ++i) doc += i ? ", *big" : "*big";
  return doc + "]\n";
}

// Flow sequences nested `depth` levels; 10000 is far past the 256-level limit, whatever stack a
// recursive parser would need.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level is shallow, but every alias brings the depth of the one before.
std::string deep_through_aliases() {
  // No line nests more than 100 brackets around one alias, but expanded l1 reaches 200 levels and
  // l2 300, so the depth must be counted through aliases to be refused.
  std::string doc = "l0: &l0 " + nested(100) + "\n";
  for (int i = 1; i < 5; ++i) {
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " " + std::string(100, '[') + "*l" +
           std::to_string(i - 1) + std::string(100, ']') + "\n";
  }
  return doc;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseYamlRefuses,
    ::testing::Values(
        Refused{"TwoDocuments", "a: 1\n---\nb: 2\n", "single document"},
        Refused{"TwoBareDocuments", "--- a\n--- b\n", "single document"},
        Refused{"DuplicateKey", "a: 1\nb: 2\na: 3\n", "duplicate mapping key \"a\" at line 3"},
        Refused{"DuplicateQuotedAndPlain", "a: 1\n'a': 2\n", "duplicate mapping key"},
        Refused{"DuplicateNested", "m:\n  x: 1\n  x: 2\n", "duplicate mapping key \"x\""},
        Refused{"DuplicateMergeKey", "m:\n  <<: {a: 1}\n  <<: {b: 2}\n", "duplicate merge key"},
        Refused{"MergeScalar", "m:\n  <<: 1\n", "takes a mapping or a list of mappings"},
        Refused{"MergeListOfScalars", "m:\n  <<: [1, 2]\n", "must be an untagged mapping"},
        Refused{"MergeTagged", "m:\n  <<: !!map {a: 1}\n", "takes a mapping or a list of mappings"},
        Refused{"MergeListOfLists", "m:\n  <<: [[a]]\n", "must be an untagged mapping"},
        Refused{"UndefinedAlias", "a: *nope\n", "undefined alias *nope"},
        Refused{"SelfReference", "a: &x [*x]\n", "undefined alias *x"},
        Refused{"CollectionKey", "? [a]\n: 1\n", "is not a scalar"},
        Refused{"Infinity", "a: .inf\n", "has no JSON form"},
        Refused{"NegativeInfinity", "a: -.Inf\n", "has no JSON form"},
        Refused{"NotANumber", "a: .NaN\n", "has no JSON form"},
        Refused{"FloatOverflow", "a: 1e999\n", "has no JSON form"},
        Refused{"IntegerOverflow", "a: " + std::string(400, '9') + "\n", "the integer 9999"},
        Refused{"HexOverflow", "a: 0x" + std::string(300, 'f') + "\n", "the integer 0xfff"},
        Refused{"TaggedIntegerOverflow", "a: !!int " + std::string(400, '9') + "\n", "has no JSON form"},
        Refused{"TaggedFloatFromHugeInteger", "a: !!float " + std::string(400, '9') + "\n", "has no JSON form"},
        Refused{"CustomTag", "a: !thing x\n", "unsupported tag"},
        Refused{"UnsupportedCoreTag", "a: !!binary aGk=\n", "unsupported tag"},
        Refused{"TagMismatch", "a: !!int x\n", "does not match its tag"},
        Refused{"BadUtf8", "a: \xff\n", "UTF-8"},
        Refused{"TruncatedUtf8", "a: \xc3", "UTF-8"},
        Refused{"SurrogateEscape", "a: \"\\ud800\"\n", "escape"},
        Refused{"Syntax", "a: [1, 2\n", "line"},
        Refused{"BillionLaughs", billion_laughs(), "expands to more than 1000000 nodes"},
        Refused{"AliasedTextPastTheByteBudget", aliased_text(1 << 20, 40), "more than 33554432 bytes"},
        Refused{"KeysCountAsText", "a: &k\n  ? " + std::string(1 << 20, 'k') + "\n  : 1\nl: [" + [] {
                  // Forty uses of the anchored mapping whose key is 1 MiB of text: about 41 MiB
                  // expanded, so key text counts toward the byte budget just as values do.
                  std::string uses;
                  for (int i = 0; i < 40; ++i) uses += i ? ", *k" : "*k";
                  return uses;
                }() + "]\n", "more than 33554432 bytes"},
        Refused{"DeepNesting", nested(10000), "nests deeper than 256 levels"},
        Refused{"DeepThroughAliases", deep_through_aliases(), "nests deeper than 256 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

// A default string_view has no buffer at all; the parser must treat it as empty text and give
// null, as the Empty case does for "".
TEST(ParseYaml, AnEmptyViewWithoutABufferIsNull) {
  auto parsed = parse_yaml(std::string_view());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->is_null());
}

// 21 copies of the 1 MiB scalar fit the budget, and the last list element still holds the whole
// text, so no alias is shortened.
TEST(ParseYaml, AliasedTextWithinTheByteBudgetIsKept) {
  auto parsed = parse_yaml(aliased_text(1 << 20, 20));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["l"].size(), 20u);
  EXPECT_EQ((*parsed)["l"][19].get_ref<const std::string&>().size(), std::size_t{1} << 20);
}

// 1,000,001 scalars plus the sequence are 1,000,002 nodes, so the node limit holds even with no
// alias at all.
TEST(ParseYaml, TooManyPlainNodesIsRefusedWithoutAliases) {
  std::string doc = "[";
  // Each element after the first adds two bytes, so this reserve covers the whole text and the
  // brackets.
  doc.reserve(2 * 1'000'100);
  for (int i = 0; i < 1'000'001; ++i) doc += i ? ",0" : "0";
  doc += "]";
  auto parsed = parse_yaml(doc);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("more than 1000000 nodes"), std::string::npos);
}

// Writing to JSON text and reading it back must give an equal document whose dump equals that
// text, which checks that key order (z before a) survives both ways.
TEST(JsonText, RoundTripsKeyOrderAndRefusesWhatItCannotWrite) {
  auto parsed = parse_yaml("z: [1, {b: 2, a: [x, 1.5, true, ~]}]\na: -3\n");
  ASSERT_TRUE(parsed);
  auto text = to_json_text(*parsed);
  ASSERT_TRUE(text);
  auto back = from_json_text(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *parsed);
  EXPECT_EQ(back->dump(), *text);

  // A string holding a lone 0xff byte is not UTF-8, so it has no JSON text; a cut document and
  // plain words are refused on the way in.
  EXPECT_FALSE(to_json_text(Document(std::string("\xff"))));
  EXPECT_FALSE(from_json_text("{\"a\": "));
  EXPECT_FALSE(from_json_text("not json"));
}

}  // namespace
