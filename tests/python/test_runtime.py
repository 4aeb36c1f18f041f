"""ZelkRuntime and the runtime lifecycle functions.

The worker pool keeps its shape for the life of a process, so every
lifecycle scenario runs in a fresh interpreter.
"""

import asyncio
import json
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


# A parent whose runtime threads publish configuration files (eight file
# sources, some declaring static scopes, and an engine on a configuration set
# of its own), index a project with a malformed object (a skip entry) and, in
# "model" mode, run beside threads that rewrite those files, write, register
# scopes and add and remove a second project source. Other threads of the parent have service and credential
# work under way: a verifier's key-document fetch, an ingress's key fetch or
# tenant-binding decision (against stand-ins served by the parent's own
# threads) and, when moto is up, an S3 client's credential process. It forks
# ("hold": once, while a thread of the module holds the named lock families
# and that work is parked at its servers; "model": at seeded random moments,
# while each answer to the parent takes 10 ms) and each child runs the whole
# procedure of a forked child within 20 s, or dies by its alarm; its own
# requests are never held. Prints the children's exit codes (in "hold"
# mode with whether the holder saw the fork start), what went wrong in the
# parent's threads, and whether the S3 part ran.
FORKED_CHILD_PROCEDURE = """
import json, os, random, shlex, signal, sys, threading, time, traceback, warnings
os.environ.pop("ZELK_RUNTIME_CONFIG", None)
import _zelknative._core as c
from auth_support import AccountServer, JwksServer, RsaSigner
warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process

root, mode, arg = sys.argv[1], sys.argv[2], sys.argv[3]
cfg, proj, out = (os.path.join(root, d) for d in ("cfg", "proj", "out"))

def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)

def config(i, n):
    return f"aliases:\\n  FORK{i}: {root}/a{i}/v{n}\\n" + ("static: true\\n" if i % 2 else "")

files = [os.path.join(cfg, f"c{i}", "config.zelk.yaml") for i in range(8)]
own_file = os.path.join(cfg, "own", "config.zelk.yaml")
bad = os.path.join(proj, "p1", "runs", "bad", "object.zelk.json")
for i, path in enumerate(files):
    put(path, config(i, 0))
put(own_file, f"aliases:\\n  OWN: {root}/own/v0\\n")
put(os.path.join(proj, "p1", "datasets", "ds", "tables", "t1", "object.zelk.json"), '{"type": "Table"}')
put(bad, "{")
os.makedirs(out)
key_file = os.path.join(root, "key")
put(key_file, "key")
os.chmod(key_file, 0o644)  # read with a warning about its mode
os.environ["ZELK_API_KEY_FILE"] = key_file

class Gate:
    # How the stand-in servers and the credential process answer the
    # parent: "park" holds each answer until release() (30 s at most),
    # "slow" gives it after 10 ms, "fast" at once. A forked child's
    # credential process never waits; its requests to the servers find the
    # gate "fast" (hold) or "slow" (model).
    def __init__(self, folder):
        self.folder = folder
        self.cv = threading.Condition()
        self.mode, self.parked, self.released = "fast", 0, False
        os.makedirs(folder)
        self.set("fast")
    def set(self, mode):
        with self.cv:
            self.mode = mode
        put(os.path.join(self.folder, "mode"), mode)
    def __call__(self, *_):
        with self.cv:
            if self.mode == "park":
                self.parked += 1
                self.cv.notify_all()
                self.cv.wait_for(lambda: self.released, 30)
                return
            slow = self.mode == "slow"
        if slow:
            time.sleep(0.01)
    def wait_parked(self, n):
        deadline = time.monotonic() + 30
        while self.parked + sum(f.startswith("parked.") for f in os.listdir(self.folder)) < n:
            assert time.monotonic() < deadline, "the parent's work never reached its servers"
            time.sleep(0.005)
    def release(self):
        with self.cv:
            self.released = True
            self.cv.notify_all()
        put(os.path.join(self.folder, "released"), "")

gate = Gate(os.path.join(root, "gate"))
jwks, account = JwksServer(), AccountServer()
signer = RsaSigner("fork-key")
jwks.keys.append(signer.jwk)
jwks.before = gate
binding = account.default
account.default = lambda handler: (gate(), binding)[1]
c._test_set_pinned("prod", jwks_url=jwks.url, account_service_url=account.base + "/api")
c._set_service_credential("test-api-key", "tenant-1", "Tenant One", "test")
c._set_saas_services_disabled(False)
c._set_request_token_scheme("jwt")
token = signer.mint(user="u-7")
DECIDED = ("u-7", "Ada Lovelace")

def decided(outcome):
    who = outcome.identity
    return who and (who.user_id, who.user_full_name)

# With moto up, S3 credentials come from a credential process that the gate
# holds for the parent; a forked child's (FORK_CHILD set) answers at once.
s3 = bool(os.environ.get("ZELK_MOTO_ENDPOINT"))
if s3:
    tool = os.path.join(root, "credentials.sh")
    g = shlex.quote(gate.folder)
    put(tool, "\\n".join([
        'if [ -z "$FORK_CHILD" ]; then',
        f'  case $(cat {g}/mode) in',
        f'    park) : > {g}/parked.$$; i=0',
        f'          while [ ! -e {g}/released ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done ;;',
        '    slow) sleep 0.01 ;;',
        '  esac',
        'fi',
        'printf \\'{"Version": 1, "AccessKeyId": "%s", "SecretAccessKey": "%s"}\\' '
        '"$ZELK_MOTO_ACCESS_KEY_ID" "$ZELK_MOTO_SECRET_ACCESS_KEY"',
    ]))
    aws_config = os.path.join(root, "aws-config")
    put(aws_config, f"[default]\\ncredential_process = /bin/sh {shlex.quote(tool)}\\n")
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                 "AWS_DEFAULT_REGION", "AWS_ENDPOINT"):
        os.environ.pop(name, None)
    os.environ.update(AWS_ENDPOINT_URL=os.environ["ZELK_MOTO_ENDPOINT"], AWS_ALLOW_HTTP="true",
                      AWS_REGION="us-east-1", AWS_CONFIG_FILE=aws_config)
    s3_url = f"s3://{os.environ['ZELK_MOTO_BUCKET']}/fork/{os.getpid()}/object"
    s3reg = c.UrlAdapterRegistry()
    s3reg.write_binary(s3_url, b"proof")

# The parent's service and credential work: each piece afresh (a new
# verifier, ingress or S3 client), so that it fetches, decides or runs the
# credential process again; the child goes on with the objects in use.
current = {"verifier": c.JwtVerifier(), "ingress": c.open_request_ingress()}
problems = []

def verifying():
    v = current["verifier"] = c.JwtVerifier()
    assert v.verify(token)[0] == "u-7"

def authorizing(i=None):
    i = current["ingress"] = i or c.open_request_ingress()
    assert decided(i.authorize(token)) == DECIDED

def renewing():
    s3reg.reset_cloud_cache("s3")
    assert s3reg.read_binary(s3_url) == b"proof"

def noting(work, *args):
    try:
        work(*args)
    except BaseException:
        problems.append(traceback.format_exc())

reg = c.UrlAdapterRegistry()
e = c.IndexEngine()
project = e.add_source("project", proj, ["table", "run"], interval=0.02)
for path in files:
    e.add_source("file", path, [], interval=0.01)
own = c.IndexEngine(aliases=c.AliasRegistry())
own.add_source("file", own_file, [], interval=0.01)
deadline = time.monotonic() + 30
while not (e.skipped_urls and all(s["completed_cycles"] for s in e.source_status() + own.source_status())):
    assert time.monotonic() < deadline, "the sources never completed a cycle"
    time.sleep(0.01)

def child():
    signal.alarm(20)
    code = 3
    try:
        os.environ["FORK_CHILD"] = "1"
        c._reset_after_fork()
        assert current["verifier"].verify(token)[0] == "u-7"
        assert decided(current["ingress"].authorize(token)) == DECIDED
        if s3:
            assert s3reg.read_binary(s3_url) == b"proof"
        assert e.skipped_urls == [], e.skipped_urls
        c.declare_config_file(os.path.join(root, "child", "config.zelk.yaml"), 5, "aliases:\\n  CHILDA: /child/a\\n")
        c.ingest_config_content(os.path.join(root, "child2", "config.zelk.yaml"), "aliases:\\n  CHILDB: /child/b\\n")
        aliases = c.AliasRegistry()
        aliases.register("CHILDC", "/child/c", 5, "child")
        assert [aliases.get(t) for t in ("CHILDA", "CHILDB", "CHILDC")] == ["/child/a", "/child/b", "/child/c"]
        n = c.IndexEngine()
        added = n.add_source("project", proj, ["table", "run"])
        n.notify_change(os.path.join(proj, "p1", "runs", "gone"), "delete")
        n.remove_source(added)
        n.stop()
        reg.write_string(os.path.join(out, "child"), "x")
        c.UrlAdapterRegistry().write_string(os.path.join(out, "child2"), "x")
        reg.is_writable(out)
        reg.stats()
        c.is_scope("static", os.path.join(cfg, "c1", "x"))
        c.url_attributes(bad)
        c.register_indexer_table_type("ForkTable")
        c._fingerprint_all_process_state()
        c._clear_service_credential()
        c.resolved_runtime_config()
        c.read_api_key_from_default_file()
        c._test_index_gates_clear()
        e.list_tables(), e.list_runs(), e.list_configs(), e.source_status(), len(e), repr(e)
        e.has_source(project), e.get_removed_urls(), e.backoff_multiplier()
        e.retry(bad), e.retry_under(proj), e.forget_unregistered_type("ForkType")
        # What only the parent's drive tasks use is refused here.
        for hook in (e._test_held_removals, e._test_wake_source):
            try:
                hook(project)
            except RuntimeError as refused:
                assert "belongs to the parent process" in str(refused), refused
            else:
                raise AssertionError(f"{hook.__name__} answered in a forked child")
        code = 0
    except BaseException:
        traceback.print_exc()
    finally:
        os._exit(code)

def fork_child():
    pid = os.fork()
    if pid == 0:
        child()
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

if mode == "hold":
    held, then = json.loads(arg)
    # An ingress with its keys, so that what waits is its binding decision.
    warm = c.open_request_ingress()
    assert warm.verify(token).user_id == "u-7"
    gate.set("park")
    work = [threading.Thread(target=noting, args=(verifying,)),
            threading.Thread(target=noting, args=(authorizing, warm))]
    if s3:
        work.append(threading.Thread(target=noting, args=(renewing,)))
    for t in work:
        t.start()
    # A key fetch and a binding decision at the servers, and the credential
    # process, all held; the child's own are answered at once.
    gate.wait_parked(len(work))
    gate.set("fast")
    c._test_hold_at_fork(held, then, 10.0)
    try:
        code = fork_child()
    finally:
        gate.release()
        for t in work:
            t.join()
    results = [[c._test_join_fork_holder(), code]]
else:
    rnd = random.Random(int(arg))
    stop = threading.Event()
    gate.set("slow")
    def serving():
        while not stop.is_set():
            noting(verifying)
            noting(authorizing)
    def s3_serving():
        while not stop.is_set():
            noting(renewing)
    def churn():
        # A second source over the project comes and goes: each removal
        # hands its rows to the first, whose next cycle takes them on.
        added = e.add_source("project", proj, ["table", "run"], interval=0.01)
        time.sleep(0.002)
        e.remove_source(added)
    def churning():
        while not stop.is_set():
            noting(churn)
    def rewriting():
        n = 0
        while not stop.is_set():
            n += 1
            put(files[n % 8], config(n % 8, n))
            put(own_file, f"aliases:\\n  OWN: {root}/own/v{n}\\n")
            put(bad, "{" if n % 2 else '{"type": "Run"}')
            time.sleep(0.002)
    def writing():
        k = 0
        while not stop.is_set():
            k += 1
            reg.write_string(os.path.join(out, f"w{k % 16}"), str(k))
    def scoping():
        k = 0
        while not stop.is_set():
            k += 1
            scope = os.path.join(out, f"s{k % 4}")
            c.register_scope("static", scope)
            c.is_scope("static", scope)
            c.unregister_scope("static", scope)
            time.sleep(0.001)
    threads = [threading.Thread(target=f) for f in (rewriting, writing, scoping, serving, churning)]
    if s3:
        threads.append(threading.Thread(target=s3_serving))
    for t in threads:
        t.start()
    results = []
    try:
        for _ in range(100):
            time.sleep(rnd.uniform(0, 0.005))
            results.append(fork_child())
            if results[-1] != 0:
                break  # each child that hangs would take its whole alarm
    finally:
        stop.set()
        for t in threads:
            t.join()
e.stop()
own.stop()
jwks.close()
account.close()
print(json.dumps({"children": results, "parent": problems, "s3": s3}))
"""

MOTO = os.environ.get("ZELK_MOTO_ENDPOINT")
HELD_FAMILIES = core._test_fork_lock_families() if hasattr(core, "_test_fork_lock_families") else []
needs_fork_holder = pytest.mark.skipif(not HELD_FAMILIES, reason="needs a build with ZELK_TEST_HOOKS")


@needs_fork_holder
@pytest.mark.parametrize("held,then", [([name], []) for name in HELD_FAMILIES] + [
    # Nested as code nests them: a scheduler's destructor detaches its
    # sources from a set; len() reads the set under the row locks; a set
    # publishes into both registries. The fork's handler, waiting on the
    # outer locks, must not hold the inner ones yet.
    (["index engines"], ["configuration sets"]),
    (["index stores"], ["configuration sets"]),
    (["configuration sets"], ["alias registry", "static-scope registry"]),
])
def test_a_fork_waits_out_every_lock_a_forked_child_uses(held, then, tmp_path):
    # A thread of the module holds the locks when the fork starts: the fork
    # waits for it, and the child runs its whole procedure, never waiting on
    # the key fetch, binding decision or credential process of the parent's
    # threads, which end as they would have once let go.
    out = run_fresh(FORKED_CHILD_PROCEDURE, str(tmp_path), "hold", json.dumps([held, then]))
    assert json.loads(out) == {"children": [[True, 0]], "parent": [], "s3": bool(MOTO)}, out


@needs_fork_holder
@pytest.mark.parametrize("seed", [11, 12, 13])
def test_children_forked_at_any_moment_run_their_whole_procedure(seed, tmp_path):
    out = run_fresh(FORKED_CHILD_PROCEDURE, str(tmp_path), "model", str(seed))
    assert json.loads(out) == {"children": [0] * 100, "parent": [], "s3": bool(MOTO)}, out



# Programs whose objects run Python code when the module lets go of them, or
# whose module calls run Python code, while the interpreter ends the threads
# doing so. Each takes a scratch directory, a flavour ("native" uses the
# module, "python" is its plain-Python twin) and a variant.
UNWIND_SHAPES = {
    # Daemon threads register adapters and unregister or replace them: the
    # module drops the last reference of an adapter whose `__del__` (or
    # weakref.finalize callback) runs Python code.
    "adapter_dropped": """
import os, sys, threading, weakref
root, native, variant = sys.argv[1], sys.argv[2] == "native", sys.argv[3]
import _zelknative._core as core
reg = core.UrlAdapterRegistry()
log = os.path.join(root, "dropped.log")

def note():
    with open(log, "a") as f:
        f.write("gone\\n")

class Adapter:
    def schemes(self):
        return ["dropmem"]
    def read_binary(self, url):
        return b"x"
    if variant == "io":
        def __del__(self):
            note()
    elif variant == "pure":
        def __del__(self):
            sum(i * i for i in range(3000))
    elif variant == "noop":
        __del__ = lambda self: None

# weakref.finalize's own exit hook walks its registry while these threads
# add to it ("dictionary changed size"): leave it out, twin and module alike.
weakref.finalize._registered_with_atexit = True

def make():
    a = Adapter()
    if variant == "finalize":
        weakref.finalize(a, note)
    return a

kept = {}
busy = threading.Barrier(7)

def worker(replace):
    first = True
    while True:
        if native:
            reg.register(make())
            if not replace:
                reg.unregister("dropmem")
        else:
            kept["dropmem"] = make()
            if not replace:
                kept.pop("dropmem", None)
        if first:
            first = False
            busy.wait()

for replace in (False, False, False, False, True, True):
    threading.Thread(target=worker, args=(replace,), daemon=True).start()
busy.wait()
""",
    # An adapter method that raises while its frame holds an open file: the
    # exception's traceback keeps the frame, whose cleanup closes the file.
    "adapter_raises_holding_file": """
import os, sys, threading
root, native, variant = sys.argv[1], sys.argv[2] == "native", sys.argv[3]
import _zelknative._core as core
reg = core.UrlAdapterRegistry()
path = os.path.join(root, "held.bin")
with open(path, "wb") as f:
    f.write(b"x" * 4096)

class Adapter:
    def schemes(self):
        return ["raisemem"]
    def read_binary(self, url):
        f = open(path, "rb")
        f.read(16)
        raise PermissionError(url)

adapter = Adapter()
reg.register(adapter)
busy = threading.Barrier(7)

def worker():
    first = True
    while True:
        try:
            reg.read_binary("raisemem://k") if native else adapter.read_binary("raisemem://k")
        except OSError:
            pass
        if first:
            first = False
            busy.wait()

for _ in range(6):
    threading.Thread(target=worker, daemon=True).start()
busy.wait()
""",
    # Argument conversion runs `__index__`/`__float__`, which does I/O.
    "int_like_argument": """
import operator, os, sys, threading
root, native, variant = sys.argv[1], sys.argv[2] == "native", sys.argv[3]
import _zelknative._core as core
path = os.path.join(root, "index.log")

class Number:
    def __index__(self):
        with open(path, "a") as f:
            f.write("i")
        return 0
    def __float__(self):
        with open(path, "a") as f:
            f.write("f")
        return 0.0

def call(x):
    if variant == "configure":
        core.configure_storage_concurrency(x, 0) if native else operator.index(x)
    else:
        core.shutdown_runtime(timeout=x) if native else float(x)

busy = threading.Barrier(4)

def worker():
    x = Number()
    call(x)
    busy.wait()
    while True:
        call(x)

for _ in range(3):
    threading.Thread(target=worker, daemon=True).start()
busy.wait()
""",
    # Adapters unregistered while calls through them run: the call's target
    # holds the adapter's last reference.
    "unregistered_during_call": """
import os, sys, threading, time
root, native, variant = sys.argv[1], sys.argv[2] == "native", sys.argv[3]
import _zelknative._core as core
reg = core.UrlAdapterRegistry()
log = os.path.join(root, "call.log")
current = {}

class Adapter:
    def schemes(self):
        return ["callmem"]
    def read_binary(self, url):
        time.sleep(0.001)
        return b"x"
    def __del__(self):
        with open(log, "a") as f:
            f.write("gone\\n")

def swap():
    while True:
        a = Adapter()
        if native:
            reg.register(a)
        current["a"] = a
        del a
        time.sleep(0.0005)
        current.pop("a", None)
        if native:
            reg.unregister("callmem")

def read():
    while True:
        try:
            if native:
                reg.read_binary("callmem://k")
            else:
                a = current.get("a")
                if a:
                    a.read_binary("callmem://k")
                del a
        except (OSError, ValueError):
            pass

for target in (swap, read, read, read):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.2)
""",
    # Native records go to a handler that writes each one to a file while
    # the program ends.
    "records_into_file_handler": """
import logging, os, sys, threading, time
root, native, variant = sys.argv[1], sys.argv[2] == "native", sys.argv[3]
import _zelknative._core as core
path = os.path.join(root, "records.log")

class Writes(logging.Handler):
    def emit(self, record):
        with open(path, "a") as f:
            f.write(record.getMessage() + "\\n")

log = logging.getLogger("zelk.native.exitlog")
log.addHandler(Writes())
log.propagate = False
logging.getLogger("zelk.native.runtime").addHandler(logging.NullHandler())  # overflow reports

def worker():
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        if native:
            core._emit_test_event("warn", "zelk.native.exitlog", "tick")
        else:
            log.warning("tick")

threads = [threading.Thread(target=worker) for _ in range(6)]
for t in threads:
    t.start()
for t in threads:
    t.join()
""",
}


# Put before each program: threads switch as often as the interpreter lets
# them, so that switches land inside the module's frames.
FAST_SWITCHES = """
import sys as _sys
_sys.setswitchinterval(1e-6)
"""

# Appended to each program: a `__del__` run at teardown that gives the
# interpreter lock up for a moment (as closing a file or a socket does), so the
# daemon threads come back while the interpreter finalises.
TEARDOWN_PAUSE = """
import sys as _sys, time as _time, types as _types
class _Pause:
    def __init__(self):
        self.sleep = _time.sleep
    def __del__(self):
        self.sleep(0.05)
_holder = _types.ModuleType("teardown_pause")
_holder.keep = _Pause()
_sys.modules["teardown_pause"] = _holder
"""


def run_children(program, argv_list, timeout=60):
    """Runs one child per argv at once; answers (status, stderr, stdout) for each."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    procs = [subprocess.Popen([sys.executable, "-c", program, *argv], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for argv in argv_list]
    results = []
    try:
        for p in procs:
            out, err = p.communicate(timeout=timeout)
            results.append((p.returncode, err, out))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return results


UNWIND_CASES = [("adapter_dropped", v) for v in ("io", "pure", "noop", "finalize")] + [
    ("adapter_raises_holding_file", "-"),
    ("int_like_argument", "configure"),
    ("int_like_argument", "shutdown"),
    ("unregistered_during_call", "-"),
    ("records_into_file_handler", "-"),
]


@pytest.mark.parametrize("flavour", ["native", "python"])
@pytest.mark.parametrize("shape,variant", UNWIND_CASES)
def test_exit_while_threads_run_python_code_for_the_module(shape, variant, flavour, tmp_path):
    # The interpreter ends the daemon threads wherever their Python code runs,
    # inside a module call or inside a release by the module: the programs
    # exit with status 0 and nothing on stderr, as their twins do.
    runs = [(str(tmp_path / str(i)), flavour, variant) for i in range(6)]
    for root, _, _ in runs:
        os.mkdir(root)
    for status, err, _ in run_children(FAST_SWITCHES + UNWIND_SHAPES[shape] + TEARDOWN_PAUSE, runs):
        assert (status, err) == (0, ""), err[-2000:]


# A `__del__` run at teardown flushes the log while the drain thread is inside
# a handler (it is ended there), or after a record it emitted was lost.
FLUSH_AT_TEARDOWN = """
import logging, os, sys, threading, time, types
root, variant = sys.argv[1], sys.argv[2]
import _zelknative._core as core
inside = threading.Event()

class Stays:
    # Not a logging.Handler: logging.shutdown would wait for its lock.
    level = 0
    def handle(self, record):
        inside.set()
        while True:
            time.sleep(0.01)

log = logging.getLogger("zelk.native.teardown")
log.propagate = False

class Flushes:
    # Module globals and builtins may be gone when this runs: keep what it uses.
    def __init__(self):
        self.use = (core, time.sleep, open, repr, os.path.join(root, "answer"))
    def __del__(self):
        core, sleep, open_, repr_, answer_path = self.use
        if variant == "lost":
            core._emit_test_event("error", "zelk.native.teardown", "at teardown")
            sleep(0.05)
        answer = core.flush_log()
        with open_(answer_path, "w") as f:
            f.write(repr_(answer))

if variant == "busy":
    log.addHandler(Stays())
    core._emit_test_event("error", "zelk.native.teardown", "before exit")
    inside.wait()
# Held by a module that teardown clears: a thread that the interpreter ends
# inside Python code keeps __main__'s globals alive.
holder = types.ModuleType("teardown_holder")
holder.keep = Flushes()
sys.modules["teardown_holder"] = holder
"""


@pytest.mark.parametrize("variant", ["busy", "lost"])
def test_flush_at_teardown_answers_false_for_lost_records_and_returns(variant, tmp_path):
    runs = [(str(tmp_path / str(i)), variant) for i in range(4)]
    for root, _ in runs:
        os.mkdir(root)
    for (status, err, _), (root, _) in zip(run_children(FLUSH_AT_TEARDOWN, runs, timeout=30), runs):
        assert (status, err) == (0, ""), err[-2000:]
        with open(os.path.join(root, "answer")) as f:
            assert f.read() == "False"


# A `__del__` run at teardown calls an adapter while the only blocking-pool
# thread is inside another adapter call that the interpreter ends; "idle" is
# the same without that call.
ADAPTER_AT_TEARDOWN = """
import os, sys, threading, time, types
root, variant = sys.argv[1], sys.argv[2]
import _zelknative._core as core
core.init_runtime(blocking_threads=1)
reg = core.UrlAdapterRegistry()
inside = threading.Event()

class Adapter:
    def schemes(self):
        return ["teardownmem"]
    def read_binary(self, url):
        if url.endswith("busy"):
            inside.set()
            while True:
                time.sleep(0.01)
        return b"x"

reg.register(Adapter())

class CallsAdapter:
    def __init__(self):
        self.use = (reg, open, OSError, os.path.join(root, "answer"))
    def __del__(self):
        reg, open_, error, answer_path = self.use
        try:
            reg.read_binary("teardownmem://k")
            answer = "read"
        except error:
            answer = "refused"
        with open_(answer_path, "w") as f:
            f.write(answer)

if variant == "busy":
    threading.Thread(target=reg.read_binary, args=("teardownmem://busy",), daemon=True).start()
    inside.wait()
holder = types.ModuleType("teardown_holder")
holder.keep = CallsAdapter()
sys.modules["teardown_holder"] = holder
"""


@pytest.mark.parametrize("variant", ["busy", "idle"])
def test_adapter_call_at_teardown_is_refused_while_the_pool_thread_is_parked(variant, tmp_path):
    runs = [(str(tmp_path / str(i)), variant) for i in range(3)]
    for root, _ in runs:
        os.mkdir(root)
    for (status, err, _), (root, _) in zip(run_children(ADAPTER_AT_TEARDOWN, runs, timeout=30), runs):
        assert (status, err) == (0, ""), err[-2000:]
        with open(os.path.join(root, "answer")) as f:
            assert f.read() == "refused"
