"""ZelkRuntime and the runtime lifecycle functions.

The worker pool keeps its shape for the life of a process, so every
lifecycle scenario runs in a fresh interpreter.
"""

import asyncio
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _zelknative._core as core

DEADLINE = 120


def run_fresh(code, *args):
    """Runs `code` in a new interpreter that sees the same `_zelknative`; returns stdout."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=env, capture_output=True, text=True, timeout=DEADLINE,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


SHUTDOWN_FIRST = (
    "zelk-native runtime already initialized with different parameters; call shutdown() first"
)
RESHAPE = (
    "zelk-native runtime already initialized with different parameters; the worker pool "
    "cannot be reshaped after shutdown (leaked-runtime invariant)"
)


def test_init_checks_against_live_and_remembered_configuration():
    out = run_fresh(f"""
        import _zelknative._core as c

        def err(f, *a, **k):
            try:
                f(*a, **k)
            except Exception as e:
                return type(e).__name__ + ": " + str(e)
            return "ok"

        a = c.init_runtime(); b = c.init_runtime()
        print(a.is_current(), b.is_current())
        print(err(c.init_runtime, worker_threads=2) == "RuntimeError: " + {SHUTDOWN_FIRST!r})
        c.shutdown_runtime()
        print(err(c.init_runtime, worker_threads=2) == "RuntimeError: " + {RESHAPE!r})
        print(err(c.init_runtime))
    """)
    assert out.split() == ["True", "True", "True", "True", "ok"]


def test_rebuild_after_shutdown_and_implicit_rebuild():
    out = run_fresh(f"""
        import _zelknative._core as c

        def err(f, *a, **k):
            try:
                f(*a, **k)
            except RuntimeError as e:
                return str(e)
            return "ok"

        c.init_runtime(worker_threads=2)
        c.shutdown_runtime()
        print(err(c.init_runtime, worker_threads=2))
        c.shutdown_runtime()
        c.storage_concurrency()  # an implicit rebuild records the default configuration
        print(err(c.init_runtime, worker_threads=2) == {SHUTDOWN_FIRST!r})
        c.shutdown_runtime()
        print(err(c.init_runtime, worker_threads=2))
    """)
    assert out.split() == ["ok", "True", "ok"]


def test_concurrent_init_with_different_counts_has_one_winner():
    out = run_fresh(f"""
        import threading
        import _zelknative._core as c

        results = []
        barrier = threading.Barrier(8)

        def go(n):
            barrier.wait()
            try:
                c.init_runtime(worker_threads=n)
                results.append(("ok", n))
            except RuntimeError as e:
                results.append((str(e), n))

        ts = [threading.Thread(target=go, args=(1 + i % 2,)) for i in range(8)]
        for t in ts: t.start()
        for t in ts: t.join()
        winners = {{n for r, n in results if r == "ok"}}
        losers = [r for r, n in results if r != "ok"]
        print(len(winners), all(r == {SHUTDOWN_FIRST!r} for r in losers), len(results))
    """)
    assert out.split() == ["1", "True", "8"]


def test_handle_surface_and_argument_checks():
    out = run_fresh("""
        import os, math
        import _zelknative._core as c

        def err(f, *a, **k):
            try:
                f(*a, **k)
            except Exception as e:
                return type(e).__name__
            return "ok"

        print(c.storage_concurrency())
        c.configure_storage_concurrency(0, 0)
        print(c.storage_concurrency())
        rt = c.init_runtime()
        print(repr(rt) == f"ZelkRuntime(pid={os.getpid()}, current=true)")
        print(rt.storage_concurrency())
        print(err(c.ZelkRuntime), err(c.init_runtime, worker_threads=-1),
              err(c.init_runtime, worker_threads=0), err(c.init_runtime, blocking_threads="2"),
              err(c.configure_storage_concurrency, -1, 0), err(c.shutdown_runtime, "x"))
        # None of these wait: nothing is pending.
        for t in (None, 0, -1.0, math.nan, 5):
            c.shutdown_runtime(t)
        rt.shutdown()
        print(c.init_runtime().is_current())
    """)
    assert out.split() == ["16", "16", "True", "16", "TypeError", "OverflowError", "ValueError",
                           "TypeError", "OverflowError", "TypeError", "True"]


def test_strict_flag_is_process_state():
    before = core.strict_sync_context()
    try:
        core.set_strict_sync_context(True)
        assert core.strict_sync_context() is True
        snap = core._snapshot_all_process_state()
        core._clear_all_process_state()
        assert core.strict_sync_context() is False
        fp_off = core._fingerprint_all_process_state()
        core._restore_all_process_state(snap)
        assert core.strict_sync_context() is True
        assert core._fingerprint_all_process_state() != fp_off
        with pytest.raises(TypeError):
            core.set_strict_sync_context(1)
    finally:
        core.set_strict_sync_context(before)


def test_call_from_worker_runs_on_a_runtime_thread():
    seen = {}

    def probe():
        seen["thread"] = threading.get_ident()
        return "dropped"

    async def main():
        assert await core._test_call_from_worker(probe) is None
        with pytest.raises(ZeroDivisionError):
            await core._test_call_from_worker(lambda: 1 / 0)

    asyncio.run(main())
    assert seen["thread"] != threading.get_ident()


def test_call_from_worker_needs_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        core._test_call_from_worker(lambda: None)


def test_cancelled_awaitable_is_not_completed_later():
    release = threading.Event()

    async def main():
        loop = asyncio.get_running_loop()
        errors = []
        loop.set_exception_handler(lambda l, ctx: errors.append(ctx))
        fut = core._test_call_from_worker(release.wait)
        fut.cancel()
        release.set()
        await asyncio.sleep(0)
        # The worker finishes after the cancel; its completion must not touch
        # the cancelled future (no InvalidStateError reported to the loop).
        for _ in range(20):
            await asyncio.sleep(0.01)
        return fut.cancelled(), errors

    cancelled, errors = asyncio.run(main())
    assert cancelled and errors == []


def test_fork_child_uses_its_own_pool_and_log_bridge():
    out = run_fresh("""
        import asyncio, logging, os, signal, sys
        import _zelknative._core as c

        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger("zelk.native.fork").addHandler(Keep())
        logging.getLogger("zelk.native.fork").setLevel(logging.DEBUG)
        c.set_log_filter({"zelk.native.fork": "debug"})
        parent = c.init_runtime(worker_threads=2)

        def child():
            signal.alarm(60)
            out = []
            out.append(repr(parent).endswith("current=false)"))
            out.append(parent.is_current())
            c._emit_test_event("info", "zelk.native.fork", "before-reset")
            out.append(c.flush_log())  # no drain thread of this process: False, no hang
            c._reset_after_fork()
            try:
                asyncio.run(asyncio.sleep(0, c._test_call_from_worker(lambda: None)))
            except RuntimeError as e:
                out.append("post-fork" in str(e))
            rt = c.init_runtime(worker_threads=3)  # other counts than the parent's
            out.append(rt.is_current())
            async def go():
                return await c._test_call_from_worker(lambda: records.append("worker"))
            asyncio.run(go())
            c._emit_test_event("info", "zelk.native.fork", "after-reset")
            out.append(c.flush_log())
            out.append(records == ["worker", "after-reset"])
            os.write(1, (" ".join(map(str, out)) + "\\n").encode())
            os._exit(0)

        pid = os.fork()
        if pid == 0:
            try:
                child()
            finally:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        print("child-exit", os.waitstatus_to_exitcode(status))
        c._emit_test_event("info", "zelk.native.fork", "parent")
        print(c.flush_log(), records)
    """)
    lines = out.splitlines()
    assert lines[0].split() == ["True", "False", "False", "True", "True", "True", "True"]
    assert lines[1] == "child-exit 0"
    assert lines[2] == "True ['parent']"


def test_gil_is_released_while_flush_waits():
    import logging

    gate = threading.Event()
    handled = threading.Event()

    class Slow(logging.Handler):
        def emit(self, record):
            gate.wait(DEADLINE)
            handled.set()

    logger = logging.getLogger("zelk.native.gilcheck")
    handler = Slow()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        core.set_log_filter({"zelk.native.gilcheck": "info", "zelk.native": "warn"})
        core._emit_test_event("info", "zelk.native.gilcheck", "x")
        # The other thread can only open the gate if flush_log gave up the lock.
        opener = threading.Timer(0.05, gate.set)
        opener.start()
        assert core.flush_log() is True
        opener.join()
        assert handled.is_set()
    finally:
        logger.removeHandler(handler)
        core.set_log_filter({"zelk.native": "warn"})


def test_fork_while_other_threads_hold_runtime_and_log_locks():
    out = run_fresh("""
        import os, signal, threading, warnings
        import _zelknative._core as c
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads

        stop = threading.Event()
        def churn():
            while not stop.is_set():
                c.shutdown_runtime()
                c.storage_concurrency()          # rebuilds under the runtime locks
                c.set_log_filter({"zelk.native": "warn"})
                c.flush_log(0)
        workers = [threading.Thread(target=churn) for _ in range(3)]
        for w in workers: w.start()
        codes = []
        for _ in range(25):
            pid = os.fork()
            if pid == 0:
                signal.alarm(30)
                c._reset_after_fork()
                c.storage_concurrency()
                c.set_log_filter({"zelk.native": "warn"})
                ok = c.flush_log()
                os._exit(0 if ok else 3)
            codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        stop.set()
        for w in workers: w.join()
        print(set(codes))
    """)
    assert out.strip() == "{0}"


EXIT_WITH_BUSY_THREADS = """
import asyncio, os, sys, threading
import _zelknative._core as core

call, awaited, root = sys.argv[1], sys.argv[2] == "awaited", sys.argv[3]
path = os.path.join(root, "f.bin")
with open(path, "wb") as f:
    f.write(b"x" * 65536)
reg = core.UrlAdapterRegistry()
calls = {
    "read_binary": (reg.read_binary, path),
    "write_binary": (lambda p: reg.write_binary(p, b"y" * 65536), path),
    "list_dir": (reg.list_dir, root),
    "stat": (reg.stat, path),
    "exists": (reg.exists, path),
}
fn, arg = calls[call]
if awaited:
    fn = getattr(reg, call + "_async")
    if call == "write_binary":
        fn = lambda p: reg.write_binary_async(p, b"y" * 65536)
busy = threading.Barrier(4)

def blocking():
    fn(arg)
    busy.wait()
    while True:
        fn(arg)

async def on_loop():
    await fn(arg)
    busy.wait()
    while True:
        await fn(arg)

for _ in range(3):
    target = (lambda: asyncio.run(on_loop())) if awaited else blocking
    threading.Thread(target=target, daemon=True).start()
busy.wait()
"""


@pytest.mark.parametrize("awaited", ["blocking", "awaited"])
@pytest.mark.parametrize("call", ["read_binary", "write_binary", "list_dir", "stat", "exists"])
def test_exit_with_threads_inside_native_calls_is_clean(call, awaited, tmp_path):
    # Daemon threads come back from their calls while the interpreter
    # finalises; they must stop without taking the process down.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", EXIT_WITH_BUSY_THREADS, call, awaited, str(tmp_path)],
                              env=env, capture_output=True, text=True, timeout=DEADLINE)
        assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr[-2000:]


# Ordinary program shapes whose exit callbacks run while threads are inside
# module calls. Each program takes a scratch directory and a flag: "native" uses
# the module, "python" is its plain-Python twin, the reference for how long
# exit takes. atexit callbacks run last-registered first, so every callback
# registered before the module is imported runs after the module's own.
EXIT_SHAPES = {
    # A handler that writes each record: logging.shutdown (registered by
    # `import logging`) takes the lock of a handler a daemon thread is using.
    "logging_handler": """
import logging, os, sys, threading
root, native = sys.argv[1], sys.argv[2] == "native"
import _zelknative._core as core
reg = core.UrlAdapterRegistry()
path = os.path.join(root, "log.txt")

class Writes(logging.Handler):
    def emit(self, record):
        data = self.format(record).encode()
        if native:
            reg.write_binary(path, data)
        else:
            with open(path, "wb") as f:
                f.write(data)

log = logging.getLogger("shape")
log.addHandler(Writes())
log.setLevel(logging.INFO)
busy = threading.Barrier(3)

def worker():
    log.info("tick")
    busy.wait()
    while True:
        log.info("tick")

for _ in range(2):
    threading.Thread(target=worker, daemon=True).start()
busy.wait()
""",
    # A program that imports the module lazily, after registering the hook
    # that stops and joins its worker.
    "lazy_import_atexit_join": """
import atexit, os, sys, threading
root, native = sys.argv[1], sys.argv[2] == "native"
stop = threading.Event()
workers = []

def stop_and_join():
    stop.set()
    for t in workers:
        t.join()

atexit.register(stop_and_join)
import _zelknative._core as core
reg = core.UrlAdapterRegistry()
path = os.path.join(root, "f.bin")
with open(path, "wb") as f:
    f.write(b"x" * 65536)

def read():
    if native:
        return reg.read_binary(path)
    with open(path, "rb") as f:
        return f.read()

busy = threading.Barrier(3)

def worker():
    read()
    busy.wait()
    while not stop.is_set():
        read()

for _ in range(2):
    workers.append(threading.Thread(target=worker, daemon=True))
    workers[-1].start()
busy.wait()
""",
    # A background writer stopped by weakref.finalize, whose exit callback
    # tempfile registered before the import.
    "weakref_finalize_join": """
import os, sys, tempfile, threading, weakref
root, native = sys.argv[1], sys.argv[2] == "native"
scratch = tempfile.TemporaryDirectory(dir=root)
import _zelknative._core as core
reg = core.UrlAdapterRegistry()
path = os.path.join(scratch.name, "w.bin")

def write(data):
    if native:
        reg.write_binary(path, data)
    else:
        with open(path, "wb") as f:
            f.write(data)

class Writer:
    def __init__(self):
        self.stop = threading.Event()
        self.started = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(self.stop, self.started), daemon=True)
        self.thread.start()
        weakref.finalize(self, Writer.close, self.stop, self.thread)

    @staticmethod
    def run(stop, started):
        while not stop.is_set():
            write(b"y" * 65536)
            started.set()

    @staticmethod
    def close(stop, thread):
        stop.set()
        thread.join()

writer = Writer()
writer.started.wait()
""",
    # An exit callback registered before the import reads through a Python
    # adapter and emits a native record: both must still work there.
    "adapter_and_log_in_atexit": """
import atexit, logging, sys
root, native = sys.argv[1], sys.argv[2] == "native"
seen = []

class Keep(logging.Handler):
    def emit(self, record):
        seen.append(record.getMessage())

logging.getLogger("zelk.native.exit").addHandler(Keep())
logging.getLogger("zelk.native.exit").setLevel(logging.INFO)

class Memory:
    def schemes(self):
        return ["exitmem"]
    def read_binary(self, url):
        return b"payload:" + url.encode()

def at_exit():
    if native:
        data = reg.read_binary("exitmem://k")
        core._emit_test_event("error", "zelk.native.exit", "record from atexit")
        flushed = core.flush_log(10.0)
    else:
        data = Memory().read_binary("exitmem://k")
        logging.getLogger("zelk.native.exit").error("record from atexit")
        flushed = True
    assert data == b"payload:exitmem://k", data
    assert flushed is True
    assert seen == ["record from atexit"], seen
    print("exit callback done", flush=True)

atexit.register(at_exit)
import _zelknative._core as core
reg = core.UrlAdapterRegistry()
reg.register(Memory())
""",
}


@pytest.mark.parametrize("flavour", ["native", "python"])
@pytest.mark.parametrize("shape", sorted(EXIT_SHAPES))
def test_exit_callbacks_of_ordinary_programs_run_to_the_end(shape, flavour, tmp_path):
    # Every exit callback, whenever it was registered, still sees a working
    # module: the programs exit with status 0, nothing on stderr, and about as
    # fast as their plain-Python twins (a hang is cut off by the timeout).
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", EXIT_SHAPES[shape], str(tmp_path), flavour],
                              env=env, capture_output=True, text=True, timeout=30)
        assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr[-2000:]
        if shape == "adapter_and_log_in_atexit":
            assert proc.stdout == "exit callback done\n"


FORK_WITH_BUSY_THREADS = """
import os, sys, threading, time, warnings
import _zelknative._core as core
warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
if sys.argv[1] == "reset":
    os.register_at_fork(after_in_child=core._reset_after_fork)
reg = core.UrlAdapterRegistry()
busy = threading.Barrier(5)

def worker():
    reg.exists(sys.argv[2])
    busy.wait()
    while True:
        reg.exists(sys.argv[2])

for _ in range(4):
    threading.Thread(target=worker, daemon=True).start()
busy.wait()
spans = []
for _ in range(5):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    status = os.waitpid(pid, 0)[1]
    spans.append(time.monotonic() - start)
    assert os.waitstatus_to_exitcode(status) == 0
print(max(spans))
"""


@pytest.mark.parametrize("reset", ["reset", "plain"])
def test_forked_child_exits_without_waiting_for_the_parents_threads(reset, tmp_path):
    # Threads busy in module calls at the fork do not exist in the child; its
    # exit must not wait for them (the fault waited out a 2 s give-up).
    out = run_fresh(FORK_WITH_BUSY_THREADS, reset, str(tmp_path))
    assert float(out) < 1.5, out

