// The process-wide provider table as the module uses it, and the operation
// counters of Python adapters' providers.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "zelk_io/registry.hpp"
#include "zelk_storage/op_stats.hpp"

namespace zelk_native::io_registry {

// GLOBAL: the provider table, created on first call. Creation attaches the
// current runtime state's storage as the native provider; when the runtime
// cannot be built the table starts without one (built-in schemes then
// resolve to nothing until a later build of the runtime state attaches it).
// Never fails.
std::shared_ptr<zelk_io::IoRegistry> global();

// PY_OP_STATS: what Python adapters' providers were asked to do, by scheme
// key. Created empty on first use; only grows; not process state.
zelk_storage::OpStats& py_op_stats();

// Binds one new provider over `adapter` under each name, in order (an empty
// list makes the provider and binds nothing). Needs the interpreter lock.
void register_python_adapter(const std::vector<std::string>& names, PyObject* adapter);

// True when `provider` wraps a Python adapter object (by its concrete type).
bool is_python_adapter(zelk_io::ObjectProvider& provider) noexcept;

}  // namespace zelk_native::io_registry
