"""The awaitable methods of UrlAdapterRegistry.

Failures found while a call prepares its operation are raised by the call;
failures of the operation by awaiting. Time-limit tests read from a local
server that holds its answer back until the test lets it go, so the limit
always passes first.
"""

import asyncio
import http.server
import math
import os
import sys
import threading
import uuid

import pytest

import _zelknative._core as core

ADAPTER_ONLY = (
    "_async variants are only implemented for native schemes; route custom-adapter schemes through the sync path"
)


# Above the size from which payloads get a bytes object of their own.
BIG = bytes(range(256)) * 1031


@pytest.fixture
def reg(process_state):
    return core.UrlAdapterRegistry()


@pytest.fixture
def key():
    return "aw" + uuid.uuid4().hex[:10]


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the handler protocol's name
        if self.path == "/slow":
            self.server.release.wait(30)
        body = {"/data": b"over http", "/slow": b"late", "/big": BIG}.get(self.path)
        self.send_response(200 if body is not None else 404)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        self.wfile.write(body or b"")

    def log_message(self, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    # server_close() joins the handlers, so none outlives its test.
    daemon_threads = False

    def handle_error(self, request, client_address):
        # A reader that gave up (a time limit) has closed its connection.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


@pytest.fixture
def http_base():
    server = _Server(("127.0.0.1", 0), _Handler)
    server.release = threading.Event()
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.release.set()
        server.shutdown()
        server.server_close()


class MemFS:
    def __init__(self, name):
        self.name = name
        self.files = {}

    def schemes(self):
        return [self.name]

    def write_binary(self, url, data):
        self.files[url] = data
        return f"mem:{url}"

    def read_binary(self, url):
        return self.files[url]


class Bytes2(bytes):
    pass


# ---- local files and HTTP ------------------------------------------------------------


async def test_local_files_every_operation(reg, tmp_path):
    a, b = str(tmp_path / "d" / "a.bin"), str(tmp_path / "d" / "b.bin")
    assert await reg.write_binary_async(a, Bytes2(b"payload"), timeout=30) == a
    assert await reg.read_binary_async(a) == b"payload"
    assert await reg.exists_async(a) is True
    assert await reg.exists_async(a + ".none", timeout=None) is False
    entry = await reg.stat_async(a)
    assert (entry.name, entry.path, entry.is_dir(), entry.size) == ("a.bin", a, False, 7)
    assert isinstance(entry.mtime_secs, float)
    assert await reg.copy_async(a, b) is None
    assert sorted(e.name for e in await reg.list_dir_async(str(tmp_path / "d"))) == ["a.bin", "b.bin"]
    assert await reg.is_writable_async(a) is True
    assert await reg.generate_self_authenticated_url_async(a, 60) is None
    assert await reg.delete_async(b) is None
    assert not (tmp_path / "d" / "b.bin").exists()
    # Many at once complete independently.
    results = await asyncio.gather(*(reg.read_binary_async(a) for _ in range(64)))
    assert results == [b"payload"] * 64


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda reg, p: reg.read_binary_async(p), "file read_binary failed: "),
        (lambda reg, p: reg.stat_async(p), "file stat failed: "),
        (lambda reg, p: reg.delete_async(p), "file delete failed: "),
    ],
)
async def test_missing_objects_fail_when_awaited(reg, tmp_path, call, message):
    awaitable = call(reg, str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError) as info:
        await awaitable
    assert str(info.value).startswith(message)


async def test_large_payloads_arrive_whole(reg, tmp_path, http_base):
    local = tmp_path / "big.bin"
    local.write_bytes(BIG[::-1])
    results = await asyncio.gather(reg.read_binary_async(f"{http_base}/big"),
                                   *(reg.read_binary_async(str(local)) for _ in range(8)))
    assert all(type(r) is bytes for r in results)
    assert results == [BIG] + [BIG[::-1]] * 8


async def test_http_reads(reg, http_base):
    assert await reg.read_binary_async(f"{http_base}/data") == b"over http"
    with pytest.raises(OSError) as info:
        await reg.read_binary_async(f"{http_base}/missing")
    assert type(info.value) is OSError
    assert str(info.value) == f"http read_binary failed: HTTP error: HTTP 404 Not Found for {http_base}/missing"


async def test_aliases_expand_at_call_time(reg, aliases, tmp_path, http_base):
    aliases.register("DATA", str(tmp_path), 8, "test")
    aliases.register("WEB", http_base, 8, "test")
    assert await reg.write_binary_async("<DATA>/x", b"1") == str(tmp_path / "x")
    assert await reg.read_binary_async("<DATA>/x") == b"1"
    await reg.copy_async("<DATA>/x", "<DATA>/y")
    assert (tmp_path / "y").read_bytes() == b"1"
    # The time-limit message shows the expanded URL.
    with pytest.raises(TimeoutError) as info:
        await reg.read_binary_async("<WEB>/slow", timeout=0.05)
    assert str(info.value) == f"zelk-native read on {http_base}/slow exceeded 0.050s timeout"


# ---- time limits, cancellation, shutdown ------------------------------------------------------


@pytest.mark.parametrize(
    "call, short_op, seconds, label",
    [
        (lambda reg, s, d, t: reg.read_binary_async(s, t), "read", 0, "{s}"),
        (lambda reg, s, d, t: reg.read_binary_async(s, timeout=t), "read", 0.05, "{s}"),
        (lambda reg, s, d, t: reg.read_binary_async(s, t), "read", 0.0004, "{s}"),
        (lambda reg, s, d, t: reg.copy_async(s, d, t), "copy", 0.05, "{s} -> {d}"),
    ],
)
async def test_time_limits(reg, tmp_path, http_base, call, short_op, seconds, label):
    s, d = f"{http_base}/slow", str(tmp_path / "copy")
    with pytest.raises(TimeoutError) as info:
        await call(reg, s, d, seconds)
    assert str(info.value) == f"zelk-native {short_op} on {label.format(s=s, d=d)} exceeded {seconds:.3f}s timeout"


@pytest.mark.parametrize("timeout", [-1.0, -1e-9, math.nan, math.inf, -math.inf, 2.0**64])
async def test_unusable_time_limits_are_refused_at_call(reg, tmp_path, timeout):
    for call in (lambda: reg.read_binary_async(str(tmp_path), timeout),
                 lambda: reg.write_binary_async(str(tmp_path / "w"), b"", timeout),
                 lambda: reg.copy_async(str(tmp_path), str(tmp_path / "c"), timeout)):
        with pytest.raises(ValueError, match="^timeout must be"):
            call()
    assert not (tmp_path / "w").exists()


async def test_a_recorded_writability_answers_within_a_zero_limit(reg, tmp_path):
    # The record answers in the operation's first step, which the deadline
    # does not pre-empt.
    url = str(tmp_path / "x")
    assert reg.is_writable(url) is True
    assert await reg.is_writable_async(url, 0) is True


async def test_negative_zero_is_a_zero_limit(reg, tmp_path):
    p = tmp_path / "f"
    p.write_bytes(b"x")
    # A read that completes in its first step keeps its result; one that
    # does not fails. Either way nothing else may come out.
    try:
        assert await reg.read_binary_async(str(p), -0.0) == b"x"
    except TimeoutError as e:
        assert str(e) == f"zelk-native read on {p} exceeded 0.000s timeout"


async def test_cancelling_the_awaitable_abandons_the_operation(reg, tmp_path, http_base):
    pending = reg.read_binary_async(f"{http_base}/slow")
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    task = asyncio.ensure_future(reg.read_binary_async(f"{http_base}/slow"))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    p = tmp_path / "f"
    p.write_bytes(b"still fine")
    assert await reg.read_binary_async(str(p)) == b"still fine"


async def test_shutdown_fails_pending_awaitables(reg, tmp_path, http_base):
    p = tmp_path / "f"
    p.write_bytes(b"after")
    pending = [reg.read_binary_async(f"{http_base}/slow"), reg.read_binary_async(f"{http_base}/slow", 30)]
    core.shutdown_runtime()
    for awaitable in pending:
        with pytest.raises(RuntimeError) as info:
            await awaitable
        assert str(info.value) == "zelk-native runtime shutting down"
    # Later calls run on a fresh state, from old and new instances alike.
    assert await reg.read_binary_async(str(p)) == b"after"
    assert await core.UrlAdapterRegistry().read_binary_async(str(p)) == b"after"


async def test_local_reads_stuck_in_the_system_still_obey_cancel_and_shutdown(reg, tmp_path):
    # Opening a fifo for reading blocks until a writer comes.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    cancelled = asyncio.ensure_future(reg.read_binary_async(str(fifo)))
    stuck = [reg.read_binary_async(str(fifo)), reg.read_binary_async(str(fifo))]
    await asyncio.sleep(0.05)
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    core.shutdown_runtime()
    for awaitable in stuck:
        with pytest.raises(RuntimeError, match="^zelk-native runtime shutting down$"):
            await asyncio.wait_for(awaitable, 5)
    # Let the blocked reads end.
    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))


# ---- what the call itself raises ----------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda reg: reg.read_binary_async(5), TypeError, "argument 'url'"),
        (lambda reg: reg.read_binary_async("/x", "soon"), TypeError, "argument 'timeout'"),
        (lambda reg: reg.write_binary_async("/x", bytearray(b"1")), TypeError, "argument 'data' must be bytes"),
        (lambda reg: reg.write_binary_async("/x", memoryview(b"1")), TypeError, "argument 'data' must be bytes"),
        (lambda reg: reg.copy_async("/x", None), TypeError, "argument 'dest'"),
        (lambda reg: reg.generate_self_authenticated_url_async("/x", -1), OverflowError, "expiration_seconds"),
        (lambda reg: reg.generate_self_authenticated_url_async("/x", 1.5), TypeError, "expiration_seconds"),
        (lambda reg: reg.generate_self_authenticated_url_async("/x", 2**64), OverflowError, "expiration_seconds"),
        (lambda reg: reg.stat_async("nope://b/k"), ValueError, "no URL adapter registered for scheme: nope"),
        (lambda reg: reg.write_binary_async("NoPe://b/k", b""), ValueError,
         "no URL adapter registered for scheme: nope"),
        (lambda reg: reg.is_writable_async("<UNSET>/k"), ValueError,
         "no URL adapter registered for scheme: alias; alias not registered: <UNSET>"),
    ],
)
async def test_call_time_failures(reg, call, exc, message):
    with pytest.raises(exc) as info:
        call(reg)
    assert message in str(info.value)


def test_without_a_running_loop_the_call_fails(reg, tmp_path):
    with pytest.raises(RuntimeError, match="no running event loop"):
        reg.read_binary_async(str(tmp_path))


# ---- adapter schemes -----------------------------------------------------------------------


async def test_adapter_schemes_take_only_the_awaitable_write(reg, key):
    fs = MemFS(key)
    reg.register(fs)
    u = f"{key}://b/k"
    for call in (lambda: reg.read_binary_async(u), lambda: reg.exists_async(u), lambda: reg.stat_async(u),
                 lambda: reg.is_writable_async(u), lambda: reg.delete_async(u), lambda: reg.list_dir_async(u),
                 lambda: reg.copy_async(u, "/tmp/x"), lambda: reg.generate_self_authenticated_url_async(u, 1)):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert str(info.value) == ADAPTER_ONLY
    pending = reg.write_binary_async(f"{key.upper()}://b/k", b"data")
    # The provider is chosen at the call: a registration made meanwhile
    # does not redirect a pending write.
    other = MemFS(key)
    reg.register(other)
    assert await pending == f"mem:{u}"
    assert fs.files == {u: b"data"} and other.files == {}
    assert reg.stats()[key] == {"write": 1}


async def test_an_adapter_for_a_builtin_scheme_blocks_its_awaitables(reg):
    fs = MemFS("s3")
    reg.register(fs)
    with pytest.raises(NotImplementedError):
        reg.read_binary_async("S3://bucket/key")
    assert await reg.write_binary_async("s3://bucket/key", b"1") == "mem:s3://bucket/key"


async def test_copy_checks_only_the_source_scheme(reg, key, tmp_path):
    reg.register(MemFS(key))
    src = tmp_path / "src"
    src.write_bytes(b"1")
    # Not refused at the call; the native back end does not serve the
    # destination's scheme, so awaiting fails.
    pending = reg.copy_async(str(src), f"{key}://b/k")
    with pytest.raises(OSError) as info:
        await pending
    assert str(info.value).startswith("file copy failed: ")


async def test_adapter_write_failures_are_mapped(reg, key):
    class ReadOnly(MemFS):
        def write_binary(self, url, data):
            raise NotImplementedError("read-only")

    reg.register(ReadOnly(key))
    with pytest.raises(NotImplementedError) as info:
        await reg.write_binary_async(f"{key}://b/k", b"x")
    assert str(info.value) == "read-only"
    assert reg.stats()[key] == {"write": 1}


# ---- static scopes -------------------------------------------------------------------------


def refusal(op, url, scope, source):
    return (
        f"{op} to {url} is refused: the destination is inside the static scope {scope}, declared by {source}. "
        "A static scope is scanned once and then parked, so nothing written there is ever picked up \u2014 "
        "consumers in other processes will not see it. Either carve an exception out with `static: false` "
        f"in a config.zelk.yaml at the location you need to write, or stop declaring {scope} static."
    )


async def test_static_scopes_refuse_before_the_scheme_is_looked_at(reg, key, tmp_path):
    reg.register(MemFS(key))
    core.register_scope("static", "nope://bucket/frozen", True, 8, "src")
    core.register_scope("static", f"{key}://bucket/frozen", True, 8, "src")
    inside = "nope://bucket/frozen/k"
    for call, op in ((lambda: reg.write_binary_async(inside, b""), "write_binary"),
                     (lambda: reg.delete_async(inside), "delete"),
                     (lambda: reg.copy_async(str(tmp_path), inside), "copy")):
        with pytest.raises(PermissionError) as info:
            call()
        assert str(info.value) == refusal(op, inside, "nope://bucket/frozen/", "src")
    # Never writable, whoever serves the scheme, and without a time limit.
    assert await reg.is_writable_async(inside, timeout=0) is False
    assert await reg.is_writable_async(f"{key}://bucket/frozen/k") is False
    with pytest.raises(NotImplementedError):
        reg.is_writable_async(f"{key}://bucket/open/k")
    with pytest.raises(ValueError):
        reg.is_writable_async("nope://bucket/open/k")


async def test_copy_out_of_a_static_scope_proceeds(reg, tmp_path):
    frozen = tmp_path / "frozen"
    frozen.mkdir()
    (frozen / "a").write_bytes(b"1")
    core.register_scope("static", str(frozen), True, 8, "src")
    await reg.copy_async(str(frozen / "a"), str(tmp_path / "b"))
    assert (tmp_path / "b").read_bytes() == b"1"
    assert await reg.read_binary_async(str(frozen / "a")) == b"1"
