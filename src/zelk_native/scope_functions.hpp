// Module-level scope functions of the indexer, added by the module
// initialisation among the root functions in their fixed order.
#pragma once

#include <Python.h>

#include <string>

#include "py/py.hpp"

namespace zelk_native::scope_functions {

// True for the one scope axis, "static"; otherwise raises ValueError and
// answers false.
bool check_axis(const std::string& axis);

extern PyMethodDef url_attributes_def;
extern PyMethodDef scopes_affected_def;

}  // namespace zelk_native::scope_functions
