// The Python class `_ProcessStateSnapshot` and the process-state functions.
#pragma once

#include <Python.h>

#include "py/py.hpp"
#include "zelk_isolation/process_state.hpp"

namespace zelk_native::process_state {

// The value inside a `_ProcessStateSnapshot`: the (state name, payload) pairs
// of every holder. The class is thread-bound.
struct Snapshot {
  zelk_isolation::ProcessStateSnapshot pairs;
};

// Adds `_ProcessStateSnapshot`, then `_snapshot_all_process_state`,
// `_restore_all_process_state`, `_fingerprint_all_process_state` and
// `_clear_all_process_state`, in that order.
py::Status register_in(PyObject* module);

}  // namespace zelk_native::process_state
