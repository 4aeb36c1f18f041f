// The Python face of service access: the classes JwtVerifier,
// RequestIngress, RequestPrincipal and AuthorizeResult, the service-access
// and API-key functions, the endpoint constants, the host's functions that
// establish the service credential and the deployment settings, and (test
// builds only) the test hooks.
#pragma once

#include <Python.h>

#include "py/py.hpp"

namespace zelk_native::auth {

py::Status register_in(PyObject* module);

}  // namespace zelk_native::auth
