/*
 * Exposes to Python the snapshot, restore, fingerprint and clear operations over every registered
 * process-global native state, plus the class that carries a snapshot from one call to another.
 * `register_in` first makes sure the holder list is filled, then adds the class and the four
 * functions. A snapshot reaches Python only wrapped in `_ProcessStateSnapshot`, which Python code
 * cannot instantiate and which is bound to one thread; restore accepts only such an object.
 */
#include "process_state.hpp"

#include <utility>

#include "zelk_native_core/process_holders.hpp"

namespace zelk_native::process_state {
namespace {

PyObject* snapshot_all(PyObject*) {
  return py::new_object<Snapshot>(Snapshot{zelk_isolation::snapshot_all()});
}

PyObject* restore_all(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_restore_all_process_state", py::arg("snapshot"));
  py::Instance<Snapshot> snapshot;
  if (!sig.parse(args, nargs, kwnames, snapshot)) return nullptr;
  // Only a payload that is not the holder's own type is refused, which a
  // snapshot made by this module never holds; a refusal is still reported
  // rather than passed off as a restore.
  auto r = zelk_isolation::restore_all(snapshot->pairs);
  // The isolation layer's refusal becomes RuntimeError carrying its message.
  if (!r) return py::raise(PyExc_RuntimeError, r.error().message());
  Py_RETURN_NONE;
}

// Maps each state name to its fingerprint as an unsigned Python int; if any key, value or
// insertion fails, the partial dict is released and NULL is returned with the error set.
PyObject* fingerprint_all(PyObject*) {
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, fingerprint] : zelk_isolation::fingerprint_all()) {
    py::Ref key = py::Ref::steal(py::str(name));
    py::Ref value = py::Ref::steal(PyLong_FromUnsignedLongLong(fingerprint));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* clear_all(PyObject*) {
  zelk_isolation::clear_all();
  Py_RETURN_NONE;
}

constexpr const char* kSnapshotClassDoc =
    "Opaque bundle of every registered process-global native state.\n\n"
    "Python holds it and hands it back to ``_restore_all_process_state``\n"
    "without inspecting it. It is created, held and consumed on a single test\n"
    "thread; using it from any other thread raises RuntimeError.";

PyType_Slot snapshot_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSnapshotClassDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Snapshot>)},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION keeps Python code from calling the class, so `snapshot_all` is
// the only way to obtain an instance.
PyType_Spec snapshot_spec = {"_zelknative._core._ProcessStateSnapshot", 0, 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, snapshot_slots};

PyMethodDef function_defs[] = {
    py::method_noargs<&snapshot_all>(
        "_snapshot_all_process_state",
        "_snapshot_all_process_state($module)\n--\n\n"
        "Snapshot every registered process-global native state."),
    py::method<&restore_all>(
        "_restore_all_process_state",
        "_restore_all_process_state($module, snapshot)\n--\n\n"
        "Restore every registered state from a previously taken snapshot."),
    py::method_noargs<&fingerprint_all>(
        "_fingerprint_all_process_state",
        "_fingerprint_all_process_state($module)\n--\n\n"
        "Per-registry content fingerprints as `{state_name: fingerprint}`.\n\n"
        "The leak detector diffs two of these dicts; a changed entry names the\n"
        "registry whose state was not faithfully restored."),
    py::method_noargs<&clear_all>(
        "_clear_all_process_state",
        "_clear_all_process_state($module)\n--\n\n"
        "Reset every registered state to empty."),
};

}  // namespace

// Stops at the first class or function that cannot be added and returns its status.
py::Status register_in(PyObject* module) {
  // The holder list is normally complete from library load; this call makes
  // sure of it even if a linker dropped that load-time step.
  zelk_native_core::register_process_holders();
  if (auto s = py::add_class<Snapshot>(module, snapshot_spec, {.thread_bound = true}); !s) return s;
  for (PyMethodDef& def : function_defs) {
    if (auto s = py::add_function(module, def); !s) return s;
  }
  return {};
}

}  // namespace zelk_native::process_state
