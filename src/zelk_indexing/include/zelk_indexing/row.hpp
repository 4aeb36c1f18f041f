// The rows of the index: tables and runs built from their metadata documents.
// (A configuration file's row is the configuration set's.)
//
// A row keeps its document as JSON text, the bytes the scan read when there
// were any: an index holds many rows and lists them rarely, and a parsed tree
// costs several times its text. The fields a listing shows are read from the
// text when asked for: the members they come from are located without
// parsing, and only those values are parsed (`table_fields`, `run_fields`).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk_indexing {

// Documents keep their members in the order they were written.
using Json = nlohmann::ordered_json;

// The JSON text of a document that did not come as text (a configuration
// record, a value built in code); text that is not UTF-8 is replaced.
std::string document_text(const Json& document);

// What every row holds, in one reference-counted block: the object's URL,
// its document's JSON text and the id of the source that found it. Copies
// share the block (a listing copies handles, not texts); one allocation per
// row, as rows are many.
class RowData {
 public:
  RowData() noexcept = default;
  RowData(std::string_view url, std::string_view document, std::uint64_t source_index);
  RowData(const RowData& other) noexcept : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  RowData(RowData&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  RowData& operator=(RowData other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~RowData();

  // False for a default-constructed handle, which has nothing to read.
  explicit operator bool() const noexcept { return block_ != nullptr; }
  std::string_view url() const noexcept { return {block_->chars(), block_->url_size}; }
  std::string_view document() const noexcept { return {block_->chars() + block_->url_size, block_->document_size}; }
  std::uint64_t source_index() const noexcept { return block_->source_index; }
  // Nothing in the engine sets it.
  bool url_writable() const noexcept { return false; }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t url_size;
    std::uint64_t source_index;
    std::size_t document_size;
    // The URL and then the document follow the block.
    char* chars() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  Block* block_ = nullptr;
};

struct TableRow : RowData {
  using RowData::RowData;
  // The row of a document given as its JSON text; none when the document
  // has no string "type".
  static std::optional<TableRow> from_text(std::string_view url, std::string_view text, std::uint64_t source_index);
  // The row of a document given as a value, which is written out once.
  static std::optional<TableRow> from_json(std::string_view url, const Json& document, std::uint64_t source_index);
};

struct RunRow : RowData {
  using RowData::RowData;
  static RunRow from_text(std::string_view url, std::string_view text, std::uint64_t source_index) {
    return RunRow(url, text, source_index);
  }
  static RunRow from_json(std::string_view url, const Json& document, std::uint64_t source_index) {
    return RunRow(url, document_text(document), source_index);
  }
};

// The fields of a table row that its document gives.
struct TableFields {
  std::string type_name;
  std::vector<std::string> input_table_urls;
  std::optional<std::string> created;
  std::optional<std::int64_t> row_count;
  std::string description;
  std::string row_cache_url;
};

// The fields of a run row that its document gives; "metrics" and "constants"
// are built by the caller's builder (null when the member is missing).
template <class Value>
struct RunFields {
  std::optional<std::string> created;
  std::optional<std::string> last_modified;
  std::string description;
  std::optional<double> status;
  Value metrics{};
  Value constants{};
};

// (project, dataset) of ".../{P}/datasets/{D}/tables/{T}", rightmost window.
std::pair<std::string, std::string> extract_project_dataset(std::string_view url);
// P of ".../{P}/runs/{R}", rightmost window.
std::string extract_run_project(std::string_view url);

// The parsed document of a row: the tree that parsing its text gives.
Json parse_document(std::string_view text);

// ---- reading a document's text --------------------------------------------------
//
// A builder makes one value of its own kind from the parser's events: it has
// the member functions of nlohmann's SAX interface (each answers false to
// stop the parse, e.g. when an allocation fails) and `take()`, which hands
// the finished value over. A repeated key keeps its first place and takes
// its last value, as in the tree Json::parse builds.

// Builds the Json tree.
class JsonBuilder {
 public:
  bool null() { return put(Json()); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(std::int64_t v) { return put(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Json(v)); }
  bool number_float(double v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(v)); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }
  Json take() { return std::move(root_); }

 private:
  Json* place(Json v);
  bool put(Json v) { return place(std::move(v)) != nullptr; }
  bool open(Json v);
  bool close();

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

namespace row_text {

// Where the values of the named top-level members stand in a document's text:
// out[i] is the whole JSON value of the last member named names[i], empty
// when there is none or the document is not an object. The text must be one
// that parses (a row's): the members are found by skipping strings and
// bracketed values, without parsing them.
void locate(std::string_view text, std::span<const std::string_view> names, std::span<std::string_view> out);

// The content of a JSON string value that holds no escape: its UTF-8 bytes
// as they stand. None for any other value.
std::optional<std::string_view> plain_string(std::string_view value);
// The text of a JSON string value, none for any other value.
std::optional<std::string> string_of(std::string_view value);
// A JSON number value parsed on its own (integer, unsigned or float, as in
// the tree), none for any other value.
std::optional<Json> number_of(std::string_view value);

}  // namespace row_text

// Parses `text` into one value with `build`; false when the parse or the
// builder failed.
template <class Build>
bool build_document(std::string_view text, Build& build) {
  try {
    return Json::sax_parse(text.begin(), text.end(), &build);
  } catch (const std::exception&) {
    return false;
  }
}

// The "type" of a document's text when the document is an object whose
// "type" is a string.
std::optional<std::string> document_type(std::string_view text);

// The table fields of a document's text, by the rules of the table row.
TableFields table_fields(std::string_view text);

// The run fields of a document's text, "metrics" and "constants" made by
// `Build`; none when the builder failed.
template <class Build>
auto run_fields(std::string_view text) -> std::optional<RunFields<decltype(std::declval<Build&>().take())>> {
  static constexpr std::array<std::string_view, 6> names{"created",     "last_modified", "description",
                                                         "status",      "metrics",       "constants"};
  std::array<std::string_view, 6> at{};
  row_text::locate(text, names, at);
  RunFields<decltype(std::declval<Build&>().take())> out;
  out.created = row_text::string_of(at[0]);
  out.last_modified = row_text::string_of(at[1]);
  out.description = row_text::string_of(at[2]).value_or(std::string());
  if (const auto status = row_text::number_of(at[3])) out.status = status->get<double>();
  for (auto [value, field] : {std::pair{at[4], &out.metrics}, std::pair{at[5], &out.constants}}) {
    Build build;
    if (value.empty() ? !build.null() : !build_document(value, build)) return std::nullopt;
    *field = build.take();
  }
  return out;
}

}  // namespace zelk_indexing
