// The one ordered list of process-wide state holders.
//
// To add a holder: expose `zelk_isolation::ProcessStateEntry <x>_process_state_entry()`
// from its library (name + factory returning the process-wide instance),
// include its header here and append it to kHolders. The order is the order
// in which the process-state functions report and visit holders.
#include "zelk_native_core/process_holders.hpp"

#include <mutex>

#include "zelk_aliases/registry.hpp"
#include "zelk_indexing/config_set.hpp"
#include "zelk_io/registry.hpp"
#include "zelk_isolation/process_state.hpp"
#include "zelk_native_core/guards.hpp"
#include "zelk_storage/scopes.hpp"

namespace zelk_native_core {
namespace {

using EntryFn = zelk_isolation::ProcessStateEntry (*)();

constexpr EntryFn kHolders[] = {
    &zelk_aliases::alias_process_state_entry,
    &zelk_io::process_state_entry,
    &zelk_storage::scopes::process_state_entry,
    &zelk_native_core::strict_sync_process_state_entry,
    &zelk_indexing::config_set::process_state_entry,
};

// Registers at load, so the list is complete before Python initialises the
// module. register_process_holders() is the strong reference that keeps this
// object file (and so this initialiser) from being dropped by the linker.
[[maybe_unused]] const bool kRegisteredAtLoad = (register_process_holders(), true);

}  // namespace

void register_process_holders() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (EntryFn entry : kHolders) zelk_isolation::register_holder(entry());
  });
}

}  // namespace zelk_native_core
