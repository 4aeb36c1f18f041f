// object.zelk.json documents to table and run rows.
#include "fuzz_target.hpp"
#include "zelk_indexing/row.hpp"
#include "zelk_indexing/source.hpp"

ZELK_FUZZ_TARGET(object_rows) {
  auto doc = zelk_indexing::parse_json_content(zelk_fuzz::as_text(data, size));
  if (!doc) return 0;
  (void)zelk_indexing::TableRow::from_json("file:///p/datasets/d/tables/t", *doc, 1);
  (void)zelk_indexing::RunRow::from_json("file:///p/runs/r", *doc, 1);
  return 0;
}
