// The Python classes `AliasRegistry` and `AliasIter` and the function
// `expand_alias_path`.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/py.hpp"
#include "zelk_aliases/registry.hpp"
#include "zelk_storage/local_location.hpp"

namespace zelk_native::aliases {

// The value inside a Python `AliasRegistry`: a handle on the process-wide
// registry, taken at construction. Other Python-facing code that accepts an
// `AliasRegistry` argument takes `py::Instance<aliases::AliasRegistry>`.
struct AliasRegistry {
  std::shared_ptr<zelk_aliases::AliasRegistry> inner;
};

// The value inside a Python `AliasIter`: the entries copied when iteration
// began. The position is atomic so that concurrent `next()` calls on one
// iterator each take a distinct entry without relying on the interpreter lock.
struct AliasIter {
  explicit AliasIter(std::vector<zelk_aliases::AliasEntryInfo> entries) : items(std::move(entries)) {}
  std::vector<zelk_aliases::AliasEntryInfo> items;
  std::atomic<std::size_t> index{0};
};

// The one location of a declaration (a scope, a configuration file), which
// is filed under the location it names: `text` with its leading alias token
// expanded by `aliases` where the alias leads now, then made one location as
// a write's would be (zelk_storage::locate). Nullopt with ValueError "{what}
// {text} names no known location: the alias {token} is not registered" when
// the token has no path, or with the refusal's text when the expanded text
// names no one location (the empty path, a query on a local or cloud
// location, a relative path whose working directory is gone).
std::optional<zelk_storage::Location> locate_declaration(std::string_view what, const std::string& text,
                                                         const zelk_aliases::AliasRegistry& aliases);
// The ValueError of expand_for_declaration for an expansion that failed.
void raise_unplaced(std::string_view what, std::string_view text, const zelk_aliases::AliasError& error);

// Adds `AliasRegistry`, `AliasIter` and `expand_alias_path`, in that order.
py::Status register_in(PyObject* module);

}  // namespace zelk_native::aliases
