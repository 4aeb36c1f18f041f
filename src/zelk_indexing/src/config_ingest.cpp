/*
 * Turns configuration YAML into checked documents and publishes what a document declares: aliases
 * into an alias registry at a tier, and a boolean `static` marker as a scope registration on the
 * file's directory. Parsed text is accepted only as a mapping, and refusals can be recorded in
 * shared skips. Documents are stored as compact JSON and rebuilt through a SAX builder. When a new
 * document leaves aliases or the marker unreadable, keep_published fills those parts in from the
 * previous document before publish runs. declared_marker is the one reading of the marker that the
 * other checks share.
 */
#include "zelk_indexing/config_ingest.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "zelk_aliases/expand.hpp"
#include "zelk_log/log.hpp"
#include "zelk_storage/scopes.hpp"
#include "zelk_url/url.hpp"

namespace zelk_indexing::config_ingest {
namespace {

using zelk_log::Field;
using zelk_log::Level;
using Object = Document::object_t;
using ObjectVector = std::vector<Object::value_type, Object::allocator_type>;

constexpr std::uint32_t kMarkerPrecedence = 3;  // DATA_CONFIG_FILE, whatever the file's tier

Field url_field(std::string_view url) { return Field{"url", std::string(url)}; }
Field key_field(std::string_view key) { return Field{"key", std::string(key)}; }

// Rebuilds a stored JSON text. Objects are appended to directly: the text was
// written from a document without repeated keys, and ordered_map's own
// insertion searches every key, quadratic in a large mapping.
class Builder final : public nlohmann::json_sax<Document> {
 public:
  // The finished document; it stays null until the first value arrives.
  Document root;

  bool null() override { return put(Document(nullptr)); }
  bool boolean(bool v) override { return put(Document(v)); }
  bool number_integer(number_integer_t v) override { return put(Document(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Document(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Document(v)); }
  bool string(string_t& v) override { return put(Document(std::move(v))); }
  // Returning false stops the SAX run, so a binary value makes from_json_text yield none.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Document::object()); }
  // Held until the next value claims it in slot(); it is moved out there, so each key serves one
  // value.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Document::array()); }
  bool end_array() override { return close(); }
  // Returning false instead of throwing makes sax_parse report failure with a false result.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Where the next value goes. Only the innermost open container grows, so
  // the pointers to the open ones stay valid.
  Document* slot() {
    // Before any container is open, the value is the root itself.
    if (stack_.empty()) return &root;
    Document* top = stack_.back();
    if (top->is_array()) {
      auto& items = top->get_ref<Document::array_t&>();
      // The new element starts null and the caller overwrites it through the returned pointer.
      items.emplace_back();
      return &items.back();
    }
    // The cast reaches ordered_map's underlying vector, so the pair is appended without the map's
    // key search.
    auto& entries = static_cast<ObjectVector&>(top->get_ref<Object&>());
    entries.emplace_back(std::move(key_), Document());
    return &entries.back().second;
  }
  bool put(Document v) {
    *slot() = std::move(v);
    return true;
  }
  // The container is placed first, then its address is pushed, so that later values land inside
  // it. For example, [1,{"a":2}] opens the array at root, puts 1 in items[0], opens the object at
  // items[1] and puts 2 under "a"; two closes then empty the stack.
  bool open(Document container) {
    Document* place = slot();
    *place = std::move(container);
    stack_.push_back(place);
    return true;
  }
  bool close() {
    // An end with no matching start fails the parse.
    if (stack_.empty()) return false;
    stack_.pop_back();
    return true;
  }

  // Addresses of the open containers, innermost last.
  std::vector<Document*> stack_;
  std::string key_;
};

// The text of an alias error as logged. A path the expansion produced may
// hold an environment variable's value, so it is shown as the file wrote it.
std::string alias_error_text(const zelk_aliases::AliasError& error, std::string_view written) {
  using Kind = zelk_aliases::AliasError::Kind;
  // For these two kinds the error's text is swapped for the path as written before the message is
  // rendered; every other kind renders unchanged.
  if (error.kind == Kind::NestedAlias || error.kind == Kind::QueryInPath) {
    zelk_aliases::AliasError as_written = error;
    as_written.text = std::string(written);
    return as_written.message();
  }
  return error.message();
}

// Where the configuration file named by `url` (its canonical text, as the
// configuration set keys it) lies: the directory that holds it, and its
// name. A local file's text is the absolute path it names, and a directory
// on it may hold "?" or end in a blank: it is cut at its last "/", not
// parsed. Any other text is a rendered URL, read back whole; a query there
// names a version of the file, not another file or directory.
struct FilePlace {
  zelk_url::Url directory;
  std::string name;
};

FilePlace file_place(std::string_view url) {
  if (url.starts_with('/')) {
    // For example, "/a/b c?/f.yaml" cuts to directory "/a/b c?" and name "f.yaml". "/f.yaml" cuts
    // at position 0, so the directory keeps the lone "/".
    const std::size_t slash = url.rfind('/');
    const std::string_view directory = slash == 0 ? url.substr(0, 1) : url.substr(0, slash);
    return {zelk_url::Url::from_parts(zelk_url::Scheme::File, std::string(directory)),
            std::string(url.substr(slash + 1))};
  }
  const zelk_url::Url file = zelk_url::Url::parse(url);
  // The directory is rebuilt from the parent's scheme and path alone, while the name comes from
  // the file itself.
  const zelk_url::Url parent = file.parent();
  return {zelk_url::Url::from_parts(parent.scheme(), parent.path()), std::string(file.name())};
}

// A scope sub-key with its underscores read as hyphens.
std::string folded_scope_key(std::string_view key) {
  std::string folded(key);
  for (char& c : folded) {
    if (c == '_') c = '-';
  }
  return folded;
}

std::string scope_field_text(const zelk_url::Url& directory) {
  std::string text = directory.to_str();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string_view base_name(std::string_view url) noexcept {
  const auto slash = url.rfind('/');
  // With no slash the whole text is the name; a text ending in "/" gives an empty name.
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// Passes a parse result on only when it parsed and is a mapping. On a refusal the URL is recorded
// in the skips as a malformed leaf, with the file's stamp when one is given. On acceptance retry
// is called on the URL there, so a later good read clears an earlier refusal. With null skips
// nothing is recorded.
std::optional<Document> accept_config(std::string_view url, zelk::Result<Document, std::string> parsed,
                                      const skips::SharedSkips& skips, std::optional<skips::FileStamp> file) {
  auto refuse = [&] {
    if (skips) {
      std::unique_lock lock(skips->mu);
      skips->skips.record_leaf(std::string(url), skips::SkipReason::of(skips::SkipReason::Kind::MalformedContent),
                               std::move(file));
    }
    return std::nullopt;
  };
  if (!parsed) {
    ZELK_EVENT(kTarget, Level::Warn, "invalid YAML in config file; ignoring", url_field(url),
               Field{"error", parsed.error()});
    return refuse();
  }
  if (!parsed->is_object()) {
    ZELK_EVENT(kTarget, Level::Warn, "config file is not a mapping; ignoring", url_field(url));
    return refuse();
  }
  if (skips) {
    std::unique_lock lock(skips->mu);
    skips->skips.retry(url);
  }
  ZELK_EVENT(kTarget, Level::Info, "loaded config file", url_field(url));
  return std::move(parsed).value();
}

std::optional<Document> parse_config_bytes(std::string_view url, std::string_view bytes,
                                           const skips::SharedSkips& skips) {
  // No file stamp is passed, so a refusal here is recorded without one.
  return accept_config(url, parse_yaml(bytes), skips, std::nullopt);
}

std::optional<Document> parse_config_document(std::string_view url, std::string_view bytes) {
  auto document = parse_handed_over(url, bytes);
  // An empty text parses as null; here it becomes an empty mapping, whereas parse_handed_over
  // returns it as null.
  if (document && document->is_null()) return Document::object();
  return document;
}

std::optional<Document> parse_handed_over(std::string_view url, std::string_view bytes) {
  auto parsed = parse_yaml(bytes);
  // Null passes without the mapping check or its warning, so the caller can tell an empty text
  // apart from a refused one; no skips are recorded.
  if (parsed && parsed->is_null()) return Document();
  return accept_config(url, std::move(parsed), nullptr, std::nullopt);
}

std::optional<std::string> to_json_text(const Document& document) {
  try {
    // nlohmann's dump throws on a string that is not valid UTF-8 under its default error handler,
    // so such a document yields none.
    return document.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Document> from_json_text(std::string_view text) {
  try {
    Builder builder;
    // False from the SAX run (a syntax error, a binary value, a stray end) yields none, as does
    // any thrown exception.
    if (!Document::sax_parse(text, &builder)) return std::nullopt;
    return std::move(builder.root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool publishable(std::string_view url, const Document& document) {
  // Non-mappings pass here. Only an `aliases` value that is neither null nor a mapping blocks
  // publication; for example, `aliases: [a]` returns false and the previous config is kept.
  if (!document.is_object()) return true;
  auto it = document.find("aliases");
  if (it == document.end() || it->is_null() || it->is_object()) return true;
  ZELK_EVENT(kTarget, Level::Warn, "aliases must be a mapping; retaining previous config",
             url_field(url));
  return false;
}

std::optional<bool> read_bool_marker(std::string_view key, std::string_view url,
                                     const Document& value) {
  if (value.is_boolean()) return value.get<bool>();
  ZELK_EVENT(kTarget, Level::Warn, "scope marker must be a boolean; ignoring", url_field(url),
             key_field(key));
  return std::nullopt;
}

std::optional<bool> read_scope_key(std::string_view url, std::string_view key,
                                   const Document& value) {
  const std::string folded = folded_scope_key(key);
  if (value.is_null()) return std::nullopt;
  if (folded == "static") return read_bool_marker("scope.static", url, value);
  ZELK_EVENT(kTarget, Level::Warn, "unrecognized scope marker; ignoring", url_field(url),
             key_field("scope." + folded));
  return std::nullopt;
}

// Only a mapping in a file whose base name is kConfigName declares a marker. A top-level `static`
// decides at once: a boolean gives Set, and anything else, null included, gives Unreadable,
// whatever scope keys surround it. Otherwise the last boolean `static` under `scope` or a `scope.`
// key sets the value. A non-mapping `scope` or a non-boolean scoped `static` makes the marker
// Unreadable only when no boolean was found. For example, {scope: {static: 1}, scope.static: true}
// gives Set true.
Marker declared_marker(std::string_view url, const Document& document) {
  using Kind = Marker::Kind;
  if (!document.is_object() || base_name(url) != kConfigName) return {};
  std::optional<bool> scope_value;
  bool scope_unread = false;
  auto scope_key = [&](std::string_view key, const Document& value) {
    if (folded_scope_key(key) != "static") return;
    if (value.is_boolean()) {
      scope_value = value.get<bool>();
    } else {
      scope_unread = true;
    }
  };
  for (const auto& [key, value] : document.get_ref<const Object&>()) {
    if (key == "static") return value.is_boolean() ? Marker{Kind::Set, value.get<bool>()} : Marker{Kind::Unreadable};
    if (key == "scope") {
      if (!value.is_object()) {
        scope_unread = true;
        continue;
      }
      for (const auto& [sub, sub_value] : value.get_ref<const Object&>()) scope_key(sub, sub_value);
    } else if (key.starts_with("scope.")) {
      scope_key(std::string_view(key).substr(6), value);
    }
  }
  if (scope_value) return Marker{Kind::Set, *scope_value};
  if (scope_unread) return Marker{Kind::Unreadable};
  return {};
}

// Only string paths are collected; a non-mapping `aliases` contributes nothing.
Published published_by(std::string_view url, const Document& document) {
  Published out;
  out.marker = declared_marker(url, document);
  if (!document.is_object()) return out;
  if (auto it = document.find("aliases"); it != document.end() && it->is_object()) {
    for (const auto& [alias, path] : it->get_ref<const Object&>()) {
      if (path.is_string()) out.aliases.emplace(alias, path.get<std::string>());
    }
  }
  return out;
}

// True when every earlier alias keeps its path and an earlier Set marker stays equal; new aliases,
// and a marker appearing where none was set, count as adding. For example, before {a:/x}, after
// {a:/x, b:/y} is true, while after {a:/z} is false.
bool only_adds(const Published& before, const Published& after) {
  for (const auto& [alias, path] : before.aliases) {
    auto it = after.aliases.find(alias);
    if (it == after.aliases.end() || it->second != path) return false;
  }
  return before.marker.kind != Marker::Kind::Set || after.marker == before.marker;
}

namespace {

// A mapping with keys, each of them null: it says nothing.
bool all_null(const Document& document) {
  // {} returns false, so only a mapping with at least one key, every value null, qualifies.
  if (!document.is_object() || document.empty()) return false;
  const auto& top = document.get_ref<const Object&>();
  return std::all_of(top.begin(), top.end(), [](const auto& item) { return item.second.is_null(); });
}

}  // namespace

// Tells whether keep_published has to fill in from the earlier document. That is so for null or
// all-null, an `aliases` that is null or holds a non-string path, or an Unreadable marker. Any
// other non-mapping returns false.
bool leaves_unread(std::string_view url, const Document& document) {
  if (document.is_null() || all_null(document)) return true;
  if (!document.is_object()) return false;
  if (auto it = document.find("aliases"); it != document.end()) {
    if (it->is_null()) return true;
    if (it->is_object()) {
      for (const auto& [alias, path] : it->get_ref<const Object&>()) {
        if (!path.is_string()) return true;
      }
    }
  }
  return declared_marker(url, document).kind == Marker::Kind::Unreadable;
}

// Returns false when fresh should be dropped and before kept, and otherwise fills fresh in place.
// With no earlier document, null becomes {} and is kept. Against an earlier document, a null or
// all-null fresh is refused.
bool keep_published(std::string_view url, Document& fresh, const Document* before) {
  if (!before) {
    if (fresh.is_null()) fresh = Document::object();
    return true;
  }
  if (fresh.is_null() || all_null(fresh)) return false;
  // When either side is not a mapping there is nothing to merge, and fresh is kept as it is.
  if (!before->is_object() || !fresh.is_object()) return true;
  // The text was cut at or before what it leaves unread: what it lacks was
  // cut off with it.
  if (auto had = before->find("aliases"); had != before->end() && had->is_object()) {
    auto it = fresh.find("aliases");
    if (it == fresh.end() || it->is_null()) {
      // When `aliases` is missing or null in fresh, before's whole mapping is copied.
      fresh["aliases"] = *had;
    } else if (it->is_object()) {
      auto& entries = it->get_ref<Object&>();
      // A non-string path takes before's string for the same alias, with the warning publishing
      // would give. One with no earlier string stays, and publish warns about it.
      for (auto& [alias, path] : entries) {
        if (path.is_string()) continue;
        auto earlier = had->find(alias);
        if (earlier == had->end() || !earlier->is_string()) continue;
        ZELK_EVENT(kTarget, Level::Warn, "alias path must be a string; ignoring", url_field(url),
                   Field{"token", alias});
        path = *earlier;
      }
      // Aliases only before had are added back. For example, before {a:/x, b:/y} and fresh {a: 1}
      // end as {a:/x, b:/y}.
      for (const auto& [alias, path] : had->get_ref<const Object&>()) {
        if (!it->contains(alias)) (*it)[alias] = path;
      }
    }
  }
  // When fresh no longer declares a Set marker but before did, before's value is written as
  // top-level `static`, which declared_marker reads ahead of any unreadable scope key.
  if (declared_marker(url, fresh).kind != Marker::Kind::Set) {
    const Marker then = declared_marker(url, *before);
    if (then.kind == Marker::Kind::Set) {
      // Publishing warns for what is left; the top-level value replaced here
      // is warned as publishing would have.
      if (auto it = fresh.find("static"); it != fresh.end() && !it->is_null()) {
        ZELK_EVENT(kTarget, Level::Warn, "scope marker must be a boolean; ignoring", url_field(url),
                   key_field("static"));
      }
      fresh["static"] = then.value;
    }
  }
  return true;
}

// Returns what scopes::unregister reports for this URL at the marker precedence; a directory that
// makes no valid scope returns 0.
std::size_t unregister_scope_marker(std::string_view url) {
  auto scope = zelk_storage::ScopeUrl::make(file_place(url).directory);
  if (!scope) return 0;
  return zelk_storage::scopes::unregister(*scope, zelk_config::precedence_from_u32(kMarkerPrecedence),
                                          url);
}

namespace {

// The aliases of one document into `registry` at `tier`, replacing what `url`
// published at that tier.
void publish_aliases(std::string_view url, std::uint32_t tier, const Document& document,
                     zelk_aliases::AliasRegistry& registry) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Holds each path as the file wrote it, parallel to entries, so that a rejection can be logged
  // without the expanded text.
  std::vector<std::string_view> written;
  if (auto it = document.find("aliases"); it != document.end() && it->is_object()) {
    for (const auto& [alias, path] : it->get_ref<const Object&>()) {
      if (!path.is_string()) {
        ZELK_EVENT(kTarget, Level::Warn, "alias path must be a string; ignoring", url_field(url),
                   Field{"token", alias});
        continue;
      }
      const auto& text = path.get_ref<const std::string&>();
      entries.emplace_back(alias, zelk_aliases::expand_alias_path(text, url));
      written.push_back(text);
    }
  }
  auto replaced = registry.replace_source_aliases_in_tier(tier, url, entries);
  if (!replaced) {
    ZELK_EVENT(kTarget, Level::Warn, "alias registry unavailable", url_field(url),
               Field{"error", replaced.error().message()});
  } else {
    const auto& rejected = replaced.value();
    // The count logged is entries minus rejections; for example, 5 entries with 2 rejected log 3.
    const std::uint64_t count = entries.size() - rejected.size();
    if (count > 0) {
      ZELK_EVENT(kTarget, Level::Info, "registered config aliases", url_field(url),
                 Field{"count", count});
    }
    for (const auto& reject : rejected) {
      std::string_view as_written;
      // A rejection's written text is found by its token; with no match the text stays empty.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first == reject.token) {
          as_written = written[i];
          break;
        }
      }
      ZELK_EVENT(kTarget, Level::Warn, "failed to register config alias", url_field(url),
                 Field{"token", reject.token}, Field{"error", alias_error_text(reject.error, as_written)});
    }
  }
}

}  // namespace

// Publishes one document for url at tier: its aliases when `aliases` is set, then its marker.
// Non-mappings and documents refused by publishable() publish nothing, so the earlier publication
// stays. Only files named kDefaultAliasesName or kConfigName count as discovered. The
// default-aliases file honours aliases alone, and only a discovered file can register a marker.
void publish(std::string_view url, std::uint32_t tier, const Document& document,
             zelk_aliases::AliasRegistry& registry, bool aliases) {
  if (!document.is_object() || !publishable(url, document)) return;
  const FilePlace place = file_place(url);
  const bool default_aliases = place.name == kDefaultAliasesName;
  const bool discovered = default_aliases || place.name == kConfigName;
  const zelk_url::Url& directory = place.directory;
  const auto& top = document.get_ref<const Object&>();

  // Aliases: replaced even when there are none, so that aliases the file no
  // longer declares are withdrawn.
  if (aliases) publish_aliases(url, tier, document, registry);
  // A marker key that holds no boolean says nothing: the marker the file
  // registered before stays.
  const bool marker_unread = declared_marker(url, document).kind == Marker::Kind::Unreadable;
  // The old marker is withdrawn before any new one registers, so a file that drops `static` leaves
  // no marker behind.
  if (!marker_unread) unregister_scope_marker(url);

  if (default_aliases) {
    for (const auto& [key, value] : top) {
      if (key == "aliases" || value.is_null()) continue;
      ZELK_EVENT(kTarget, Level::Warn, "this file only honors the 'aliases' key; ignoring",
                 url_field(url), key_field(key));
    }
    return;
  }

  std::optional<bool> top_value;
  std::optional<bool> scope_value;
  for (const auto& [key, value] : top) {
    if (key == "aliases" || value.is_null()) continue;
    const bool scope_key = key == "static" || key == "scope" || key.starts_with("scope.");
    // Scan-location keys are skipped quietly in files that are not discovered, and with a warning
    // in discovered ones.
    if (key == "project-root-url" || key == "scan-urls") {
      if (discovered) {
        ZELK_EVENT(kTarget, Level::Warn, "a discovered config cannot add scan locations; ignoring",
                   url_field(url), key_field(key));
      }
      continue;
    }
    // A file that is not discovered reads nothing further; of its keys, only marker keys are
    // warned about.
    if (!discovered) {
      if (scope_key) {
        ZELK_EVENT(kTarget, Level::Warn,
                   "a location marker applies to the directory its config sits in, so it is honored "
                   "only in a config.zelk.yaml beside the data; ignoring",
                   url_field(url), key_field(key));
      }
      continue;
    }
    if (key == "static") {
      top_value = read_bool_marker("static", url, value);
    } else if (key == "scope" && value.is_object()) {
      for (const auto& [sub, sub_value] : value.get_ref<const Object&>()) {
        if (auto v = read_scope_key(url, sub, sub_value)) scope_value = v;
      }
    } else if (key.starts_with("scope.")) {
      if (auto v = read_scope_key(url, std::string_view(key).substr(6), value)) scope_value = v;
    } else {
      ZELK_EVENT(kTarget, Level::Warn,
                 "discovered config is restricted to data keys (aliases, static); ignoring",
                 url_field(url), key_field(key));
    }
  }

  std::optional<bool> marker;
  // A top-level `static` wins over scope.static, and either one alone is used. For example,
  // `static: false` with `scope.static: true` registers false, with the deprecation warning.
  if (scope_value && !top_value) {
    ZELK_EVENT(kTarget, Level::Warn,
               "`scope.static` is deprecated; declare `static` at the top level of the config instead",
               url_field(url));
    marker = scope_value;
  } else if (scope_value && top_value) {
    ZELK_EVENT(kTarget, Level::Warn,
               "`scope.static` is deprecated and this file also declares the top-level `static`, "
               "which wins; remove the `scope` section",
               url_field(url));
    marker = top_value;
  } else {
    marker = top_value;
  }
  // An unreadable marker registers nothing; because the unregister above was skipped, the earlier
  // registration stays.
  if (!marker || marker_unread) return;

  auto scope = zelk_storage::ScopeUrl::make(directory);
  if (!scope) {
    ZELK_EVENT(kTarget, Level::Warn, "config directory is not a valid scope; marker ignored",
               url_field(url), Field{"axis", std::string("static")},
               Field{"error", scope.error().to_string()});
    return;
  }
  zelk_storage::scopes::register_scope(*scope, *marker,
                                       zelk_config::precedence_from_u32(kMarkerPrecedence),
                                       std::string(url));
  ZELK_EVENT(kTarget, Level::Info, "registered scope marker from config", url_field(url),
             Field{"axis", std::string("static")}, Field{"scope", scope_field_text(directory)},
             Field{"value", *marker});
}

}  // namespace zelk_indexing::config_ingest
