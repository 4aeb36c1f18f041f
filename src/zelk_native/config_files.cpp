/*
 * Exposes to Python the process-wide configuration set: functions that hand it configuration file
 * text and functions that read back its state. For a write, the arguments are parsed by a
 * signature. The content str becomes UTF-8 bytes through content_bytes. The path is resolved
 * through the registered aliases to a canonical URL by located. The text then goes to
 * ConfigSet::global(), either to declare, or to parse_handed_over followed by observe. The read
 * calls report the revision, the declared URLs or the URL the set knows for a path. register_in
 * adds the five service functions to the module, plus the YAML test hook in ZELK_TEST_HOOKS
 * builds.
 */
#include "config_files.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "aliases.hpp"
#include "zelk_indexing/config_ingest.hpp"
#include "zelk_indexing/config_set.hpp"

namespace zelk_native::config_files {
namespace {

using zelk_indexing::config_set::ConfigSet;

// Content is a str. One that holds lone surrogates (text decoded with
// "surrogateescape", say) is passed on with each surrogate in its 3-byte
// form, which is not UTF-8: it is then a problem of the file's content,
// warned about as invalid YAML, not an exception.
bool content_bytes(PyObject* obj, const char* function, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    return py::type_error(py::Where{function, "content"}, "str", obj);
  }
  // The fast path copies the UTF-8 buffer that Python keeps on the str object. It fails, returning
  // null with an exception set, when the str holds a lone surrogate, because strict UTF-8 cannot
  // encode one.
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size)) {
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
  }
  // The fast path's exception is cleared so it does not stay pending during the retry. Under
  // "surrogatepass" each surrogate is written as three bytes, e.g. U+DC80 as ED B2 80.
  PyErr_Clear();
  py::Ref bytes = py::Ref::steal(PyUnicode_AsEncodedString(obj, "utf-8", "surrogatepass"));
  // A failed encode leaves its Python exception set, and returning false passes it on to the
  // caller.
  if (!bytes) return false;
  // The bytes are copied into `out` while the Ref still owns the bytes object, which is released
  // on return.
  out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

// Where a configuration file named by `path` lies: a file named through an
// alias is known, and declares its marker, where the alias leads now, and one
// named relatively where it leads from the directory of the call. Nullopt
// with ValueError when the alias is not registered or the path names no one
// location.
std::optional<std::string> located(const ConfigSet& set, const std::string& path) {
  // A nullopt from locate_declaration means the Python error is already set, and it is passed on
  // unchanged.
  auto location = aliases::locate_declaration("config file", path, *set.aliases());
  if (!location) return std::nullopt;
  // The located URL is normalised by ConfigSet::canonical before any ConfigSet call sees it.
  return ConfigSet::canonical(location->url);
}

PyObject* declare_config_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("declare_config_file", py::arg("path"), py::arg("tier"), py::arg("content"));
  std::string path;
  std::uint32_t tier = 0;
  py::Object content;
  if (!sig.parse(args, nargs, kwnames, path, tier, content)) return nullptr;
  std::string text;
  // Content is converted before the path is resolved, so a content that is not a str raises
  // TypeError even when the path would also fail.
  if (!content_bytes(content.ptr, "declare_config_file", text)) return nullptr;
  // The set is fetched once, so the path lookup and the declare act on the same instance.
  const auto set = ConfigSet::global();
  auto url = located(*set, path);
  if (!url) return nullptr;
  // declare returns the canonical URL, which is returned as a new Python str.
  return py::str(set->declare(*url, tier, text));
}

PyObject* ingest_config_content(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("ingest_config_content", py::arg("url"), py::arg("content"));
  std::string url;
  py::Object content;
  if (!sig.parse(args, nargs, kwnames, url, content)) return nullptr;
  std::string text;
  if (!content_bytes(content.ptr, "ingest_config_content", text)) return nullptr;
  const auto set = ConfigSet::global();
  // The url argument goes through the same alias and relative-path resolution as a declared path.
  auto canonical = located(*set, url);
  if (!canonical) return nullptr;
  // parse_handed_over yields nothing for content it rejects. Nothing is then observed, and the
  // call still returns None instead of raising.
  if (auto document = zelk_indexing::config_ingest::parse_handed_over(*canonical, text)) {
    set->observe(*canonical, *document);
  }
  Py_RETURN_NONE;
}

PyObject* config_revision(PyObject*) {
  // PyLong_FromUnsignedLongLong keeps the full unsigned range of the revision, so large values
  // never come back negative.
  return PyLong_FromUnsignedLongLong(ConfigSet::global()->revision());
}

PyObject* declared_config_urls(PyObject*) {
  return py::str_list(ConfigSet::global()->declared_urls());
}

PyObject* known_config_url(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("known_config_url", py::arg("path"));
  std::string path;
  if (!sig.parse(args, nargs, kwnames, path)) return nullptr;
  // Unlike the write functions, this passes `path` to known() as given, with no alias resolution
  // here. None is returned when the set does not know the file.
  if (auto url = ConfigSet::global()->known(path)) return py::str(*url);
  Py_RETURN_NONE;
}

PyMethodDef declare_def = py::method<&declare_config_file>(
    "declare_config_file",
    "declare_config_file($module, path, tier, content)\n--\n\n"
    "Declare a configuration file the host loaded itself and publish it.\n\n"
    "``path`` is any spelling of the file's location (a relative path is taken\n"
    "from the working directory, an alias token expanded; ValueError when the\n"
    "alias is not registered), ``tier`` its precedence on the\n"
    "``config_precedence_ladder()`` and ``content`` its text. The file's aliases\n"
    "are registered at ``tier`` and its static marker at DATA_CONFIG_FILE, both\n"
    "with the file's URL as source, replacing what it published before. Content\n"
    "that is not valid YAML or not a mapping is logged and keeps what was\n"
    "published, and so does a text cut short (empty, a null or unreadable\n"
    "``static`` or ``aliases``) wherever it leaves it unread; the same content\n"
    "at the same tier republishes without moving ``config_revision()``.\n"
    "Returns the canonical config URL.");

PyMethodDef ingest_def = py::method<&ingest_config_content>(
    "ingest_config_content",
    "ingest_config_content($module, url, content)\n--\n\n"
    "Apply the content of a configuration file read at ``url``.\n\n"
    "Empty content keeps what the file published (a file not known yet gets an\n"
    "empty mapping), as does a text cut short wherever it leaves it unread. A\n"
    "declared file keeps its tier; any other publishes at DATA_CONFIG_FILE.\n"
    "Content that is not valid YAML or not a mapping is logged and changes\n"
    "nothing; unchanged content publishes nothing.");

PyMethodDef revision_def = py::method_noargs<&config_revision>(
    "config_revision",
    "config_revision($module)\n--\n\n"
    "Revision of the process's config content and rows; advances after the aliases it covers are live.");

PyMethodDef declared_def = py::method_noargs<&declared_config_urls>(
    "declared_config_urls",
    "declared_config_urls($module)\n--\n\n"
    "The canonical URLs of the files declared with ``declare_config_file``, in\n"
    "URL order. Files that were only ingested or scanned are not listed.");

PyMethodDef known_def = py::method<&known_config_url>(
    "known_config_url",
    "known_config_url($module, path)\n--\n\n"
    "The canonical config URL of ``path`` when the process knows that file\n"
    "(declared, ingested or scanned), else None.");

PyObject* config_filenames(PyObject*) {
  // A fresh list is built from kConfigFilenames on each call, so callers may change it freely.
  return py::str_list(zelk_indexing::config_ingest::kConfigFilenames);
}

#ifdef ZELK_TEST_HOOKS
// The YAML reader on its own, for tests that compare it with another reader:
// the document as compact JSON text, or ValueError with the reader's error.
PyObject* test_parse_yaml(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_test_parse_yaml", py::arg("content"));
  py::Object content;
  if (!sig.parse(args, nargs, kwnames, content)) return nullptr;
  std::string text;
  if (!content_bytes(content.ptr, "_test_parse_yaml", text)) return nullptr;
  // parse_yaml yields either the document or an error text, and the error text is raised as
  // ValueError.
  auto parsed = zelk_indexing::config_ingest::parse_yaml(text);
  if (!parsed) return py::raise(PyExc_ValueError, parsed.error());
  auto json = zelk_indexing::config_ingest::to_json_text(*parsed);
  // to_json_text fails when the document holds text that is not UTF-8, such as a surrogate carried
  // through by content_bytes.
  if (!json) return py::raise(PyExc_ValueError, "the document holds text that is not UTF-8");
  return py::str(*json);
}

PyMethodDef test_parse_yaml_def = py::method<&test_parse_yaml>(
    "_test_parse_yaml", "_test_parse_yaml($module, /, content)\n--\n\nTest builds only.");
#endif

}  // namespace

PyMethodDef config_filenames_def = py::method_noargs<&config_filenames>(
    "config_filenames",
    "config_filenames($module)\n--\n\n"
    "The configuration file names of a directory, in the order they are applied:\n"
    "[\"default_aliases.zelk.yaml\", \"config.zelk.yaml\"]. A new list on every call.");

py::Status register_in(PyObject* module) {
  // The functions are added in this order. The first failure ends the loop and returns its status,
  // and functions added before it stay on the module.
  for (PyMethodDef* def : {&declare_def, &ingest_def, &revision_def, &declared_def, &known_def}) {
    if (auto s = py::add_function(module, *def); !s) return s;
  }
#ifdef ZELK_TEST_HOOKS
  // The test hook is added only in builds that define ZELK_TEST_HOOKS, the same condition that
  // guards its definition.
  if (auto s = py::add_function(module, test_parse_yaml_def); !s) return s;
#endif
  // A default-constructed Status is returned as success.
  return {};
}

}  // namespace zelk_native::config_files
