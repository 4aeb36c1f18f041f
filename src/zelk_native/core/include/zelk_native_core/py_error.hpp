// An error bound for Python, kept as plain data until the module boundary:
// the exception class and its message, or a Python exception that was already
// made (owned through an opaque pointer whose deleter releases it safely).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "zelk_common/result.hpp"

namespace zelk_native_core {

enum class PyExc : std::uint8_t {
  RuntimeError,
  ValueError,
  TypeError,
  TimeoutError,
  NotImplementedError,
  FileNotFoundError,
  PermissionError,
  FileExistsError,
  OSError,
  // `object` holds a Python exception object made elsewhere.
  Captured,
};

struct PyErr {
  PyExc kind = PyExc::RuntimeError;
  std::string message;
  std::shared_ptr<void> object;
  // For the OSError family: the errno the exception carries (zero: none).
  int os_errno = 0;
};

inline PyErr runtime_error(std::string message) {
  return PyErr{PyExc::RuntimeError, std::move(message), nullptr};
}
inline PyErr value_error(std::string message) {
  return PyErr{PyExc::ValueError, std::move(message), nullptr};
}

template <class T>
using Outcome = zelk::Result<T, PyErr>;

// Texts shared by several entry points.
inline constexpr const char* kShuttingDown = "zelk-native runtime shutting down";
inline constexpr const char* kMutexPoisoned = "zelk-native runtime mutex poisoned";
inline constexpr const char* kNotInitialized = "zelk-native runtime not initialized";
inline constexpr const char* kNotInitializedPostFork =
    "zelk-native runtime not initialized (post-fork); call "
    "_zelknative._core._reset_after_fork() or reinitialize";

}  // namespace zelk_native_core
