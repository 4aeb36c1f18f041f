// The binding layer between the native libraries and CPython 3.13: reference
// handles (ref.hpp), the interpreter lock and the exit hook (gil.hpp),
// exceptions as values (error.hpp), argument parsing (args.hpp), native
// classes and module functions (types.hpp).
//
// Rules every caller keeps:
// - Python objects are touched only with the interpreter lock held; a
//   reference kept in native state that may be dropped on any thread is a
//   `PyRef`.
// - Waits on native work happen inside `AllowThreads`; no native lock is held
//   while calling into Python.
// - Native data structures keep their own locks: the interpreter lock is not
//   relied on to protect them (the module declares it does not need it).
// - Entry points return null / -1 with a Python exception set; C++ exceptions
//   never cross them (`py::method` wraps its function in `py::guard`).
// - The interpreter may end any thread but the main one wherever Python code
//   runs on it: ref.hpp gives the rule for the frames that unwind passes.
#pragma once

#include "py/args.hpp"
#include "py/error.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"
#include "py/types.hpp"
