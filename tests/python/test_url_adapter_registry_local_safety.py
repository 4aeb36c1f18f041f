"""UrlAdapterRegistry on local paths the file system would misread, on
concurrent and linked local writes, and on abandoned or interrupted HTTP
reads: nothing is touched that the caller did not name, a written file always
holds one whole payload, and a read given up on lets go of its connection.
"""

import asyncio
import os
import signal
import socket
import stat
import textwrap
import threading
import time

import pytest

import _zelknative._core as core
from fault_proxy import connections_to, descriptors_but_connections_elsewhere


@pytest.fixture
def reg(process_state):
    return core.UrlAdapterRegistry()


def tree(root):
    """Everything under `root`: links, contents, modes and times."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            body = os.readlink(p) if os.path.islink(p) else (open(p, "rb").read() if os.path.isfile(p) else None)
            out[os.path.relpath(p, root)] = (body, st.st_mode, st.st_mtime_ns)
    return out


# ---- NUL bytes and queries in local paths ---------------------------------------------


@pytest.fixture
def victims(tmp_path, monkeypatch):
    (tmp_path / "a").write_bytes(b"keep")
    (tmp_path / "victim").mkdir()
    (tmp_path / "victim" / "inner").write_bytes(b"inner")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def bad_paths(d):
    """Texts that name `a` or `victim` to the file system, and the message."""
    nul, query = "embedded null byte", "carries a query"
    return [
        (f"{d}/a\x00b", nul),
        (f"{d}/victim\x00.bak", nul),
        (f"{d}/a?v=2", query),
        (f"{d}/victim?", query),
        (f"file://{d}/a?x", query),
        ("a\x00", nul),
        ("victim?old", query),
    ]


BLOCKING = {
    "read_binary": lambda reg, u, ok: reg.read_binary(u),
    "read_string": lambda reg, u, ok: reg.read_string(u),
    "write_binary": lambda reg, u, ok: reg.write_binary(u, b"new"),
    "write_string": lambda reg, u, ok: reg.write_string(u, "new"),
    "exists": lambda reg, u, ok: reg.exists(u),
    "is_dir": lambda reg, u, ok: reg.is_dir(u),
    "is_writable": lambda reg, u, ok: reg.is_writable(u),
    "stat": lambda reg, u, ok: reg.stat(u),
    "file_size": lambda reg, u, ok: reg.file_size(u),
    "list_dir": lambda reg, u, ok: reg.list_dir(u),
    "delete": lambda reg, u, ok: reg.delete(u),
    "make_dirs": lambda reg, u, ok: reg.make_dirs(u, True),
    "touch": lambda reg, u, ok: reg.touch(u),
    "copy source": lambda reg, u, ok: reg.copy(u, ok),
    "copy dest": lambda reg, u, ok: reg.copy(ok, u),
    "change_token": lambda reg, u, ok: reg.change_token(u),
    "mark_changed": lambda reg, u, ok: reg.mark_changed(u),
    "signed url": lambda reg, u, ok: reg.generate_self_authenticated_url(u, 60),
}

AWAITABLE = {
    "read_binary_async": lambda reg, u, ok: reg.read_binary_async(u),
    "write_binary_async": lambda reg, u, ok: reg.write_binary_async(u, b"new"),
    "exists_async": lambda reg, u, ok: reg.exists_async(u),
    "is_writable_async": lambda reg, u, ok: reg.is_writable_async(u),
    "stat_async": lambda reg, u, ok: reg.stat_async(u),
    "delete_async": lambda reg, u, ok: reg.delete_async(u),
    "copy_async source": lambda reg, u, ok: reg.copy_async(u, ok),
    "copy_async dest": lambda reg, u, ok: reg.copy_async(ok, u),
    "list_dir_async": lambda reg, u, ok: reg.list_dir_async(u),
    "signed url async": lambda reg, u, ok: reg.generate_self_authenticated_url_async(u, 60),
}


def assert_refused_everywhere(reg, victims, call):
    ok = str(victims / "other")
    reg.is_writable(str(victims / "a"))  # a cached answer must not slip through
    before, counts = tree(victims), reg.stats()
    for bad, message in bad_paths(victims):
        with pytest.raises(ValueError) as info:
            call(reg, bad, ok)
        assert message in str(info.value), bad
        if message != "embedded null byte":
            assert bad in str(info.value)
    assert tree(victims) == before
    assert reg.stats() == counts


@pytest.mark.parametrize("op", BLOCKING)
def test_blocking_operations_refuse_nul_and_query_paths(reg, victims, op):
    assert_refused_everywhere(reg, victims, BLOCKING[op])


@pytest.mark.parametrize("op", AWAITABLE)
async def test_awaitables_refuse_nul_and_query_paths_when_called(reg, victims, op):
    assert_refused_everywhere(reg, victims, AWAITABLE[op])


def test_aliases_expanding_to_local_paths_are_checked_after_expansion(reg, aliases, victims):
    aliases.register("<SAFE>", str(victims), 8, "test")
    with pytest.raises(ValueError, match="carries a query"):
        reg.delete("<SAFE>/victim?x")
    with pytest.raises(ValueError, match="embedded null byte"):
        reg.write_binary("<SAFE>/a\x00", b"x")
    assert (victims / "victim" / "inner").read_bytes() == b"inner"
    assert (victims / "a").read_bytes() == b"keep"


# ---- atomic local writes ------------------------------------------------------------------

PAYLOADS = [bytes([i]) * (64 * 1024 + i) for i in range(8)]


async def test_concurrent_awaitable_writes_leave_one_whole_payload(reg, tmp_path):
    target = str(tmp_path / "shared")
    for _ in range(50):
        await asyncio.gather(*(reg.write_binary_async(target, p) for p in PAYLOADS))
        assert (tmp_path / "shared").read_bytes() in PAYLOADS
    assert os.listdir(tmp_path) == ["shared"]


def test_concurrent_blocking_writes_and_reads_see_whole_payloads(reg, tmp_path):
    target = str(tmp_path / "shared")
    reg.write_binary(target, PAYLOADS[0])
    seen, failures = [], []
    barrier = threading.Barrier(9)

    def writer(payload):
        try:
            for _ in range(50):
                barrier.wait()
                reg.write_binary(target, payload)
                barrier.wait()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    def reader():
        for _ in range(50):
            barrier.wait()
            seen.append(reg.read_binary(target))
            barrier.wait()
            seen.append((tmp_path / "shared").read_bytes())

    threads = [threading.Thread(target=writer, args=(p,)) for p in PAYLOADS] + [threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert all(s in PAYLOADS for s in seen)
    assert os.listdir(tmp_path) == ["shared"]


def test_write_through_a_link_keeps_the_link_and_the_mode(reg, tmp_path):
    (tmp_path / "real").write_bytes(b"old content")
    os.chmod(tmp_path / "real", 0o640)
    os.symlink("real", tmp_path / "link")
    os.symlink("link", tmp_path / "link2")
    assert reg.write_binary(str(tmp_path / "link2"), b"new") == str(tmp_path / "link2")
    assert os.readlink(tmp_path / "link") == "real" and os.readlink(tmp_path / "link2") == "link"
    assert (tmp_path / "real").read_bytes() == b"new"
    assert stat.S_IMODE(os.stat(tmp_path / "real").st_mode) == 0o640
    # A dangling link creates the file it points to.
    os.symlink("made", tmp_path / "dangling")
    reg.write_string(str(tmp_path / "dangling"), "made")
    assert os.path.islink(tmp_path / "dangling") and (tmp_path / "made").read_text() == "made"
    assert sorted(os.listdir(tmp_path)) == ["dangling", "link", "link2", "made", "real"]


def test_new_files_take_the_umask_and_failed_writes_leave_nothing(reg, tmp_path):
    old = os.umask(0o027)
    try:
        reg.write_binary(str(tmp_path / "d" / "new"), b"x")
        assert stat.S_IMODE(os.stat(tmp_path / "d" / "new").st_mode) == 0o640
        # Copies keep the source's bits; touch never changes content.
        os.chmod(tmp_path / "d" / "new", 0o604)
        reg.copy(str(tmp_path / "d" / "new"), str(tmp_path / "d" / "copied"))
        reg.touch(str(tmp_path / "d" / "copied"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "d").st_mode) == 0o750
    assert stat.S_IMODE(os.stat(tmp_path / "d" / "copied").st_mode) == 0o604
    assert (tmp_path / "d" / "copied").read_bytes() == b"x"
    (tmp_path / "d" / "sub").mkdir()
    with pytest.raises(OSError, match="Is a directory"):
        reg.write_binary(str(tmp_path / "d" / "sub"), b"x")
    assert sorted(os.listdir(tmp_path / "d")) == ["copied", "new", "sub"]


def test_a_pipe_is_written_in_place_never_replaced(reg, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    reg.write_binary(str(fifo), b"through the pipe")
    reader.join()
    assert got == [b"through the pipe"]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and os.listdir(tmp_path) == ["fifo"]


@pytest.mark.parametrize("call, name", [
    (lambda reg, d: reg.mark_changed(str(d)), "index.zelk.json"),
    (lambda reg, d: reg.is_writable(str(d / "f.txt")), ".zelk-write-test"),
])
def test_a_pipe_at_the_marker_or_probe_path_is_replaced_never_waited_on(reg, tmp_path, call, name):
    fifo = tmp_path / name
    os.mkfifo(fifo)
    # Were the pipe opened for writing, this reader would let the write go on after a while.
    readers = []
    release = threading.Timer(15.0, lambda: readers.append(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)))
    release.start()
    try:
        start = time.monotonic()
        answer = call(reg, tmp_path)
        took = time.monotonic() - start
    finally:
        release.cancel()
        for fd in readers:
            os.close(fd)
    assert took < 5.0
    if name == "index.zelk.json":
        assert answer is None and stat.S_ISREG(os.lstat(fifo).st_mode) and len(fifo.read_bytes()) == 48
    else:
        assert answer is True and os.listdir(tmp_path) == []


@pytest.mark.parametrize("writer", ["absent", "silent"])
def test_ctrl_c_during_a_pipe_read_raises_keyboard_interrupt(interrupted, tmp_path, writer):
    # In a child: an OSError in its place would let the interrupt loose later.
    # The read waits in the pipe's open for a writer, or in its read for a
    # writer that opened it and says nothing for 20 s.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    found = interrupted(
        """
        import json, os, signal, threading, time
        import _zelknative._core as core
        from interrupt_support import sigint_raises
        reg = core.UrlAdapterRegistry()
        fifo = os.environ['ZELK_T_FIFO']
        def silent_writer():
            fd = os.open(fifo, os.O_WRONLY)
            time.sleep(20)
            os.close(fd)
        if os.environ['ZELK_T_WRITER'] == 'silent':
            threading.Thread(target=silent_writer, daemon=True).start()
        main = threading.main_thread().ident
        start = time.monotonic()
        try:
            with sigint_raises():
                threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT)).start()
                reg.read_binary(fifo)
        except BaseException as e:
            print(json.dumps({"raised": type(e).__name__, "context": type(e.__context__).__name__,
                              "prompt": time.monotonic() - start < 10}), flush=True)
        os._exit(0)
        """,
        env={"ZELK_T_FIFO": str(fifo), "ZELK_T_WRITER": writer},
    )
    assert found == [{"raised": "KeyboardInterrupt", "context": "NoneType", "prompt": True}], found


SIGNALLED_PIPE_CALLS = """
import os, signal, threading, time
import _zelknative._core as core

fifo, where = os.environ["ZELK_T_FIFO"], os.environ["ZELK_T_WHERE"]
reg = core.UrlAdapterRegistry()
handled = []
signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))

def peer(reads, got):
    # Comes once the handler has run three times (or after 10 s).
    deadline = time.monotonic() + 10
    while len(handled) < 3 and time.monotonic() < deadline:
        time.sleep(0.005)
    if reads:
        with open(fifo, "rb") as f:
            got.append(f.read())
    else:
        with open(fifo, "wb") as f:
            f.write(b"data")

calls = {
    "read_binary": lambda: reg.read_binary(fifo),
    "read_string": lambda: reg.read_string(fifo),
    "write_binary": lambda: reg.write_binary(fifo, b"data"),
    "write_string": lambda: reg.write_string(fifo, "data"),
}
for name, call in calls.items():
    handled.clear()
    got, answer = [], []
    helper = threading.Thread(target=peer, args=(name.startswith("write"), got))
    helper.start()
    def run():
        try:
            answer.append(repr(call()))
        except BaseException as e:
            answer.append(f"{type(e).__name__}: {e}")
    if where == "main":
        caller = threading.main_thread().ident
    else:
        worker = threading.Thread(target=run)
        worker.start()
        caller = worker.ident
    done = threading.Event()
    def signals():
        while not done.wait(0.02):
            signal.pthread_kill(caller, signal.SIGUSR1)
    signaller = threading.Thread(target=signals)
    signaller.start()
    if where == "main":
        run()
    else:
        # The handlers run on this thread, between its sleeps.
        while worker.is_alive():
            time.sleep(0.01)
    done.set()
    signaller.join()
    helper.join()
    print(name, answer[0], got, len(handled) >= 3, flush=True)
"""


@pytest.mark.parametrize("where", ["main", "worker"])
def test_a_signal_whose_handler_returns_lets_a_pipe_call_complete(run_python, tmp_path, where):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    proc = run_python(SIGNALLED_PIPE_CALLS, env={"ZELK_T_FIFO": str(fifo), "ZELK_T_WHERE": where})
    assert proc.stdout.splitlines() == [
        "read_binary b'data' [] True",
        "read_string 'data' [] True",
        f"write_binary {str(fifo)!r} [b'data'] True",
        f"write_string {str(fifo)!r} [b'data'] True",
    ], proc.stderr
    assert proc.returncode == 0, proc.stderr


def test_a_signal_whose_handler_returns_lets_an_awaited_pipe_read_complete(run_python, tmp_path):
    # The awaited read waits on a blocking-pool thread; the signals go to
    # every thread of that pool.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    proc = run_python(textwrap.dedent("""
        import asyncio, ctypes, os, signal, threading, time
        import _zelknative._core as core

        fifo = os.environ["ZELK_T_FIFO"]
        tgkill = getattr(ctypes.CDLL(None, use_errno=True), "tgkill", None)
        if tgkill is None:
            print("no tgkill")
            raise SystemExit(0)
        reg = core.UrlAdapterRegistry()
        handled = []
        signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))

        def pool_threads():
            for tid in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{tid}/comm") as f:
                        if f.read().startswith("zelk-native-wor"):
                            yield int(tid)
                except FileNotFoundError:
                    pass

        def in_open(tid):
            # Blocked in openat(AT_FDCWD, ...): the read's open of the FIFO,
            # waiting for its writer.
            try:
                with open(f"/proc/self/task/{tid}/syscall") as f:
                    fields = f.read().split()
            except OSError:
                return False
            return len(fields) > 1 and int(fields[1], 16) & 0xFFFFFFFF == (-100) & 0xFFFFFFFF

        def late_writer():
            with open(fifo, "wb") as f:
                f.write(b"data")

        async def main():
            pending = asyncio.ensure_future(reg.read_binary_async(fifo))
            deadline = time.monotonic() + 10
            # The signals must find the read in its system call.
            while not any(in_open(tid) for tid in pool_threads()) and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            print("in open", any(in_open(tid) for tid in pool_threads()))
            while len(handled) < 3 and time.monotonic() < deadline:
                for tid in pool_threads():
                    tgkill(os.getpid(), tid, signal.SIGUSR1)
                await asyncio.sleep(0.02)
            threading.Thread(target=late_writer).start()
            try:
                return repr(await pending)
            except BaseException as e:
                return f"{type(e).__name__}: {e}"

        print(asyncio.run(main()), len(handled) >= 3)
    """), env={"ZELK_T_FIFO": str(fifo)})
    if proc.stdout.strip() == "no tgkill":
        pytest.skip("the C library has no tgkill")
    assert proc.stdout.splitlines() == ["in open True", "b'data' True"], proc.stderr
    assert proc.returncode == 0, proc.stderr


# ---- Ctrl-C during long local work ----------------------------------------------------------

# The poll bound is 100 ms; half a second leaves room for a loaded machine.
PROMPT = 0.5


@pytest.mark.parametrize("reader, how, method", [
    ("stalled", "sigint", "write_binary"),
    ("stalled", "itimer", "write_string"),
    ("slow", "sigint", "write_string"),
    ("slow", "itimer", "write_binary"),
])
def test_ctrl_c_during_a_pipe_write_that_moved_bytes(interrupted, tmp_path, reader, how, method):
    # A stalled reader takes 1 MiB and then keeps the pipe open without
    # reading; a slow one takes about 200 KiB/s, so the 16 MiB would take 80 s.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (found,) = interrupted("""
        import json, os, threading
        import _zelknative._core as core
        from interrupt_support import outcome, watchdog
        watchdog()
        fifo, reader, how, method = (os.environ[k] for k in ("T_FIFO", "T_READER", "T_HOW", "T_METHOD"))
        stop = threading.Event()
        def read():
            with open(fifo, "rb", buffering=0) as f:
                got = 0
                while not stop.is_set():
                    if reader == "slow":
                        got += len(f.read(20 << 10))
                        stop.wait(0.1)
                    elif got < 1 << 20:
                        got += len(f.read(64 << 10))
                    else:
                        stop.wait(0.05)
        peer = threading.Thread(target=read)
        peer.start()
        reg = core.UrlAdapterRegistry()
        data = b"x" * (16 << 20) if method == "write_binary" else "x" * (16 << 20)
        found = outcome(lambda: getattr(reg, method)(fifo, data), how, after=0.5)
        stop.set()
        peer.join()
        print(json.dumps(found))
    """, env={"T_FIFO": str(fifo), "T_READER": reader, "T_HOW": how, "T_METHOD": method})
    assert found["raised"] == ("KeyboardInterrupt" if how == "sigint" else "Raised"), found
    assert found["main"] and found["late"] < PROMPT, found


# A tree of 60 directories of 1,000 files, each holding its own relative path.
TREE = """
    import json, os, threading
    import _zelknative._core as core
    from interrupt_support import outcome, watchdog
    watchdog(60)
    root = os.environ["T_ROOT"]
    src, dst = os.path.join(root, "src"), os.path.join(root, "dst")

    def build(top):
        for d in range(60):
            os.makedirs(os.path.join(top, f"d{d:02}"))
            for f in range(1000):
                name = f"d{d:02}/f{f:04}"
                fd = os.open(os.path.join(top, name), os.O_WRONLY | os.O_CREAT)
                os.write(fd, name.encode())
                os.close(fd)

    def files(top):
        out = {}
        for here, _, names in os.walk(top):
            for n in names:
                p = os.path.join(here, n)
                with open(p, "rb") as f:
                    out[os.path.relpath(p, top)] = f.read()
        return out
"""


def test_ctrl_c_stops_a_tree_delete_or_copy_between_files(interrupted, tmp_path):
    # The interrupt comes once the walk is under way (a first directory gone,
    # or made at the destination); what was done stays done, whole.
    found = interrupted(TREE, """
    reg = core.UrlAdapterRegistry()
    build(src)
    result = outcome(lambda: reg.delete(src), until=lambda: len(os.listdir(src)) < 60)
    results = [(result, files(src))]
    reg.delete(src)
    build(src)
    result = outcome(lambda: reg.copy(src, dst), until=lambda: os.path.isdir(dst) and len(os.listdir(dst)) >= 2)
    results.append((result, files(dst)))
    for result, left in results:
        result["files"] = len(left)
        result["whole"] = all(body == name.encode() for name, body in left.items())
        print(json.dumps(result))
    print(json.dumps({"source": len(files(src))}))
    """, env={"T_ROOT": str(tmp_path)})
    *results, source = found
    assert len(results) == 2
    for r in results:  # the delete's files left, then the copy's files made
        assert r["raised"] == "KeyboardInterrupt" and r["late"] < PROMPT, r
        # Stopped part-way, and every file that is there holds its whole content.
        assert 0 < r["files"] < 60_000 and r["whole"], r
    assert source == {"source": 60_000}
    assert not [n for _, _, names in os.walk(tmp_path) for n in names if ".tmp." in n]


def test_ctrl_c_stops_a_multi_gib_copy_between_pieces(interrupted, tmp_path):
    # A sparse 4 GiB source costs no disk; its copy is written for real, and
    # the interrupt comes once that has begun. The destination keeps its old
    # content and no temporary file is left.
    (found,) = interrupted("""
        import json, os
        import _zelknative._core as core
        from interrupt_support import outcome, watchdog
        watchdog(60)
        root = os.environ["T_ROOT"]
        src, dst = os.path.join(root, "big"), os.path.join(root, "copy")
        with open(src, "wb") as f:
            f.truncate(4 << 30)
        with open(dst, "wb") as f:
            f.write(b"old")

        def copying():
            for n in os.listdir(root):
                try:
                    if ".tmp." in n and os.path.getsize(os.path.join(root, n)) > 0:
                        return True
                except FileNotFoundError:
                    pass
            return False

        found = outcome(lambda: core.UrlAdapterRegistry().copy(src, dst), until=copying)
        with open(dst, "rb") as f:
            found["destination"] = f.read(16).decode()
        os.unlink(src)
        found["left"] = sorted(os.listdir(root))
        print(json.dumps(found))
    """, env={"T_ROOT": str(tmp_path)})
    if found["raised"] is None:
        pytest.skip("the file system copied 4 GiB at once (a reflink)")
    assert found["raised"] == "KeyboardInterrupt" and found["late"] < PROMPT, found
    assert found["destination"] == "old" and found["left"] == ["copy"], found


def test_an_interrupt_leaves_a_delete_on_another_thread_to_finish(interrupted, tmp_path):
    # Only the main thread's calls answer Ctrl-C; the main thread gets the
    # KeyboardInterrupt while a delete on another thread runs to its end.
    (found,) = interrupted(TREE, """
    import time
    reg = core.UrlAdapterRegistry()
    build(src)
    answer = []
    worker = threading.Thread(target=lambda: answer.append(reg.delete(src)))
    def join():
        worker.start()
        while worker.is_alive():
            time.sleep(0.005)
    found = outcome(join, until=lambda: len(os.listdir(src)) < 60)
    worker.join()
    found["deleted"] = not os.path.exists(src) and answer == [None]
    print(json.dumps(found))
    """, env={"T_ROOT": str(tmp_path)})
    assert found["raised"] == "KeyboardInterrupt" and found["deleted"], found


# ---- abandoned and interrupted HTTP reads ---------------------------------------------------


@pytest.fixture
def silent_server():
    """A loopback port that accepts connections and never answers."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1024)
    try:
        yield f"http://127.0.0.1:{server.getsockname()[1]}"
    finally:
        server.close()


async def abandon_by_timeout(reads):
    for read in asyncio.as_completed(reads):
        with pytest.raises(TimeoutError):
            await read


async def abandon_by_cancel(reads):
    tasks = [asyncio.ensure_future(r) for r in reads]
    await asyncio.sleep(0.3)  # every request is sent and waiting
    for t in tasks:
        t.cancel()
    for t in tasks:
        with pytest.raises(asyncio.CancelledError):
            await t


async def abandon_by_shutdown(reads):
    tasks = [asyncio.ensure_future(r) for r in reads]
    await asyncio.sleep(0.3)
    core.shutdown_runtime()
    for t in tasks:
        with pytest.raises(RuntimeError, match="shutting down"):
            await t


@pytest.mark.parametrize(
    "timeout, abandon",
    [(0.2, abandon_by_timeout), (None, abandon_by_cancel), (30, abandon_by_cancel), (30, abandon_by_shutdown)],
)
async def test_abandoned_reads_let_go_of_their_connections(reg, silent_server, timeout, abandon):
    port = int(silent_server.rsplit(":", 1)[1])
    with pytest.raises(TimeoutError):  # the HTTP client's own descriptors exist from here on
        await reg.read_binary_async(f"{silent_server}/warm", 0.05)
    start = descriptors_but_connections_elsewhere(port)
    await abandon([reg.read_binary_async(f"{silent_server}/r{i}", timeout) for i in range(200)])

    # An abandoned read ends at once; its connection is closed by the HTTP client's transfer
    # thread at its next turn, which on a loaded machine may come seconds later. The bound
    # only ends a wait for connections that are kept.
    def let_go():
        return connections_to(port) == 0 and len(descriptors_but_connections_elsewhere(port)) <= len(start)

    deadline = time.monotonic() + 30.0
    while not let_go() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert connections_to(port) == 0
    now = descriptors_but_connections_elsewhere(port)
    assert len(now) <= len(start), sorted(set(now.values()) - set(start.values()))


class Interrupted(Exception):
    pass


def interrupt(signum, frame):
    raise Interrupted


def test_a_signal_handler_interrupts_a_stalled_blocking_read(reg, silent_server, tmp_path):
    assert threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        start = time.monotonic()
        with pytest.raises(Interrupted):
            reg.read_binary(f"{silent_server}/stalled")
        assert time.monotonic() - start < 0.6
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    (tmp_path / "f").write_bytes(b"after")
    assert reg.read_binary(str(tmp_path / "f")) == b"after"


def test_an_interrupt_leaves_an_adapter_call_behind(reg):
    class Slow:
        def schemes(self):
            return ["slowsig"]

        def read_binary(self, url):
            time.sleep(1.0)
            return b"late"

    reg.register(Slow())
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        start = time.monotonic()
        with pytest.raises(Interrupted):
            reg.read_binary("slowsig://x")
        assert time.monotonic() - start < 0.6
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert reg.read_binary("slowsig://y") == b"late"
