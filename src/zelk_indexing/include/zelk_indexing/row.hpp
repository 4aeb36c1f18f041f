// The rows of the index: tables and runs built from their metadata documents.
// (A configuration file's row is the configuration set's.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk_indexing {

// Documents keep their members in the order they were written.
using Json = nlohmann::ordered_json;

struct TableRow {
  std::string url;
  std::string type_name;
  std::string project;
  std::string dataset;
  std::vector<std::string> input_table_urls;
  std::optional<std::string> created;
  std::optional<std::int64_t> row_count;
  std::string description;
  std::string row_cache_url;
  Json metadata;
  std::uint64_t source_index = 0;
  bool url_writable = false;

  // None when the document has no string "type". The document becomes the
  // row's metadata.
  static std::optional<TableRow> from_json(std::string url, Json document, std::uint64_t source_index);
};

struct RunRow {
  std::string url;
  std::optional<std::string> created;
  std::optional<std::string> last_modified;
  std::string description;
  std::string project;
  std::optional<double> status;
  Json metrics;
  Json constants;
  Json metadata;
  std::uint64_t source_index = 0;
  bool url_writable = false;

  static RunRow from_json(std::string url, Json document, std::uint64_t source_index);
};

// (project, dataset) of ".../{P}/datasets/{D}/tables/{T}", rightmost window.
std::pair<std::string, std::string> extract_project_dataset(std::string_view url);
// P of ".../{P}/runs/{R}", rightmost window.
std::string extract_run_project(std::string_view url);

}  // namespace zelk_indexing
