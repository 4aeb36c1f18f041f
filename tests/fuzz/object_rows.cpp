// object.zelk.json documents to table and run rows: the fields read from a
// row's kept text must be those the parsed tree gives.
#include <cstdlib>
#include <limits>

#include "fuzz_target.hpp"
#include "zelk_indexing/filter.hpp"
#include "zelk_indexing/row.hpp"
#include "zelk_indexing/source.hpp"

namespace {

using zelk_indexing::Json;

// Gives a value only when the document is an object and the member exists as a string, so a member
// holding 5 counts as absent.
std::optional<std::string> opt_string(const Json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer points into doc and is null when doc is not an object or lacks the key.
const Json* member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// Keeps the string elements in order and skips the rest, so ["a", 1, "b"] gives a and b.
std::vector<std::string> strings_of(const Json& array) {
  std::vector<std::string> out;
  for (const auto& v : array) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The table fields by the rules, read off the tree.
zelk_indexing::TableFields tree_table_fields(const Json& doc) {
  zelk_indexing::TableFields out;
  if (auto t = opt_string(doc, "type")) out.type_name = std::string(zelk_indexing::filter::map_type_name(*t));
  // A later key is read only when each earlier one is missing or of the wrong type, so an
  // input_tables of 5 falls through to input_table_urls.
  if (auto* v = member(doc, "input_tables"); v && v->is_array()) {
    out.input_table_urls = strings_of(*v);
  } else if (auto* w = member(doc, "input_table_urls"); w && w->is_array()) {
    out.input_table_urls = strings_of(*w);
  } else if (auto s = opt_string(doc, "input_table_url")) {
    out.input_table_urls = {*s};
  }
  out.created = opt_string(doc, "created");
  if (auto* n = member(doc, "row_count")) {
    // row_count is set only for integers that fit int64: an unsigned 2^63 is left unset, a
    // negative integer is kept, and a float such as 3.0 is left unset.
    if (n->is_number_unsigned()) {
      if (n->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.row_count = n->get<std::int64_t>();
      }
    } else if (n->is_number_integer()) {
      out.row_count = n->get<std::int64_t>();
    }
  }
  // A missing or non-string description or row_cache_url compares as the empty string, while a
  // missing created stays unset.
  out.description = opt_string(doc, "description").value_or("");
  out.row_cache_url = opt_string(doc, "row_cache_url").value_or("");
  return out;
}

bool same(const zelk_indexing::TableFields& a, const zelk_indexing::TableFields& b) {
  return a.type_name == b.type_name && a.input_table_urls == b.input_table_urls && a.created == b.created &&
         a.row_count == b.row_count && a.description == b.description && a.row_cache_url == b.row_cache_url;
}

// Distinguishes -0.0 from 0.0 and an integer from a float, as == does not.
std::string exact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

ZELK_FUZZ_TARGET(object_rows) {
  const auto text = zelk_fuzz::as_text(data, size);
  auto doc = zelk_indexing::parse_json_content(text);
  // A document kept as text is checked without its tree, as strictly.
  const auto checked = zelk_indexing::check_json_content(text);
  // Both readers must accept the same inputs and reject the rest with equal errors.
  if (checked.has_value() != doc.has_value() || (!doc && checked.error() != doc.error())) std::abort();
  if (!doc) return 0;
  const auto table = zelk_indexing::TableRow::from_text("file:///p/datasets/d/tables/t", text, 1);
  const auto run = zelk_indexing::RunRow::from_text("file:///p/runs/r", text, 1);
  // A table row must exist exactly when the tree has a string type member, so a type of 7 must
  // make from_text fail.
  if (static_cast<bool>(table) != static_cast<bool>(opt_string(*doc, "type"))) std::abort();
  if (table && !same(zelk_indexing::table_fields(table->document()), tree_table_fields(*doc))) std::abort();
  zelk_indexing::JsonBuilder whole;
  // The run row's kept text, rebuilt into a tree, must dump to exactly the parsed tree's text, so
  // a 1 read back as 1.0, or a -0.0 read back as 0.0, aborts.
  if (!zelk_indexing::build_document(run.document(), whole) || exact(whole.take()) != exact(*doc)) std::abort();
  const auto fields = zelk_indexing::run_fields<zelk_indexing::JsonBuilder>(run.document());
  if (!fields) std::abort();
  // A missing metrics or constants compares as a null Json, and a status that is not a number
  // compares as unset.
  const Json* metrics = member(*doc, "metrics");
  const Json* constants = member(*doc, "constants");
  const Json* status = member(*doc, "status");
  if (fields->created != opt_string(*doc, "created") || fields->last_modified != opt_string(*doc, "last_modified") ||
      fields->description != opt_string(*doc, "description").value_or("") ||
      fields->status != (status && status->is_number() ? std::optional<double>(status->get<double>()) : std::nullopt) ||
      exact(fields->metrics) != exact(metrics ? *metrics : Json()) ||
      exact(fields->constants) != exact(constants ? *constants : Json())) {
    std::abort();
  }
  // A document without its text is written out; read back, it is the same.
  if (exact(zelk_indexing::parse_document(zelk_indexing::RunRow::from_json("u", *doc, 1).document())) != exact(*doc)) {
    std::abort();
  }
  return 0;
}
