// The one ordered list of process-wide state holders.
#pragma once

namespace zelk_native_core {

// Registers every holder with zelk_isolation, in the fixed order. Idempotent
// and thread-safe; module initialisation calls it so the list is complete
// before any process-state function runs.
void register_process_holders();

}  // namespace zelk_native_core
