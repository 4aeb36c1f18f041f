// Configuration files: reading their YAML into a configuration document and
// publishing what a document declares (aliases, the static marker of the
// directory that holds the file).
//
// Nothing here fails towards its caller: every problem with a file's content
// is a WARN event on "zelk.native.indexing" and an empty answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zelk_aliases/registry.hpp"
#include "zelk_common/result.hpp"
#include "zelk_indexing/skips.hpp"

namespace zelk_indexing::config_ingest {

// An insertion-ordered JSON value: objects keep the key order of the file.
using Document = nlohmann::ordered_json;

inline constexpr std::string_view kTarget = "zelk.native.indexing";

inline constexpr std::string_view kDefaultAliasesName = "default_aliases.zelk.yaml";
inline constexpr std::string_view kConfigName = "config.zelk.yaml";
// The configuration files of a directory, in the order they are applied.
inline constexpr std::array<std::string_view, 2> kConfigFilenames = {kDefaultAliasesName,
                                                                     kConfigName};

// Nodes a document may expand to (aliases count once per use), the bytes of
// scalar text it may expand to (keys included, aliases once per use) and the
// deepest nesting it may have, aliases expanded. Past any of them the file is
// refused as invalid, so shared storage cannot exhaust memory or the stack.
// The byte budget is twice the largest file a scan reads, so only expansion
// can reach it.
inline constexpr std::size_t kNodeBudget = 1'000'000;
inline constexpr std::size_t kByteBudget = std::size_t{32} << 20;
inline constexpr std::size_t kMaxDepth = 256;

// The text after the last "/" of a URL.
std::string_view base_name(std::string_view url) noexcept;

// Exactly one YAML document (none: null) with merge keys applied, plain
// scalars typed by the YAML 1.2 core schema, as JSON; or the error's text.
// Logs nothing.
zelk::Result<Document, std::string> parse_yaml(std::string_view bytes);

// parse_yaml, then: an error warns "invalid YAML in config file; ignoring",
// a value that is not an object (null included) warns "config file is not a
// mapping; ignoring"; an object logs INFO "loaded config file" and is the
// answer. With a skip store, a refusal is recorded as malformed content and
// an answer clears the URL's entries, so a corrected file is read at once.
std::optional<Document> parse_config_bytes(std::string_view url, std::string_view bytes,
                                           const skips::SharedSkips& skips = nullptr);
// The same for a parse already made, recording a refusal with `file`, what a
// stat taken before the read saw of the file.
std::optional<Document> accept_config(std::string_view url, zelk::Result<Document, std::string> parsed,
                                      const skips::SharedSkips& skips, std::optional<skips::FileStamp> file);
// Whether a parse is one parse_config_bytes accepts.
inline bool is_mapping(const zelk::Result<Document, std::string>& parsed) { return parsed && parsed->is_object(); }

// For content the host hands over: null (an empty file) is an empty
// document, silently; everything else as parse_config_bytes.
std::optional<Document> parse_config_document(std::string_view url, std::string_view bytes);
// The same with null kept as null, silently: what an empty file means is
// decided where the file's earlier content is known.
std::optional<Document> parse_handed_over(std::string_view url, std::string_view bytes);

// The compact JSON text of a document, or nullopt when it cannot be
// serialised (text that is not UTF-8).
std::optional<std::string> to_json_text(const Document& document);
// A stored JSON text read back, or nullopt. Linear in the text: objects are
// rebuilt without per-key lookups (stored texts never repeat a key).
std::optional<Document> from_json_text(std::string_view text);

// False, with WARN "aliases must be a mapping; retaining previous config",
// when `aliases` is present and neither null nor an object.
bool publishable(std::string_view url, const Document& document);

// Publishes one document: its aliases into `registry` at `tier` with `url`
// as source (replacing what the file published before at that tier; its
// entries at other tiers, which other configuration sets published, stay),
// and its static marker into the static-scope registry at precedence 3; an
// unreadable marker leaves the one registered before in place. With
// `aliases` false, the marker alone. Never fails. Called with the
// configuration set's write lock held.
void publish(std::string_view url, std::uint32_t tier, const Document& document,
             zelk_aliases::AliasRegistry& registry, bool aliases = true);

// The static marker a document declares, read without a message. Only a
// config.zelk.yaml declares one. Unreadable: a marker key is there but holds
// no boolean (null, another value, a `scope` that is no mapping), as a file
// met half-written does (`static: tr`, `static:`); a top-level `static`
// decides alone, the older `scope` forms only without it.
struct Marker {
  enum class Kind : std::uint8_t { None, Set, Unreadable };
  Kind kind = Kind::None;
  bool value = false;
  friend bool operator==(const Marker&, const Marker&) = default;
};
Marker declared_marker(std::string_view url, const Document& document);

// What a document publishes: its aliases with text paths, as written, and
// its marker.
struct Published {
  std::map<std::string, std::string, std::less<>> aliases;
  Marker marker;
};
Published published_by(std::string_view url, const Document& document);
// Whether publishing `after` where `before` is published takes nothing
// away: every alias stays with its path, a marker keeps its value.
bool only_adds(const Published& before, const Published& after);

// Whether a document (an object, or null) reads as a text cut short: it is
// null (an empty or comment-only file), every value it holds is null, its
// `aliases` is null, an alias path is not text, or its marker is unreadable.
bool leaves_unread(std::string_view url, const Document& document);
// Keeps in such a document what `before` (the document the file published,
// if any) published wherever it leaves it unread or lacks it, as the cut
// took what followed: every alias it names as text replaces the earlier one,
// the others stay; without a readable marker the earlier one stays (written
// as the top-level `static`). Warns as publishing would for what it
// replaces. False when nothing of it can be used (null, or each value null)
// while `before` exists; a null document without `before` becomes an empty
// mapping.
bool keep_published(std::string_view url, Document& fresh, const Document* before);

// One scope sub-key (underscores read as hyphens); only "static" is known.
std::optional<bool> read_scope_key(std::string_view url, std::string_view key,
                                   const Document& value);
// The boolean of a marker value; anything else warns and is unset.
std::optional<bool> read_bool_marker(std::string_view key, std::string_view url,
                                     const Document& value);

// Removes the marker the file at `url` registered; 0 when the file's
// directory is no valid scope.
std::size_t unregister_scope_marker(std::string_view url);

}  // namespace zelk_indexing::config_ingest
