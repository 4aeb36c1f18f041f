"""The provider behind a registered Python adapter: where and how the adapter is
called, the older method names, and the conversion of its answers and errors.

Adapter counters only grow, so tests use a scheme name of their own.
"""

import datetime
import os
import sys
import threading
import weakref

import pytest

import _zelknative._core as core

STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubs")


@pytest.fixture
def reg(process_state):
    return core.UrlAdapterRegistry()


@pytest.fixture
def key(reg):
    import uuid

    return "pa" + uuid.uuid4().hex[:10]


def drop_zelkurl():
    for name in [m for m in sys.modules if m == "zelkurl" or m.startswith("zelkurl.")]:
        del sys.modules[name]


@pytest.fixture
def zelkurl(monkeypatch):
    """The stand-in `zelkurl` package, importable for the test only."""
    drop_zelkurl()
    monkeypatch.syspath_prepend(STUBS)
    import zelkurl.url

    zelkurl.url.Url.built.clear()
    yield zelkurl.url
    drop_zelkurl()


@pytest.fixture
def no_zelkurl(monkeypatch):
    drop_zelkurl()
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != STUBS])
    yield
    drop_zelkurl()


def os_thread_name():
    try:
        with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


class Recorder:
    """Every method records (name, arguments, OS thread name) and answers plainly."""

    def __init__(self, name):
        self.name = name
        self.calls = []

    def schemes(self):
        return [self.name]

    def _note(self, method, *args):
        self.calls.append((method, args, os_thread_name()))

    def read_binary(self, url):
        self._note("read_binary", url)
        return b"data"

    def write_binary(self, url, data):
        self._note("write_binary", url, data)

    def exists(self, url):
        self._note("exists", url)
        return True

    def delete(self, url):
        self._note("delete", url)

    def list_dir(self, url):
        self._note("list_dir", url)
        return []

    def file_size(self, url):
        self._note("file_size", url)
        return 4

    def stat(self, url):
        self._note("stat", url)
        return core.DirEntry("k", str(url), False, 4)

    def is_dir(self, url):
        self._note("is_dir", url)
        return False

    def make_dirs(self, url, exist_ok):
        self._note("make_dirs", url, exist_ok)

    def copy(self, source, dest):
        self._note("copy", source, dest)

    def touch(self, url):
        self._note("touch", url)

    def is_writable(self, url):
        self._note("is_writable", url)
        return True

    def generate_self_authenticated_url(self, url, expiration_seconds):
        self._note("generate_self_authenticated_url", url, expiration_seconds)
        return None

    def change_token(self, url):
        self._note("change_token", url)
        return "t"

    def mark_changed(self, url):
        self._note("mark_changed", url)


def run_every_operation(reg, u, other):
    reg.read_binary(u)
    reg.write_binary(u, b"xy")
    reg.exists(u)
    reg.delete(u)
    reg.list_dir(u)
    reg.file_size(u)
    reg.stat(u)
    reg.is_dir(u)
    reg.make_dirs(u, True)
    reg.copy(u, other)
    reg.touch(u)
    reg.is_writable(u)
    reg.generate_self_authenticated_url(u, 90)
    reg.change_token(u)
    reg.mark_changed(u)


def test_adapter_gets_canonical_text_on_pool_threads(reg, key):
    rec = Recorder(key)
    reg.register(rec)
    u, other = f"{key.upper()}://bucket/a/../a/b", f"{key}://bucket/c"
    canonical = f"{key}://bucket/a/b"
    run_every_operation(reg, u, other)
    assert [c[0] for c in rec.calls] == [
        "read_binary", "write_binary", "exists", "delete", "list_dir", "file_size", "stat", "is_dir",
        "make_dirs", "copy", "touch", "is_writable", "generate_self_authenticated_url", "change_token",
        "mark_changed",
    ]
    for method, args, thread in rec.calls:
        assert type(args[0]) is str and args[0] == canonical, method
        if thread is not None:
            # Linux keeps 15 bytes of "zelk-native-worker".
            assert thread == "zelk-native-wor", method
    args = {c[0]: c[1] for c in rec.calls}
    assert args["write_binary"][1] == b"xy" and type(args["write_binary"][1]) is bytes
    assert args["make_dirs"][1] is True
    assert args["copy"] == (canonical, other)
    assert args["generate_self_authenticated_url"][1] == 90


class Legacy(Recorder):
    """Older names next to the current ones: only the older ones may be called."""

    def read_binary_content_from_url(self, url):
        self._note("read_binary_content_from_url", url)
        return b"old"

    def write_binary_content_to_url(self, url, data):
        self._note("write_binary_content_to_url", url, data)

    def delete_url(self, url):
        self._note("delete_url", url)

    def get_file_size(self, url):
        self._note("get_file_size", url)
        return 7

    def copy_url(self, source, dest):
        self._note("copy_url", source, dest)


def test_legacy_adapter_gets_zelkurl_objects_and_older_names(reg, key, zelkurl):
    rec = Legacy(key)
    reg.register(rec)
    u, other = f"{key}://b/k", f"{key}://b/other"
    run_every_operation(reg, u, other)
    called = [c[0] for c in rec.calls]
    for current in ["read_binary", "write_binary", "delete", "file_size", "copy"]:
        assert current not in called
    for older in ["read_binary_content_from_url", "write_binary_content_to_url", "delete_url", "get_file_size",
                  "copy_url", "exists", "stat", "make_dirs", "mark_changed", "change_token"]:
        assert older in called
    for method, args, _ in rec.calls:
        assert isinstance(args[0], zelkurl.Url) and args[0].text == u, method
    copy_args = next(c[1] for c in rec.calls if c[0] == "copy_url")
    assert [a.text for a in copy_args] == [u, other]
    assert reg.read_binary(u) == b"old" and reg.file_size(u) == 7


def test_legacy_copy_builds_the_source_argument_first(reg, key, zelkurl):
    rec = Legacy(key)
    reg.register(rec)
    with pytest.raises(OSError) as info:
        reg.copy(f"{key}://b/refuse", f"{key}://b/dest")
    assert type(info.value) is OSError
    assert str(info.value) == f"{key} copy failed: I/O error: ValueError: refused: {key}://b/refuse"
    assert zelkurl.Url.built == [] and rec.calls == []


def test_legacy_adapter_without_zelkurl_fails_every_operation(reg, key, no_zelkurl):
    rec = Legacy(key)
    reg.register(rec)
    u = f"{key}://b/k"
    for op in [lambda: reg.read_binary(u), lambda: reg.exists(u), lambda: reg.list_dir(u),
               lambda: reg.copy(u, u), lambda: reg.write_binary(u, b"")]:
        with pytest.raises(OSError) as info:
            op()
        assert type(info.value) is OSError
        assert "I/O error: ModuleNotFoundError: No module named 'zelkurl'" in str(info.value)
    assert rec.calls == []


class ProbeRaises(Recorder):
    def __getattr__(self, name):
        if name == "read_binary_content_from_url":
            raise RuntimeError("probe")
        raise AttributeError(name)


def test_a_raising_legacy_probe_means_current_names(reg, key):
    rec = ProbeRaises(key)
    reg.register(rec)
    assert reg.read_binary(f"{key}://b/k") == b"data"
    assert rec.calls[0][:2] == ("read_binary", (f"{key}://b/k",))


# ---- results ------------------------------------------------------------------------


class Answers:
    """Each method answers what the test put under its name."""

    def __init__(self, name, **answers):
        self.name = name
        self.answers = answers

    def schemes(self):
        return [self.name]

    def _answer(self, method):
        value = self.answers[method]
        return value() if callable(value) else value

    def read_binary(self, url):
        return self._answer("read_binary")

    def write_binary(self, url, data):
        return self._answer("write_binary")

    def exists(self, url):
        return self._answer("exists")

    def is_dir(self, url):
        return self._answer("is_dir")

    def is_writable(self, url):
        return self._answer("is_writable")

    def file_size(self, url):
        return self._answer("file_size")

    def list_dir(self, url):
        return self._answer("list_dir")

    def stat(self, url):
        return self._answer("stat")

    def change_token(self, url):
        return self._answer("change_token")

    def generate_self_authenticated_url(self, url, expiration_seconds):
        return self._answer("generate_self_authenticated_url")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class StrRaises:
    def __str__(self):
        raise ValueError("no text")


class StrSurrogate:
    def __str__(self):
        return "\ud800"


U = "://b/k"
OPS = {
    "read_binary": lambda reg, u: reg.read_binary(u),
    "write_binary": lambda reg, u: reg.write_binary(u, b"x"),
    "exists": lambda reg, u: reg.exists(u),
    "is_dir": lambda reg, u: reg.is_dir(u),
    "is_writable": lambda reg, u: reg.is_writable(u),
    "file_size": lambda reg, u: reg.file_size(u),
    "list_dir": lambda reg, u: reg.list_dir(u),
    "stat": lambda reg, u: reg.stat(u),
    "change_token": lambda reg, u: reg.change_token(u),
    "generate_self_authenticated_url": lambda reg, u: reg.generate_self_authenticated_url(u, 5),
}


@pytest.mark.parametrize(
    "method, answer, expected",
    [
        ("read_binary", bytearray(b"ab"), b"ab"),
        ("read_binary", [104, 105], b"hi"),
        ("read_binary", b"", b""),
        ("write_binary", None, "{url}"),
        ("write_binary", 42, "42"),
        ("write_binary", StrRaises(), "{url}"),
        ("write_binary", StrSurrogate(), "{url}"),
        ("exists", False, False),
        ("file_size", 2**64 - 1, 2**64 - 1),
        ("file_size", Index(9), 9),
        ("change_token", "etag:1", "etag:1"),
        ("generate_self_authenticated_url", None, None),
        ("generate_self_authenticated_url", "https://signed", "https://signed"),
    ],
)
def test_results_convert(reg, key, method, answer, expected):
    reg.register(Answers(key, **{method: answer}))
    u = key + U
    result = OPS[method](reg, u)
    assert result == (expected.format(url=u) if isinstance(expected, str) else expected)
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "method, answer",
    [
        ("read_binary", "text"),
        ("read_binary", [1, 256]),
        ("read_binary", 5),
        ("exists", 1),
        ("is_dir", None),
        ("is_writable", "yes"),
        ("file_size", -1),
        ("file_size", 2**64),
        ("file_size", 3.0),
        ("list_dir", 5),
        ("stat", object()),
        ("change_token", None),
    ],
)
def test_wrong_result_types_raise_type_error_naming_the_method(reg, key, method, answer):
    reg.register(Answers(key, **{method: answer}))
    with pytest.raises(TypeError) as info:
        OPS[method](reg, key + U)
    assert str(info.value).startswith(f'URL adapter for scheme "{key}" returned wrong type from {method}(): ')


def test_a_wrong_signed_url_is_a_plain_io_error(reg, key):
    reg.register(Answers(key, generate_self_authenticated_url=5))
    with pytest.raises(OSError) as info:
        reg.generate_self_authenticated_url(key + U, 5)
    assert type(info.value) is OSError
    assert str(info.value).startswith(f"{key} generate_self_authenticated_url failed: I/O error: TypeError: ")


# ---- optional methods ---------------------------------------------------------------------


class Bare:
    def __init__(self, name):
        self.name = name

    def schemes(self):
        return [self.name]


def test_optional_methods_absent_raising_and_added_later(reg, key):
    adapter = Bare(key)
    reg.register(adapter)
    u = key + U
    first, second = reg.change_token(u), reg.change_token(u)
    assert first.startswith("fresh:") and second.startswith("fresh:") and first != second
    assert reg.mark_changed(u) is None
    assert reg.generate_self_authenticated_url(u, 5) is None
    # A missing required method is a plain I/O failure, unlike make_dirs.
    with pytest.raises(OSError) as info:
        reg.touch(u)
    assert type(info.value) is OSError
    assert str(info.value).startswith(f"{key} touch failed: I/O error: AttributeError: ")

    def not_implemented(url):
        raise NotImplementedError

    adapter.change_token = not_implemented
    adapter.mark_changed = not_implemented
    assert reg.change_token(u).startswith("fresh:")
    assert reg.mark_changed(u) is None

    # Looked up at every call: a method added later is used at once.
    seen = []
    adapter.change_token = lambda url: "tok"
    adapter.mark_changed = lambda url: seen.append(url)
    adapter.generate_self_authenticated_url = lambda url, secs: f"{url}?e={secs}"
    assert reg.change_token(u) == "tok"
    assert reg.mark_changed(u) is None and seen == [u]
    assert reg.generate_self_authenticated_url(u, 7) == f"{u}?e=7"

    def bad(url):
        raise ValueError("nope")

    adapter.mark_changed = bad
    with pytest.raises(OSError) as info:
        reg.mark_changed(u)
    assert type(info.value) is OSError
    assert str(info.value) == f"{key} mark_changed failed: I/O error: ValueError: nope"


# ---- exceptions ------------------------------------------------------------------------


class Outer:
    class Failure(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("unprintable")


class Gone(FileNotFoundError):
    pass


class NoStr(NotImplementedError):
    def __str__(self):
        raise RuntimeError("unprintable")


class Raises:
    def __init__(self, name, exc):
        self.name, self.exc = name, exc

    def schemes(self):
        return [self.name]

    def read_binary(self, url):
        raise self.exc

    def write_binary(self, url, data):
        raise self.exc

    def make_dirs(self, url, exist_ok):
        raise self.exc


@pytest.mark.parametrize(
    "op, exc, cls, message",
    [
        ("read", Outer.Failure("boom"), OSError, "{key} read_binary failed: I/O error: Outer.Failure: boom"),
        ("read", BadStr(), OSError, "{key} read_binary failed: I/O error: BadStr: <exception str() failed>"),
        ("read", Gone("g"), FileNotFoundError, "{key} read_binary failed: I/O error: Gone: g"),
        ("read", FileExistsError("e"), OSError, "{key} read_binary failed: I/O error: FileExistsError: e"),
        # A lone surrogate has no UTF-8 form; only it is replaced, str() did not fail.
        ("read", ValueError("a\ud800b"), OSError, "{key} read_binary failed: I/O error: ValueError: a\ufffdb"),
        ("write", NotImplementedError(), NotImplementedError, ""),
        ("write", NoStr(), NotImplementedError, "<unprintable NoStr object>"),
        ("write", NotImplementedError("ro\udcff"), NotImplementedError, "ro\ufffd"),
        ("write", PermissionError("ro"), PermissionError, "{key} write_binary failed: I/O error: PermissionError: ro"),
        ("make_dirs", AttributeError("x"), NotImplementedError,
         'adapter for scheme "{key}" does not implement make_dirs()'),
        ("make_dirs", KeyError("k"), OSError, "{key} make_dirs failed: I/O error: KeyError: 'k'"),
    ],
)
def test_adapter_exceptions(reg, key, monkeypatch, op, exc, cls, message):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: unraisable.append(info.exc_value))
    reg.register(Raises(key, exc))
    call = {"read": lambda u: reg.read_binary(u), "write": lambda u: reg.write_binary(u, b"x"),
            "make_dirs": lambda u: reg.make_dirs(u, False)}[op]
    with pytest.raises(Exception) as info:
        call(key + U)
    assert type(info.value) is cls
    assert str(info.value) == message.format(key=key)
    # A write refusal whose text cannot be read is still reported, once.
    assert len(unraisable) == (1 if isinstance(exc, NoStr) else 0)


# ---- entries -------------------------------------------------------------------------


class Entry:
    def __init__(self, name="n", path="p", is_dir=False, **attrs):
        self.name, self.path, self._is_dir = name, path, is_dir
        self.__dict__.update(attrs)

    def is_dir(self):
        return self._is_dir


class RaisingSize(Entry):
    @property
    def size(self):
        raise RuntimeError("size")


def never():
    raise AssertionError("mtime_datetime must not be called")


JAN_2024 = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)


@pytest.mark.parametrize(
    "entry, size, mtime",
    [
        (Entry(), 0, None),
        (Entry(size=-1), 0, None),
        (Entry(size=3.5), 0, None),
        (Entry(size=None), 0, None),
        (RaisingSize(), 0, None),
        (Entry(size=Index(12)), 12, None),
        (Entry(mtime_secs=1.5, mtime_datetime=never), 0, 1.5),
        (Entry(mtime_secs=7), 0, 7.0),
        (Entry(mtime_secs=None, mtime_datetime=lambda: JAN_2024), 0, 1704067200.0),
        (Entry(mtime_secs="1.5", mtime_datetime=lambda: JAN_2024), 0, 1704067200.0),
        (Entry(mtime_datetime=lambda: 5), 0, None),
        (Entry(mtime_secs=2.0**62), 0, 2.0**62),
    ],
)
def test_duck_typed_entries(reg, key, entry, size, mtime):
    reg.register(Answers(key, stat=entry, list_dir=[entry, Entry(name="second", is_dir=True)]))
    got = reg.stat(key + U)
    assert (got.name, got.path, got.is_dir(), got.size, got.mtime_secs) == ("n", "p", False, size, mtime)
    listed = reg.list_dir(key + U)
    assert [(e.name, e.is_dir()) for e in listed] == [("n", False), ("second", True)]


class IsDirAttribute:
    name, path, is_dir = "n", "p", True


class IsDirRaises(Entry):
    def is_dir(self):
        raise FileNotFoundError("gone")


@pytest.mark.parametrize(
    "bad",
    [Entry(name=3), Entry(path=b"p"), IsDirAttribute(), IsDirRaises(), Entry(is_dir=1), object()],
)
def test_unusable_entries_fail_the_whole_listing(reg, key, bad):
    reg.register(Answers(key, list_dir=[Entry(), Entry(), bad]))
    with pytest.raises(TypeError) as info:
        reg.list_dir(key + U)
    assert str(info.value).startswith(f'URL adapter for scheme "{key}" returned wrong type from list_dir(): ')


def test_listing_iteration_errors_and_unusable_times(reg, key):
    def half_way():
        yield Entry()
        raise PermissionError("stop")

    reg.register(Answers(key, list_dir=half_way, stat=Entry(mtime_secs=-1.0)))
    with pytest.raises(PermissionError) as info:
        reg.list_dir(key + U)
    assert str(info.value) == f"{key} list_dir failed: I/O error: PermissionError: stop"
    with pytest.raises(OSError) as info:
        reg.stat(key + U)
    assert type(info.value) is OSError
    assert str(info.value).startswith(f"{key} stat failed: I/O error: python adapter task failed: ")


# ---- threads and lifetime ------------------------------------------------------------------


class Reentrant(Bare):
    def __init__(self, name, reg, target, swallow):
        super().__init__(name)
        self.reg, self.target, self.swallow, self.seen = reg, target, swallow, []

    def read_binary(self, url):
        try:
            return self.reg.read_binary(self.target)
        except RuntimeError as e:
            self.seen.append(str(e))
            if not self.swallow:
                raise
            return b"guarded"


def test_blocking_calls_from_inside_an_adapter_are_refused(reg, key, tmp_path):
    target = tmp_path / "f"
    target.write_bytes(b"native")
    adapter = Reentrant(key, reg, str(target), swallow=True)
    reg.register(adapter)
    assert reg.read_binary(key + U) == b"guarded"
    assert adapter.seen[0].startswith("Cannot call synchronous `read_binary` from within the zelk-native async runtime.")
    adapter.swallow = False
    with pytest.raises(OSError) as info:
        reg.read_binary(key + U)
    assert type(info.value) is OSError
    assert str(info.value) == f"{key} read_binary failed: I/O error: RuntimeError: {adapter.seen[1]}"


def test_concurrent_calls_run_on_separate_pool_threads(reg, key):
    # Both reads must be inside the adapter at once to pass the barrier: each
    # holds its own pool thread and the callers wait without the interpreter lock.
    barrier = threading.Barrier(2, timeout=30)
    threads_seen = []

    class Meeting(Bare):
        def read_binary(self, url):
            threads_seen.append(threading.get_native_id())
            barrier.wait()
            return url.encode()

    reg.register(Meeting(key))
    results = {}

    def read(name):
        results[name] = reg.read_binary(f"{key}://b/{name}")

    workers = [threading.Thread(target=read, args=(n,)) for n in ("a", "b")]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == {"a": f"{key}://b/a".encode(), "b": f"{key}://b/b".encode()}
    assert len(set(threads_seen)) == 2


def test_the_adapter_is_released_once_unregistered(reg, key):
    adapter = Recorder(key)
    ref = weakref.ref(adapter)
    reg.register(adapter)
    reg.read_binary(key + U)
    reg.write_binary(key + U, b"x")
    reg.unregister(key)
    del adapter
    # A reference dropped on a pool thread without the lock is released the
    # next time a thread takes it; one more call makes sure of that.
    reg.schemes()
    assert ref() is None


def test_an_adapter_call_running_at_exit_does_not_crash_the_process(run_python):
    # The adapter's Python code gives the interpreter lock up now and then;
    # taking it back during finalisation ends its pool thread.
    code = """
import threading
import _zelknative._core as core

inside = threading.Event()

class Spin:
    def schemes(self):
        return ["spin"]
    def read_binary(self, url):
        inside.set()
        while True:
            pass

reg = core.UrlAdapterRegistry()
reg.register(Spin())
threading.Thread(target=reg.read_binary, args=("spin://k",), daemon=True).start()
inside.wait()
"""
    for _ in range(3):
        done = run_python(code)
        assert done.returncode == 0, done.stderr


def test_adapter_serves_exit_callbacks_whatever_their_order(run_python):
    # The interpreter is not finalising while exit callbacks run, also those
    # registered before the module, which run after its own.
    code = """
import atexit

def late_callback():
    try:
        print("called", reg.read_binary("memo://b/k"))
    except OSError as e:
        print("refused:", e)

atexit.register(late_callback)

import _zelknative._core as core

class Memo:
    def schemes(self):
        return ["memo"]
    def read_binary(self, url):
        return b"x"

reg = core.UrlAdapterRegistry()
reg.register(Memo())
assert reg.read_binary("memo://b/k") == b"x"
"""
    done = run_python(code)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "called b'x'\n"
