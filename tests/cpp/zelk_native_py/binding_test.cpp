// The binding layer inside an embedded interpreter: argument conversion and
// its errors, native classes, exceptions at the boundary, the interpreter
// lock helpers and the deferred release of references.
#include <Python.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "py/py.hpp"

namespace py = zelk_native::py;

// The embedded interpreter is never finalised and keeps its own objects alive
// through its allocator; LeakSanitizer cannot judge those, so allocations made
// inside libpython are not reported.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libpython3.13\n"; }

namespace {

class EmbeddedPython : public ::testing::Environment {
 public:
  // Starts the interpreter once, before any test runs. The isolated config ignores environment
  // variables and user site settings, and `home` comes from the build-time `ZELK_PYTHON_HOME`.
  // `learn_main_thread` runs on the initialising thread, which the reference tests below later
  // treat as the main thread.
  void SetUp() override {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyConfig_SetBytesString(&config, &config.home, ZELK_PYTHON_HOME);
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    // The config is cleared before this check, so it is freed whether or not start-up failed. A
    // failed assertion returns from SetUp, which skips `learn_main_thread`.
    ASSERT_FALSE(PyStatus_Exception(status)) << (status.err_msg ? status.err_msg : "");
    py::learn_main_thread();
  }
  // No Py_Finalize: a test may leave a thread that still holds a PyRef.
};

// Registration happens during static initialisation, before `main` runs the tests. Google Test
// takes ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

// --- Probe functions -------------------------------------------------------

PyObject* probe_ints(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `u8` is required and the rest are optional. An optional argument that is not passed keeps the
  // local's starting value: `probe_ints(255)` gives `(255, 7, -7, 0)`.
  static constexpr auto sig =
      py::signature("probe_ints", py::arg("u8"), py::opt("u64"), py::opt("i64"), py::opt("i8"));
  std::uint8_t u8 = 0;
  std::uint64_t u64 = 7;
  std::int64_t i64 = -7;
  std::int8_t i8 = 0;
  // On failure, parse has already set the Python exception, so returning null passes it to the
  // caller.
  if (!sig.parse(args, nargs, kwnames, u8, u64, i64, i8)) return nullptr;
  // `int{u8}` and `int{i8}` widen without narrowing for the `i` code. `K` and `L` need the exact
  // `unsigned long long` and `long long` types, hence the casts.
  return Py_BuildValue("(iKLi)", int{u8}, static_cast<unsigned long long>(u64),
                       static_cast<long long>(i64), int{i8});
}

PyObject* probe_kinds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `a` is positional-only, `b` may be passed either way, and `c` and `d` are keyword-only. The
  // test expects "missing required keyword-only argument 'c'", so the `true` makes `c` required.
  static constexpr auto sig = py::signature("probe_kinds", py::pos_only("a"), py::arg("b"),
                                            py::kw_only("c", true), py::kw_only("d"));
  py::Object a, b, c;
  // `d` starts as None, and that is what comes back when it is not passed.
  py::Object d{Py_None};
  if (!sig.parse(args, nargs, kwnames, a, b, c, d)) return nullptr;
  // `PyTuple_Pack` takes its own reference to each item, so the four `Object`s keep theirs.
  return PyTuple_Pack(4, a.ptr, b.ptr, c.ptr, d.ptr);
}

PyObject* probe_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("probe_values", py::arg("f"), py::opt("flag"), py::opt("data"),
                                            py::opt("table"), py::opt("maybe"));
  double f = 0;
  // The test rejects the int 1 here with "must be bool, not int", so only a real bool is accepted.
  py::LenientBool flag;
  py::Bytes data;
  // None leaves the optional empty. A list is refused as "must be dict or None".
  std::optional<py::Dict> table;
  std::optional<double> maybe;
  if (!sig.parse(args, nargs, kwnames, f, flag, data, table, maybe)) return nullptr;
  // `maybe_obj` owns either a new float or a new reference to None. `O` in `Py_BuildValue` takes
  // its own reference, so the handle drops this one on return.
  py::Ref maybe_obj = py::Ref::steal(maybe ? PyFloat_FromDouble(*maybe) : Py_NewRef(Py_None));
  // "y#" turns a null pointer into None, so an absent `data` is passed as "".
  return Py_BuildValue("(dOy#OO)", f, flag.value ? Py_True : Py_False, data.obj ? data.view.data() : "",
                       static_cast<Py_ssize_t>(data.view.size()), table ? Py_True : Py_False,
                       maybe_obj.get());
}

PyObject* probe_none(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // An empty signature rejects any positional or keyword argument. Combined with the `--`
  // docstring, `inspect.signature` reports `()`.
  static constexpr auto sig = py::signature("probe_none");
  if (!sig.parse(args, nargs, kwnames)) return nullptr;
  Py_RETURN_NONE;
}

// The C++ exception crosses the `method_noargs` wrapper. The test expects it to arrive as
// `SystemError("internal error in native code: boom")`.
PyObject* throws_runtime(PyObject*) { throw std::runtime_error("boom"); }

// Raises `text` through the door named `door`.
PyObject* raise_through(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("raise_through", py::arg("door"), py::arg("text"));
  std::string door, text;
  if (!sig.parse(args, nargs, kwnames, door, text)) return nullptr;
  // Each branch reaches Python by a different helper. The test checks that every one of them
  // redacts the text the same way.
  if (door == "raise") return py::raise(PyExc_ValueError, text);
  if (door == "raise_fmt") return py::raise_fmt(PyExc_ValueError, "said: {}", text);
  if (door == "raise_format") return py::raise_format(PyExc_ValueError, "said: %s", text.c_str());
  if (door == "new_exception") {
    // `new_exception` returns the exception object instead of raising it.
    // `PyErr_SetRaisedException` takes over that reference.
    PyObject* exc = py::new_exception(PyExc_ValueError, text);
    if (exc) PyErr_SetRaisedException(exc);
    return nullptr;
  }
  // Appends a byte that is not valid UTF-8. The test expects it to come back as U+FFFD after
  // redaction.
  if (door == "not_utf8") return py::raise(PyExc_ValueError, text + "\xff");
  // Any other door name, such as "throw", takes the C++ exception path.
  throw std::runtime_error(text);
}
// The test expects this to surface as MemoryError.
PyObject* throws_bad_alloc(PyObject*) { throw std::bad_alloc(); }

// There is no sentinel entry: `probe_module` iterates the array with range-for and adds each
// function on its own.
PyMethodDef probe_defs[] = {
    py::method<&probe_ints>("probe_ints", nullptr),
    py::method<&probe_kinds>("probe_kinds", nullptr),
    py::method<&probe_values>("probe_values", nullptr),
    py::method<&probe_none>("probe_none", "probe_none($module)\n--\n\nTakes nothing."),
    py::method_noargs<&throws_runtime>("throws_runtime", nullptr),
    py::method_noargs<&throws_bad_alloc>("throws_bad_alloc", nullptr),
    py::method<&raise_through>("raise_through", nullptr),
};

// --- A native class -----------------------------------------------------------

int destroyed = 0;

// The destructor bumps the global `destroyed`, which is how the lifecycle test counts payload
// destructions.
struct Thing {
  std::string name;
  std::uint64_t size = 0;
  ~Thing() { ++destroyed; }
};

// As the `tp_new` slot, it receives an args tuple and a kwargs dict, so it uses `parse_tuple`
// instead of the vectorcall `parse`. `size` defaults to 0, which matches the `size=0` in the
// type's docstring.
PyObject* thing_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto sig = py::signature("Thing", py::arg("name"), py::opt("size"));
  std::string name;
  std::uint64_t size = 0;
  if (!sig.parse_tuple(args, kwargs, name, size)) return nullptr;
  return py::construct<Thing>(type, Thing{name, size});
}

PyObject* thing_describe(PyObject* self) {
  // `payload` returns null with an exception set when it refuses the object, for example a
  // thread-bound object used from another thread.
  Thing* t = py::payload<Thing>(self);
  if (!t) return nullptr;
  return PyUnicode_FromFormat("%s:%llu", t->name.c_str(), static_cast<unsigned long long>(t->size));
}

PyObject* take_thing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("take_thing", py::arg("thing"));
  // A non-`Thing` argument gives "must be Thing, not str". The lifecycle test also expects
  // instances of an earlier registration of the type to be accepted.
  py::Instance<Thing> thing;
  if (!sig.parse(args, nargs, kwnames, thing)) return nullptr;
  return py::str(thing->name);
}

// Unlike `probe_defs`, this array needs its end marker, because `Py_tp_methods` is read up to the
// sentinel.
PyMethodDef thing_methods[] = {
    py::method_noargs<&thing_describe>("describe", "describe($self)\n--\n\nName and size."),
    py::end_of_methods(),
};
// The dealloc slot must be present: a spec without one, such as `no_dealloc_spec`, is refused with
// SystemError.
PyType_Slot thing_slots[] = {
    {Py_tp_doc, const_cast<char*>("Thing(name, size=0)\n--\n\nA test payload.")},
    {Py_tp_new, reinterpret_cast<void*>(thing_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Thing>)},
    {Py_tp_methods, thing_methods},
    {0, nullptr},
};
// The spec is passed to `add_class<Thing>` once by `probe_module` and again by the lifecycle test,
// and each call makes a new type.
PyType_Spec thing_spec = {"probe.Thing", 0, 0, Py_TPFLAGS_DEFAULT, thing_slots};
PyMethodDef take_thing_def = py::method<&take_thing>("take_thing", nullptr);

struct Bound {
  int value = 0;
};
PyType_Slot bound_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Bound>)},
    {0, nullptr},
};
// Python code cannot call this type. Objects are made only from C++ through `new_object<Bound>`.
PyType_Spec bound_spec = {"probe.Bound", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          bound_slots};

struct NoDealloc {};
// This spec holds only the terminator, so it has no dealloc slot.
PyType_Slot no_dealloc_slots[] = {{0, nullptr}};
PyType_Spec no_dealloc_spec = {"probe.NoDealloc", 0, 0, Py_TPFLAGS_DEFAULT, no_dealloc_slots};

// The probe module, made once.
PyObject* probe_module() {
  // A function-local static is initialised once, on first use. The module is never released.
  // `EXPECT_TRUE` records a failed registration but still returns the module.
  static PyObject* module = [] {
    PyObject* m = PyModule_New("probe");
    for (PyMethodDef& def : probe_defs) EXPECT_TRUE(py::add_function(m, def));
    EXPECT_TRUE(py::add_function(m, take_thing_def));
    EXPECT_TRUE(py::add_class<Thing>(m, thing_spec));
    return m;
  }();
  return module;
}

// Runs Python statements with the probe module's names and `err(fn, *a,
// **k)` -> (exception class name, message) in scope. Fails the test with the
// traceback text on an exception.
void run(const char* code) {
  // Each call gets fresh globals, so names defined by one test's code are not visible to
  // another's. `__builtins__` must be present for builtins to resolve, and `PyDict_Update` copies
  // the probe module's functions and `Thing` into the globals.
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyDict_Update(globals, PyModule_GetDict(probe_module()));
  // `err` catches even BaseException and returns None when nothing was raised. The tests compare
  // its results as tuples.
  PyObject* prelude = PyRun_String(
      "def err(fn, *a, **k):\n"
      "    try:\n"
      "        fn(*a, **k)\n"
      "    except BaseException as e:\n"
      "        return (type(e).__name__, str(e))\n"
      "    return None\n",
      Py_file_input, globals, globals);
  Py_XDECREF(prelude);
  // `Py_file_input` runs the code as statements and returns None on success, or null with an
  // exception set.
  PyObject* result = PyRun_String(code, Py_file_input, globals, globals);
  if (!result) {
    // Taking the exception clears the error indicator, so the traceback module can be imported and
    // called.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* tb_mod = PyImport_ImportModule("traceback");
    // `format_exception` returns a list of lines, which are joined with an empty separator into a
    // single message for `ADD_FAILURE`.
    PyObject* text = tb_mod ? PyObject_CallMethod(tb_mod, "format_exception", "O", exc) : nullptr;
    PyObject* joined = text ? PyUnicode_Join(PyUnicode_FromString(""), text) : nullptr;
    ADD_FAILURE() << (joined ? PyUnicode_AsUTF8(joined) : "python code failed");
    Py_XDECREF(joined);
    Py_XDECREF(text);
    Py_XDECREF(tb_mod);
    Py_XDECREF(exc);
    // Clears anything left by the formatting calls, so the next test starts with no exception set.
    PyErr_Clear();
  }
  Py_XDECREF(result);
  Py_DECREF(globals);
}

// Each argument is checked against its own C++ type's range. For example, 256 for `u8` gives
// OverflowError with the range 0–255, and a float gives TypeError. `True` and objects with
// `__index__` are accepted as ints.
TEST(PyArgs, IntegersAreRangeChecked) {
  run(R"PY(
assert probe_ints(255) == (255, 7, -7, 0)
assert probe_ints(0, 2**64 - 1, -2**63, -128) == (0, 2**64 - 1, -2**63, -128)
assert probe_ints(True) == (1, 7, -7, 0)
class Index:
    def __index__(self):
        return 5
assert probe_ints(Index()) == (5, 7, -7, 0)
U8 = "probe_ints() argument 'u8' must be between 0 and 255"
U64 = "probe_ints() argument 'u64' must be between 0 and 18446744073709551615"
I64 = "probe_ints() argument 'i64' must be between -9223372036854775808 and 9223372036854775807"
I8 = "probe_ints() argument 'i8' must be between -128 and 127"
cases = [
    ((256,), {}, ("OverflowError", U8)),
    ((-1,), {}, ("OverflowError", U8)),
    ((0, 2**64), {}, ("OverflowError", U64)),
    ((0, -1), {}, ("OverflowError", U64)),
    ((0,), {"i64": 2**63}, ("OverflowError", I64)),
    ((0,), {"i64": -2**63 - 1}, ("OverflowError", I64)),
    ((0,), {"i8": 128}, ("OverflowError", I8)),
    ((0,), {"i8": -129}, ("OverflowError", I8)),
    ((1.0,), {}, ("TypeError", "probe_ints() argument 'u8' must be int, not float")),
    (("1",), {}, ("TypeError", "probe_ints() argument 'u8' must be int, not str")),
]
for args, kwargs, expected in cases:
    assert err(probe_ints, *args, **kwargs) == expected, (args, kwargs, err(probe_ints, *args, **kwargs))
)PY");
}

// The expected messages are those CPython uses for the same mistakes in its own functions.
TEST(PyArgs, ParameterKindsAndArity) {
  run(R"PY(
assert probe_kinds(1, 2, c=3) == (1, 2, 3, None)
assert probe_kinds(1, b=2, c=3, d=4) == (1, 2, 3, 4)
cases = [
    ((), {"a": 1, "b": 2, "c": 3},
     "probe_kinds() got some positional-only arguments passed as keyword arguments: 'a'"),
    ((1, 2, 3), {"c": 3}, "probe_kinds() takes exactly 2 positional arguments (3 given)"),
    ((1, 2), {}, "probe_kinds() missing required keyword-only argument 'c'"),
    ((1,), {"c": 3}, "probe_kinds() missing required argument 'b' (pos 2)"),
    ((1, 2), {"c": 3, "e": 4}, "probe_kinds() got an unexpected keyword argument 'e'"),
    ((1, 2), {"b": 2, "c": 3}, "argument for probe_kinds() given by name ('b') and position (2)"),
]
for args, kwargs, message in cases:
    assert err(probe_kinds, *args, **kwargs) == ("TypeError", message), err(probe_kinds, *args, **kwargs)
assert probe_none() is None
assert err(probe_none, 1) == ("TypeError", "probe_none() takes no arguments (1 given)")
assert err(probe_none, x=1) == ("TypeError", "probe_none() got an unexpected keyword argument 'x'")
import inspect
assert str(inspect.signature(probe_none)) == "()"
)PY");
}

TEST(PyArgs, ValueTypes) {
  run(R"PY(
assert probe_values(1) == (1.0, False, b"", False, None)
class Real:
    def __float__(self):
        return 2.5
assert probe_values(Real(), True, b"ab", {}, 0.5) == (2.5, True, b"ab", True, 0.5)
class B(bytes):
    pass
assert probe_values(0, data=B(b"xy"))[2] == b"xy"
assert probe_values(0, table=None, maybe=None) == (0.0, False, b"", False, None)
assert probe_values(0, maybe=3) == (0.0, False, b"", False, 3.0)
cases = [
    (("x",), {}, ("TypeError", "probe_values() argument 'f' must be float, not str")),
    ((0, 1), {}, ("TypeError", "probe_values() argument 'flag' must be bool, not int")),
    ((0,), {"data": bytearray(b"a")}, ("TypeError", "probe_values() argument 'data' must be bytes, not bytearray")),
    ((0,), {"table": []}, ("TypeError", "probe_values() argument 'table' must be dict or None, not list")),
    ((0,), {"maybe": "1"}, ("TypeError", "probe_values() argument 'maybe' must be float or None, not str")),
]
for args, kwargs, expected in cases:
    assert err(probe_values, *args, **kwargs) == expected, err(probe_values, *args, **kwargs)
assert err(probe_values, 10**400)[0] == "OverflowError"
)PY");
}

TEST(PyTypes, NativeClassLifecycle) {
  // `destroyed` is global, so it is reset before counting.
  destroyed = 0;
  run(R"PY(
import inspect
t = Thing("a", size=3)
assert t.describe() == "a:3" and take_thing(t) == "a"
assert str(inspect.signature(Thing)) == "(name, size=0)"
assert err(Thing) == ("TypeError", "Thing() missing required argument 'name' (pos 1)")
assert err(Thing, "a", -1) == ("OverflowError", "Thing() argument 'size' must be between 0 and 18446744073709551615")
assert err(take_thing, "a") == ("TypeError", "take_thing() argument 'thing' must be Thing, not str")
del t
)PY");
  EXPECT_EQ(destroyed, 2);  // the temporary moved from, and the object itself

  // Makes an object from C++ with the type that `add_class` registered. `payload` reads the stored
  // value back.
  PyObject* obj = py::new_object<Thing>(Thing{"b", 1});
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(py::payload<Thing>(obj)->name, "b");
  // A second execution of the module makes a new type; older objects stay
  // instances for argument conversion.
  ASSERT_TRUE(py::add_class<Thing>(probe_module(), thing_spec));
  // The function is looked up again from the module, and the object created before the second
  // `add_class` is passed to it.
  py::Ref take = py::Ref::steal(PyObject_GetAttrString(probe_module(), "take_thing"));
  py::Ref taken = py::Ref::steal(PyObject_CallOneArg(take.get(), obj));
  ASSERT_TRUE(taken) << "older generation refused";
  // The test holds the only reference to `obj`, so this releases it.
  Py_DECREF(obj);
}

TEST(PyTypes, ModuleConstants) {
  PyObject* m = PyModule_New("m");
  // `add_object` takes an owned `Ref`, and the module then holds the constant.
  ASSERT_TRUE(py::add_object(m, "ANSWER", py::Ref::steal(PyLong_FromLong(42))));
  py::Ref answer = py::Ref::steal(PyObject_GetAttrString(m, "ANSWER"));
  EXPECT_EQ(PyLong_AsLong(answer.get()), 42);
  PyErr_SetString(PyExc_MemoryError, "no room");
  // An empty `Ref` with an exception pending makes `add_object` fail. It carries that MemoryError
  // instead of inventing one and sets no attribute.
  auto status = py::add_object(m, "EMPTY", py::Ref());  // a failed constructor's result
  ASSERT_FALSE(status);
  EXPECT_TRUE(PyErr_GivenExceptionMatches(status.error().exception(), PyExc_MemoryError));
  EXPECT_FALSE(PyObject_HasAttrString(m, "EMPTY"));
  Py_DECREF(m);
}

TEST(PyTypes, SpecWithoutDeallocIsRefused) {
  PyObject* m = PyModule_New("m");
  auto status = py::add_class<NoDealloc>(m, no_dealloc_spec);
  ASSERT_FALSE(status);
  // `restore` is called on an rvalue, which puts the carried SystemError back as the current
  // exception.
  std::move(status).error().restore();
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SystemError));
  PyErr_Clear();
  Py_DECREF(m);
}

TEST(PyTypes, ThreadBoundObjectRefusesOtherThreads) {
  PyObject* m = PyModule_New("m");
  // `thread_bound` ties each object to the thread that created it.
  ASSERT_TRUE(py::add_class<Bound>(m, bound_spec, {.thread_bound = true}));
  PyObject* obj = py::new_object<Bound>(Bound{4});
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(py::payload<Bound>(obj)->value, 4);
  std::string message;
  {
    // Releasing the lock for this scope lets the worker acquire it. Without that, the join would
    // wait for ever.
    py::AllowThreads nogil;
    std::thread([&] {
      auto gil = py::Gil::acquire();
      ASSERT_TRUE(gil);
      EXPECT_EQ(py::payload<Bound>(obj), nullptr);
      PyObject* exc = PyErr_GetRaisedException();
      // The text is copied into a `std::string` while the lock is still held on the worker.
      message = PyUnicode_AsUTF8(PyObject_Str(exc));
      EXPECT_TRUE(PyErr_GivenExceptionMatches(exc, PyExc_RuntimeError));
      Py_DECREF(exc);
    }).join();
  }
  EXPECT_EQ(message, "Bound is bound to the thread that created it and cannot be used from another thread");
  Py_DECREF(obj);
  Py_DECREF(m);
}

TEST(PyErrors, CppExceptionsBecomePythonExceptions) {
  run(R"PY(
assert err(throws_runtime) == ("SystemError", "internal error in native code: boom")
assert err(throws_bad_alloc)[0] == "MemoryError"
)PY");
}

// Every door through which an exception text leaves for Python leaves out
// the passwords and signatures of the URLs in it, and only them.
TEST(PyErrors, ExceptionTextsLeaveWithoutPasswordsOrSignatures) {
  run(R"PY(
cases = [
    ("raise", "s3://KEY:SECRET@b/k", ("ValueError", "s3://KEY:<redacted>@b/k")),
    ("raise_fmt", 'invalid bucket name "KEY:SECRET@b"', ("ValueError", 'said: invalid bucket name "KEY:<redacted>@b"')),
    ("raise_format", "gs://:SECRET@b/k", ("ValueError", "said: gs://:<redacted>@b/k")),
    ("new_exception", "https://h/x?sig=SECRET&a=1", ("ValueError", "https://h/x?sig=<redacted>&a=1")),
    ("throw", "boom memx://u:SECRET@h/x",
     ("SystemError", "internal error in native code: boom memx://u:<redacted>@h/x")),
    ("not_utf8", "u:SECRET@b ", ("ValueError", "u:<redacted>@b \ufffd")),
    ("raise", "as written: ?a=1&b=2 user@host s3://b/a:b@c",
     ("ValueError", "as written: ?a=1&b=2 user@host s3://b/a:b@c")),
]
for door, text, expected in cases:
    got = err(raise_through, door, text)
    assert got == expected, (door, got)
# A str that CPython puts into a message, lone surrogates and all.
for name in ["s3://KEY:SECRET@b", "\udc80 u:SECRET@b"]:
    got = err(probe_kinds, 1, 2, c=3, **{name: 1})
    want = "probe_kinds() got an unexpected keyword argument '%s'" % name.replace("SECRET", "<redacted>")
    assert got == ("TypeError", want), got
)PY");
}

TEST(PyErrors, FetchAndRestore) {
  PyErr_SetString(PyExc_ValueError, "bad value");
  // `fetch` takes the pending exception and clears the indicator, which the next check confirms.
  py::Error e = py::Error::fetch();
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  ASSERT_TRUE(e);
  e.restore();
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
  PyErr_Clear();

  // A C API failure without an exception still yields one.
  py::Status s = py::check(-1, "frobnicating");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().step(), "frobnicating");
  std::move(s).error().restore();
  PyObject* exc = PyErr_GetRaisedException();
  EXPECT_TRUE(PyErr_GivenExceptionMatches(exc, PyExc_SystemError));
  EXPECT_STREQ(PyUnicode_AsUTF8(PyObject_Str(exc)), "frobnicating failed without setting an exception");
  Py_DECREF(exc);
  EXPECT_TRUE(py::check(0));
}

TEST(PyRefs, DropWithoutTheLockIsDeferredUntilTheLockReturns) {
  PyObject* obj = PyList_New(0);
  // `borrow` adds a reference, so the list is at 2: one owned by the test and one by `held`.
  py::PyRef held = py::PyRef::borrow(obj);
  ASSERT_EQ(Py_REFCNT(obj), 2);
  {
    py::AllowThreads nogil;
    // The worker never takes the lock, so its reset cannot decrement. The release is queued
    // instead.
    std::thread([&] { held.reset(); }).join();
    EXPECT_EQ(py::deferred_count(), 1u);
  }
  // Leaving `AllowThreads` reacquires the lock on this thread, which drains the queue and brings
  // the count back to 1.
  EXPECT_EQ(py::deferred_count(), 0u);  // drained when this thread took the lock back
  EXPECT_EQ(Py_REFCNT(obj), 1);

  // With the lock held, release is immediate.
  py::PyRef again = py::PyRef::borrow(obj);
  again.reset();
  EXPECT_EQ(Py_REFCNT(obj), 1);
  Py_DECREF(obj);
}

TEST(PyRefs, PendingCallDrainsWhileTheMainThreadRunsPython) {
  PyObject* obj = PyList_New(0);
  py::PyRef held = py::PyRef::borrow(obj);
  // This thread keeps the lock; the dropping thread cannot take it and
  // schedules a drain on the main thread instead.
  std::thread([&] { held.reset(); }).join();
  EXPECT_EQ(py::deferred_count(), 1u);
  EXPECT_EQ(Py_REFCNT(obj), 2);
  // Running Python code gives the evaluation loop points at which to perform the scheduled drain.
  // The loop keeps it busy long enough to reach one.
  run("for _ in range(1000):\n    pass\n");
  EXPECT_EQ(py::deferred_count(), 0u);
  EXPECT_EQ(Py_REFCNT(obj), 1);
  Py_DECREF(obj);
}

TEST(PyRefs, RefOwnership) {
  PyObject* obj = PyList_New(0);
  {
    // Trace: the list starts at 1, and `borrow` makes it 2. The move, `release` and `steal` do not
    // change the count, and `new_ref` makes it 3. Dropping `extra` gives 2, and `c` leaving scope
    // gives 1.
    py::Ref a = py::Ref::borrow(obj);
    py::Ref b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(Py_REFCNT(obj), 2);
    PyObject* raw = b.release();
    EXPECT_FALSE(b);
    py::Ref c = py::Ref::steal(raw);
    PyObject* extra = c.new_ref();
    EXPECT_EQ(Py_REFCNT(obj), 3);
    Py_DECREF(extra);
  }
  EXPECT_EQ(Py_REFCNT(obj), 1);
  Py_DECREF(obj);
}

// An object whose release runs Python code: its `__del__` counts calls.
struct Finalizable {
  // Builds a class whose `__del__` appends to a list, then makes one instance. Each test hands
  // `obj`, the only reference, to a handle and checks whether `__del__` ran.
  Finalizable() {
    py::Ref globals = py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    py::Ref done = py::Ref::steal(PyRun_String(
        "calls = []\n"
        "class Tracked:\n"
        "    def __del__(self):\n"
        "        calls.append(1)\n",
        Py_file_input, globals.get(), globals.get()));
    EXPECT_TRUE(done);
    // `borrow` takes a reference of its own, so `calls` outlives the `globals` dictionary that
    // held it.
    calls = py::Ref::borrow(PyDict_GetItemString(globals.get(), "calls"));
    PyObject* type = PyDict_GetItemString(globals.get(), "Tracked");
    obj = PyObject_CallNoArgs(type);
  }
  // Counts the `__del__` runs, read from the list's length.
  Py_ssize_t finalized() const { return PyList_GET_SIZE(calls.get()); }
  py::Ref calls;
  PyObject* obj = nullptr;  // the one reference, handed to the handle under test
};

TEST(PyRefs, HandleWithoutThreadStateLeavesItsObjectAlone) {
  // The cleanups of an unwind run with no thread state: a handle destroyed
  // then neither frees nor counts down its object.
  Finalizable f;
  // `extra` keeps the object alive so its count can be compared afterwards.
  py::Ref extra = py::Ref::borrow(f.obj);
  const Py_ssize_t count = Py_REFCNT(f.obj);
  {
    py::AllowThreads nogil;
    // The worker has no thread state when it empties the handle. The check below shows the count
    // unchanged and no `__del__` run.
    std::thread([ref = py::Ref::steal(f.obj)]() mutable { ref = py::Ref(); }).join();
  }
  EXPECT_EQ(Py_REFCNT(extra.get()), count);
  EXPECT_EQ(f.finalized(), 0);
}

TEST(PyRefs, ReleaseThatRunsPythonWaitsForTheScopeOrTheMainThread) {
  Finalizable in_scope, outside;
  Py_ssize_t seen_in_scope = -1, seen_after_flush = -1;
  {
    py::AllowThreads nogil;
    std::thread([&] {
      auto gil = py::Gil::acquire();
      ASSERT_TRUE(gil);
      {
        // Inside a `DropScope`, a released reference that would run Python is held back.
        // `seen_in_scope` is 0 until `flush` runs the `__del__`, and then it is 1.
        py::DropScope drops;
        { py::Ref last = py::Ref::steal(in_scope.obj); }
        seen_in_scope = in_scope.finalized();
        drops.flush();
        seen_after_flush = in_scope.finalized();
      }
      // Outside any scope, off the main thread: handed to the main thread.
      py::Ref last = py::Ref::steal(outside.obj);
      last.reset();
      EXPECT_EQ(outside.finalized(), 0);
    }).join();
  }
  EXPECT_EQ(seen_in_scope, 0);
  EXPECT_EQ(seen_after_flush, 1);
  // This is the main thread: taking the lock back drained the queue.
  EXPECT_EQ(outside.finalized(), 1);
  EXPECT_EQ(py::deferred_count(), 0u);

  // The main thread, which the interpreter never ends, frees at once.
  Finalizable here;
  { py::Ref last = py::Ref::steal(here.obj); }
  // On the main thread the release is immediate: `__del__` has already run.
  EXPECT_EQ(here.finalized(), 1);
}

TEST(PyRefs, AnEntryPointFreesWhatTheSharedQueueHoldsOnAnyThread) {
  Finalizable f;
  Py_ssize_t queued = -1, after_flush = -1;
  {
    py::AllowThreads nogil;
    std::thread([&] {
      auto gil = py::Gil::acquire();
      ASSERT_TRUE(gil);
      // Outside any scope, off the main thread: queued.
      { py::Ref last = py::Ref::steal(f.obj); }
      queued = f.finalized();
      // The outer scope of an entry point takes the queue over.
      py::DropScope drops;
      // `flush_all` also frees what the shared queue holds, even on a non-main thread, so
      // `after_flush` is 1.
      drops.flush_all();
      after_flush = f.finalized();
    }).join();
  }
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(after_flush, 1);
  EXPECT_EQ(py::deferred_count(), 0u);
}

// References dropped with no thread state, `count` of them, each on an
// object that `kept` also holds.
void drop_without_thread_state(std::vector<PyObject*>& kept, std::size_t count) {
  // Each `PyRef` borrows, so `kept` retains its own reference. The new thread clears the vector
  // without a thread state, and every release is deferred.
  std::vector<py::PyRef> refs;
  for (std::size_t i = 0; i < count; ++i) {
    kept.push_back(PyList_New(0));
    refs.push_back(py::PyRef::borrow(kept.back()));
  }
  std::thread([&] { refs.clear(); }).join();
}

TEST(PyRefs, AFullQueueAsksForOneDrainUntilItIsEmptied) {
  static std::atomic<int> asked{0};
  static std::atomic<bool> arranged{true};
  asked = 0;
  arranged = true;
  // The callback counts requests and reports through `arranged` whether a drain was scheduled.
  py::set_deferred_drain([]() noexcept {
    asked.fetch_add(1);
    return arranged.load();
  });
  // The drain goes however the test ends.
  struct Unset {
    ~Unset() { py::set_deferred_drain(nullptr); }
  } unset;
  std::vector<PyObject*> kept;
  // This thread holds the lock, so an outer `DropScope` with `flush_all` empties the queue here.
  auto empty_queue = [] {
    py::DropScope drops;
    drops.flush_all();
  };
  // This thread keeps the lock and runs no Python code: nothing but the
  // drains below empties the queue.
  ASSERT_EQ(py::deferred_count(), 0u);
  // Trace: `kDeferredBound - 1` drops ask nothing, and the next one fills the queue and asks once.
  // Three more do not ask again while that drain is pending.
  drop_without_thread_state(kept, py::kDeferredBound - 1);
  EXPECT_EQ(asked.load(), 0);
  drop_without_thread_state(kept, 1);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(py::deferred_count(), py::kDeferredBound);
  drop_without_thread_state(kept, 3);  // asked for already
  EXPECT_EQ(asked.load(), 1);
  empty_queue();
  EXPECT_EQ(py::deferred_count(), 0u);
  // Emptied: a full queue asks again.
  drop_without_thread_state(kept, py::kDeferredBound);
  EXPECT_EQ(asked.load(), 2);
  empty_queue();
  // A drain that could not be arranged is asked for again by the next
  // reference, as is one that was lost.
  arranged = false;
  // With `arranged` false, the fill asks (3) and the next drop asks again (4). Once `arranged` is
  // true, one more drop asks (5). After `deferred_drain_lost`, the next drop asks again (6).
  drop_without_thread_state(kept, py::kDeferredBound);
  drop_without_thread_state(kept, 1);
  EXPECT_EQ(asked.load(), 4);
  arranged = true;
  drop_without_thread_state(kept, 1);
  EXPECT_EQ(asked.load(), 5);
  py::deferred_drain_lost();
  drop_without_thread_state(kept, 1);
  EXPECT_EQ(asked.load(), 6);
  empty_queue();
  // Each object is back to the single reference `kept` holds, so every deferred release was
  // applied exactly once.
  for (PyObject* obj : kept) {
    EXPECT_EQ(Py_REFCNT(obj), 1);
    Py_DECREF(obj);
  }
}

TEST(PyGil, NativeThreadKeepsItsThreadStateUntilReleased) {
  // Freeing a thread state runs Python code (here a thread-local object's
  // `__del__`): giving the lock up must not, only the explicit release.
  Finalizable f;
  // Data on a `threading.local` belongs to the thread that set it, so the worker's thread state
  // keeps the Finalizable object alive.
  py::Ref local = py::Ref::steal(PyRun_String("__import__('threading').local()", Py_eval_input,
                                              PyEval_GetBuiltins(), PyEval_GetBuiltins()));
  ASSERT_TRUE(local);
  Py_ssize_t after_gil = -1, after_release = -1;
  bool kept = false, freed = false;
  {
    py::AllowThreads nogil;
    std::thread([&] {
      {
        auto gil = py::Gil::acquire();
        ASSERT_TRUE(gil);
        py::Ref obj = py::Ref::steal(f.obj);
        ASSERT_EQ(PyObject_SetAttrString(local.get(), "value", obj.get()), 0);
      }
      // The lock was given up when `gil` left scope, but the thread state remains: `__del__` has
      // not run (`after_gil` is 0).
      kept = PyGILState_GetThisThreadState() != nullptr;
      {
        auto gil = py::Gil::acquire();
        after_gil = f.finalized();
      }
      // The explicit release frees the thread state, and with it the local's value, so `__del__`
      // runs once.
      py::release_thread_state();
      freed = PyGILState_GetThisThreadState() == nullptr;
      // Acquiring again creates a fresh thread state. As before, the lock is given up first and
      // then the thread state is released, so the thread does not exit holding one.
      auto gil = py::Gil::acquire();
      after_release = f.finalized();
      gil.reset();
      py::release_thread_state();
    }).join();
  }
  EXPECT_TRUE(kept);
  EXPECT_TRUE(freed);
  EXPECT_EQ(after_gil, 0);
  EXPECT_EQ(after_release, 1);
}

TEST(PyGil, NativeThreadTakesTheLock) {
  // `python_usable` is true once the environment has started the interpreter.
  ASSERT_TRUE(py::python_usable());
  long answer = 0;
  {
    py::AllowThreads nogil;
    std::thread([&] {
      auto gil = py::Gil::acquire();
      ASSERT_TRUE(gil);
      // The worker thread takes the lock itself and does arithmetic on Python ints. `answer` is
      // read on the main thread after the join.
      py::Ref n = py::Ref::steal(PyNumber_Multiply(PyLong_FromLong(6), PyLong_FromLong(7)));
      answer = PyLong_AsLong(n.get());
    }).join();
  }
  EXPECT_EQ(answer, 42);
}

}  // namespace
