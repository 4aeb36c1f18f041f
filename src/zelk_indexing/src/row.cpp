/*
 * Stores index rows and reads fields from their JSON text, avoiding a full parse where it can.
 * RowData packs a small header, the URL bytes and the document bytes into one reference-counted
 * heap block, freed by the last holder. row_text::locate walks only the top-level object and
 * returns raw value slices. string_of and number_of convert those slices, using the JSON parser
 * only for escapes and non-trivial numbers; document_type and table_fields build on them.
 * JsonBuilder grows a Json tree from nested open and close calls. The extract_ helpers read
 * project, dataset and run names from URL segments.
 */
#include "zelk_indexing/row.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "zelk_indexing/filter.hpp"

namespace zelk_indexing {

namespace {

std::optional<std::string> opt_string(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Splits on '/' and drops empty segments. Example: "a//b/" gives "a" and "b".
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

RowData::RowData(std::string_view url, std::string_view document, std::uint64_t source_index) {
  // The header stores the URL length as 32 bits, so a longer URL throws here instead of being
  // truncated.
  if (url.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("URL too long for an index row");
  void* memory = ::operator new(sizeof(Block) + url.size() + document.size());
  // The count starts at 1 for this holder. chars() is where the URL bytes start, and the document
  // follows directly after them.
  block_ = new (memory) Block{{1}, static_cast<std::uint32_t>(url.size()), source_index, document.size()};
  std::memcpy(block_->chars(), url.data(), url.size());
  std::memcpy(block_->chars() + url.size(), document.data(), document.size());
}

RowData::~RowData() {
  // A null block_ is skipped. Only the holder that takes the count from 1 to 0 destroys the header
  // and frees the raw block. acq_rel makes the other holders' reads happen before the free.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
}

// Compact output with non-ASCII kept as is. Invalid UTF-8 is replaced instead of throwing.
std::string document_text(const Json& document) { return document.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<TableRow> TableRow::from_text(std::string_view url, std::string_view text, std::uint64_t source_index) {
  // Accepted only when the scanner finds a top-level "type" string; the rest of the text is not
  // validated.
  if (!document_type(text)) return std::nullopt;
  return TableRow(url, text, source_index);
}

std::optional<TableRow> TableRow::from_json(std::string_view url, const Json& document, std::uint64_t source_index) {
  if (!document.is_object() || !opt_string(document, "type")) return std::nullopt;
  return TableRow(url, document_text(document), source_index);
}

// Any parse failure yields a null Json, which the is_string and is_number checks of callers then
// reject.
Json parse_document(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return Json();
  }
}

namespace row_text {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// Past the string whose opening quote is at `i`: the first quote after it
// that an even number of backslashes precede.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (std::size_t from = i + 1;;) {
    const std::size_t quote = t.find('"', from);
    // An unterminated string runs to the end of the text.
    if (quote == std::string_view::npos) return t.size();
    std::size_t backslashes = 0;
    while (quote - backslashes > i + 1 && t[quote - backslashes - 1] == '\\') ++backslashes;
    // Example: in "x\"y" the first quote after the opening one has one backslash before it, an odd
    // count, so the search goes on. The next quote has none, so the string ends past it.
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

// Past the value that starts at `i`.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One depth counts both bracket kinds together, and strings are skipped whole, so brackets
    // inside them are ignored. An unbalanced value runs to the end of the text.
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !is_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

}  // namespace

// Each top-level key equal to a name stores its raw value slice in the matching slot, so a
// repeated key leaves its last value. Any unexpected shape ends the scan quietly, and slots not
// yet matched keep what the caller put there. Escaped keys are decoded first, so an escaped
// spelling of "type" still matches.
void locate(std::string_view text, std::span<const std::string_view> names, std::span<std::string_view> out) {
  // The parser passes over a byte order mark at the start; so does this.
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  i = skip_space(text, i);
  if (i >= text.size() || text[i] != '{') return;
  std::string decoded;
  for (++i;;) {
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != '"') return;
    const std::size_t key_end = string_end(text, i);
    const std::string_view token = text.substr(i, key_end - i);
    std::string_view key;
    if (auto plain = plain_string(token)) {
      key = *plain;
    } else {
      decoded = string_of(token).value_or(std::string());
      key = decoded;
    }
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return;
    i = skip_space(text, i + 1);
    const std::size_t end = value_end(text, i);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == key) out[k] = text.substr(i, end - i);
    }
    i = skip_space(text, end);
    // Anything but a comma after a value ends the scan, the closing brace included.
    if (i >= text.size() || text[i] != ',') return;
    ++i;
  }
}

std::optional<std::string_view> plain_string(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  const auto content = value.substr(1, value.size() - 2);
  // A token with a backslash needs real unescaping, so it is left to string_of's parser path.
  if (content.find('\\') != std::string_view::npos) return std::nullopt;
  return content;
}

std::optional<std::string> string_of(std::string_view value) {
  // An empty slice, as left for a key that was not found, gives no string.
  if (value.empty() || value.front() != '"') return std::nullopt;
  if (auto plain = plain_string(value)) return std::string(*plain);
  const Json parsed = parse_document(value);
  if (!parsed.is_string()) return std::nullopt;
  return parsed.get<std::string>();
}

std::optional<Json> number_of(std::string_view value) {
  if (value.empty() || (value.front() != '-' && (value.front() < '0' || value.front() > '9'))) return std::nullopt;
  // An integer within its 64-bit range needs no parser: unsigned unless it
  // has a sign, as the parser reads it. Others (fractions, exponents, larger
  // integers, which become floats) are parsed.
  if (value.find_first_of(".eE") == std::string_view::npos) {
    const char* end = value.data() + value.size();
    if (value.front() == '-') {
      std::int64_t v = 0;
      // from_chars must consume the whole slice and not overflow. Example: "18446744073709551616"
      // overflows uint64 and falls through to the parser, which reads it as a float.
      if (auto [p, ec] = std::from_chars(value.data(), end, v); ec == std::errc() && p == end) return Json(v);
    } else {
      std::uint64_t v = 0;
      if (auto [p, ec] = std::from_chars(value.data(), end, v); ec == std::errc() && p == end) return Json(v);
    }
  }
  Json parsed = parse_document(value);
  if (!parsed.is_number()) return std::nullopt;
  return parsed;
}

}  // namespace row_text

std::optional<std::string> document_type(std::string_view text) {
  static constexpr std::array<std::string_view, 1> names{"type"};
  std::array<std::string_view, 1> at{};
  row_text::locate(text, names, at);
  return row_text::string_of(at[0]);
}

TableFields table_fields(std::string_view text) {
  static constexpr std::array<std::string_view, 8> names{"type",    "input_tables", "input_table_urls", "input_table_url",
                                                         "created", "row_count",    "description",      "row_cache_url"};
  std::array<std::string_view, 8> at{};
  row_text::locate(text, names, at);
  TableFields out;
  // The type name is stored after map_type_name, so "UMAPTable" becomes "UmapTable".
  if (auto type = row_text::string_of(at[0])) out.type_name = std::string(filter::map_type_name(*type));
  // The first rule that applies: an "input_tables" array (even one without
  // strings), an "input_table_urls" array, an "input_table_url" string.
  const auto array = [](std::string_view value) { return value.starts_with('['); };
  if (array(at[1]) || array(at[2])) {
    // Only string elements are kept; other elements are skipped.
    for (const auto& v : parse_document(array(at[1]) ? at[1] : at[2])) {
      if (v.is_string()) out.input_table_urls.push_back(v.get<std::string>());
    }
  } else if (auto url = row_text::string_of(at[3])) {
    out.input_table_urls.push_back(std::move(*url));
  }
  out.created = row_text::string_of(at[4]);
  if (const auto count = row_text::number_of(at[5])) {
    // row_count is set only for an integer that fits int64. "9223372036854775808" is unsigned and
    // above the limit, so it is dropped, and so is any float.
    if (count->is_number_unsigned()) {
      if (count->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.row_count = count->get<std::int64_t>();
      }
    } else if (count->is_number_integer()) {
      out.row_count = count->get<std::int64_t>();
    }
  }
  // A missing description or row_cache_url becomes an empty string, while created stays unset when
  // absent.
  out.description = row_text::string_of(at[6]).value_or(std::string());
  out.row_cache_url = row_text::string_of(at[7]).value_or(std::string());
  return out;
}

Json* JsonBuilder::place(Json v) {
  // With nothing open, the value replaces the root. Inside an array it is appended, and inside an
  // object it is stored under key_. The pointer returned is what open keeps for later nesting.
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Json& top = *open_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
    return &top.back();
  }
  // An ordered object keeps a repeated key where it first stood.
  Json& slot = top[key_];
  slot = std::move(v);
  return &slot;
}

bool JsonBuilder::open(Json v) {
  open_.push_back(place(std::move(v)));
  return true;
}

bool JsonBuilder::close() {
  // A close with nothing open reports false instead of popping.
  if (open_.empty()) return false;
  open_.pop_back();
  return true;
}

std::pair<std::string, std::string> extract_project_dataset(std::string_view url) {
  const auto p = pieces(url);
  if (p.size() < 5) return {};
  // Windows of five segments are tried from the end, so the last project/datasets/dataset/tables/x
  // match wins. Example: "p/datasets/d/tables/t" gives p and d; with fewer than five segments both
  // names are empty.
  for (std::size_t end = p.size(); end >= 5; --end) {
    const std::size_t i = end - 5;
    if (p[i + 1] == "datasets" && p[i + 3] == "tables") return {std::string(p[i]), std::string(p[i + 2])};
  }
  return {};
}

std::string extract_run_project(std::string_view url) {
  const auto p = pieces(url);
  if (p.size() < 3) return {};
  // Windows of three segments are tried from the end, matching project/runs/x. Example: "a/runs/r"
  // gives "a", and no match gives an empty string.
  for (std::size_t end = p.size(); end >= 3; --end) {
    const std::size_t i = end - 3;
    if (p[i + 1] == "runs") return std::string(p[i]);
  }
  return {};
}

}  // namespace zelk_indexing
