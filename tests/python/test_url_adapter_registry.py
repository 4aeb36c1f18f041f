"""UrlAdapterRegistry: the blocking road, adapter registration and statistics.

Every test runs under the `process_state` fixture, so registrations, aliases
and the strict sync-context flag are restored afterwards. Adapter counters
only grow, so tests that read them use a scheme name of their own.
"""

import asyncio
import http.server
import math
import os
import threading
import uuid

import pytest

import _zelknative._core as core

BUILTINS = ["abfs", "abfss", "file", "gs", "http", "https", "relative", "s3"]


@pytest.fixture
def reg(process_state):
    return core.UrlAdapterRegistry()


def fresh_scheme():
    return "t" + uuid.uuid4().hex[:12]


class MemFS:
    """An in-memory adapter with the current method names; URLs are keys."""

    def __init__(self, *names):
        self.names = list(names)
        self.files = {}
        self.calls = []
        self.mtime = None

    def schemes(self):
        return self.names

    def _children(self, url):
        prefix = url.rstrip("/") + "/"
        return sorted(k for k in self.files if k.startswith(prefix) and "/" not in k[len(prefix):])

    def read_binary(self, url):
        self.calls.append(("read_binary", url))
        if url not in self.files:
            raise FileNotFoundError(f"no such key: {url}")
        return self.files[url]

    def write_binary(self, url, data):
        self.calls.append(("write_binary", url))
        self.files[url] = data

    def exists(self, url):
        return url in self.files or bool(self._children(url))

    def delete(self, url):
        del self.files[url]

    def list_dir(self, url):
        return [core.DirEntry(k.rsplit("/", 1)[1], k, False, len(self.files[k])) for k in self._children(url)]

    def file_size(self, url):
        return len(self.files[url])

    def stat(self, url):
        return core.DirEntry(url.rsplit("/", 1)[1], url, False, len(self.files.get(url, b"")), self.mtime)

    def is_dir(self, url):
        return bool(self._children(url))

    def make_dirs(self, url, exist_ok):
        self.calls.append(("make_dirs", url, exist_ok))

    def copy(self, source, dest):
        self.files[dest] = self.files[source]

    def touch(self, url):
        self.files.setdefault(url, b"")

    def is_writable(self, url):
        self.calls.append(("is_writable", url))
        return True

    def change_token(self, url):
        return f"tok:{len(self.files)}"

    def mark_changed(self, url):
        self.calls.append(("mark_changed", url))

    def generate_self_authenticated_url(self, url, expiration_seconds):
        return f"{url}?expires={expiration_seconds}"


# ---- construction, repr, URL steps --------------------------------------------


def test_repr_and_schemes_list_the_builtin_names(reg):
    assert repr(reg) == "UrlAdapterRegistry(schemes=[abfs, abfss, file, gs, http, https, relative, s3])"
    assert reg.schemes() == BUILTINS
    assert all(reg.has_scheme(name) for name in BUILTINS)


@pytest.mark.parametrize(
    "url, message",
    [
        ("nope://b/k", "no URL adapter registered for scheme: nope"),
        ("NoPe://b/k", "no URL adapter registered for scheme: nope"),
        ("://x", "no URL adapter registered for scheme: "),
        ("<UNREGISTERED>/x", "no URL adapter registered for scheme: alias; alias not registered: <UNREGISTERED>"),
        ("api://svc/x", "no URL adapter registered for scheme: api"),
    ],
)
def test_scheme_without_provider_raises_value_error(reg, url, message):
    with pytest.raises(ValueError) as info:
        reg.read_binary(url)
    assert str(info.value) == message


# A token that expansion leaves in place is one that is not registered: every call
# that meets it names it, whichever road and whichever end of a copy.
UNREGISTERED_ALIAS_CALLS = [
    (lambda reg, local: reg.read_binary("<NOPE>/x"), ValueError),
    (lambda reg, local: reg.exists(" <NOPE>/x"), ValueError),
    (lambda reg, local: reg.list_dir("<NOPE>"), ValueError),
    (lambda reg, local: reg.write_string("<NOPE>/x", "x"), ValueError),
    (lambda reg, local: reg.delete("<NOPE>/x"), ValueError),
    (lambda reg, local: reg.copy("<NOPE>/x", local), ValueError),
    (lambda reg, local: reg.copy(local, "<NOPE>/x"), OSError),
    (lambda reg, local: asyncio.run(awaited(lambda: reg.read_binary_async("<NOPE>/x"))), ValueError),
    (lambda reg, local: asyncio.run(awaited(lambda: reg.write_binary_async("<NOPE>/x", b"x"))), ValueError),
    (lambda reg, local: asyncio.run(awaited(lambda: reg.copy_async(local, "<NOPE>/x"))), OSError),
]


async def awaited(call):
    return await call()


@pytest.mark.parametrize("call, exc", UNREGISTERED_ALIAS_CALLS)
def test_an_alias_that_is_not_registered_is_named(aliases, tmp_path, call, exc):
    reg = core.UrlAdapterRegistry()
    local = str(tmp_path / "f")
    with open(local, "w") as f:
        f.write("x")
    with pytest.raises(exc) as info:
        call(reg, local)
    assert type(info.value) is exc
    assert "adapter registered for scheme: alias; alias not registered: <NOPE>" in str(info.value)


def test_missing_objects_name_scheme_key_and_method(reg, tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError, match=r"^file read_binary failed: I/O error: "):
        reg.read_binary(str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError, match=r"^file stat failed: "):
        reg.stat(str(tmp_path / "missing"))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError, match=r"^relative read_string failed: "):
        reg.read_string("no/such/file")


# ---- the blocking road on local files ------------------------------------------


def test_local_files_every_operation(reg, tmp_path):
    d = tmp_path / "d"
    assert reg.make_dirs(str(d / "sub"), True) is None
    reg.make_dirs(str(d / "sub"), True)
    with pytest.raises(FileExistsError):
        reg.make_dirs(str(d / "sub"), False)
    a = str(d / "a.bin")
    assert reg.write_binary(a, b"\x00abc") == a
    assert reg.write_string(str(d / "t.txt"), "h\u00e9") == str(d / "t.txt")
    assert reg.read_binary(a) == b"\x00abc"
    assert reg.read_string(str(d / "t.txt")) == "h\u00e9"
    assert (reg.exists(a), reg.exists(str(d / "nope"))) == (True, False)
    assert (reg.is_dir(str(d)), reg.is_dir(a)) == (True, False)
    assert reg.file_size(a) == 4
    st = reg.stat(a)
    assert (st.name, st.path, st.is_dir(), st.size) == ("a.bin", a, False, 4)
    assert st.mtime_secs == pytest.approx(os.stat(a).st_mtime, abs=1e-6)
    assert sorted((e.name, e.is_dir()) for e in reg.list_dir(str(d))) == [
        ("a.bin", False), ("sub", True), ("t.txt", False)]
    assert reg.list_dir(str(d / "sub")) == []
    assert reg.copy(a, str(d / "b.bin")) is None
    assert (d / "b.bin").read_bytes() == b"\x00abc"
    assert reg.touch(str(d / "empty")) is None and (d / "empty").read_bytes() == b""
    assert reg.is_writable(str(d / "x")) is True
    assert reg.generate_self_authenticated_url(a, 60) is None
    before = reg.change_token(str(d))
    assert reg.mark_changed(str(d)) is None
    assert (d / "index.zelk.json").exists()
    assert reg.change_token(str(d)) != before
    assert reg.delete(a) is None and not os.path.exists(a)
    with pytest.raises(FileNotFoundError, match=r"^file delete failed: "):
        reg.delete(a)


def test_local_times_convert_to_epoch_seconds(reg, tmp_path):
    p = tmp_path / "f"
    p.write_bytes(b"x")
    os.utime(p, ns=(1_500_000_000, 1_500_000_000))
    assert reg.stat(str(p)).mtime_secs == 1.5
    os.utime(p, ns=(-10_000_000_000, -10_000_000_000))
    assert reg.stat(str(p)).mtime_secs is None


def test_aliases_expand_before_everything(reg, aliases, tmp_path):
    aliases.register("DATA", str(tmp_path), 8, "test")
    assert reg.write_binary("<DATA>/a.bin", b"x") == str(tmp_path / "a.bin")
    assert reg.read_binary("<DATA>/a.bin") == b"x"
    # The parser catches a token that the textual test misses.
    assert reg.read_binary("  <DATA>/a.bin") == b"x"
    reg.copy("<DATA>/a.bin", "<DATA>/b.bin")
    assert sorted(e.name for e in reg.list_dir("<DATA>")) == ["a.bin", "b.bin"]
    # The scheme key is taken from the expanded URL.
    with pytest.raises(FileNotFoundError, match="^file read_binary failed: "):
        reg.read_binary("<DATA>/missing")


@pytest.mark.parametrize(
    "content, encoding, expected",
    [
        (b"\xef\xbb\xbfhi", "utf-8", "\ufeffhi"),
        (b"\xc3\xa9", "UTF8", "\u00e9"),
        (b"\xc3\xa9", "Utf-8", "\u00e9"),
        (b"\xef\xbb\xbfhi", "utf-8-sig", "hi"),
        (b"\xe9", "latin-1", "\u00e9"),
        (b"\xc3\xa9", "utf_8", "\u00e9"),
    ],
)
def test_read_string_decodes(reg, tmp_path, content, encoding, expected):
    p = tmp_path / "f"
    p.write_bytes(content)
    assert reg.read_string(str(p), encoding) == expected


@pytest.mark.parametrize(
    "content, encoding, exc, message",
    [
        (b"a\xffb", "utf-8", ValueError, "invalid utf-8 sequence of 1 bytes from index 1"),
        (b"ab\xe2\x82", "utf-8", ValueError, "incomplete utf-8 byte sequence from index 2"),
        (b"\xe2\x82x", "UTF8", ValueError, "invalid utf-8 sequence of 2 bytes from index 0"),
        (b"\xed\xa0\x80", "utf8", ValueError, "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"\xf0\x9f\x98", "utf-8", ValueError, "incomplete utf-8 byte sequence from index 0"),
        (b"a\xffb", "utf_8", UnicodeDecodeError, None),
        (b"abc", "no-such-codec", LookupError, None),
    ],
)
def test_read_string_decoding_failures(reg, tmp_path, content, encoding, exc, message):
    p = tmp_path / "f"
    p.write_bytes(content)
    with pytest.raises(exc) as info:
        reg.read_string(str(p), encoding=encoding)
    if message is not None:
        assert type(info.value) is exc and str(info.value) == message


def test_write_string_encodings(reg, tmp_path):
    p = str(tmp_path / "f")
    reg.write_string(p, "\u00e9", "latin-1")
    assert open(p, "rb").read() == b"\xe9"
    reg.write_string(p, "\u20ac", encoding="UTF8")
    assert open(p, "rb").read() == "\u20ac".encode()
    # Encoding comes before provider resolution: the scheme is never looked at.
    with pytest.raises(UnicodeEncodeError):
        reg.write_string("nope://b/k", "\u20ac", "latin-1")
    with pytest.raises(LookupError):
        reg.write_string("nope://b/k", "x", "no-such-codec")
    with pytest.raises(UnicodeEncodeError):
        reg.write_string(p, "\ud800", "latin-1")


class MyBytes(bytes):
    pass


def test_argument_conversion_comes_first(reg, tmp_path):
    p = str(tmp_path / "f")
    for bad in (bytearray(b"x"), memoryview(b"x"), "x"):
        with pytest.raises(TypeError, match="'data' must be bytes"):
            reg.write_binary("nope://b/k", bad)
    assert reg.write_binary(p, MyBytes(b"sub")) == p and open(p, "rb").read() == b"sub"
    with pytest.raises(TypeError, match="'encoding'"):
        reg.read_string(p, None)
    with pytest.raises(TypeError, match="'exist_ok' must be bool"):
        reg.make_dirs(p, 1)
    with pytest.raises(TypeError, match="'url' must be str"):
        reg.exists(b"/x")
    with pytest.raises(TypeError):
        reg.make_dirs(p)
    with pytest.raises(TypeError, match="'scheme_name' must be str"):
        reg.has_scheme(None)
    with pytest.raises(TypeError):
        core.UrlAdapterRegistry(1)


@pytest.mark.parametrize(
    "expiry, exc",
    [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ("1", TypeError)],
)
def test_signed_url_expiry_is_checked_before_anything(reg, expiry, exc):
    with pytest.raises(exc, match="expiration_seconds"):
        reg.generate_self_authenticated_url("nope://b/k", expiry)


@pytest.mark.parametrize("expiry", [0, 2**63, 2**64 - 1])
def test_signed_url_takes_every_unsigned_64_bit_expiry(reg, tmp_path, expiry):
    key = fresh_scheme()
    reg.register(MemFS(key))
    # An adapter gets the caller's number unchanged, beyond nanosecond range too.
    assert reg.generate_self_authenticated_url(f"{key}://b/k", expiry) == f"{key}://b/k?expires={expiry}"
    assert reg.generate_self_authenticated_url(str(tmp_path), expiry) is None


# ---- the blocking-call guard ----------------------------------------------------


async def on_worker(fn):
    """Runs fn on a runtime blocking-pool thread; returns its result or exception."""
    box = {}

    def call():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            box["error"] = e

    await core._test_call_from_worker(call)
    return box


async def test_guard_refuses_runtime_threads_before_looking_at_urls(reg, tmp_path):
    p = str(tmp_path / "f")
    reg.write_binary(p, b"x")
    box = await on_worker(lambda: reg.read_binary("nope://b/k"))
    assert isinstance(box["error"], RuntimeError)
    assert str(box["error"]) == (
        "Cannot call synchronous `read_binary` from within the zelk-native async runtime. "
        "Use `read_binary_async` instead."
    )
    box = await on_worker(lambda: reg.write_string(p, "y"))
    assert "`write_string`" in str(box["error"]) and "no async variant" in str(box["error"])
    # A fresh writability record answers without the guard.
    assert reg.is_writable(p) is True
    assert await on_worker(lambda: reg.is_writable(p)) == {"value": True}


async def test_strict_mode_refuses_the_loop_thread(reg, tmp_path):
    core.set_strict_sync_context(True)
    with pytest.raises(RuntimeError, match=r"Use `exists_async` and `await` it"):
        reg.exists(str(tmp_path))
    result = await asyncio.to_thread(reg.exists, str(tmp_path))
    assert result is True


# ---- HTTP reads ---------------------------------------------------------------


class _Handler(http.server.BaseHTTPRequestHandler):
    pages = {"/a.txt": b"hello over http", "/utf": "h\u00e9".encode()}

    def do_GET(self):  # noqa: N802 - the handler protocol's name
        body = self.pages.get(self.path)
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        self.wfile.write(body or b"")

    def log_message(self, *args):
        pass


@pytest.fixture
def http_base():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


def test_large_local_reads_are_whole_bytes(reg, tmp_path):
    # Sizes around the one from which a read fills the result directly.
    for size in (65535, 65536, 1 << 20):
        p = tmp_path / f"f{size}"
        content = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
        p.write_bytes(content)
        got = reg.read_binary(str(p))
        assert type(got) is bytes and got == content
        assert reg.read_string(str(p), "latin-1") == content.decode("latin-1")


def test_http_reads(reg, http_base):
    assert reg.read_binary(f"{http_base}/a.txt") == b"hello over http"
    assert reg.read_string(f"{http_base}/utf") == "h\u00e9"
    # A missing HTTP object is a plain I/O failure, not FileNotFoundError.
    with pytest.raises(OSError) as info:
        reg.read_binary(f"{http_base}/missing")
    assert type(info.value) is OSError
    assert str(info.value) == f"http read_binary failed: HTTP error: HTTP 404 Not Found for {http_base}/missing"


def test_concurrent_blocking_reads_release_the_interpreter(reg, tmp_path, http_base):
    paths = []
    for i in range(16):
        p = tmp_path / f"f{i}"
        p.write_bytes(b"%d" % i)
        paths.append(str(p))
    results = {}

    def work(i):
        results[i] = (reg.read_binary(paths[i]), reg.read_binary(f"{http_base}/a.txt"))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: (b"%d" % i, b"hello over http") for i in range(16)}


# ---- static scopes --------------------------------------------------------------


def refusal(op, url, scope, source):
    return (
        f"{op} to {url} is refused: the destination is inside the static scope {scope}, declared by {source}. "
        "A static scope is scanned once and then parked, so nothing written there is ever picked up \u2014 "
        "consumers in other processes will not see it. Either carve an exception out with `static: false` "
        f"in a config.zelk.yaml at the location you need to write, or stop declaring {scope} static."
    )


@pytest.fixture
def static_scope(process_state):
    """Declares static scopes for one test and withdraws them afterwards."""
    declared = []

    def declare(prefix, source):
        core.register_scope("static", prefix, True, 8, source)
        declared.append((prefix, source))

    yield declare
    for prefix, source in declared:
        core.unregister_scope("static", prefix, 8, source)


def test_static_scope_refuses_writes_and_answers_not_writable(reg, tmp_path, static_scope):
    frozen = tmp_path / "frozen"
    frozen.mkdir()
    (frozen / "in.txt").write_bytes(b"in")
    static_scope(str(frozen), "test-source")
    scope = str(frozen) + "/"
    target = str(frozen / "new.txt")
    for call, op in [
        (lambda: reg.write_binary(target, b"x"), "write_binary"),
        (lambda: reg.write_string(target, "x"), "write_string"),
        (lambda: reg.delete(target), "delete"),
        (lambda: reg.make_dirs(target, True), "make_dirs"),
        (lambda: reg.touch(target), "touch"),
        (lambda: reg.copy(str(frozen / "in.txt"), target), "copy"),
    ]:
        with pytest.raises(PermissionError) as info:
            call()
        assert str(info.value) == refusal(op, target, scope, "test-source")
    assert sorted(os.listdir(frozen)) == ["in.txt"]
    # Copying out of a static scope is fine; reads are never refused.
    reg.copy(str(frozen / "in.txt"), str(tmp_path / "out.txt"))
    assert reg.read_binary(str(frozen / "in.txt")) == b"in"
    assert reg.is_writable(target) is False
    assert reg.mark_changed(str(frozen)) is None
    assert not (frozen / "index.zelk.json").exists()


# Spellings of one local location, with the current directory at the test's directory.
def spelled(root, kind, rel):
    return {"abs": f"{root}/{rel}", "//": f"/{root}/{rel}", "rel": rel, "./": f"./{rel}"}[kind]


def awaited(make):
    async def call():
        return await make()

    return asyncio.run(call())


# Each write path at a target inside the scope; what it answers when it is held back.
STATIC_WRITES = {
    "write_binary": (lambda reg, at, out: reg.write_binary(at("new.txt"), b"x"), PermissionError),
    "write_string": (lambda reg, at, out: reg.write_string(at("new.txt"), "x"), PermissionError),
    "touch": (lambda reg, at, out: reg.touch(at("in.txt")), PermissionError),
    "make_dirs": (lambda reg, at, out: reg.make_dirs(at("sub/dir"), True), PermissionError),
    "delete": (lambda reg, at, out: reg.delete(at("in.txt")), PermissionError),
    "delete dir": (lambda reg, at, out: reg.delete(at("")), PermissionError),
    "copy": (lambda reg, at, out: reg.copy(out, at("in.txt")), PermissionError),
    "write_binary_async": (lambda reg, at, out: awaited(lambda: reg.write_binary_async(at("new.txt"), b"x")),
                           PermissionError),
    "delete_async": (lambda reg, at, out: awaited(lambda: reg.delete_async(at("in.txt"))), PermissionError),
    "copy_async": (lambda reg, at, out: awaited(lambda: reg.copy_async(out, at("in.txt"))), PermissionError),
    "mark_changed": (lambda reg, at, out: reg.mark_changed(at("")), None),
    "is_writable": (lambda reg, at, out: reg.is_writable(at("new.txt")), False),
    "is_writable_async": (lambda reg, at, out: awaited(lambda: reg.is_writable_async(at("new.txt"))), False),
}


@pytest.mark.parametrize("declared, written", [
    ("abs", "//"), ("abs", "rel"), ("abs", "./"), ("rel", "abs"), ("./", "abs"), ("//", "rel"),
])
@pytest.mark.parametrize("op", list(STATIC_WRITES))
def test_static_scope_holds_for_every_spelling_of_a_local_location(reg, tmp_path, monkeypatch, static_scope,
                                                                   declared, written, op):
    root = str(tmp_path)
    frozen = tmp_path / "frozen"
    frozen.mkdir()
    (frozen / "in.txt").write_bytes(b"in")
    before = os.stat(frozen / "in.txt")
    (tmp_path / "out.txt").write_bytes(b"out")
    monkeypatch.chdir(tmp_path)
    static_scope(spelled(root, declared, "frozen"), "src")
    call, held = STATIC_WRITES[op]
    at = lambda name: spelled(root, written, f"frozen/{name}".rstrip("/"))
    if held is PermissionError:
        with pytest.raises(PermissionError, match="is inside the static scope"):
            call(reg, at, spelled(root, written, "out.txt"))
    else:
        assert call(reg, at, spelled(root, written, "out.txt")) is held
    assert sorted(os.listdir(frozen)) == ["in.txt"]
    after = os.stat(frozen / "in.txt")
    assert (frozen / "in.txt").read_bytes() == b"in"
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


async def test_static_scope_answers_before_scheme_and_guard(reg, static_scope):
    static_scope("nope://bucket/frozen", "src")
    url = "nope://bucket/frozen/k"
    with pytest.raises(PermissionError):
        reg.write_binary(url, b"x")
    # Under an adapter's scheme a refused write reaches nothing and counts nothing.
    key = fresh_scheme()
    fs = MemFS(key)
    reg.register(fs)
    static_scope(f"{key}://b", "src")
    with pytest.raises(PermissionError):
        reg.write_string(f"{key}://b/k", "x")
    assert fs.calls == [] and key not in reg.stats()
    assert reg.is_writable(url) is False
    assert reg.mark_changed(url) is None
    assert await on_worker(lambda: reg.is_writable(url)) == {"value": False}


# ---- adapters: registration ---------------------------------------------------------


def test_register_lower_cases_and_overrides_builtins(reg, tmp_path):
    fs = MemFS("S3", "MyFS")
    reg.register(fs)
    assert all(reg.has_scheme(n) for n in ("S3", "s3", "MYFS", "myfs"))
    assert reg.schemes() == sorted(BUILTINS + ["myfs"])
    fs.files["s3://Bucket/key"] = b"from adapter"
    # The scheme key is lower-cased; the adapter gets the canonical text.
    assert reg.read_binary("S3://Bucket/key") == b"from adapter"
    assert fs.calls[-1] == ("read_binary", "s3://Bucket/key")
    reg.unregister("S3")  # back to the native provider, which still serves s3
    assert reg.has_scheme("s3") and reg.has_scheme("myfs")
    reg.unregister("MYFS")
    assert not reg.has_scheme("myfs")
    assert reg.unregister("never-registered") is None
    assert reg.schemes() == BUILTINS


def test_later_registration_wins_a_name(reg):
    first, second = MemFS("a1", "shared"), MemFS("shared")
    first.files["shared://k"] = b"first"
    second.files["shared://k"] = b"second"
    first.files["a1://k"] = b"first-a1"
    reg.register(first)
    reg.register(second)
    assert reg.read_binary("shared://k") == b"second"
    assert reg.read_binary("a1://k") == b"first-a1"


class Claims:
    def __init__(self, result):
        self.result = result

    def schemes(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


@pytest.mark.parametrize(
    "adapter, exc",
    [
        (Claims("s3"), TypeError),
        (Claims({"myfs"}), TypeError),
        (Claims(iter(["myfs"])), TypeError),
        (Claims(["ok", 3]), TypeError),
        (Claims(KeyError("boom")), KeyError),
        (object(), AttributeError),
    ],
)
def test_register_refusals_change_nothing(reg, adapter, exc):
    with pytest.raises(exc):
        reg.register(adapter)
    assert reg.schemes() == BUILTINS


def test_tuple_of_names_and_empty_list_are_accepted(reg):
    reg.register(Claims(("Tup",)))
    reg.register(Claims([]))
    assert reg.schemes() == sorted(BUILTINS + ["tup"])


# ---- adapters: every blocking operation -----------------------------------------------


def test_adapter_serves_every_blocking_operation(reg, tmp_path):
    key = fresh_scheme()
    fs = MemFS(key)
    reg.register(fs)
    u = f"{key}://b/dir/a"
    assert reg.write_binary(u, b"abc") == u
    assert reg.write_string(f"{key}://b/dir/t", "\u00e9", "latin-1") == f"{key}://b/dir/t"
    assert fs.files[f"{key}://b/dir/t"] == b"\xe9"
    assert reg.read_binary(u) == b"abc"
    assert reg.read_string(f"{key}://b/dir/t", "latin-1") == "\u00e9"
    assert reg.exists(u) is True and reg.exists(f"{key}://b/none") is False
    assert reg.is_dir(f"{key}://b/dir") is True
    assert [e.name for e in reg.list_dir(f"{key}://b/dir")] == ["a", "t"]
    assert reg.file_size(u) == 3
    assert reg.stat(u).size == 3
    assert reg.make_dirs(f"{key}://b/new", False) is None and fs.calls[-1] == ("make_dirs", f"{key}://b/new", False)
    assert reg.copy(u, f"{key}://b/dir/c") is None and fs.files[f"{key}://b/dir/c"] == b"abc"
    # The source's scheme picks the provider, whatever the destination's.
    local = str(tmp_path / "local")
    reg.copy(u, local)
    assert fs.files[local] == b"abc" and not os.path.exists(local)
    assert reg.touch(f"{key}://b/e") is None and fs.files[f"{key}://b/e"] == b""
    assert reg.is_writable(u) is True and reg.is_writable(u) is True
    assert reg.change_token(u) == f"tok:{len(fs.files)}"
    assert reg.mark_changed(u) is None and fs.calls[-1] == ("mark_changed", u)
    assert reg.generate_self_authenticated_url(u, 90) == f"{u}?expires=90"
    assert reg.delete(u) is None and u not in fs.files
    assert reg.stats()[key] == {
        "read": 2, "write": 2, "list_dir": 1, "stat": 2, "exists": 2, "is_dir": 1, "delete": 1, "copy": 2,
        "touch": 1, "is_writable": 2, "make_dirs": 1, "signed_url": 1,
    }
    # The adapter never answers from the native writability cache.
    assert sum(1 for c in fs.calls if c[0] == "is_writable") == 2


class Failing:
    """Fails each operation its own way; has no make_dirs at all."""

    def __init__(self, name, exc=None):
        self.name = name
        self.exc = exc

    def schemes(self):
        return [self.name]

    def read_binary(self, url):
        raise self.exc

    def write_binary(self, url, data):
        raise NotImplementedError("read-only")

    def exists(self, url):
        return 1

    def file_size(self, url):
        return -5


@pytest.mark.parametrize(
    "exc, cls",
    [
        (FileNotFoundError("gone"), FileNotFoundError),
        (PermissionError("no"), PermissionError),
        (ValueError("bad"), OSError),
        (TimeoutError("slow"), OSError),
    ],
)
def test_adapter_exceptions_map_by_class(reg, exc, cls):
    key = fresh_scheme()
    reg.register(Failing(key, exc))
    with pytest.raises(OSError) as info:
        reg.read_binary(f"{key}://b/k")
    assert type(info.value) is cls
    assert str(info.value) == f"{key} read_binary failed: I/O error: {type(exc).__name__}: {exc}"
    # Failed operations still count.
    assert reg.stats()[key] == {"read": 1}


def test_adapter_refusals_and_wrong_types(reg):
    key = fresh_scheme()
    reg.register(Failing(key))
    with pytest.raises(NotImplementedError) as info:
        reg.write_binary(f"{key}://b/k", b"x")
    assert str(info.value) == "read-only"
    with pytest.raises(NotImplementedError) as info:
        reg.make_dirs(f"{key}://b/k", True)
    assert str(info.value) == f'adapter for scheme "{key}" does not implement make_dirs()'
    with pytest.raises(TypeError, match=rf'^URL adapter for scheme "{key}" returned wrong type from exists\(\): '):
        reg.exists(f"{key}://b/k")
    with pytest.raises(TypeError, match=r"from file_size\(\): "):
        reg.file_size(f"{key}://b/k")


@pytest.mark.parametrize(
    "secs, expected",
    [
        (0.0, 0.0),
        (-0.0, 0.0),
        (1.5, 1.5),
        (1 / 1024, 0.000976562),  # exactly 976562.5 ns: the tie goes to the even nanosecond
        (3 / 1024, 0.002929688),  # exactly 2929687.5 ns
        (1e10, 1e10),             # beyond the year 2262
        (2.0**62, 2.0**62),
    ],
)
def test_adapter_entry_times_round_to_the_nanosecond(reg, secs, expected):
    key = fresh_scheme()
    fs = MemFS(key)
    fs.mtime = secs
    reg.register(fs)
    assert reg.stat(f"{key}://b/k").mtime_secs == expected


@pytest.mark.parametrize("secs", [-1.0, math.nan, math.inf, -math.inf, 2.0**63])
def test_adapter_entry_times_that_are_not_time_points_fail(reg, secs):
    key = fresh_scheme()
    fs = MemFS(key)
    fs.mtime = secs
    reg.register(fs)
    with pytest.raises(OSError) as info:
        reg.stat(f"{key}://b/k")
    assert type(info.value) is OSError
    assert str(info.value).startswith(f"{key} stat failed: I/O error: python adapter task failed: ")


# ---- statistics and the cloud cache ---------------------------------------------------


def test_stats_merge_native_and_adapter_counts(reg, tmp_path):
    key = fresh_scheme()
    fs = MemFS(key)
    fs.files[f"{key}://b/k"] = b"x"
    reg.register(fs)
    before = reg.stats().get("file", {})
    p = str(tmp_path / "f")
    reg.write_binary(p, b"1")
    reg.read_binary(p)
    reg.read_binary(f"{key}://b/k")
    reg.change_token(f"{key}://b/k")  # never counted
    reg.mark_changed(f"{key}://b/k")  # never counted
    stats = reg.stats()
    assert stats[key] == {"read": 1}
    assert stats["file"]["read"] == before.get("read", 0) + 1
    assert stats["file"]["write"] == before.get("write", 0) + 1
    assert all(counts for counts in stats.values())
    assert list(stats[key]) == ["read"]


def test_reset_cloud_cache_without_clients_drops_nothing(reg):
    assert reg.reset_cloud_cache("file") == 0
    assert reg.reset_cloud_cache("MyCustom") == 0
    assert isinstance(reg.reset_cloud_cache("S3"), int)


def test_table_follows_a_rebuilt_runtime_state(run_python, tmp_path):
    # A fresh interpreter: the runtime's lifecycle is process-wide.
    out = run_python(f"""
import _zelknative._core as c
p = {str(tmp_path / "f")!r}
old = c.UrlAdapterRegistry()
old.write_binary(p, b"x")
c.shutdown_runtime()
new = c.UrlAdapterRegistry()
assert new.read_binary(p) == b"x"
# Native counts live in each state's storage: the read went to the new one.
print(new.stats(), old.stats())
""")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "{'file': {'read': 1}} {'file': {'write': 1}}"
