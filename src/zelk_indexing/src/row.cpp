#include "zelk_indexing/row.hpp"

#include <limits>

#include "zelk_indexing/filter.hpp"

namespace zelk_indexing {

namespace {

std::optional<std::string> opt_string(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string string_or_empty(const Json& doc, const char* key) { return opt_string(doc, key).value_or(std::string()); }

std::vector<std::string> strings_of(const Json& array) {
  std::vector<std::string> out;
  for (const auto& v : array) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> input_tables(const Json& doc) {
  if (auto it = doc.find("input_tables"); it != doc.end() && it->is_array()) return strings_of(*it);
  if (auto it = doc.find("input_table_urls"); it != doc.end() && it->is_array()) return strings_of(*it);
  if (auto s = opt_string(doc, "input_table_url")) return {std::move(*s)};
  return {};
}

std::optional<std::int64_t> row_count_of(const Json& doc) {
  auto it = doc.find("row_count");
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

Json member_or_null(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? Json() : *it;
}

std::vector<std::string_view> pieces(std::string_view url) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= url.size()) {
    auto slash = url.find('/', start);
    if (slash == std::string_view::npos) slash = url.size();
    if (slash > start) out.push_back(url.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<TableRow> TableRow::from_json(std::string url, Json document, std::uint64_t source_index) {
  if (!document.is_object()) return std::nullopt;
  auto type = opt_string(document, "type");
  if (!type) return std::nullopt;
  TableRow row;
  auto [project, dataset] = extract_project_dataset(url);
  row.url = std::move(url);
  row.type_name = std::string(filter::map_type_name(*type));
  row.project = std::move(project);
  row.dataset = std::move(dataset);
  row.input_table_urls = input_tables(document);
  row.created = opt_string(document, "created");
  row.row_count = row_count_of(document);
  row.description = string_or_empty(document, "description");
  row.row_cache_url = string_or_empty(document, "row_cache_url");
  row.metadata = std::move(document);
  row.source_index = source_index;
  return row;
}

RunRow RunRow::from_json(std::string url, Json document, std::uint64_t source_index) {
  RunRow row;
  row.project = extract_run_project(url);
  row.url = std::move(url);
  if (document.is_object()) {
    row.created = opt_string(document, "created");
    row.last_modified = opt_string(document, "last_modified");
    row.description = string_or_empty(document, "description");
    if (auto it = document.find("status"); it != document.end() && it->is_number()) row.status = it->get<double>();
    row.metrics = member_or_null(document, "metrics");
    row.constants = member_or_null(document, "constants");
  }
  row.metadata = std::move(document);
  row.source_index = source_index;
  return row;
}

std::pair<std::string, std::string> extract_project_dataset(std::string_view url) {
  const auto p = pieces(url);
  if (p.size() < 5) return {};
  for (std::size_t end = p.size(); end >= 5; --end) {
    const std::size_t i = end - 5;
    if (p[i + 1] == "datasets" && p[i + 3] == "tables") return {std::string(p[i]), std::string(p[i + 2])};
  }
  return {};
}

std::string extract_run_project(std::string_view url) {
  const auto p = pieces(url);
  if (p.size() < 3) return {};
  for (std::size_t end = p.size(); end >= 3; --end) {
    const std::size_t i = end - 3;
    if (p[i + 1] == "runs") return std::string(p[i]);
  }
  return {};
}

}  // namespace zelk_indexing
