// The Python class `DirEntry`: one directory entry or stat result, as the
// I/O API returns it and as Python adapters may return it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/py.hpp"
#include "zelk_common/result.hpp"
#include "zelk_storage/adapter.hpp"

namespace zelk_native::dir_entry {

// The value inside a Python `DirEntry`; immutable once made.
struct PyDirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  // Seconds since the Unix epoch, UTC.
  std::optional<double> mtime_secs;

  // The entity tag is dropped; a time before the epoch gives no time.
  static PyDirEntry from(const zelk_storage::adapter::DirEntry& entry);
  // Fails, with a description, when `mtime_secs` cannot be a time point
  // (see `time_from_seconds`).
  zelk::Result<zelk_storage::adapter::DirEntry, std::string> to_storage() const;
};

// Seconds since the epoch as a time point, the fraction rounded to the
// nearest nanosecond (ties to even). Accepts finite values from 0 (negative
// zero included) to below 2^63; anything else fails with a description.
zelk::Result<zelk_storage::adapter::Time, std::string> time_from_seconds(double seconds);

// Whole seconds plus nanoseconds / 1e9 of a time at or after the epoch;
// none before it.
std::optional<double> seconds_from_time(const zelk_storage::adapter::Time& time);

// A new `DirEntry`, or null with an exception set. Needs the lock.
PyObject* make(PyDirEntry entry);
PyObject* from_storage(const zelk_storage::adapter::DirEntry& entry);
// A new list of `DirEntry`, in the given order.
PyObject* list_from_storage(const std::vector<zelk_storage::adapter::DirEntry>& entries);

// The value of a `DirEntry` instance (subclasses too), or null (no exception
// set) for any other object. Needs the lock.
const PyDirEntry* as_dir_entry(PyObject* obj) noexcept;

// Adds the class `DirEntry`.
py::Status register_in(PyObject* module);

}  // namespace zelk_native::dir_entry
