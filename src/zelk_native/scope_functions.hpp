// Module-level scope functions of the indexer, added by the module
// initialisation among the root functions in their fixed order.
#pragma once

#include <Python.h>

#include "py/py.hpp"

namespace zelk_native::scope_functions {

extern PyMethodDef url_attributes_def;
extern PyMethodDef scopes_affected_def;

}  // namespace zelk_native::scope_functions
