/*
 * Defines the Python class `DirEntry` and converts between its value and the storage layer's
 * directory entries. Python keeps the modification time as a double of seconds, while the storage
 * layer keeps a nanosecond time point. `time_from_seconds` rounds the fraction exactly through
 * `nanos_of_fraction`, and `seconds_from_time` goes back. The type's slots read the `PyDirEntry`
 * payload through `entry_of`, and the datetime methods import `datetime` on each call to build
 * aware UTC values. `make`, `from_storage` and `as_dir_entry` use the class that `register_in`
 * adds.
 */
#include "dir_entry.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace zelk_native::dir_entry {

using zelk_storage::adapter::Time;
using zelk_storage::adapter::TimeRep;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// 2^63 as a double; every accepted time lies below it.
constexpr double kSecondsLimit = 9223372036854775808.0;

// The nanoseconds of a fraction in [0, 1), rounded to nearest, ties to even.
// Computed exactly: the fraction is m * 2^-s with m < 2^53, so m * 10^9 fits
// in 128 bits and the rounding sees the exact remainder.
std::int64_t nanos_of_fraction(double fraction) {
  // Zero leaves at once; for every other input, frexp gives a mantissa in [0.5, 1).
  if (fraction == 0.0) return 0;
  int exp = 0;
  const double f = std::frexp(fraction, &exp);  // fraction = f * 2^exp, f in [0.5, 1)
  // Scaling f by 2^53 gives an integer in [2^52, 2^53) with no loss, because a double holds 53
  // significant bits.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(f, 53));
  // The fraction is below 1, so exp is at most 0. For 0.5: f = 0.5, exp = 0, mantissa = 2^52,
  // shift = 53.
  const int shift = 53 - exp;  // fraction = mantissa / 2^shift, shift >= 53
  // mantissa * 10^9 < 2^83: beyond a shift of 84 the value is below one half.
  if (shift > 84) return 0;
  // The product stays below 2^83, so 128 bits hold it. For 0.5 it is 2^52 * 10^9, which shifted
  // right by 53 gives 500000000 with remainder 0.
  const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * kNanosPerSecond;
  const unsigned __int128 quotient = product >> shift;
  const unsigned __int128 remainder = product - (quotient << shift);
  // The remainder that sits exactly halfway between two whole nanoseconds.
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  std::int64_t nanos = static_cast<std::int64_t>(quotient);
  // Above half rounds up. Exactly half rounds up only from an odd quotient, so 3.5 ns becomes 4
  // and 2.5 ns stays 2.
  if (remainder > half || (remainder == half && (nanos & 1) != 0)) ++nanos;
  return nanos;
}

// Python's notion of a printable character, as repr() of a str uses it.
bool printable(Py_UCS4 ch) { return ch == ' ' || Py_UNICODE_ISPRINTABLE(ch); }

// The quoted form used by `repr`: double quotes, backslash escapes for the
// quote, the backslash, tab, CR, LF and NUL, \u{hex} for other characters
// that are not printable. Invalid UTF-8 cannot occur: the texts come from
// Python str objects or were decoded lossily by the storage layer.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, else four.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut short at the end of the text is clamped, so the loop never reads past it.
    if (i + len > text.size()) len = text.size() - i;
    // The mask keeps the lead byte's payload bits (0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes). For
    // "é" = C3 A9, ch = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    Py_UCS4 ch = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) ch = (ch << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(ch)) {
          // A printable character is copied as its original bytes, not encoded again.
          out.append(text.substr(i, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch));
        }
    }
    i += len;
  }
  out += '"';
}

// Assumes `self` is a `DirEntry` instance, which holds for the slots and methods of this class.
PyDirEntry& entry_of(PyObject* self) { return *py::payload<PyDirEntry>(self); }

// datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
PyObject* utc_datetime(double seconds) {
  py::Ref datetime = py::Ref::steal(PyImport_ImportModule("datetime"));
  if (!datetime) return nullptr;
  py::Ref cls = py::Ref::steal(PyObject_GetAttrString(datetime.get(), "datetime"));
  // Each lookup runs only if the one before succeeded, so the first failure leaves its exception
  // set and falls through to the null check.
  py::Ref tz = cls ? py::Ref::steal(PyObject_GetAttrString(datetime.get(), "timezone")) : py::Ref();
  py::Ref utc = tz ? py::Ref::steal(PyObject_GetAttrString(tz.get(), "utc")) : py::Ref();
  if (!utc) return nullptr;
  // "dO" passes the seconds as a Python float and the UTC timezone as an object; this gives a new
  // datetime, or null with an exception set.
  return PyObject_CallMethod(cls.get(), "fromtimestamp", "dO", seconds, utc.get());
}

// --- Python surface ---------------------------------------------------------

PyObject* entry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // Omitted `size` and `mtime_secs` keep the initial values of `e` (0 and none), which the class
    // doc shows as size=0 and mtime_secs=None.
    static constexpr auto sig = py::signature("DirEntry", py::arg("name"), py::arg("path"), py::arg("is_dir"),
                                              py::opt("size"), py::opt("mtime_secs"));
    PyDirEntry e;
    py::LenientBool is_dir;
    if (!sig.parse_tuple(args, kwargs, e.name, e.path, is_dir, e.size, e.mtime_secs)) return nullptr;
    e.is_dir = is_dir.value;
    return py::construct<PyDirEntry>(type, std::move(e));
  });
}

PyObject* get_name(PyObject* self, void*) { return py::str(entry_of(self).name); }
PyObject* get_path(PyObject* self, void*) { return py::str(entry_of(self).path); }
// `size` is unsigned 64-bit, so every value converts without a sign.
PyObject* get_size(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(entry_of(self).size); }
PyObject* get_mtime_secs(PyObject* self, void*) {
  const auto& secs = entry_of(self).mtime_secs;
  // No time gives None, not an exception, unlike `mtime()`.
  if (!secs) Py_RETURN_NONE;
  return PyFloat_FromDouble(*secs);
}

PyObject* is_dir(PyObject* self) { return PyBool_FromLong(entry_of(self).is_dir); }
PyObject* is_file(PyObject* self) { return PyBool_FromLong(!entry_of(self).is_dir); }

PyObject* mtime(PyObject* self) {
  const auto& secs = entry_of(self).mtime_secs;
  // The same condition raises AttributeError here, while `mtime_datetime` gives the earliest
  // datetime for it.
  if (!secs) return py::raise(PyExc_AttributeError, "mtime is unavailable for this entry");
  return utc_datetime(*secs);
}

// datetime.datetime.min.replace(tzinfo=datetime.timezone.utc): aware, so
// comparing it with a real modification time never mixes naive and aware.
PyObject* earliest_datetime() {
  // Follows the same chain as utc_datetime: any failed lookup leaves its exception set and ends in
  // null.
  py::Ref datetime = py::Ref::steal(PyImport_ImportModule("datetime"));
  if (!datetime) return nullptr;
  py::Ref cls = py::Ref::steal(PyObject_GetAttrString(datetime.get(), "datetime"));
  py::Ref min = cls ? py::Ref::steal(PyObject_GetAttrString(cls.get(), "min")) : py::Ref();
  py::Ref tz = min ? py::Ref::steal(PyObject_GetAttrString(datetime.get(), "timezone")) : py::Ref();
  py::Ref utc = tz ? py::Ref::steal(PyObject_GetAttrString(tz.get(), "utc")) : py::Ref();
  if (!utc) return nullptr;
  // Reached only when `utc` is set, which implies `min` was fetched. The call is
  // `min.replace(tzinfo=utc)`, with an empty positional tuple.
  py::Ref replace = py::Ref::steal(PyObject_GetAttrString(min.get(), "replace"));
  py::Ref no_args = py::Ref::steal(PyTuple_New(0));
  py::Ref kwargs = py::Ref::steal(PyDict_New());
  if (!replace || !no_args || !kwargs || PyDict_SetItemString(kwargs.get(), "tzinfo", utc.get()) < 0) return nullptr;
  return PyObject_Call(replace.get(), no_args.get(), kwargs.get());
}

PyObject* mtime_datetime(PyObject* self) {
  const auto& secs = entry_of(self).mtime_secs;
  if (!secs) return earliest_datetime();
  // A time that fits returns its datetime directly.
  if (PyObject* shown = utc_datetime(*secs)) return shown;
  // Any float is accepted at construction, as adapters build entries from
  // whatever their stat gave; one that no datetime can hold (NaN, an
  // infinity, a year past 9999 or before 1) sorts as an entry without a
  // time. The classes are those fromtimestamp raises for its range alone.
  if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_OSError)) {
    // Any other error, such as a failed import of `datetime`, propagates unchanged.
    return nullptr;
  }
  // The range error is dropped before the fallback builds a new object.
  PyErr_Clear();
  return earliest_datetime();
}

// The modification time is left out. For example, a name "a" TAB "b" of size 3 shows as
// DirEntry(name="a\tb", path=..., is_dir=false, size=3).
PyObject* entry_repr(PyObject* self) {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const PyDirEntry& e = entry_of(self);
    std::string text = "DirEntry(name=";
    append_quoted(text, e.name);
    text += ", path=";
    append_quoted(text, e.path);
    text += fmt::format(", is_dir={}, size={})", e.is_dir ? "true" : "false", e.size);
    return py::str(text);
  });
}

// The part before "--" is the text signature that Python's introspection reads; the rest is the
// docstring.
constexpr const char* kEntryDoc =
    "DirEntry(name, path, is_dir, size=0, mtime_secs=None)\n--\n\n"
    "One directory entry or stat result.\n\n"
    "``name`` is the entry's name, ``path`` its full URL or path, ``size`` its\n"
    "length in bytes and ``mtime_secs`` its modification time in seconds since\n"
    "the Unix epoch (UTC), or None when the back end reported none, as for a\n"
    "cloud prefix. Entries are immutable. ``is_dir()``, ``is_file()``,\n"
    "``mtime()`` and ``mtime_datetime()`` are methods, as in ``os.DirEntry``.";

PyMethodDef entry_methods[] = {
    py::method_noargs<&is_dir>("is_dir", "is_dir($self)\n--\n\nWhether the entry is a directory (or a prefix with children)."),
    py::method_noargs<&is_file>("is_file", "is_file($self)\n--\n\nThe negation of ``is_dir()``."),
    py::method_noargs<&mtime>(
        "mtime",
        "mtime($self)\n--\n\n"
        "The modification time as an aware UTC datetime.\n\n"
        "Raises AttributeError when the entry has no modification time."),
    py::method_noargs<&mtime_datetime>(
        "mtime_datetime",
        "mtime_datetime($self)\n--\n\n"
        "As ``mtime()``, but an entry without a modification time, or with\n"
        "one that no datetime can hold, gives the earliest representable\n"
        "datetime, still timezone-aware (UTC)."),
    py::end_of_methods(),
};

// Every entry has a getter and no setter, so the attributes are read-only and an entry cannot
// change after construction.
PyGetSetDef entry_getset[] = {
    {"name", &get_name, nullptr, "The entry's name.", nullptr},
    {"path", &get_path, nullptr, "The entry's full URL or path.", nullptr},
    {"size", &get_size, nullptr, "Size in bytes.", nullptr},
    {"mtime_secs", &get_mtime_secs, nullptr,
     "Modification time in seconds since the Unix epoch (UTC), or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot entry_slots[] = {
    {Py_tp_doc, const_cast<char*>(kEntryDoc)},
    {Py_tp_new, reinterpret_cast<void*>(entry_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<PyDirEntry>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_repr)},
    {Py_tp_methods, entry_methods},
    {Py_tp_getset, entry_getset},
    {0, nullptr},
};

// The qualified name puts the class in the module `_zelknative._core`.
PyType_Spec entry_spec = {"_zelknative._core.DirEntry", 0, 0, Py_TPFLAGS_DEFAULT, entry_slots};

}  // namespace

zelk::Result<Time, std::string> time_from_seconds(double seconds) {
  // For example, 1.5 passes both tests, and -1.0 or 2^63 fails with the message below.
  if (!(seconds >= 0.0) || !(seconds < kSecondsLimit)) {
    // NaN fails both tests; negative zero passes the first.
    return zelk::unexpected(
        fmt::format("modification time of {} seconds is outside 0 to 2^63 seconds since the epoch", seconds));
  }
  // For 1.5: whole = 1, secs = 1, the fraction 0.5 gives 500000000 ns, and the count is
  // 1500000000.
  const double whole = std::floor(seconds);
  std::int64_t secs = static_cast<std::int64_t>(whole);
  std::int64_t nanos = nanos_of_fraction(seconds - whole);
  // A fraction just below 1, such as 1 - 2^-53, rounds to 10^9 ns; that carries into a whole
  // second.
  if (nanos == kNanosPerSecond) {
    ++secs;
    nanos = 0;
  }
  // Both parts are cast to TimeRep before the multiply, so the product is formed in TimeRep.
  const TimeRep count = static_cast<TimeRep>(secs) * kNanosPerSecond + nanos;
  return Time(Time::duration(count));
}

std::optional<double> seconds_from_time(const Time& time) {
  const TimeRep count = time.time_since_epoch().count();
  // A time before the epoch has no seconds value.
  if (count < 0) return std::nullopt;
  // Whole seconds and leftover nanoseconds are converted separately: count 1500000001 gives 1 +
  // 0.500000001.
  const TimeRep secs = count / kNanosPerSecond;
  const TimeRep nanos = count % kNanosPerSecond;
  return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

PyDirEntry PyDirEntry::from(const zelk_storage::adapter::DirEntry& entry) {
  PyDirEntry e;
  e.name = entry.name;
  e.path = entry.path;
  e.is_dir = entry.is_dir;
  e.size = entry.size;
  // An entry whose time lies before the epoch gets no `mtime_secs`, the same as an entry that has
  // no time at all.
  if (entry.mtime) e.mtime_secs = seconds_from_time(*entry.mtime);
  return e;
}

zelk::Result<zelk_storage::adapter::DirEntry, std::string> PyDirEntry::to_storage() const {
  zelk_storage::adapter::DirEntry e;
  e.name = name;
  e.path = path;
  e.is_dir = is_dir;
  e.size = size;
  if (mtime_secs) {
    auto time = time_from_seconds(*mtime_secs);
    // The only failure is a time that `time_from_seconds` refuses; its message is passed on
    // unchanged.
    if (!time) return zelk::unexpected(std::move(time).error());
    e.mtime = *time;
  }
  return e;
}

PyObject* make(PyDirEntry entry) { return py::new_object<PyDirEntry>(std::move(entry)); }

PyObject* from_storage(const zelk_storage::adapter::DirEntry& entry) {
  return py::guard<PyObject*>(nullptr, [&] { return make(PyDirEntry::from(entry)); });
}

// The list is created at full length with empty slots. On a failed item it is dropped by its Ref,
// and list deallocation skips the slots that were never set.
PyObject* list_from_storage(const std::vector<zelk_storage::adapter::DirEntry>& entries) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& entry : entries) {
    PyObject* item = from_storage(entry);
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the item's reference.
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

const PyDirEntry* as_dir_entry(PyObject* obj) noexcept {
  // Before `register_in` has run there is no class, so every object gives null.
  PyTypeObject* type = py::class_of<PyDirEntry>().get();
  if (!type || !PyObject_TypeCheck(obj, type)) return nullptr;
  auto* box = reinterpret_cast<py::Box<PyDirEntry>*>(obj);
  // Only a box whose value was fully constructed gives a pointer; any other box gives null, as a
  // foreign object does.
  return box->constructed ? &box->value() : nullptr;
}

py::Status register_in(PyObject* module) { return py::add_class<PyDirEntry>(module, entry_spec); }

}  // namespace zelk_native::dir_entry
