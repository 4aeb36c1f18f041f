// The Python class `IndexEngine` and `register_indexer_table_type`.
#pragma once

#include <Python.h>

#include "py/py.hpp"

namespace zelk_native::indexing {

// Adds `IndexEngine` and `register_indexer_table_type`, and fills the fork
// reset's skip-store step.
py::Status register_in(PyObject* module);

}  // namespace zelk_native::indexing
