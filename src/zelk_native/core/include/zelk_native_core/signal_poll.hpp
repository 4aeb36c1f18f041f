// How a thread parked in a blocking wait lets the interpreter's signal
// handlers run: a wait that may be interrupted wakes at least every
// kSignalPollInterval and calls its poll, which runs the pending handlers and
// answers the exception one of them raised (KeyboardInterrupt). The wait then
// abandons its operation, as a time-out does, and reports that exception.
#pragma once

#include <chrono>
#include <optional>

#include "zelk_native_core/py_error.hpp"

namespace zelk_native_core {

inline constexpr std::chrono::milliseconds kSignalPollInterval{100};

// Null: the wait is not interruptible (the thread handles no signals).
using SignalPoll = std::optional<PyErr> (*)();

}  // namespace zelk_native_core
