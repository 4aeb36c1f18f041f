/*
 * Checks the layout rules that map a changed URL to the scopes it affects, and how index rows read
 * their fields from the JSON text they keep. It covers duplicate, escaped, overflowing and wrongly
 * typed members and input-table precedence. It also checks that IndexStore keeps a replaced row's
 * listing position while a previously taken row keeps its old text, and how table-type names are
 * accepted or registered. Helpers parse URLs with zelk_url::Url and compare results as plain
 * strings.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "zelk_indexing/filter.hpp"
#include "zelk_indexing/layout.hpp"
#include "zelk_indexing/row.hpp"
#include "zelk_indexing/store.hpp"

namespace {

using zelk_indexing::Json;
using zelk_url::Url;
namespace layout = zelk_indexing::layout;

// Given a kind, it asks scopes_affected about a Write of that kind; without one, it asks
// scopes_affected_for_url about a Delete. The optional scan root is parsed when given, and each
// scope is flattened to a (url, reason) pair so vectors compare directly.
std::vector<std::pair<std::string, std::string>> fan(const std::string& url, std::optional<layout::ObjectKind> kind = {},
                                                     std::optional<std::string> root = {}) {
  std::optional<Url> r;
  if (root) r = Url::parse(*root);
  auto scopes = kind ? layout::scopes_affected(Url::parse(url), layout::ChangeOp::Write, *kind, r)
                     : layout::scopes_affected_for_url(Url::parse(url), layout::ChangeOp::Delete, r);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : scopes) out.emplace_back(s.url.to_str(), std::string(s.reason));
  return out;
}

TEST(AffectedScopes, FanOutByShape) {
  using V = std::vector<std::pair<std::string, std::string>>;
  // A table under proj/datasets/ds/tables/t fans out to the object URL, to the project (the
  // segment before datasets), and to that project's parent as the scan root.
  EXPECT_EQ(fan("s3://b/root/proj/datasets/ds/tables/t/object.zelk.json"),
            (V{{"s3://b/root/proj/datasets/ds/tables/t/object.zelk.json", "table_url"},
               {"s3://b/root/proj", "project_root_fanout"},
               {"s3://b/root", "scan_root_fanout"}}));
  // The object file, the run directory and a path below it all keep their own URL as run_url with
  // the same two fan-outs.
  for (const char* run : {"s3://b/root/proj/runs/r1/object.zelk.json", "s3://b/root/proj/runs/r1",
                          "s3://b/root/proj/runs/r1/sub"}) {
    EXPECT_EQ(fan(run), (V{{run, "run_url"}, {"s3://b/root/proj", "project_root_fanout"},
                           {"s3://b/root", "scan_root_fanout"}}))
        << run;
  }
  EXPECT_EQ(layout::canonical_table_url(Url::parse("s3://b/proj/datasets/ds/tables/t"))->to_str(), "s3://b/proj");
  // Without a project segment before datasets, no canonical table URL exists.
  EXPECT_FALSE(layout::canonical_table_url(Url::parse("s3://b/datasets/ds/tables/t")));
  // A URL fitting neither shape is a leaf whose parent gets a flat fan-out, as does a shapeless
  // URL given the Table kind.
  EXPECT_EQ(fan("s3://b/root/notes.txt"), (V{{"s3://b/root/notes.txt", "leaf"}, {"s3://b/root", "flat_root_fanout"}}));
  EXPECT_EQ(fan("s3://b/x/y", layout::ObjectKind::Table),
            (V{{"s3://b/x/y", "table_url"}, {"s3://b/x", "flat_root_fanout"}}));
  // When the root is the URL itself, nothing beyond the leaf is added.
  EXPECT_EQ(fan("s3://b/x/y", std::nullopt, "s3://b/x/y"), (V{{"s3://b/x/y", "leaf"}}));
  // The file-system root has no path component and is never added.
  EXPECT_EQ(fan("/notes.txt"), (V{{"/notes.txt", "leaf"}}));
}

TEST(IndexRows, TableAndRunFields) {
  namespace zi = zelk_indexing;
  auto table = zi::TableRow::from_json(
      "s3://b/a/datasets/x/tables/y/datasets/d/tables/t",
      Json::parse(R"({"type":"PaCMAPTable","row_count":12,"input_tables":[],"input_table_url":"u"})"), 7);
  ASSERT_TRUE(table);
  const auto fields = zi::table_fields(table->document());
  // The type name is normalized ("PaCMAPTable" becomes "PacmapTable"), and with nested
  // datasets/tables segments the last pair, ("y", "d"), is extracted.
  EXPECT_EQ(fields.type_name, "PacmapTable");
  EXPECT_EQ(zi::extract_project_dataset(table->url()), (std::pair<std::string, std::string>{"y", "d"}));
  EXPECT_EQ(fields.row_count, 12);
  EXPECT_TRUE(fields.input_table_urls.empty());
  // row_count is kept only as an integer that fits: a float form, 2^64-1 and a string all give
  // none, while -3 is kept.
  for (const char* count : {"12.0", "18446744073709551615", "\"3\""}) {
    auto row = zi::TableRow::from_json("u", Json::parse(std::string(R"({"type":"T","row_count":)") + count + "}"), 0);
    EXPECT_FALSE(zi::table_fields(row->document()).row_count) << count;
  }
  EXPECT_EQ(zi::table_fields(zi::TableRow::from_json("u", Json::parse(R"({"row_count":-3,"type":"T"})"), 0)->document()).row_count, -3);
  EXPECT_FALSE(zi::TableRow::from_json("u", Json::parse(R"({"type":3})"), 0));
  // from_text rejects a numeric type, a type whose last duplicate is null, an array document, and
  // an escaped key that reads as "type" with an object value.
  for (const char* text : {R"({"type":3})", R"({"type":"T","type":null})", R"(["type","T"])", R"({"t\u0079pe":{}})"}) {
    EXPECT_FALSE(zi::TableRow::from_text("u", text, 0)) << text;
  }
  EXPECT_EQ(zi::document_type(R"({"type":null," type":"x","typ\u0065":"T"})"), "T");
  auto run = zi::RunRow::from_json("s3://b/p/runs/r", Json::parse(R"({"status":"done"})"), 1);
  EXPECT_EQ(zi::extract_run_project(run.url()), "p");
  auto run_fields = zi::run_fields<zi::JsonBuilder>(run.document());
  ASSERT_TRUE(run_fields);
  // A non-numeric status gives none, and missing metrics read as null.
  EXPECT_FALSE(run_fields->status);
  EXPECT_TRUE(run_fields->metrics.is_null());
  EXPECT_EQ(zi::extract_run_project("s3://b/runs"), "");
}

// A row keeps the text it was given, and reads its fields from it as the
// tree would give them: a repeated member counts with its last value, kept
// where it first stood; nested members of the same names do not count.
TEST(IndexRows, FieldsReadFromTheKeptText) {
  namespace zi = zelk_indexing;
  const std::string text =
      R"({"type":"Run","status":"x","metrics":{"a":1,"b":[2,{"c":null}],"a":3},"status":-2,)"
      R"("created":{"created":"no"},"description":"d\u00e9\n","nested":{"status":5,"constants":1},)"
      R"("constants":[18446744073709551615,-9223372036854775808,1e300,0.1],"constants":[1.5,-0.0]})";
  const auto doc = Json::parse(text);
  const auto run = zi::RunRow::from_text("s3://b/p/runs/r", text, 0);
  EXPECT_EQ(run.document(), text);
  EXPECT_EQ(run.url(), "s3://b/p/runs/r");
  EXPECT_EQ(zi::parse_document(run.document()), doc);
  const auto fields = zi::run_fields<zi::JsonBuilder>(run.document());
  ASSERT_TRUE(fields);
  // The last "status" (-2) wins, and the one inside "nested" is ignored. An object "created" gives
  // none. Metrics keep "a" in its first position with its last value, 3.
  EXPECT_EQ(fields->status, -2.0);
  EXPECT_FALSE(fields->created);
  EXPECT_EQ(fields->description, "d\u00e9\n");
  EXPECT_EQ(fields->metrics.dump(), R"({"a":3,"b":[2,{"c":null}]})");
  EXPECT_EQ(fields->constants.dump(), "[1.5,-0.0]");
  // A document that came without text is written out once.
  const auto built = zi::RunRow::from_json("u", doc, 0);
  EXPECT_EQ(zi::parse_document(built.document()), doc);
  // The first input rule that applies, with the last of each member.
  using Urls = std::vector<std::string>;
  // input_tables takes precedence, keeping only its string elements. When its last value is not an
  // array, input_table_urls applies; when that is not an array either, the input_table_url string
  // applies. An array there yields nothing.
  for (const auto& [doc_text, urls] : std::vector<std::pair<std::string, Urls>>{
           {R"({"type":"T","input_tables":["a",1,["b"],"c"],"input_table_urls":["x"]})", {"a", "c"}},
           {R"({"type":"T","input_tables":["a"],"input_tables":{},"input_table_urls":["x"]})", {"x"}},
           {R"({"type":"T","input_table_urls":"x","input_table_url":"y"})", {"y"}},
           {R"({"type":"T","input_table_url":["y"]})", {}},
       }) {
    const auto row = zi::TableRow::from_text("u", doc_text, 0);
    EXPECT_EQ(zi::table_fields(row->document()).input_table_urls, urls) << doc_text;
  }
}

// A row replaced by a later scan keeps its place in the listing order and is
// found by its URL; a row taken before keeps its own text.
TEST(IndexStoreRows, ReplacedRowsKeepTheirPlace) {
  namespace zi = zelk_indexing;
  auto store = zi::IndexStore::with_configs(
      std::make_shared<zi::config_set::ConfigSet>(std::make_shared<zelk_aliases::AliasRegistry>()));
  const auto skips = std::make_shared<zi::skips::SkipStore>();
  const auto apply = [&](const std::vector<std::string>& urls, const std::string& text) {
    zi::DiscoveryBatch batch;
    // Each object carries both the parsed JSON and the original text, which is what the row keeps.
    for (const auto& url : urls) batch.objects.push_back({url, Json::parse(text), std::nullopt, text});
    store->apply_batch(batch, {zi::ObjectType::Run}, 1, skips);
  };
  const auto order = [&] {
    std::vector<std::string> out;
    for (const auto& row : store->list_runs()) out.emplace_back(row.url());
    return out;
  };
  std::vector<std::string> urls, replaced;
  for (int i = 0; i < 200; ++i) urls.push_back("s3://b/p/runs/r" + std::to_string(i));
  // Every 20th URL, so 10 of the 200 are replaced.
  for (std::size_t i = 0; i < urls.size(); i += 20) replaced.push_back(urls[i]);
  apply(urls, R"({"type":"Run","status":1})");
  const auto before = order();
  // Taken before the replacement, this row still shows status 1 afterwards.
  const auto held = store->row(urls[0]);
  apply(replaced, R"({"type":"Run","status":2})");
  EXPECT_EQ(order(), before);
  EXPECT_EQ(held.document(), R"({"type":"Run","status":1})");
  for (const auto& url : urls) {
    const bool new_text = std::find(replaced.begin(), replaced.end(), url) != replaced.end();
    EXPECT_EQ(store->row(url).document(), new_text ? R"({"type":"Run","status":2})" : R"({"type":"Run","status":1})");
  }
  EXPECT_EQ(store->get_by_url(urls[20]), Json::parse(R"({"type":"Run","status":2})"));
  // An absent URL in the removals is ignored, so the length drops by exactly one.
  store->apply_removals({urls[20], "s3://b/p/runs/absent"});
  EXPECT_FALSE(store->row(urls[20]));
  EXPECT_EQ(store->len(), urls.size() - 1);
}

TEST(TableTypeFilter, Rules) {
  namespace f = zelk_indexing::filter;
  EXPECT_TRUE(f::is_table_type("MyTableThing"));
  EXPECT_FALSE(f::is_table_type("Tabl"));
  f::register_table_type("LogTable");
  // Registering "LogTable" does not make it accepted, while "FilterTestFoo" is accepted only after
  // it is registered.
  EXPECT_FALSE(f::is_table_type("LogTable"));
  EXPECT_FALSE(f::is_table_type("FilterTestFoo"));
  f::register_table_type("FilterTestFoo");
  EXPECT_TRUE(f::is_table_type("FilterTestFoo"));
}

}  // namespace
