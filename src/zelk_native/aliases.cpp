/*
 * Exposes the process-wide alias registry to Python as `AliasRegistry`, an iterator type
 * `AliasIter` and the module function `expand_alias_path`. Each `AliasRegistry` object only holds
 * a shared handle taken from `zelk_aliases::global_registry()` in `registry_new`, so every
 * instance reads and writes the same native state. Each method parses its arguments with a
 * `py::signature`, calls the native registry and converts the result to Python objects, turning an
 * `AliasError` into RuntimeError for a poisoned lock and into ValueError or KeyError otherwise.
 * Iteration copies the entries once into an `AliasIter`, whose atomic position hands out one tuple
 * per `next()`. `locate_declaration` expands a leading alias token and then asks
 * `zelk_storage::locate` for one location, raising ValueError on either failure.
 */
#include "aliases.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "zelk_aliases/expand.hpp"

namespace zelk_native::aliases {
namespace {

using zelk_aliases::AliasError;

// `LockPoisoned` is RuntimeError for every method; any other error raises
// `other` (KeyError for unregister, ValueError elsewhere).
PyObject* raise_alias_error(const AliasError& error, PyObject* other) {
  // Only the lock-poisoned kind overrides the caller's choice, so `unregister` of a missing entry
  // gives KeyError, while the same call on a poisoned registry gives RuntimeError.
  PyObject* type = error.kind == AliasError::Kind::LockPoisoned ? PyExc_RuntimeError : other;
  return py::raise(type, error.message());
}

// A (text) result or the error raised as `other`.
PyObject* text_or_raise(const zelk::Result<std::string, AliasError>& r, PyObject* other) {
  // The value of `py::raise` is passed straight back, so a failed result becomes the method's
  // error return with the exception already set.
  if (!r) return raise_alias_error(r.error(), other);
  return py::str(*r);
}

// Every instance method relies on the payload's `inner` having been filled by `registry_new`; the
// handle is dereferenced without a check.
zelk_aliases::AliasRegistry& registry(PyObject* self) {
  return *py::payload<AliasRegistry>(self)->inner;
}

// Each field is held in a stolen `py::Ref`, so if any conversion fails the ones already made are
// released on return. `PyTuple_Pack` takes its own references, and the Refs drop theirs
// afterwards. The precedence goes through `zelk_config::to_u32` and becomes an unsigned Python
// int. The tuple order is (token, path, source, precedence).
PyObject* entry_tuple(const zelk_aliases::AliasEntryInfo& e) {
  py::Ref token = py::Ref::steal(py::str(e.token));
  py::Ref path = py::Ref::steal(py::str(e.path));
  py::Ref source = py::Ref::steal(py::str(e.source));
  py::Ref tier = py::Ref::steal(PyLong_FromUnsignedLong(zelk_config::to_u32(e.precedence)));
  if (!token || !path || !source || !tier) return nullptr;
  return PyTuple_Pack(4, token.get(), path.get(), source.get(), tier.get());
}

// --- AliasRegistry methods -------------------------------------------------

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The signature declares no parameters, so any positional or keyword argument is refused. Every
  // construction wraps the same global registry, so `AliasRegistry() is not AliasRegistry()` yet
  // both see identical entries.
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr auto sig = py::signature("AliasRegistry");
    if (!sig.parse_tuple(args, kwargs)) return nullptr;
    return py::construct<AliasRegistry>(type, AliasRegistry{zelk_aliases::global_registry()});
  });
}

// `force` stays false when omitted; `precedence` is parsed as an unsigned 32-bit value, so a
// negative number fails at parsing. Any registry refusal is raised as ValueError, or as
// RuntimeError for a poisoned lock.
PyObject* register_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("register", py::arg("token"), py::arg("path"),
                                            py::arg("precedence"), py::arg("source"), py::opt("force"));
  std::string token, path, source;
  std::uint32_t precedence = 0;
  bool force = false;
  if (!sig.parse(args, nargs, kwnames, token, path, precedence, source, force)) return nullptr;
  auto r = registry(self).register_alias(token, path, precedence, source, force);
  if (!r) return raise_alias_error(r.error(), PyExc_ValueError);
  Py_RETURN_NONE;
}

// Returns the path the removed entry mapped to; an absent (token, precedence, source) entry is
// raised as KeyError through `text_or_raise`.
PyObject* unregister(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("unregister", py::arg("token"), py::arg("precedence"), py::arg("source"));
  std::string token, source;
  std::uint32_t precedence = 0;
  if (!sig.parse(args, nargs, kwnames, token, precedence, source)) return nullptr;
  return text_or_raise(registry(self).unregister(token, precedence, source), PyExc_KeyError);
}

// A failure of the whole call raises. Otherwise the result lists only the members the registry
// rejected, so an empty list means every pair was accepted.
PyObject* replace_source_aliases(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static constexpr auto sig = py::signature("replace_source_aliases", py::arg("precedence"),
                                            py::arg("source"), py::arg("entries"));
  std::uint32_t precedence = 0;
  std::string source;
  std::vector<std::pair<std::string, std::string>> entries;
  if (!sig.parse(args, nargs, kwnames, precedence, source, entries)) return nullptr;
  auto r = registry(self).replace_source_aliases(precedence, source, entries);
  if (!r) return raise_alias_error(r.error(), PyExc_ValueError);
  // The replacement has already taken effect here. A Python allocation failure while building the
  // list returns an error even though the registry was changed.
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& rejected : *r) {
    py::Ref token = py::Ref::steal(py::str(rejected.token));
    py::Ref message = py::Ref::steal(py::str(rejected.error.message()));
    if (!token || !message) return nullptr;
    py::Ref pair = py::Ref::steal(PyTuple_Pack(2, token.get(), message.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  // `release` hands the list's reference to the caller, so the Ref's destructor does not free it.
  return list.release();
}

PyObject* remove_aliases_from_sources(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static constexpr auto sig = py::signature("remove_aliases_from_sources", py::arg("sources"));
  std::vector<std::string> sources;
  if (!sig.parse(args, nargs, kwnames, sources)) return nullptr;
  // The registry call's result is not inspected, so this method returns None whether or not any
  // source matched.
  registry(self).remove_aliases_from_sources(sources);
  Py_RETURN_NONE;
}

PyObject* remove_aliases_by_source_prefix(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  static constexpr auto sig = py::signature("remove_aliases_by_source_prefix", py::arg("prefixes"));
  std::vector<std::string> prefixes;
  if (!sig.parse(args, nargs, kwnames, prefixes)) return nullptr;
  // A prefix list that matches no source tag leaves the registry unchanged and still returns None.
  registry(self).remove_aliases_by_source_prefix(prefixes);
  Py_RETURN_NONE;
}

PyObject* clear(PyObject* self) {
  registry(self).clear();
  Py_RETURN_NONE;
}

// `allow_unexpanded` defaults to true, so an unregistered leading token is kept as written unless
// the caller passes False.
PyObject* expand_aliases(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("expand_aliases", py::arg("input"), py::opt("allow_unexpanded"));
  std::string input;
  bool allow_unexpanded = true;
  if (!sig.parse(args, nargs, kwnames, input, allow_unexpanded)) return nullptr;
  return text_or_raise(registry(self).expand_aliases(input, allow_unexpanded), PyExc_ValueError);
}

PyObject* apply_aliases(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("apply_aliases", py::arg("input"));
  std::string input;
  if (!sig.parse(args, nargs, kwnames, input)) return nullptr;
  // `apply_aliases` returns plain text with no error case here, so this method only fails when
  // building the str fails.
  return py::str(registry(self).apply_aliases(input));
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("get", py::arg("token"));
  std::string token;
  if (!sig.parse(args, nargs, kwnames, token)) return nullptr;
  // An empty optional means the token is not registered, which is reported as None rather than
  // KeyError.
  auto path = registry(self).get(token);
  if (!path) Py_RETURN_NONE;
  return py::str(*path);
}

PyObject* get_with_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("get_with_source", py::arg("token"));
  std::string token;
  if (!sig.parse(args, nargs, kwnames, token)) return nullptr;
  // The found pair is (path, source), and it is returned in that order.
  auto found = registry(self).get_with_source(token);
  if (!found) Py_RETURN_NONE;
  py::Ref path = py::Ref::steal(py::str(found->first));
  py::Ref source = py::Ref::steal(py::str(found->second));
  if (!path || !source) return nullptr;
  return PyTuple_Pack(2, path.get(), source.get());
}

// `PyDict_SetItem` does not steal, so the key and value Refs release their own references each
// round. On any failure the partly filled dict is released by its Ref.
PyObject* get_aliases(PyObject* self) {
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [token, path] : registry(self).get_aliases()) {
    py::Ref key = py::Ref::steal(py::str(token));
    py::Ref value = py::Ref::steal(py::str(path));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The native check is static, but the method is registered without METH_STATIC, so Python calls it
// on an instance and `self` is ignored.
PyObject* has_alias_prefix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("has_alias_prefix", py::arg("input"));
  std::string input;
  if (!sig.parse(args, nargs, kwnames, input)) return nullptr;
  // The same `self`-ignoring pattern holds for `validate_path`, `make_token` and `bare_token`
  // below.
  return PyBool_FromLong(zelk_aliases::AliasRegistry::has_alias_prefix(input));
}

PyObject* has_registered_alias_prefix(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static constexpr auto sig = py::signature("has_registered_alias_prefix", py::arg("input"));
  std::string input;
  if (!sig.parse(args, nargs, kwnames, input)) return nullptr;
  return PyBool_FromLong(registry(self).has_registered_alias_prefix(input));
}

PyObject* validate_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("validate_path", py::arg("path"));
  std::string path;
  if (!sig.parse(args, nargs, kwnames, path)) return nullptr;
  return text_or_raise(zelk_aliases::AliasRegistry::validate_path(path), PyExc_ValueError);
}

PyObject* make_token(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("make_token", py::arg("token"));
  std::string token;
  if (!sig.parse(args, nargs, kwnames, token)) return nullptr;
  return text_or_raise(zelk_aliases::AliasRegistry::make_token(token), PyExc_ValueError);
}

PyObject* bare_token(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("bare_token", py::arg("token"));
  std::string token;
  if (!sig.parse(args, nargs, kwnames, token)) return nullptr;
  return text_or_raise(zelk_aliases::AliasRegistry::bare_token(token), PyExc_ValueError);
}

// Unlike its neighbours this is registered with METH_STATIC. `py::Str` keeps both the caller's
// object and a view of its text.
PyObject* normalize_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("normalize_path", py::arg("input"));
  py::Str input;
  if (!sig.parse(args, nargs, kwnames, input)) return nullptr;
  // One buffer per thread is reused across calls; it must be cleared first because it still holds
  // the previous call's output.
  thread_local std::string out;
  out.clear();
  zelk_aliases::AliasRegistry::normalize_path_into(input.view, out);
  // Most texts are already normal: the caller's own str is the answer.
  if (out == input.view && PyUnicode_CheckExact(input.obj)) return Py_NewRef(input.obj);
  return py::str(out);
}

// --- AliasRegistry protocol slots -------------------------------------------

Py_ssize_t registry_len(PyObject* self) {
  // -1 is the guard's fallback, which is the error value the `len()` slot expects.
  return py::guard<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(registry(self).len()); });
}

// A key that does not convert to a string returns -1 with its error set, so `5 in registry` raises
// instead of answering False. A found token gives 1, a missing one 0.
int registry_contains(PyObject* self, PyObject* key) {
  return py::guard<int>(-1, [&] {
    std::string token;
    if (!py::convert(key, token, py::Where{"__contains__", "token"})) return -1;
    return registry(self).contains(token) ? 1 : 0;
  });
}

// `iter_entries` yields a copy, so registrations made during a for loop do not change what that
// loop sees.
PyObject* registry_iter(PyObject* self) {
  return py::guard<PyObject*>(nullptr, [&] { return py::new_object<AliasIter>(registry(self).iter_entries()); });
}

PyObject* registry_repr(PyObject* self) {
  return py::guard<PyObject*>(nullptr, [&] {
    return PyUnicode_FromFormat("AliasRegistry(%zu aliases)", registry(self).len());
  });
}

// --- AliasIter ------------------------------------------------------------------

PyObject* iter_next(PyObject* self) {
  // `fetch_add` gives each concurrent caller its own index; relaxed order is enough because
  // `items` is never written after construction. With 3 items, calls receive 0, 1 and 2, and the
  // fourth receives 3, resets the position to 3 and reports exhaustion.
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    AliasIter* it = py::payload<AliasIter>(self);
    // A null payload ends iteration instead of dereferencing.
    if (!it) return nullptr;
    const std::size_t i = it->index.fetch_add(1, std::memory_order_relaxed);
    if (i >= it->items.size()) {
      // Keeps the position from creeping towards wrap-around on a loop that
      // keeps calling next() on an exhausted iterator.
      it->index.store(it->items.size(), std::memory_order_relaxed);
      return nullptr;  // StopIteration, without an exception object
    }
    // `entry_tuple` may return null with an exception set, which ends the loop with that error.
    return entry_tuple(it->items[i]);
  });
}

// --- Module function --------------------------------------------------------------

PyObject* expand_alias_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `anchor` is optional; when omitted it stays empty and no view is passed.
  static constexpr auto sig = py::signature("expand_alias_path", py::arg("path"), py::opt("anchor"));
  std::string path;
  std::optional<std::string> anchor;
  if (!sig.parse(args, nargs, kwnames, path, anchor)) return nullptr;
  std::optional<std::string_view> anchor_view;
  // The view points into `anchor`, which lives until this function returns, after the native call
  // has finished.
  if (anchor) anchor_view = *anchor;
  return py::str(zelk_aliases::expand_alias_path(path, anchor_view));
}

// --- Docstrings -------------------------------------------------------------------

constexpr const char* kRegistryDoc =
    "AliasRegistry()\n--\n\n"
    "Thread-safe URL alias registry shared between Python and the native code.\n\n"
    "Every construction with ``AliasRegistry()`` returns a thin handle on the\n"
    "process-wide registry, so repeated constructions observe identical state.";

// Each docstring opens with a "name(...)\n--\n\n" block, which CPython reads as the function's
// text signature for `inspect.signature` and help().
constexpr const char* kRegisterDoc =
    "register($self, token, path, precedence, source, force=False)\n--\n\n"
    "Register an alias mapping `<TOKEN>` \u2192 `path`.\n\n"
    "``precedence`` must be a value of the ``zelkconfig.config_source.ConfigSource``\n"
    "ladder, the single canonical tier ladder of the configuration system; a\n"
    "higher value overrides a lower one on conflict.\n\n"
    "Raises ValueError for a syntactically invalid token or path, or when the\n"
    "(token, source) slot of that tier already holds a different path and\n"
    "``force`` is false; RuntimeError when the registry lock is poisoned.";

constexpr const char* kUnregisterDoc =
    "unregister($self, token, precedence, source)\n--\n\n"
    "Unregister the entry at ``precedence`` for ``token`` written by ``source``.\n\n"
    "Returns the path the entry was mapped to. Raises KeyError when no entry\n"
    "exists for (token, precedence, source), RuntimeError when the registry\n"
    "lock is poisoned.";

constexpr const char* kReplaceDoc =
    "replace_source_aliases($self, precedence, source, entries)\n--\n\n"
    "Atomically replace the slice written by ``source``: evict every entry\n"
    "of ``source`` from every tier, then insert ``entries`` at ``precedence``.\n\n"
    "Everything happens under one write lock, so a concurrent native reader\n"
    "never observes the slice half replaced. ``entries`` is a list of\n"
    "(token, path) pairs; invalid members are skipped and returned as\n"
    "(token, error_message) tuples so that the caller can log them.";

constexpr const char* kRemoveFromSourcesDoc =
    "remove_aliases_from_sources($self, sources)\n--\n\n"
    "Remove all aliases whose source tag matches any in the given list.";

constexpr const char* kRemoveByPrefixDoc =
    "remove_aliases_by_source_prefix($self, prefixes)\n--\n\n"
    "Remove all aliases whose source tag starts with any of the given prefixes.";

constexpr const char* kClearDoc =
    "clear($self)\n--\n\n"
    "Remove every alias from the shared registry.";

constexpr const char* kExpandDoc =
    "expand_aliases($self, input, allow_unexpanded=True)\n--\n\n"
    "Expand alias tokens at the start of the input string.\n\n"
    "A token anywhere but the start raises ValueError. An unregistered leading\n"
    "token is kept as written when ``allow_unexpanded`` is true and raises\n"
    "ValueError otherwise.";

constexpr const char* kApplyDoc =
    "apply_aliases($self, input)\n--\n\n"
    "Replace the longest matching path prefix with its alias token.";

constexpr const char* kGetDoc =
    "get($self, token)\n--\n\n"
    "Look up the path for a token. Returns `None` if not registered.";

constexpr const char* kGetWithSourceDoc =
    "get_with_source($self, token)\n--\n\n"
    "Look up `(path, source_tag)` for a token. Returns `None` if not registered.";

constexpr const char* kGetAliasesDoc =
    "get_aliases($self)\n--\n\n"
    "Return a flat dict of all aliases (`{token: path}`).\n\n"
    "Iteration order is deterministic: first registered first.";

constexpr const char* kHasPrefixDoc =
    "has_alias_prefix($self, input)\n--\n\n"
    "Check whether the input starts with something that looks like a token.";

constexpr const char* kHasRegisteredPrefixDoc =
    "has_registered_alias_prefix($self, input)\n--\n\n"
    "Check whether the input starts with a *registered* alias token.";

constexpr const char* kValidatePathDoc =
    "validate_path($self, path)\n--\n\n"
    "Validate and normalize an alias target path. Returns the normalized\n"
    "path; raises ValueError when the path is empty or contains a nested\n"
    "token, since aliases only resolve at the start.";

constexpr const char* kMakeTokenDoc =
    "make_token($self, token)\n--\n\n"
    "Wrap a bare name into a full token: `\"HOME\"` \u2192 `\"<HOME>\"`.";

constexpr const char* kBareTokenDoc =
    "bare_token($self, token)\n--\n\n"
    "Parse a token string and return the bare name (without `<>` markers).";

constexpr const char* kNormalizePathDoc =
    "normalize_path(input)\n--\n\n"
    "Normalize a path for alias storage. Static method.";

constexpr const char* kIterDoc =
    "Iterator over a snapshot of an ``AliasRegistry``: yields\n"
    "(token, path, source, precedence) tuples, lowest tier first.";

constexpr const char* kExpandAliasPathDoc =
    "expand_alias_path($module, path, anchor=None)\n--\n\n"
    "Expand an alias path as a config file writes it: ``$.`` anchors to ``anchor`` (the config\n"
    "file's URL or path; one more dot climbs one more level), then ``~`` and\n"
    "environment variables (``$NAME``, ``${NAME}``) are expanded.\n\n"
    "This is the one implementation, shared with the indexer.";

// Only `normalize_path` carries METH_STATIC; every other entry is an instance method that receives
// the registry object as `self`.
PyMethodDef registry_methods[] = {
    py::method<&register_>("register", kRegisterDoc),
    py::method<&unregister>("unregister", kUnregisterDoc),
    py::method<&replace_source_aliases>("replace_source_aliases", kReplaceDoc),
    py::method<&remove_aliases_from_sources>("remove_aliases_from_sources", kRemoveFromSourcesDoc),
    py::method<&remove_aliases_by_source_prefix>("remove_aliases_by_source_prefix", kRemoveByPrefixDoc),
    py::method_noargs<&clear>("clear", kClearDoc),
    py::method<&expand_aliases>("expand_aliases", kExpandDoc),
    py::method<&apply_aliases>("apply_aliases", kApplyDoc),
    py::method<&get>("get", kGetDoc),
    py::method<&get_with_source>("get_with_source", kGetWithSourceDoc),
    py::method_noargs<&get_aliases>("get_aliases", kGetAliasesDoc),
    py::method<&has_alias_prefix>("has_alias_prefix", kHasPrefixDoc),
    py::method<&has_registered_alias_prefix>("has_registered_alias_prefix", kHasRegisteredPrefixDoc),
    py::method<&validate_path>("validate_path", kValidatePathDoc),
    py::method<&make_token>("make_token", kMakeTokenDoc),
    py::method<&bare_token>("bare_token", kBareTokenDoc),
    py::method<&normalize_path>("normalize_path", kNormalizePathDoc, METH_STATIC),
    py::end_of_methods(),
};

// The sequence slots make `len()` and `in` work, and `tp_iter` makes the object usable in a for
// loop. There is no `tp_init`, so all setup happens in `registry_new`.
PyType_Slot registry_slots[] = {
    {Py_tp_doc, const_cast<char*>(kRegistryDoc)},
    {Py_tp_new, reinterpret_cast<void*>(registry_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<AliasRegistry>)},
    {Py_tp_repr, reinterpret_cast<void*>(registry_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(registry_iter)},
    {Py_sq_length, reinterpret_cast<void*>(registry_len)},
    {Py_sq_contains, reinterpret_cast<void*>(registry_contains)},
    {Py_tp_methods, registry_methods},
    {0, nullptr},
};

// The dotted name makes CPython report the class as `AliasRegistry` from module
// `_zelknative._core`.
PyType_Spec registry_spec = {"_zelknative._core.AliasRegistry", 0, 0, Py_TPFLAGS_DEFAULT, registry_slots};

// `PyObject_SelfIter` makes the iterator its own iterable, so `iter(it) is it`.
PyType_Slot iter_slots[] = {
    {Py_tp_doc, const_cast<char*>(kIterDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<AliasIter>)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};

// Python code cannot instantiate `AliasIter`; its only constructor is `registry_iter`.
PyType_Spec iter_spec = {"_zelknative._core.AliasIter", 0, 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iter_slots};

PyMethodDef expand_alias_path_def =
    py::method<&expand_alias_path>("expand_alias_path", kExpandAliasPathDoc);

}  // namespace

// The first failing step returns its status, leaving later names unadded. On success,
// `AliasRegistry`, `AliasIter` and `expand_alias_path` are added in that order.
py::Status register_in(PyObject* module) {
  if (auto s = py::add_class<AliasRegistry>(module, registry_spec); !s) return s;
  if (auto s = py::add_class<AliasIter>(module, iter_spec); !s) return s;
  return py::add_function(module, expand_alias_path_def);
}

// Both failure paths return nullopt with a ValueError already set, so callers only check the
// optional and propagate.
std::optional<zelk_storage::Location> locate_declaration(std::string_view what, const std::string& text,
                                                         const zelk_aliases::AliasRegistry& aliases) {
  // Only a token at the start is expanded, against the registry as it is at this call.
  auto expanded = zelk_aliases::expand_leading_token(aliases, text);
  if (!expanded) {
    raise_unplaced(what, text, expanded.error());
    return std::nullopt;
  }
  auto location = zelk_storage::locate(*expanded);
  // The location is moved out of the result instead of copied.
  if (location) return std::move(*location);
  // The refusal's text, told as the I/O API tells it.
  py::raise(PyExc_ValueError, location.error().to_string());
  return std::nullopt;
}

// A not-registered error names its token from `error.text`; any other alias error contributes its
// full message after the shared "names no known location" wording.
void raise_unplaced(std::string_view what, std::string_view text, const zelk_aliases::AliasError& error) {
  if (error.kind == zelk_aliases::AliasError::Kind::NotRegistered) {
    py::raise_fmt(PyExc_ValueError, "{} {} names no known location: the alias {} is not registered", what, text,
                  error.text);
  } else {
    py::raise_fmt(PyExc_ValueError, "{} {} names no known location: {}", what, text, error.message());
  }
}

}  // namespace zelk_native::aliases
