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

// `text` with its leading alias token expanded by the process-wide registry,
// for a declaration (a scope, a configuration file) that is filed under the
// location it names. Nullopt with ValueError "{what} {text} names no known
// location: the alias {token} is not registered" when the token has no path.
std::optional<std::string> expand_for_declaration(std::string_view what, const std::string& text);
// The ValueError of expand_for_declaration for an expansion that failed.
void raise_unplaced(std::string_view what, std::string_view text, const zelk_aliases::AliasError& error);

// Adds `AliasRegistry`, `AliasIter` and `expand_alias_path`, in that order.
py::Status register_in(PyObject* module);

}  // namespace zelk_native::aliases
