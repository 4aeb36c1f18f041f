// The configuration-file functions: the host hands over the configuration
// files it reads itself, and asks what the process-wide configuration set
// knows.
#pragma once

#include <Python.h>

#include "py/py.hpp"

namespace zelk_native::config_files {

// Adds declare_config_file, ingest_config_content, config_revision,
// declared_config_urls and known_config_url, in that order.
py::Status register_in(PyObject* module);

// `config_filenames()`: the configuration file names of a directory, in the
// order they are applied. Added with the indexing functions.
extern PyMethodDef config_filenames_def;

}  // namespace zelk_native::config_files
