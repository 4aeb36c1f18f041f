// The log bridge as Python sees it: native log events delivered to Python
// `logging`, and the functions that control the bridge.
#pragma once

#include <Python.h>

#include "py/py.hpp"

namespace zelk_native::logging {

// Installs the bridge (or re-attaches it in a child that inherited it).
// Succeeds without installing when another subscriber holds the facade.
py::Status install();

// Adds set_log_filter, flush_log, _emit_test_event, _emit_test_event_burst.
py::Status register_in(PyObject* module);

}  // namespace zelk_native::logging
