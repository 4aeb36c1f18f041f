// The YAML layer of configuration files: libyaml's event parser builds a
// compact tree of our own (an alias shares the anchored node, nothing is
// copied), and one conversion turns that tree into an insertion-ordered JSON
// value, applying merge keys and typing plain scalars by the YAML 1.2 core
// schema.
//
// Files come from shared storage, so the tree keeps, per node, the node count,
// the bytes of text and the depth it expands to; a document past the node or
// byte budget or the depth limit is refused while it is still being read, so
// aliases cannot amplify a small file into a huge document. libyaml's parser keeps its
// own stacks on the heap, and the conversion recurses at most kMaxDepth deep.
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "zelk_indexing/config_ingest.hpp"

namespace zelk_indexing::config_ingest {
namespace {

using Object = Document::object_t;
// ordered_map is a vector of pairs; appending to the vector directly skips the
// linear key search of its own emplace (keys are checked for repeats here).
using ObjectVector = std::vector<Object::value_type, Object::allocator_type>;

enum class Tag : std::uint8_t { None, NonSpecific, Str, Int, Float, Bool, Null, Map, Seq, Merge, Other };

Tag tag_of(const yaml_char_t* raw) {
  if (raw == nullptr) return Tag::None;
  std::string_view tag(reinterpret_cast<const char*>(raw));
  if (tag == "!") return Tag::NonSpecific;
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (!tag.starts_with(kCore)) return Tag::Other;
  tag.remove_prefix(kCore.size());
  if (tag == "str") return Tag::Str;
  if (tag == "int") return Tag::Int;
  if (tag == "float") return Tag::Float;
  if (tag == "bool") return Tag::Bool;
  if (tag == "null") return Tag::Null;
  if (tag == "map") return Tag::Map;
  if (tag == "seq") return Tag::Seq;
  if (tag == "merge") return Tag::Merge;
  return Tag::Other;
}

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

// 40 bytes a node; a scalar's text lives in the tree's arena, a collection's
// children in its pool (a mapping's as key, value, key, value, ...).
struct Node {
  Kind kind;
  Tag tag;
  bool plain;      // a scalar written without quotes or block style
  bool escaped;    // a double-quoted scalar, whose escapes libyaml decoded
  std::uint32_t depth;   // nesting it expands to; 1 for a scalar
  std::uint64_t size;    // nodes it expands to, saturating past the budget
  std::uint64_t bytes;   // scalar text it expands to, keys included
  std::uint32_t offset;  // into the arena (scalar) or the pool (collection)
  std::uint32_t count;   // text length (scalar) or number of children
  std::uint32_t line;    // 1-based line where the node starts
};

struct Tree {
  std::vector<Node> nodes;
  std::string arena;
  std::vector<std::uint32_t> pool;
  std::optional<std::uint32_t> root;

  std::string_view text(const Node& n) const { return std::string_view(arena).substr(n.offset, n.count); }
  const std::uint32_t* children(const Node& n) const { return pool.data() + n.offset; }
};

std::string mark_text(const yaml_mark_t& mark) {
  return fmt::format("line {} column {}", mark.line + 1, mark.column + 1);
}

std::string parser_error(const yaml_parser_t& p) {
  const char* problem = p.problem ? p.problem : "malformed YAML";
  if (p.error == YAML_READER_ERROR) {
    return fmt::format("{} at byte {}", problem, p.problem_offset);
  }
  if (p.error == YAML_MEMORY_ERROR) return "out of memory while reading YAML";
  if (p.context) {
    return fmt::format("{} ({}): {} ({})", p.context, mark_text(p.context_mark), problem,
                       mark_text(p.problem_mark));
  }
  return fmt::format("{} ({})", problem, mark_text(p.problem_mark));
}

// Owns a libyaml parser and the event it last produced.
class EventReader {
 public:
  explicit EventReader(std::string_view bytes) {
    // libyaml asserts on a null input, which an empty buffer may carry.
    if (bytes.data() == nullptr) bytes = std::string_view("", 0);
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size());
    }
  }
  ~EventReader() {
    release();
    if (ok_) yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event, or nullptr with `error` set.
  const yaml_event_t* next(std::string& error) {
    release();
    if (!ok_) {
      error = "out of memory while reading YAML";
      return nullptr;
    }
    if (yaml_parser_parse(&parser_, &event_) == 0) {
      error = parser_error(parser_);
      return nullptr;
    }
    has_event_ = true;
    return &event_;
  }

 private:
  void release() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
  }
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ok_ = false;
  bool has_event_ = false;
};

struct Open {
  Kind kind;
  Tag tag;
  std::uint32_t line;
  std::size_t first_child;  // index into the child stack
  std::string anchor;
};

std::string too_big() {
  return fmt::format("the document expands to more than {} nodes (through aliases or size)",
                     kNodeBudget);
}
std::string too_long() {
  return fmt::format("the document expands to more than {} bytes of text (through aliases or size)",
                     kByteBudget);
}
std::string too_deep() {
  return fmt::format("the document nests deeper than {} levels (aliases expanded)", kMaxDepth);
}

// Reads the event stream into `tree`; an empty answer is success.
std::optional<std::string> build_tree(std::string_view bytes, Tree& tree) {
  EventReader reader(bytes);
  std::vector<Open> open;
  std::vector<std::uint32_t> child_stack;
  std::unordered_map<std::string, std::uint32_t> anchors;
  int documents = 0;
  std::string error;
  tree.arena.reserve(bytes.size());

  auto attach = [&](std::uint32_t index) {
    if (open.empty()) {
      tree.root = index;
    } else {
      child_stack.push_back(index);
    }
  };
  auto anchor_of = [](const yaml_char_t* raw) {
    return raw ? std::string(reinterpret_cast<const char*>(raw)) : std::string();
  };

  for (;;) {
    const yaml_event_t* ev = reader.next(error);
    if (ev == nullptr) return error;
    const std::uint32_t line = static_cast<std::uint32_t>(ev->start_mark.line + 1);
    switch (ev->type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        return std::nullopt;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) {
          return fmt::format("expected a single document, found another at line {}", line);
        }
        break;
      case YAML_ALIAS_EVENT: {
        const std::string name = anchor_of(ev->data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return fmt::format("found undefined alias *{} at line {}", name, line);
        }
        attach(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        if (tree.nodes.size() >= kNodeBudget) return too_big();
        const auto& s = ev->data.scalar;
        const Tag tag = tag_of(s.tag);
        if (tree.arena.size() + s.length > std::numeric_limits<std::uint32_t>::max()) return too_big();
        if (s.length > kByteBudget) return too_long();
        Node node{Kind::Scalar, tag, s.style == YAML_PLAIN_SCALAR_STYLE,
                  s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE, 1, 1, s.length,
                  static_cast<std::uint32_t>(tree.arena.size()), static_cast<std::uint32_t>(s.length),
                  line};
        tree.arena.append(reinterpret_cast<const char*>(s.value), s.length);
        const auto index = static_cast<std::uint32_t>(tree.nodes.size());
        tree.nodes.push_back(node);
        if (s.anchor) anchors[anchor_of(s.anchor)] = index;
        attach(index);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() + 1 > kMaxDepth) return too_deep();
        const bool seq = ev->type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* raw_tag = seq ? ev->data.sequence_start.tag : ev->data.mapping_start.tag;
        const yaml_char_t* raw_anchor =
            seq ? ev->data.sequence_start.anchor : ev->data.mapping_start.anchor;
        const Tag tag = tag_of(raw_tag);
        open.push_back(Open{seq ? Kind::Sequence : Kind::Mapping, tag, line, child_stack.size(),
                            anchor_of(raw_anchor)});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (open.empty()) return std::string("unbalanced collection end");
        if (tree.nodes.size() >= kNodeBudget) return too_big();
        Open o = std::move(open.back());
        open.pop_back();
        std::uint64_t size = 1;
        std::uint64_t bytes = 0;
        std::uint32_t depth = 0;
        for (std::size_t i = o.first_child; i < child_stack.size(); ++i) {
          const Node& child = tree.nodes[child_stack[i]];
          size += child.size;
          if (size > kNodeBudget) return too_big();
          bytes += child.bytes;
          if (bytes > kByteBudget) return too_long();
          if (child.depth > depth) depth = child.depth;
        }
        if (depth + 1 > kMaxDepth) return too_deep();
        const std::size_t count = child_stack.size() - o.first_child;
        Node node{o.kind, o.tag, false, false, depth + 1, size, bytes, static_cast<std::uint32_t>(tree.pool.size()),
                  static_cast<std::uint32_t>(count), o.line};
        tree.pool.insert(tree.pool.end(), child_stack.begin() + static_cast<std::ptrdiff_t>(o.first_child),
                         child_stack.end());
        child_stack.resize(o.first_child);
        const auto index = static_cast<std::uint32_t>(tree.nodes.size());
        tree.nodes.push_back(node);
        // Registered only once complete, so a node can never contain itself.
        if (!o.anchor.empty()) anchors[o.anchor] = index;
        attach(index);
        break;
      }
    }
  }
}

// --- Core-schema typing of plain scalars ---------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+, as a JSON integer (a float past
// 64 bits).
std::optional<Document> int_value(std::string_view s) {
  int base = 10;
  std::string_view digits = s;
  bool negative = false;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
    if (base == 8 && !all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) return std::nullopt;
    if (base == 16 && !all_of(digits, is_hex)) return std::nullopt;
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!all_of(digits, is_digit)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) {
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Document(static_cast<std::int64_t>(magnitude));
      }
      return Document(magnitude);
    }
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Document(static_cast<std::int64_t>(0 - magnitude));
    }
  }
  // Past 64 bits: the nearest double, as JSON readers do. Summing digit by
  // digit in a double would round at every step; from_chars rounds once.
  // Octal goes through hexadecimal, which from_chars reads exactly.
  std::string hex;
  if (base == 8) {
    std::string bits;
    for (char c : digits) {
      const int d = c - '0';
      bits += (d & 4) ? '1' : '0';
      bits += (d & 2) ? '1' : '0';
      bits += (d & 1) ? '1' : '0';
    }
    bits.insert(0, (4 - bits.size() % 4) % 4, '0');
    for (std::size_t i = 0; i < bits.size(); i += 4) {
      const int nibble =
          (bits[i] - '0') * 8 + (bits[i + 1] - '0') * 4 + (bits[i + 2] - '0') * 2 + (bits[i + 3] - '0');
      hex += "0123456789abcdef"[nibble];
    }
    digits = hex;
    base = 16;
  }
  double value = 0;
  const auto format = base == 16 ? std::chars_format::hex : std::chars_format::general;
  auto [last, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
  if (err == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
  return Document(negative ? -value : value);
}

enum class FloatForm { NotFloat, Finite, NonFinite };

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
FloatForm float_form(std::string_view s, double& out) {
  std::string_view body = s;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return FloatForm::NonFinite;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return FloatForm::NonFinite;
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return FloatForm::NotFloat;
  } else if (int_digits == 0) {
    return FloatForm::NotFloat;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return FloatForm::NotFloat;
  }
  if (i != body.size()) return FloatForm::NotFloat;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; strtod tells overflow (no JSON
    // form) from underflow (zero). The text holds only digits, ".", "e" and
    // signs, so the locale's decimal point is the one thing that could differ.
    const std::string copy(body);
    if (std::isinf(std::strtod(copy.c_str(), nullptr))) return FloatForm::NonFinite;
    out = negative ? -0.0 : 0.0;
    return FloatForm::Finite;
  }
  if (ec != std::errc() || end != body.data() + body.size()) return FloatForm::NotFloat;
  if (!std::isfinite(value)) return FloatForm::NonFinite;
  out = negative ? -value : value;
  return FloatForm::Finite;
}

// Whether `s` is well-formed UTF-8 without surrogates. libyaml checks its
// input, so only the text that double-quoted escapes produce is checked again.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// --- Tree to JSON -----------------------------------------------------------------

class Converter {
 public:
  explicit Converter(const Tree& tree) : tree_(tree) {}

  bool convert(std::uint32_t index, Document& out) {
    if (++produced_ > kNodeBudget) return fail(too_big());
    const Node& n = tree_.nodes[index];
    switch (n.kind) {
      case Kind::Scalar: return scalar(n, out);
      case Kind::Sequence: return sequence(n, out);
      case Kind::Mapping: return mapping(n, out);
    }
    return fail("unknown node");
  }

  std::string error;

 private:
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  std::string tag_name(const Node& n) const {
    switch (n.tag) {
      case Tag::Str: return "!!str";
      case Tag::Int: return "!!int";
      case Tag::Float: return "!!float";
      case Tag::Bool: return "!!bool";
      case Tag::Null: return "!!null";
      case Tag::Map: return "!!map";
      case Tag::Seq: return "!!seq";
      case Tag::Merge: return "!!merge";
      default: return "a tag";
    }
  }
  bool unsupported(const Node& n) {
    return fail(fmt::format("unsupported tag {} at line {}", tag_name(n), n.line));
  }

  bool scalar(const Node& n, Document& out) {
    const std::string_view text = tree_.text(n);
    switch (n.tag) {
      case Tag::None:
        if (n.plain) return core_scalar(n, text, out);
        return string(n, text, out);
      case Tag::NonSpecific:
      case Tag::Str:
        return string(n, text, out);
      case Tag::Null:
        if (!is_null_text(text)) return bad_tagged(n, text);
        out = nullptr;
        return true;
      case Tag::Bool:
        if (auto b = bool_text(text)) {
          out = *b;
          return true;
        }
        return bad_tagged(n, text);
      case Tag::Int:
        if (auto v = int_value(text)) return integer(n, text, std::move(*v), out);
        return bad_tagged(n, text);
      case Tag::Float: {
        if (auto v = int_value(text)) {
          if (!std::isfinite(v->get<double>())) return no_json_form(n, text, "float");
          out = v->get<double>();
          return true;
        }
        double d = 0;
        switch (float_form(text, d)) {
          case FloatForm::Finite: out = d; return true;
          case FloatForm::NonFinite: return no_json_form(n, text);
          case FloatForm::NotFloat: return bad_tagged(n, text);
        }
        return false;
      }
      default:
        return unsupported(n);
    }
  }

  bool bad_tagged(const Node& n, std::string_view text) {
    return fail(fmt::format("{} value {:?} at line {} does not match its tag", tag_name(n),
                            std::string(text), n.line));
  }
  bool no_json_form(const Node& n, std::string_view text, std::string_view what = "float") {
    // A number of a million digits is not repeated in full.
    constexpr std::size_t kShown = 40;
    const std::string shown = text.size() > kShown ? std::string(text.substr(0, kShown)) + "..." : std::string(text);
    return fail(fmt::format("the {} {} at line {} has no JSON form", what, shown, n.line));
  }
  // An integer past the double range would be stored as null: refused like
  // a float that overflows.
  bool integer(const Node& n, std::string_view text, Document value, Document& out) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return no_json_form(n, text, "integer");
    out = std::move(value);
    return true;
  }
  bool string(const Node& n, std::string_view text, Document& out) {
    if (n.escaped && !valid_utf8(text)) return fail(fmt::format("invalid UTF-8 in the scalar at line {}", n.line));
    out = std::string(text);
    return true;
  }

  bool core_scalar(const Node& n, std::string_view text, Document& out) {
    if (is_null_text(text)) {
      out = nullptr;
      return true;
    }
    const char c = text[0];
    // Only these can start a null, bool, int or float; the rest is text.
    if (!(is_digit(c) || c == '-' || c == '+' || c == '.' || c == 't' || c == 'T' || c == 'f' ||
          c == 'F')) {
      return string(n, text, out);
    }
    if (auto b = bool_text(text)) {
      out = *b;
      return true;
    }
    if (auto v = int_value(text)) return integer(n, text, std::move(*v), out);
    double d = 0;
    switch (float_form(text, d)) {
      case FloatForm::Finite: out = d; return true;
      case FloatForm::NonFinite: return no_json_form(n, text);
      case FloatForm::NotFloat: break;
    }
    return string(n, text, out);
  }

  bool sequence(const Node& n, Document& out) {
    if (n.tag != Tag::None && n.tag != Tag::NonSpecific && n.tag != Tag::Seq) return unsupported(n);
    out = Document::array();
    auto& items = out.get_ref<Document::array_t&>();
    items.reserve(n.count);
    const std::uint32_t* kids = tree_.children(n);
    for (std::uint32_t i = 0; i < n.count; ++i) {
      items.emplace_back();
      if (!convert(kids[i], items.back())) return false;
    }
    return true;
  }

  bool is_merge_key(const Node& key) const {
    if (key.kind != Kind::Scalar) return false;
    if (key.tag == Tag::Merge) return true;
    return key.tag == Tag::None && key.plain && tree_.text(key) == "<<";
  }

  // A mapping key as JSON object key: a scalar's text as written.
  bool key_text(const Node& key, std::string_view& out) {
    if (key.kind != Kind::Scalar) {
      return fail(fmt::format("a mapping key at line {} is not a scalar", key.line));
    }
    if (key.tag == Tag::Other) return unsupported(key);
    out = tree_.text(key);
    if (key.escaped && !valid_utf8(out)) {
      return fail(fmt::format("invalid UTF-8 in the key at line {}", key.line));
    }
    return true;
  }

  bool mapping(const Node& n, Document& out) {
    if (n.tag != Tag::None && n.tag != Tag::NonSpecific && n.tag != Tag::Map) return unsupported(n);
    const std::uint32_t* kids = tree_.children(n);
    const std::uint32_t pairs = n.count / 2;
    // Keys written in the mapping, all of them, before anything is merged:
    // they win over merged entries wherever they stand.
    std::unordered_set<std::string_view> written;
    written.reserve(pairs);
    bool has_merge = false;
    for (std::uint32_t i = 0; i < pairs; ++i) {
      const Node& key = tree_.nodes[kids[2 * i]];
      if (is_merge_key(key)) {
        if (has_merge) return fail(fmt::format("duplicate merge key << at line {}", key.line));
        has_merge = true;
        continue;
      }
      std::string_view text;
      if (!key_text(key, text)) return false;
      if (!written.insert(text).second) {
        return fail(fmt::format("duplicate mapping key {:?} at line {}", std::string(text), key.line));
      }
    }

    out = Document::object();
    auto& entries = static_cast<ObjectVector&>(out.get_ref<Object&>());
    entries.reserve(pairs);
    std::unordered_set<std::string> merged;
    for (std::uint32_t i = 0; i < pairs; ++i) {
      const Node& key = tree_.nodes[kids[2 * i]];
      const std::uint32_t value = kids[2 * i + 1];
      if (is_merge_key(key)) {
        if (!merge(tree_.nodes[value], written, merged, entries)) return false;
        continue;
      }
      entries.emplace_back(std::string(tree_.text(key)), Document());
      if (!convert(value, entries.back().second)) return false;
    }
    return true;
  }

  // Merged entries stand where the merge key stands; of several sources the
  // earlier wins.
  bool merge(const Node& source, const std::unordered_set<std::string_view>& written,
             std::unordered_set<std::string>& merged, ObjectVector& entries) {
    auto one = [&](const Node& map) {
      if (map.kind != Kind::Mapping || map.tag != Tag::None) {
        return fail(fmt::format("a merge source at line {} must be an untagged mapping", map.line));
      }
      Document converted;
      if (!mapping(map, converted)) return false;
      for (auto& [k, v] : converted.get_ref<Object&>()) {
        if (written.contains(k) || merged.contains(k)) continue;
        merged.insert(k);
        entries.emplace_back(k, std::move(v));
      }
      return true;
    };
    if (source.kind == Kind::Mapping && source.tag == Tag::None) return one(source);
    if (source.kind == Kind::Sequence && source.tag == Tag::None) {
      const std::uint32_t* kids = tree_.children(source);
      for (std::uint32_t i = 0; i < source.count; ++i) {
        if (!one(tree_.nodes[kids[i]])) return false;
      }
      return true;
    }
    return fail(fmt::format("the merge key at line {} takes a mapping or a list of mappings",
                            source.line));
  }

  const Tree& tree_;
  std::size_t produced_ = 0;
};

}  // namespace

zelk::Result<Document, std::string> parse_yaml(std::string_view bytes) {
  try {
    Tree tree;
    if (auto error = build_tree(bytes, tree)) return zelk::unexpected(std::move(*error));
    if (!tree.root) return Document(nullptr);
    Converter converter(tree);
    Document out;
    if (!converter.convert(*tree.root, out)) return zelk::unexpected(std::move(converter.error));
    return out;
  } catch (const std::bad_alloc&) {
    return zelk::unexpected(std::string("out of memory while reading YAML"));
  } catch (const std::exception& e) {
    return zelk::unexpected(std::string("cannot read YAML: ") + e.what());
  }
}

}  // namespace zelk_indexing::config_ingest
