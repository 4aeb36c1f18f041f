// Entry point of `_zelknative._core`: a multi-phase module that declares it
// does not need the interpreter lock. The execution step adds every class,
// function and constant in one fixed order; each subsystem contributes a
// `register_in(module)` (or `install()`) returning `py::Status`, called at its
// numbered place below. The first failing step aborts the import with its
// exception; only the source-tree step swallows its errors.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "aliases.hpp"
#include "auth.hpp"
#include "config_files.hpp"
#include "dir_entry.hpp"
#include "indexing.hpp"
#include "logging.hpp"
#include "process_state.hpp"
#include "runtime.hpp"
#include "scope_functions.hpp"
#include "url_adapter_registry.hpp"
#include "py/py.hpp"
#include "zelk_aliases/registry.hpp"
#include "zelk_auth/runtime_config.hpp"
#include "zelk_config/precedence.hpp"
#include "zelk_storage/default_signal.hpp"
#include "zelk_storage/error.hpp"
#include "zelk_storage/scopes.hpp"

namespace zelk_native {
namespace {

// --- Root module functions (step 12) -----------------------------------------

PyObject* version(PyObject*) { return py::str("0.1.0"); }

PyMethodDef version_def = py::method_noargs<&version>(
    "version", "version($module)\n--\n\nThe native module's version, \"0.1.0\".");

// The axis is checked before anything but argument conversion.
using scope_functions::check_axis;

// The scope prefix of a URL text, or ValueError with the refusal's text.
std::optional<zelk_storage::ScopeUrl> scope_or_raise(const std::string& prefix) {
  auto scope = zelk_storage::ScopeUrl::parse(prefix);
  if (!scope) {
    py::raise(PyExc_ValueError, scope.error().to_string());
    return std::nullopt;
  }
  return std::move(scope).value();
}

PyObject* is_scope(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("is_scope", py::arg("axis"), py::arg("url"));
  std::string axis, url;
  if (!sig.parse(args, nargs, kwnames, axis, url)) return nullptr;
  if (!check_axis(axis)) return nullptr;
  return PyBool_FromLong(zelk_storage::scopes::is_set(url));
}

PyObject* register_scope(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("register_scope", py::arg("axis"), py::arg("prefix"), py::opt("value"),
                    py::opt("precedence"), py::opt("source"));
  std::string axis, prefix;
  bool value = true;
  std::uint32_t precedence = zelk_config::to_u32(zelk_config::Precedence::Api);
  std::string source = "API";
  if (!sig.parse(args, nargs, kwnames, axis, prefix, value, precedence, source)) return nullptr;
  if (!check_axis(axis)) return nullptr;
  // A scope declared through an alias is filed where the alias leads now,
  // and one declared relatively where it leads from the directory of the call.
  auto located = aliases::locate_declaration("scope", prefix, *zelk_aliases::global_registry());
  if (!located) return nullptr;
  auto scope = zelk_storage::ScopeUrl::make(std::move(located->url));
  if (!scope) return py::raise(PyExc_ValueError, scope.error().to_string());
  const auto replaced = zelk_storage::scopes::register_scope(
      *scope, value, zelk_config::precedence_from_u32(precedence), std::move(source));
  return PyBool_FromLong(replaced.has_value());
}

PyObject* unregister_scope(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("unregister_scope", py::arg("axis"), py::arg("prefix"),
                                            py::opt("precedence"), py::opt("source"));
  std::string axis, prefix;
  std::optional<std::uint32_t> precedence;
  std::optional<std::string> source;
  if (!sig.parse(args, nargs, kwnames, axis, prefix, precedence, source)) return nullptr;
  if (!check_axis(axis)) return nullptr;
  auto scope = scope_or_raise(prefix);
  if (!scope) return nullptr;
  std::optional<zelk_config::Precedence> tier;
  if (precedence) tier = zelk_config::precedence_from_u32(*precedence);
  std::optional<std::string_view> from;
  if (source) from = *source;
  return PyLong_FromSize_t(zelk_storage::scopes::unregister(*scope, tier, from));
}

PyObject* timestamp_marker_filename(PyObject*) { return py::str(zelk_storage::default_signal::kMarkerName); }

PyMethodDef is_scope_def = py::method<&is_scope>(
    "is_scope",
    "is_scope($module, axis, url)\n--\n\n"
    "Whether ``url`` lies in a scope of ``axis`` (only \"static\") whose winning\n"
    "declaration is true: the longest declared prefix decides, then the highest\n"
    "precedence, then the declaration made last.");

PyMethodDef register_scope_def = py::method<&register_scope>(
    "register_scope",
    "register_scope($module, axis, prefix, value=True, precedence=8, source=\"API\")\n--\n\n"
    "Declare ``prefix`` static (``value`` True) or carve a non-static exception\n"
    "out of a static prefix above it (``value`` False). A declaration is\n"
    "identified by (prefix, precedence, source); returns True when that one\n"
    "existed and only its value was replaced. A prefix that starts with an\n"
    "alias token is declared where the alias leads now. Raises ValueError for\n"
    "an unknown axis, an alias that is not registered, or a prefix that cannot\n"
    "bound a scope.");

PyMethodDef unregister_scope_def = py::method<&unregister_scope>(
    "unregister_scope",
    "unregister_scope($module, axis, prefix, precedence=None, source=None)\n--\n\n"
    "Remove the declarations at ``prefix`` whose precedence and source match\n"
    "(None matches any); returns how many were removed.");

PyMethodDef timestamp_marker_filename_def = py::method_noargs<&timestamp_marker_filename>(
    "timestamp_marker_filename",
    "timestamp_marker_filename($module)\n--\n\n"
    "The name of the change-signal marker file at a scope root, \"index.zelk.json\".");

PyObject* config_precedence_ladder(PyObject*) {
  const auto ladder = zelk_config::precedence_ladder();
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(ladder.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& rung : ladder) {
    PyObject* pair = Py_BuildValue("(s#k)", rung.name.data(), static_cast<Py_ssize_t>(rung.name.size()),
                                   static_cast<unsigned long>(rung.value));
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), i++, pair);
  }
  return list.release();
}

PyMethodDef config_precedence_ladder_def = py::method_noargs<&config_precedence_ladder>(
    "config_precedence_ladder",
    "config_precedence_ladder($module)\n--\n\n"
    "The configuration precedence ladder as (name, value) pairs, lowest first.\n\n"
    "A higher value wins when aliases or static scopes from several tiers meet.\n"
    "Returns a new list on every call.");

// --- Source-tree step (step 8) ---------------------------------------------

// The lexical parent of a path text: trailing separators ignored, the root
// and the empty text have none, a bare name's parent is the empty text.
std::optional<std::string> lexical_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent.empty() ? "/" : parent);
}

// The directory two levels above the file of the host's `_zelk_auth_state`
// module, or nullopt. Best effort: every Python error is cleared and every
// failure ends the search without an answer.
std::optional<std::string> find_source_tree_dir() {
  std::optional<std::string> dir;
  py::Ref util = py::Ref::steal(PyImport_ImportModule("importlib.util"));
  py::Ref spec = util ? py::Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "_zelk_auth_state"))
                      : py::Ref();
  py::Ref origin = spec && spec.get() != Py_None ? py::Ref::steal(PyObject_GetAttrString(spec.get(), "origin"))
                                                 : py::Ref();
  if (origin && PyUnicode_Check(origin.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(origin.get(), &size)) {
      if (auto package_dir = lexical_parent(std::string_view(text, static_cast<std::size_t>(size)))) {
        dir = lexical_parent(*package_dir);
      }
    }
  }
  PyErr_Clear();
  return dir;
}

// --- Execution step -----------------------------------------------------------

py::Status exec_steps(PyObject* module) {
  // The module's state (registries, adapters, the runtime) is process-wide
  // and holds Python objects of the interpreter that made them. The slot
  // below keeps isolated subinterpreters out; a legacy one that shares the
  // main interpreter's lock passes that check, so it is refused here, before
  // anything is made.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    py::raise(PyExc_ImportError,
              "_zelknative._core cannot be imported in a subinterpreter: its state is process-wide and "
              "bound to the main interpreter; import it in the main interpreter only");
    return py::failed();
  }
  // 1. Only a module object (or an instance of a subclass) is accepted.
  if (!PyModule_Check(module)) {
    py::type_error(py::Where{"_core", "module"}, "module", module);
    return py::failed();
  }

  // 2. Log bridge: logging::install().
  if (auto s = logging::install(); !s) return s;
  // 3. Log functions: set_log_filter, flush_log, _emit_test_event,
  //    _emit_test_event_burst.
  if (auto s = logging::register_in(module); !s) return s;
  // 4. runtime::register_in(module): ZelkRuntime and the runtime functions.
  if (auto s = runtime::register_in(module); !s) return s;

  // 5. Alias classes and expand_alias_path.
  if (auto s = aliases::register_in(module); !s) return s;

  // 6. Configuration-file functions.
  if (auto s = config_files::register_in(module); !s) return s;
  // 7. auth::register_in(module): service-access classes, functions, constants.
  if (auto s = auth::register_in(module); !s) return s;

  // 8. Source tree, best effort: the directory goes to service access, which
  //    looks there for its `.dev` marker.
  if (auto dir = find_source_tree_dir()) zelk_auth::runtime_config::note_source_tree(*dir);

  // 9. Process-state class and functions.
  if (auto s = process_state::register_in(module); !s) return s;

  // 10. io_api: DirEntry, then UrlAdapterRegistry.
  if (auto s = dir_entry::register_in(module); !s) return s;
  if (auto s = url_adapter_registry::register_in(module); !s) return s;
  // 11. indexing::register_in(module): IndexEngine, register_indexer_table_type;
  //     then config_filenames.
  if (auto s = indexing::register_in(module); !s) return s;
  if (auto s = py::add_function(module, config_files::config_filenames_def); !s) return s;

  // 12. Root functions in this order: version, is_scope, url_attributes,
  //     register_scope, unregister_scope, timestamp_marker_filename,
  //     scopes_affected, config_precedence_ladder.
  for (PyMethodDef* def : {&version_def, &is_scope_def, &scope_functions::url_attributes_def, &register_scope_def,
                           &unregister_scope_def, &timestamp_marker_filename_def, &scope_functions::scopes_affected_def,
                           &config_precedence_ladder_def}) {
    if (auto s = py::add_function(module, *def); !s) return s;
  }

  return {};
}

int exec_module(PyObject* module) {
  return py::guard<int>(-1, [&] {
    auto status = exec_steps(module);
    if (status) return 0;
    std::move(status).error().restore();
    return -1;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "The native extension module exposed as `_zelknative._core`.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zelk_native

extern "C" PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&zelk_native::module_def); }
