// The module-level functions `url_attributes` and `scopes_affected`: what the
// process knows about a URL (declared static scopes, observed skips) and which
// scopes a write or delete there affects.
#include "scope_functions.hpp"

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelk_indexing/layout.hpp"
#include "zelk_indexing/skips.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_storage/scopes.hpp"
#include "zelk_url/url.hpp"

namespace zelk_native::scope_functions {

namespace {

namespace skips = zelk_indexing::skips;
namespace layout = zelk_indexing::layout;
using zelk_url::Url;

// Sets `key` on `dict` to `value` (stolen); false on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // Takes over the reference in `value` whether or not the insert succeeds, so callers can pass a
  // fresh constructor result inline. A null `value` means its constructor failed: the exception
  // that constructor set stays in place and the dict is left untouched.
  if (!value) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// Builds one provenance record as a dict whose "axis" is always "static". Returns null with the
// exception set at the first failed `put`; the half-filled dict is then freed by `d`.
PyObject* declared_dict(const zelk_storage::scopes::ProvenanceRecord& p) {
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (!put(d.get(), "axis", py::str("static")) || !put(d.get(), "value", PyBool_FromLong(p.value)) ||
      !put(d.get(), "precedence", PyLong_FromUnsignedLong(zelk_config::to_u32(p.precedence))) ||
      !put(d.get(), "source", py::str(p.source)) || !put(d.get(), "scope", py::str(p.scope.to_string()))) {
    return nullptr;
  }
  return d.release();
}

// Answers a dict that may hold two keys, "declared" and "observed". Each key appears only when
// there is something to report, so an unknown URL gives an empty dict.
PyObject* url_attributes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("url_attributes", py::arg("url"), py::opt("axis"), py::opt("include_shadowed"));
  std::string url;
  std::optional<std::string> axis;
  bool include_shadowed = false;
  if (!sig.parse(args, nargs, kwnames, url, axis, include_shadowed)) return nullptr;
  // The axis is only validated: anything but "static" raises ValueError, and the value does not
  // shape the result.
  if (axis && !check_axis(*axis)) return nullptr;

  py::Ref result = py::Ref::steal(PyDict_New());
  if (!result) return nullptr;

  // Declared part.
  py::Ref declared;
  // With `include_shadowed`, the first record of `all_provenance` is reported as the declared one
  // and the rest go under its "shadowed" key. For example, three records give one declared dict
  // whose "shadowed" list holds two. No records leaves "declared" out.
  if (include_shadowed) {
    auto all = zelk_storage::scopes::all_provenance(url);
    if (!all.empty()) {
      declared = py::Ref::steal(declared_dict(all.front()));
      if (!declared) return nullptr;
      py::Ref shadowed = py::Ref::steal(PyList_New(0));
      if (!shadowed) return nullptr;
      for (std::size_t i = 1; i < all.size(); ++i) {
        py::Ref one = py::Ref::steal(declared_dict(all[i]));
        if (!one || PyList_Append(shadowed.get(), one.get()) < 0) return nullptr;
      }
      if (!put(declared.get(), "shadowed", shadowed.release())) return nullptr;
    }
  } else if (auto winner = zelk_storage::scopes::provenance(url)) {
    declared = py::Ref::steal(declared_dict(*winner));
    if (!declared) return nullptr;
  }
  // The resulting shape is {"declared": {"static": {...}}}.
  if (declared) {
    py::Ref wrap = py::Ref::steal(PyDict_New());
    if (!wrap || !put(wrap.get(), "static", declared.release())) return nullptr;
    if (!put(result.get(), "declared", wrap.release())) return nullptr;
  }

  // Observed part: each live store's read lock in turn.
  std::vector<std::pair<skips::SkipScope, skips::SkipEntry>> applying;
  std::vector<skips::Instant> nows;
  // Each store's shared lock is held only while its clock and its applying entries are copied out.
  // Every entry is paired with the `now` of the store it came from, so its ages are measured on
  // that store's clock. Python objects are built after all locks are released.
  for (const auto& store : skips::registry::live_stores()) {
    std::shared_lock lock(store->mu);
    const auto now = store->skips.now();
    for (auto& a : store->skips.applying(url)) {
      applying.push_back(std::move(a));
      nows.push_back(now);
    }
  }
  if (!applying.empty()) {
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < applying.size(); ++i) {
      const auto& [scope, entry] = applying[i];
      const auto now = nows[i];
      // `in` is clamped to zero once the retry time has passed. For example, recorded_at 5 s
      // before now and retry_at 2 s before now give recorded_secs_ago 5.0 and retry_in_secs 0.0.
      const double ago = std::chrono::duration<double>(now - entry.recorded_at).count();
      const double in = entry.retry_at > now ? std::chrono::duration<double>(entry.retry_at - now).count() : 0.0;
      py::Ref d = py::Ref::steal(PyDict_New());
      // Makes one dict per applying entry. "match" is "leaf" for a Leaf scope and "prefix" for any
      // other kind.
      if (!d || !put(d.get(), "reason", py::str(entry.reason.name())) ||
          !put(d.get(), "match", py::str(scope.kind == skips::SkipScope::Kind::Leaf ? "leaf" : "prefix")) ||
          !put(d.get(), "scope", py::str(scope.text)) || !put(d.get(), "retries", PyLong_FromUnsignedLong(entry.retries)) ||
          !put(d.get(), "suppressing", PyBool_FromLong(entry.active(now))) ||
          !put(d.get(), "recorded_secs_ago", PyFloat_FromDouble(ago)) ||
          !put(d.get(), "retry_in_secs", PyFloat_FromDouble(in)) || PyList_Append(list.get(), d.get()) < 0) {
        return nullptr;
      }
    }
    py::Ref wrap = py::Ref::steal(PyDict_New());
    if (!wrap || !put(wrap.get(), "skip", list.release())) return nullptr;
    if (!put(result.get(), "observed", wrap.release())) return nullptr;
  }
  return result.release();
}

PyObject* scopes_affected(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("scopes_affected", py::arg("url"), py::arg("op"), py::opt("kind"),
                                            py::opt("project_root"));
  std::string url, op;
  std::optional<std::string> kind, project_root;
  if (!sig.parse(args, nargs, kwnames, url, op, kind, project_root)) return nullptr;
  layout::ChangeOp change;
  // `op` must be exactly "write" or "delete", compared case-sensitively; anything else raises
  // ValueError.
  if (op == "write") {
    change = layout::ChangeOp::Write;
  } else if (op == "delete") {
    change = layout::ChangeOp::Delete;
  } else {
    return py::raise(PyExc_ValueError,
                     fmt::format("unknown op {}; expected \"write\" or \"delete\"", zelk_storage::quote_text(op)));
  }
  const Url parsed = Url::parse(url);
  std::optional<Url> root;
  // The project root is parsed only when it is given; otherwise `root` stays empty.
  if (project_root) root = Url::parse(*project_root);
  std::vector<layout::AffectedScope> scopes;
  // A given `kind` selects the object-kind variant of the lookup. Without one, the scopes are
  // derived from the URL alone.
  if (kind) {
    layout::ObjectKind k;
    if (*kind == "table") {
      k = layout::ObjectKind::Table;
    } else if (*kind == "run") {
      k = layout::ObjectKind::Run;
    } else if (*kind == "config") {
      k = layout::ObjectKind::Config;
    } else {
      return py::raise(PyExc_ValueError, fmt::format("unknown kind {}; expected \"table\", \"run\", or \"config\"",
                                                     zelk_storage::quote_text(*kind)));
    }
    scopes = layout::scopes_affected(parsed, change, k, root);
  } else {
    scopes = layout::scopes_affected_for_url(parsed, change, root);
  }
  // The list is sized up front, and `PyList_SET_ITEM` takes over each pair in order. If a pair
  // fails, the partly filled list is freed with its remaining slots still null.
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(scopes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    const std::string text = scopes[i].url.to_str();
    // Each item is a (scope URL text, reason) tuple, built with explicit lengths.
    PyObject* pair = Py_BuildValue("(s#s#)", text.data(), static_cast<Py_ssize_t>(text.size()), scopes[i].reason.data(),
                                   static_cast<Py_ssize_t>(scopes[i].reason.size()));
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

}  // namespace

// Answers true only for "static"; for any other axis it sets ValueError and answers false.
bool check_axis(const std::string& axis) {
  if (axis == "static") return true;
  py::raise(PyExc_ValueError, fmt::format("unknown scope axis {}; expected \"static\"", zelk_storage::quote_text(axis)));
  return false;
}

// The docstring's first line, up to the "--" separator, is the text signature Python shows for
// introspection.
PyMethodDef url_attributes_def = py::method<&url_attributes>(
    "url_attributes",
    "url_attributes($module, url, axis=None, include_shadowed=False)\n--\n\n"
    "What the process knows about a URL: its declared static scope and the\n"
    "skip entries of every indexing engine that apply to it.");

PyMethodDef scopes_affected_def = py::method<&scopes_affected>(
    "scopes_affected",
    "scopes_affected($module, url, op, kind=None, project_root=None)\n--\n\n"
    "The scopes a write or delete at `url` affects, narrowest first, as\n"
    "(scope URL, reason) pairs.");

}  // namespace zelk_native::scope_functions
