#include "io_registry.hpp"

#include <utility>

#include "io_provider.hpp"
#include "py/py.hpp"
#include "zelk_native_core/fork_locks.hpp"
#include "zelk_native_core/runtime_state.hpp"

namespace zelk_native::io_registry {
namespace {

// Attaches the current runtime state's storage to the table being created.
// Installed at load, so the table is attached however it is first reached
// (an I/O call, or the process-state functions through their entry).
// Runs under the table's creation lock; the runtime never takes that lock
// (it only looks whether the table exists), so building the runtime from
// here cannot deadlock.
void attach_current_storage(zelk_io::IoRegistry& table) {
  auto storage = zelk_native_core::storage();
  // A runtime that cannot be built leaves the native slot empty until a
  // later build of the runtime state attaches its storage.
  if (storage) table.set_native_storage(*storage);
}

// Later builds of the runtime state (after a shutdown, in a forked child)
// re-point the native provider of an existing table themselves.
[[maybe_unused]] const bool kHookInstalled =
    (zelk_io::set_global_creation_hook(&attach_current_storage), true);

}  // namespace

std::shared_ptr<zelk_io::IoRegistry> global() { return zelk_io::global(); }

zelk_storage::OpStats& py_op_stats() { return zelk_native_core::python_adapter_op_stats(); }

void register_python_adapter(const std::vector<std::string>& names, PyObject* adapter) {
  auto provider = io_provider::PythonAdapterProvider::create(adapter);
  auto table = global();
  for (const auto& name : names) table->register_provider(name, provider);
}

bool is_python_adapter(zelk_io::ObjectProvider& provider) noexcept {
  return provider.as_any().is<io_provider::PythonAdapterProvider>();
}

}  // namespace zelk_native::io_registry
