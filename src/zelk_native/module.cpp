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
#include "dir_entry.hpp"
#include "logging.hpp"
#include "process_state.hpp"
#include "runtime.hpp"
#include "url_adapter_registry.hpp"
#include "py/py.hpp"
#include "zelk_config/precedence.hpp"

namespace zelk_native {
namespace {

// --- Root module functions (step 12) -----------------------------------------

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
  // 1. Only a module object (or an instance of a subclass) is accepted.
  if (!PyModule_Check(module)) {
    py::type_error(py::Where{"_core", "module"}, "module", module);
    return py::failed();
  }

  // Not a registration: lets native threads stop entering Python before the
  // interpreter finalises.
  if (!py::install_exit_gate()) return py::failed("installing the exit gate");

  // 2. Log bridge: logging::install().
  if (auto s = logging::install(); !s) return s;
  // 3. Log functions: set_log_filter, flush_log, _emit_test_event,
  //    _emit_test_event_burst.
  if (auto s = logging::register_in(module); !s) return s;
  // 4. runtime::register_in(module): ZelkRuntime and the runtime functions.
  if (auto s = runtime::register_in(module); !s) return s;

  // 5. Alias classes and expand_alias_path.
  if (auto s = aliases::register_in(module); !s) return s;

  // 6. config_files::register_in(module): configuration-file functions.
  // 7. auth::register_in(module): service-access classes, functions, constants.

  // 8. Source tree, best effort: the directory goes to service access, which
  //    looks there for its `.dev` marker. Service access is not built yet;
  //    its call takes the place of the `(void)` below when it lands.
  if (auto dir = find_source_tree_dir()) {
    // zelk_auth::runtime_config::note_source_tree(*dir);
    (void)dir;
  }

  // 9. Process-state class and functions.
  if (auto s = process_state::register_in(module); !s) return s;

  // 10. io_api: DirEntry, then UrlAdapterRegistry.
  if (auto s = dir_entry::register_in(module); !s) return s;
  if (auto s = url_adapter_registry::register_in(module); !s) return s;
  // 11. indexing::register_in(module): IndexEngine, register_indexer_table_type,
  //     config_filenames.

  // 12. Root functions in this order: version, is_scope, url_attributes,
  //     register_scope, unregister_scope, timestamp_marker_filename,
  //     scopes_affected, config_precedence_ladder.
  if (auto s = py::add_function(module, config_precedence_ladder_def); !s) return s;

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
