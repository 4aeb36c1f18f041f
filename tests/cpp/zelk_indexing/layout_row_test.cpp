#include <gtest/gtest.h>

#include "zelk_indexing/filter.hpp"
#include "zelk_indexing/layout.hpp"
#include "zelk_indexing/row.hpp"

namespace {

using zelk_indexing::Json;
using zelk_url::Url;
namespace layout = zelk_indexing::layout;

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
  EXPECT_EQ(fan("s3://b/root/proj/datasets/ds/tables/t/object.zelk.json"),
            (V{{"s3://b/root/proj/datasets/ds/tables/t/object.zelk.json", "table_url"},
               {"s3://b/root/proj", "project_root_fanout"},
               {"s3://b/root", "scan_root_fanout"}}));
  for (const char* run : {"s3://b/root/proj/runs/r1/object.zelk.json", "s3://b/root/proj/runs/r1",
                          "s3://b/root/proj/runs/r1/sub"}) {
    EXPECT_EQ(fan(run), (V{{run, "run_url"}, {"s3://b/root/proj", "project_root_fanout"},
                           {"s3://b/root", "scan_root_fanout"}}))
        << run;
  }
  EXPECT_EQ(layout::canonical_table_url(Url::parse("s3://b/proj/datasets/ds/tables/t"))->to_str(), "s3://b/proj");
  EXPECT_FALSE(layout::canonical_table_url(Url::parse("s3://b/datasets/ds/tables/t")));
  EXPECT_EQ(fan("s3://b/root/notes.txt"), (V{{"s3://b/root/notes.txt", "leaf"}, {"s3://b/root", "flat_root_fanout"}}));
  EXPECT_EQ(fan("s3://b/x/y", layout::ObjectKind::Table),
            (V{{"s3://b/x/y", "table_url"}, {"s3://b/x", "flat_root_fanout"}}));
  EXPECT_EQ(fan("s3://b/x/y", std::nullopt, "s3://b/x/y"), (V{{"s3://b/x/y", "leaf"}}));
  // The file-system root has no path component and is never added.
  EXPECT_EQ(fan("/notes.txt"), (V{{"/notes.txt", "leaf"}}));
}

TEST(IndexRows, TableAndRunFields) {
  auto table = zelk_indexing::TableRow::from_json(
      "s3://b/a/datasets/x/tables/y/datasets/d/tables/t",
      Json::parse(R"({"type":"PaCMAPTable","row_count":12,"input_tables":[],"input_table_url":"u"})"), 7);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->type_name, "PacmapTable");
  EXPECT_EQ(table->project, "y");
  EXPECT_EQ(table->dataset, "d");
  EXPECT_EQ(table->row_count, 12);
  EXPECT_TRUE(table->input_table_urls.empty());
  for (const char* count : {"12.0", "18446744073709551615", "\"3\""}) {
    auto row = zelk_indexing::TableRow::from_json("u", Json::parse(std::string(R"({"type":"T","row_count":)") + count + "}"), 0);
    EXPECT_FALSE(row->row_count) << count;
  }
  EXPECT_EQ(zelk_indexing::TableRow::from_json("u", Json::parse(R"({"row_count":-3,"type":"T"})"), 0)->row_count, -3);
  EXPECT_FALSE(zelk_indexing::TableRow::from_json("u", Json::parse(R"({"type":3})"), 0));
  auto run = zelk_indexing::RunRow::from_json("s3://b/p/runs/r", Json::parse(R"({"status":"done"})"), 1);
  EXPECT_EQ(run.project, "p");
  EXPECT_FALSE(run.status);
  EXPECT_TRUE(run.metrics.is_null());
  EXPECT_EQ(zelk_indexing::extract_run_project("s3://b/runs"), "");
}

TEST(TableTypeFilter, Rules) {
  namespace f = zelk_indexing::filter;
  EXPECT_TRUE(f::is_table_type("MyTableThing"));
  EXPECT_FALSE(f::is_table_type("Tabl"));
  f::register_table_type("LogTable");
  EXPECT_FALSE(f::is_table_type("LogTable"));
  EXPECT_FALSE(f::is_table_type("FilterTestFoo"));
  f::register_table_type("FilterTestFoo");
  EXPECT_TRUE(f::is_table_type("FilterTestFoo"));
}

}  // namespace
