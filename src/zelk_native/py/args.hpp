// Argument parsing for METH_FASTCALL | METH_KEYWORDS functions and methods.
//
// A function declares its parameters once and parses straight into typed
// locals; a parameter that is optional and not given leaves its local as
// initialised, so the initialiser is the default:
//
//   PyObject* register_(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
//                       PyObject* kwnames) {
//     static constexpr auto sig = py::signature(
//         "register", py::arg("token"), py::arg("path"), py::arg("precedence"),
//         py::arg("source"), py::opt("force"));
//     std::string token, path, source;
//     std::uint32_t precedence = 0;
//     bool force = false;
//     if (!sig.parse(args, nargs, kwnames, token, path, precedence, source, force))
//       return nullptr;
//     ...
//
// Errors follow CPython's wording: "register() argument 'precedence' must be
// int, not str", "register() missing required argument 'token' (pos 1)",
// "register() got an unexpected keyword argument 'x'", "argument for
// register() given by name ('token') and position (1)", "register() takes at
// most 5 positional arguments (6 given)". Integers outside the target type
// raise OverflowError "register() argument 'precedence' must be between 0 and
// 4294967295".
//
// Target types (see `Converter`):
//   std::string              a str (subclasses too), as UTF-8
//   bool                     exactly True or False (an int is refused)
//   LenientBool              True/False or NumPy's boolean scalar
//   any integer type         an int or an object with __index__, range-checked
//   double                   a float, an int, or anything with __float__/__index__
//   std::optional<T>         None, or what T accepts
//   std::vector<T>           a sequence (not str, bytes or bytearray) of T
//   std::pair<A, B>          a 2-tuple of A and B
//   Object                   any object, borrowed for the call
//   Bytes                    a bytes object (subclasses too), borrowed view
//   Dict                     a dict (subclasses too), borrowed
//   Instance<T>              an object of the native class holding T (types.hpp)
// Add a target type by specialising `Converter`.
//
// Conversions run Python code (`__index__`, `__float__`, `__iter__`,
// `__bool__`), so they lie on the unwind path (ref.hpp): no converter and no
// parse is `noexcept`.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk_native::py {

enum class ParamKind : std::uint8_t { PositionalOrKeyword, PositionalOnly, KeywordOnly };

struct Param {
  const char* name;
  bool required = true;
  ParamKind kind = ParamKind::PositionalOrKeyword;
};

// A required parameter, by position or keyword.
constexpr Param arg(const char* name) { return {name, true, ParamKind::PositionalOrKeyword}; }
// An optional parameter (it has a default), by position or keyword.
constexpr Param opt(const char* name) { return {name, false, ParamKind::PositionalOrKeyword}; }
// A keyword-only parameter; keyword-only parameters come after the others.
constexpr Param kw_only(const char* name, bool required = false) {
  return {name, required, ParamKind::KeywordOnly};
}
// A positional-only parameter; these come first.
constexpr Param pos_only(const char* name, bool required = true) {
  return {name, required, ParamKind::PositionalOnly};
}

// Where a converted value came from, for error messages.
struct Where {
  const char* function;   // "register"
  const char* parameter;  // "precedence"; null for a positional-only slot
  int position = 0;       // 1-based position, used when `parameter` is null
  // Index path inside a container argument ("item 2", "item 2[0]").
  std::array<Py_ssize_t, 4> items{};
  int depth = 0;
  // Replaces the converter's own expected text in a type error; set by a
  // wrapper that widens what is accepted ("str or None").
  const char* expected = nullptr;

  Where item(Py_ssize_t index) const {
    Where w = *this;
    if (w.depth < static_cast<int>(w.items.size())) w.items[w.depth++] = index;
    w.expected = nullptr;
    return w;
  }
  Where expecting(const char* text) const {
    Where w = *this;
    w.expected = text;
    return w;
  }
};

// Raises TypeError "{fn}() argument '{name}' must be {expected}, not {type}".
// Always returns false.
bool type_error(const Where& where, const char* expected, PyObject* got) noexcept;
// Raises OverflowError "{fn}() argument '{name}' must be between {lo} and {hi}".
bool range_error(const Where& where, std::string_view lo, std::string_view hi) noexcept;

namespace detail {

struct SignatureView {
  const char* function;
  const Param* params;
  std::size_t count;
};

// Matches positional and keyword arguments to parameters. `out` receives a
// borrowed pointer per parameter, null when an optional one was not given.
bool bind(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) noexcept;
// The same for the (tuple, dict) calling convention of tp_new and tp_init.
bool bind_tuple(const SignatureView& sig, PyObject* args, PyObject* kwargs,
                PyObject** out) noexcept;

bool integer(PyObject* obj, const Where& where, bool is_signed, long long min, unsigned long long max,
             long long& svalue, unsigned long long& uvalue);

}  // namespace detail

// Borrowed object, valid for the duration of the call.
struct Object {
  PyObject* ptr = nullptr;
};

// A bytes object's content, borrowed for the duration of the call; keep `obj`
// (with a new reference) to keep the view alive longer without a copy.
struct Bytes {
  PyObject* obj = nullptr;
  std::string_view view;
};

struct Dict {
  PyObject* ptr = nullptr;
};

// A str (subclasses too) and its UTF-8 form, both borrowed for the duration
// of the call.
struct Str {
  PyObject* obj = nullptr;
  std::string_view view;
};

struct LenientBool {
  bool value = false;
};

template <class T, class Enable = void>
struct Converter;  // bool convert(PyObject*, T&, const Where&); const char* expected()

template <>
struct Converter<std::string> {
  static const char* expected() { return "str"; }
  static bool convert(PyObject* obj, std::string& out, const Where& where);
};

template <>
struct Converter<bool> {
  static const char* expected() { return "bool"; }
  static bool convert(PyObject* obj, bool& out, const Where& where) {
    if (obj == Py_True) {
      out = true;
      return true;
    }
    if (obj == Py_False) {
      out = false;
      return true;
    }
    return type_error(where, expected(), obj);
  }
};

template <>
struct Converter<LenientBool> {
  static const char* expected() { return "bool"; }
  static bool convert(PyObject* obj, LenientBool& out, const Where& where);
};

template <class T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static const char* expected() { return "int"; }
  static bool convert(PyObject* obj, T& out, const Where& where) {
    long long s = 0;
    unsigned long long u = 0;
    if (!detail::integer(obj, where, std::is_signed_v<T>,
                         static_cast<long long>(std::numeric_limits<T>::min()),
                         static_cast<unsigned long long>(std::numeric_limits<T>::max()), s, u)) {
      return false;
    }
    out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
    return true;
  }
};

template <>
struct Converter<double> {
  static const char* expected() { return "float"; }
  static bool convert(PyObject* obj, double& out, const Where& where);
};

template <>
struct Converter<Object> {
  static const char* expected() { return "object"; }
  static bool convert(PyObject* obj, Object& out, const Where&) {
    out.ptr = obj;
    return true;
  }
};

template <>
struct Converter<Bytes> {
  static const char* expected() { return "bytes"; }
  static bool convert(PyObject* obj, Bytes& out, const Where& where) {
    if (!PyBytes_Check(obj)) return type_error(where, expected(), obj);
    out.obj = obj;
    out.view = std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
};

template <>
struct Converter<Str> {
  static const char* expected() { return "str"; }
  static bool convert(PyObject* obj, Str& out, const Where& where);
};

template <>
struct Converter<Dict> {
  static const char* expected() { return "dict"; }
  static bool convert(PyObject* obj, Dict& out, const Where& where) {
    if (!PyDict_Check(obj)) return type_error(where, expected(), obj);
    out.ptr = obj;
    return true;
  }
};

template <class T>
struct Converter<std::optional<T>> {
  static std::string expected_text() { return std::string(Converter<T>::expected()) + " or None"; }
  static const char* expected() {
    static const std::string text = expected_text();
    return text.c_str();
  }
  static bool convert(PyObject* obj, std::optional<T>& out, const Where& where) {
    if (obj == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!Converter<T>::convert(obj, value, where.expecting(expected()))) return false;
    out = std::move(value);
    return true;
  }
};

template <class A, class B>
struct Converter<std::pair<A, B>> {
  static const char* expected() {
    static const std::string text = std::string("tuple[") + Converter<A>::expected() + ", " +
                                    Converter<B>::expected() + "]";
    return text.c_str();
  }
  static bool convert(PyObject* obj, std::pair<A, B>& out, const Where& where) {
    if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2) return type_error(where, expected(), obj);
    return Converter<A>::convert(PyTuple_GET_ITEM(obj, 0), out.first, where.item(0)) &&
           Converter<B>::convert(PyTuple_GET_ITEM(obj, 1), out.second, where.item(1));
  }
};

template <class T>
struct Converter<std::vector<T>> {
  static const char* expected() {
    static const std::string text = std::string("a sequence of ") + Converter<T>::expected();
    return text.c_str();
  }
  static bool convert(PyObject* obj, std::vector<T>& out, const Where& where) {
    // A str is a sequence of one-letter strs; taking it as such hides a
    // missing pair of brackets, so texts are refused outright.
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) ||
        !PySequence_Check(obj)) {
      return type_error(where, expected(), obj);
    }
    // A sequence whose items cannot be read raises its own error.
    PyObject* fast = PySequence_Fast(obj, "argument is not iterable");
    if (!fast) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    bool ok = true;
    try {
      out.clear();
      out.reserve(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n && ok; ++i) {
        T value{};
        ok = Converter<T>::convert(items[i], value, where.item(i));
        if (ok) out.push_back(std::move(value));
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      PyErr_NoMemory();
      ok = false;
    }
    Py_DECREF(fast);
    return ok;
  }
};

// Converts one object outside a signature (protocol slots such as
// __contains__, or values taken out of a container).
template <class T>
bool convert(PyObject* obj, T& out, const Where& where) {
  return Converter<T>::convert(obj, out, where);
}

template <std::size_t N>
class Signature {
 public:
  constexpr Signature(const char* function, std::array<Param, N> params)
      : function_(function), params_(params) {}

  const char* function() const { return function_; }

  // Parses the fast-call arguments into `out...`, one per parameter in
  // order. On failure a Python exception is set and false returned; the
  // outputs may then be partly assigned.
  template <class... T>
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, T&... out) const {
    static_assert(sizeof...(T) == N, "one output per parameter");
    std::array<PyObject*, (N > 0 ? N : 1)> slots{};
    if (!detail::bind(view(), args, PyVectorcall_NARGS(nargs), kwnames, slots.data())) return false;
    return convert_all(slots.data(), std::index_sequence_for<T...>{}, out...);
  }

  // The same for a (tuple, dict) call, as tp_new receives it.
  template <class... T>
  bool parse_tuple(PyObject* args, PyObject* kwargs, T&... out) const {
    static_assert(sizeof...(T) == N, "one output per parameter");
    std::array<PyObject*, (N > 0 ? N : 1)> slots{};
    if (!detail::bind_tuple(view(), args, kwargs, slots.data())) return false;
    return convert_all(slots.data(), std::index_sequence_for<T...>{}, out...);
  }

 private:
  detail::SignatureView view() const { return {function_, params_.data(), N}; }
  Where where(std::size_t i) const noexcept {
    const Param& p = params_[i];
    return Where{function_, p.kind == ParamKind::PositionalOnly ? nullptr : p.name,
                 static_cast<int>(i) + 1};
  }

  template <std::size_t... I, class... T>
  bool convert_all(PyObject** slots, std::index_sequence<I...>, T&... out) const {
    return (... && (slots[I] == nullptr ||
                    Converter<T>::convert(slots[I], out, where(I))));
  }

  const char* function_;
  std::array<Param, N> params_;
};

template <class... P>
constexpr Signature<sizeof...(P)> signature(const char* function, P... params) {
  return Signature<sizeof...(P)>(function, std::array<Param, sizeof...(P)>{params...});
}

}  // namespace zelk_native::py
