/*
 * Matches Python call arguments to declared parameters and converts the objects to C++ values,
 * raising errors worded like CPython's. `bind` (vectorcall) and `bind_tuple` (tuple plus dict)
 * each fill one borrowed slot per parameter: positionals first through `bind_positional`, then
 * each keyword through `bind_keyword`, then `check_missing` checks that required slots are set.
 * The typed converters then read those slots. Errors go through `type_error` and `range_error`,
 * which name the argument through `describe`.
 */
#include "py/args.hpp"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "py/error.hpp"

namespace zelk_native::py {
namespace {

// Names the argument by keyword, or by position for a positional-only slot, then appends the
// container path: with depth 2 and items {2, 0} this gives "f() argument 'x' item 2[0]".
std::string describe(const Where& where) {
  std::string text = where.parameter ? fmt::format("{}() argument '{}'", where.function, where.parameter)
                                     : fmt::format("{}() argument {}", where.function, where.position);
  for (int i = 0; i < where.depth; ++i) {
    text += i == 0 ? fmt::format(" item {}", where.items[i]) : fmt::format("[{}]", where.items[i]);
  }
  return text;
}

const char* plural(Py_ssize_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// An `expected` set on `where` by a wrapper wins over the converter's own text, so an optional str
// reads "must be str or None". If formatting throws, MemoryError is raised instead; the result is
// false in every case.
bool type_error(const Where& where, const char* expected, PyObject* got) noexcept {
  try {
    raise_fmt(PyExc_TypeError, "{} must be {}, not {}", describe(where),
              where.expected ? where.expected : expected, type_name(got));
  } catch (...) {
    PyErr_NoMemory();
  }
  return false;
}

bool range_error(const Where& where, std::string_view lo, std::string_view hi) noexcept {
  try {
    raise_fmt(PyExc_OverflowError, "{} must be between {} and {}", describe(where), lo, hi);
  } catch (...) {
    PyErr_NoMemory();
  }
  return false;
}

bool Converter<std::string>::convert(PyObject* obj, std::string& out, const Where& where) {
  if (!PyUnicode_Check(obj)) return type_error(where, expected(), obj);
  Py_ssize_t size = 0;
  // Fails only for lone surrogates (UnicodeEncodeError), which stands.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!utf8) return false;
  try {
    out.assign(utf8, static_cast<std::size_t>(size));
  } catch (...) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

bool Converter<Str>::convert(PyObject* obj, Str& out, const Where& where) {
  if (!PyUnicode_Check(obj)) return type_error(where, expected(), obj);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!utf8) return false;
  // The view points into the UTF-8 buffer that CPython caches on the str, so it stays valid only
  // while `obj` is alive.
  out.obj = obj;
  out.view = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

bool Converter<LenientBool>::convert(PyObject* obj, LenientBool& out, const Where& where) {
  if (PyBool_Check(obj)) {
    out.value = obj == Py_True;
    return true;
  }
  // NumPy's boolean scalar is named "numpy.bool" from NumPy 2 on, "numpy.bool_"
  // before; it is not an int subclass, so this never lets an int through.
  const char* name = Py_TYPE(obj)->tp_name;
  if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
    const int truth = PyObject_IsTrue(obj);
    // PyObject_IsTrue returns -1 with an exception set when `__bool__` fails.
    if (truth < 0) return false;
    out.value = truth == 1;
    return true;
  }
  return type_error(where, expected(), obj);
}

bool Converter<double>::convert(PyObject* obj, double& out, const Where& where) {
  if (PyFloat_Check(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  // Only objects with `__float__` or `__index__` get through, so a str gets this argument-named
  // TypeError rather than PyFloat_AsDouble's generic one.
  if (!nb || (!nb->nb_float && !nb->nb_index)) return type_error(where, expected(), obj);
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return false;  // e.g. an int too large for a float
  out = value;
  return true;
}

namespace detail {

// The result goes to `svalue` when `is_signed` is true and to `uvalue` otherwise; `min` and `max`
// are the limits of the target type.
bool integer(PyObject* obj, const Where& where, bool is_signed, long long min, unsigned long long max,
             long long& svalue, unsigned long long& uvalue) {
  // Floats have no __index__, so 1.0 is refused like in CPython's own calls.
  if (!PyLong_Check(obj) && !PyIndex_Check(obj)) return type_error(where, "int", obj);
  PyObject* index = PyNumber_Index(obj);
  if (!index) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  // -1 is also a valid value, so only a pending exception marks a failure.
  if (value == -1 && !overflow && PyErr_Occurred()) {
    Py_DECREF(index);
    return false;
  }
  bool in_range = false;
  if (overflow == 0) {
    if (is_signed) {
      // The unsigned comparison is done only for non-negative values. For int8_t (-128..127), 200
      // fails and raises "must be between -128 and 127".
      in_range = value >= min && (value < 0 || static_cast<unsigned long long>(value) <= max);
      svalue = value;
    } else {
      in_range = value >= 0 && static_cast<unsigned long long>(value) <= max;
      uvalue = static_cast<unsigned long long>(value);
    }
  } else if (overflow > 0 && !is_signed) {
    const unsigned long long big = PyLong_AsUnsignedLongLong(index);
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();  // above 2^64 - 1: reported as out of range below
    } else {
      in_range = big <= max;
      uvalue = big;
    }
  }
  Py_DECREF(index);
  if (in_range) return true;
  const std::string lo = is_signed ? std::to_string(min) : "0";
  return range_error(where, lo, std::to_string(max));
}

namespace {

// Positional binding shared by both calling conventions.
bool bind_positional(const SignatureView& sig, Py_ssize_t nargs, PyObject** out,
                     PyObject* (*item)(void*, Py_ssize_t), void* ctx) {
  // Keyword-only parameters come last, so this count is the length of the positional prefix.
  Py_ssize_t max_pos = 0;
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (sig.params[i].kind != ParamKind::KeywordOnly) ++max_pos;
  }
  if (nargs > max_pos) {
    if (sig.count == 0) {
      raise_fmt(PyExc_TypeError, "{}() takes no arguments ({} given)", sig.function, nargs);
      return false;
    }
    Py_ssize_t min_pos = 0;
    // `min_pos` ends just after the last required positional. With four required parameters and
    // one optional, it is 4 against `max_pos` 5, so the message says "at most 5".
    for (Py_ssize_t i = 0; i < max_pos; ++i) {
      if (sig.params[i].required) min_pos = i + 1;
    }
    raise_fmt(PyExc_TypeError, "{}() takes {} {} positional argument{} ({} given)", sig.function,
              min_pos < max_pos ? "at most" : "exactly", max_pos, plural(max_pos), nargs);
    return false;
  }
  // The slots are borrowed from the caller's arguments; no reference is taken.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = item(ctx, i);
  return true;
}

// Places one keyword argument; `name` is a str.
bool bind_keyword(const SignatureView& sig, PyObject* name, PyObject* value, PyObject** out) {
  for (std::size_t i = 0; i < sig.count; ++i) {
    const Param& p = sig.params[i];
    if (PyUnicode_CompareWithASCIIString(name, p.name) != 0) continue;
    if (p.kind == ParamKind::PositionalOnly) {
      raise_format(PyExc_TypeError,
                   "%s() got some positional-only arguments passed as keyword arguments: '%U'",
                   sig.function, name);
      return false;
    }
    // A slot already set here was filled by position.
    if (out[i]) {
      raise_format(PyExc_TypeError, "argument for %s() given by name ('%U') and position (%zu)",
                   sig.function, name, i + 1);
      return false;
    }
    out[i] = value;
    return true;
  }
  raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, name);
  return false;
}

// Only the first missing required parameter is reported. Optional slots left null keep the
// caller's default.
bool check_missing(const SignatureView& sig, PyObject** out) {
  for (std::size_t i = 0; i < sig.count; ++i) {
    const Param& p = sig.params[i];
    if (out[i] || !p.required) continue;
    if (p.kind == ParamKind::KeywordOnly) {
      raise_fmt(PyExc_TypeError, "{}() missing required keyword-only argument '{}'", sig.function, p.name);
    } else {
      raise_fmt(PyExc_TypeError, "{}() missing required argument '{}' (pos {})", sig.function, p.name,
                i + 1);
    }
    return false;
  }
  return true;
}

}  // namespace

bool bind(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) noexcept {
  // The void context lets one positional binder read either a C array or a tuple.
  auto item = [](void* ctx, Py_ssize_t i) { return static_cast<PyObject* const*>(ctx)[i]; };
  if (!bind_positional(sig, nargs, out, item, const_cast<PyObject**>(args))) return false;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the vectorcall convention, keyword values follow the positional ones in `args`, in the
      // order of `kwnames`.
      if (!bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_missing(sig, out);
}

bool bind_tuple(const SignatureView& sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
  auto item = [](void* ctx, Py_ssize_t i) { return PyTuple_GET_ITEM(static_cast<PyObject*>(ctx), i); };
  if (!bind_positional(sig, PyTuple_GET_SIZE(args), out, item, args)) return false;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A dict passed with `**` can carry non-str keys, which CPython refuses with this same
      // message.
      if (!PyUnicode_Check(key)) {
        raise(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      if (!bind_keyword(sig, key, value, out)) return false;
    }
  }
  return check_missing(sig, out);
}

}  // namespace detail
}  // namespace zelk_native::py
