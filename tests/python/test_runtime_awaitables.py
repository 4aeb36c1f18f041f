"""How awaitables reach their event loop: results and failures of many
operations finished together, cancelled futures, several loops, loops that
close with work pending, futures dropped unfinished, a child forked while
results were in flight, and payloads let go while the main thread waits.
"""

import asyncio
import gc
import http.server
import inspect
import os
import threading
import time
import uuid
import weakref

import pytest

import _zelknative._core as core
from cloud_emulators import new_azure_container, new_gcs_bucket
from proxied_stores import S3_BUCKET, STORES as CLOUD_STORES


@pytest.fixture
def files(tmp_path):
    """Forty small files with distinct contents, and a path that does not exist."""
    paths = []
    for i in range(40):
        p = tmp_path / f"f{i:02}"
        p.write_bytes(b"content %d" % i)
        paths.append(str(p))
    return paths, str(tmp_path / "absent")


def read_all(reg, paths, missing):
    """Reads every path, with a read of `missing` between each two; returns the futures."""
    futures = []
    for p in paths:
        futures.append(reg.read_binary_async(p))
        futures.append(reg.read_binary_async(missing))
    return futures


def check_outcomes(outcomes, paths):
    for i, p in enumerate(paths):
        assert outcomes[2 * i] == open(p, "rb").read()
        assert isinstance(outcomes[2 * i + 1], FileNotFoundError)


def test_results_and_failures_reach_their_own_loop(files):
    paths, missing = files
    reg = core.UrlAdapterRegistry()

    async def batch():
        return await asyncio.gather(*read_all(reg, paths, missing), return_exceptions=True)

    # Loops one after another, then loops on several threads at once: every
    # future is completed on the loop that made it, none waits forever.
    for _ in range(3):
        check_outcomes(asyncio.run(batch()), paths)
    results = {}

    def on_thread(n):
        results[n] = asyncio.run(batch())

    threads = [threading.Thread(target=on_thread, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(results) == [0, 1, 2, 3]
    for outcomes in results.values():
        check_outcomes(outcomes, paths)


async def test_cancelled_futures_in_a_batch_stay_cancelled(files):
    paths, missing = files
    reg = core.UrlAdapterRegistry()
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _loop, context: reported.append(context))
    futures = read_all(reg, paths, missing)
    for f in futures[::3]:
        f.cancel()
    outcomes = await asyncio.gather(*futures, return_exceptions=True)
    for i, (f, outcome) in enumerate(zip(futures, outcomes)):
        if i % 3 == 0:
            assert f.cancelled()
        elif i % 2 == 0:
            assert outcome == open(paths[i // 2], "rb").read()
        else:
            assert isinstance(outcome, FileNotFoundError)
    # A late result must not be set on a cancelled future (InvalidStateError).
    for _ in range(3):
        await asyncio.sleep(0)
    assert reported == []


def test_a_closed_loop_with_results_on_their_way_does_not_stall_the_next():
    release = threading.Event()
    started = threading.Barrier(2)

    async def start_and_leave():
        def held():
            started.wait(30)
            release.wait(30)

        # The loop ends while the call still runs; its result arrives after
        # the loop closed.
        return core._test_call_from_worker(held)

    loop = asyncio.new_event_loop()
    pending = loop.run_until_complete(start_and_leave())
    started.wait(30)
    loop.close()
    ref = weakref.ref(loop)
    del loop, pending
    gc.collect()
    assert ref() is None  # nothing native keeps the loop or its future alive
    release.set()

    async def again():
        return await asyncio.gather(*(core._test_call_from_worker(lambda: None) for _ in range(20)))

    for _ in range(3):
        assert asyncio.run(again()) == [None] * 20


def test_forked_child_keeps_using_the_loop_it_inherited(run_python):
    # The fork comes while a runtime thread waits for the interpreter lock to
    # hand a result to the loop, so the parent's queue for that loop counts a
    # drain that the child will never see; the child then runs the same loop.
    proc = run_python("""
import asyncio, os, signal, sys, threading, time, warnings
import _zelknative._core as c
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads

async def call(f):
    return await c._test_call_from_worker(f)

async def start(f):
    return c._test_call_from_worker(f)

async def several():
    return await asyncio.gather(*(c._test_call_from_worker(lambda: None) for _ in range(5)))

loop = asyncio.new_event_loop()
assert loop.run_until_complete(call(lambda: None)) is None
called = threading.Event()
pending = loop.run_until_complete(start(called.set))
called.wait(30)
sys.setswitchinterval(1000)
end = time.perf_counter() + 0.2
while time.perf_counter() < end:
    pass  # keeps the interpreter lock while the result is on its way
pid = os.fork()
sys.setswitchinterval(0.005)
if pid == 0:
    signal.alarm(20)
    c._reset_after_fork()
    c.init_runtime()
    os._exit(0 if loop.run_until_complete(several()) == [None] * 5 else 3)
# The loop's selector and wake-up pipe are shared with the child: the parent
# stays off them until the child is done.
code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
assert loop.run_until_complete(pending) is None
assert loop.run_until_complete(several()) == [None] * 5
print(code)
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0"]


EXIT_WITH_AWAITABLES_IN_FLIGHT = """
import asyncio, os
import _zelknative._core as core
root = os.getcwd()
io = core.UrlAdapterRegistry()

async def settle_some():
    pending = [io.is_writable_async(root + "/w%d" % i) for i in range(2000)]
    await asyncio.gather(*pending[:100])

asyncio.run(settle_some())
loop = asyncio.new_event_loop()

async def start_more():
    for i in range(1000):
        asyncio.ensure_future(io.read_binary_async(root + "/missing%d" % i))
    await asyncio.sleep(0)

loop.run_until_complete(start_more())
"""


def test_interpreter_exit_with_results_still_arriving_ends_cleanly(run_python, tmp_path):
    # Runtime threads still handing results to loops while the interpreter
    # finalises must stop quietly, never abort the process.
    for _ in range(5):
        proc = run_python(EXIT_WITH_AWAITABLES_IN_FLIGHT, cwd=str(tmp_path))
        assert proc.returncode == 0, proc.stderr[-2000:]


# ---- work whose future or loop is gone ------------------------------------------------------

BIG = 64 << 20


class _Server(http.server.ThreadingHTTPServer):
    request_queue_size = 1024  # a hundred reads connect at once
    daemon_threads = True


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        server = self.server
        if self.path == "/big":
            server.asked.set()
            server.release.wait(60)
            self.send_response(200)
            self.send_header("Content-Length", str(BIG))
            self.end_headers()
            try:
                self.wfile.write(bytes(BIG))
            except OSError:
                pass  # the reader gave up
            finally:
                server.sent.set()
        elif self.path == "/ok":
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        else:
            server.release.wait(60)  # never answers while the test runs

    def log_message(self, *args):
        pass


@pytest.fixture
def server():
    """A loopback HTTP server: /ok answers at once, /big sends 64 MiB once `release` is set,
    every other path stays silent until the test ends."""
    s = _Server(("127.0.0.1", 0), _Handler)
    s.asked, s.release, s.sent = threading.Event(), threading.Event(), threading.Event()
    thread = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    s.url = f"http://127.0.0.1:{s.server_address[1]}"
    try:
        yield s
    finally:
        s.release.set()
        s.shutdown()
        s.server_close()


def read(reg, url, timeout=None):
    async def go():
        return await reg.read_binary_async(url, timeout)

    return asyncio.run(go())


def drop_losers(reg, url):
    async def race():
        reads = [reg.read_binary_async(f"{url}/silent/{i}") for i in range(100)]
        done, pending = await asyncio.wait([*reads, asyncio.ensure_future(asyncio.sleep(0.3))],
                                           return_when=asyncio.FIRST_COMPLETED)
        assert len(pending) == 100

    asyncio.run(race())


def leave_with_the_loop(reg, url):
    # The futures outlive their loop: closing it is what gives the reads up.
    loop = asyncio.new_event_loop()

    async def start():
        return [reg.read_binary_async(f"{url}/silent/{i}") for i in range(100)]

    kept = loop.run_until_complete(start())
    loop.run_until_complete(asyncio.sleep(0.3))
    loop.close()
    return kept


@pytest.mark.parametrize("give_up", [drop_losers, leave_with_the_loop])
def test_reads_nobody_waits_for_give_their_connections_back(server, give_up):
    reg = core.UrlAdapterRegistry()
    kept = give_up(reg, server.url)
    gc.collect()
    # The reads given up held every connection the client allows to this
    # host: kept, a read of it would wait for one until its time limit.
    assert read(reg, f"{server.url}/ok", 10) == b"ok"
    del kept


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def wait_for(check, seconds=15.0):
    deadline = time.monotonic() + seconds
    while not check() and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.05)
    return check()


@pytest.mark.parametrize("arrives", ["before the loop closes", "after the loop closed"])
def test_a_body_for_a_closed_loop_is_let_go(server, arrives):
    reg = core.UrlAdapterRegistry()
    assert read(reg, f"{server.url}/ok") == b"ok"
    gc.collect()
    start = resident()
    loop = asyncio.new_event_loop()

    async def begin():
        return reg.read_binary_async(f"{server.url}/big")

    future = loop.run_until_complete(begin())
    assert server.asked.wait(30)
    if arrives == "before the loop closes":
        server.release.set()
        assert wait_for(lambda: resident() > start + BIG * 3 // 4)
        assert server.sent.wait(30)
        loop.close()
    else:
        loop.close()
        server.release.set()
        assert server.sent.wait(30)
    del future, loop
    assert wait_for(lambda: resident() < start + BIG // 2), (resident() - start) >> 20


FORKED_CHILD_GIVES_READS_UP = """
import asyncio, gc, os, signal, sys, warnings
import _zelknative._core as c
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
url = os.environ["SERVER"]
reg = c.UrlAdapterRegistry()

async def read(u, timeout=None):
    return await reg.read_binary_async(u, timeout)

assert asyncio.run(read(url + "/ok")) == b"ok"  # the bridge takes the parent's pool

async def race():
    reads = [reg.read_binary_async(url + "/silent/a%d" % i) for i in range(100)]
    await asyncio.wait([*reads, asyncio.ensure_future(asyncio.sleep(0.3))], return_when=asyncio.FIRST_COMPLETED)

async def start():
    return [reg.read_binary_async(url + "/silent/b%d" % i) for i in range(100)]

pid = os.fork()
if pid == 0:
    signal.alarm(40)
    try:
        asyncio.run(race())
        gc.collect()
        assert asyncio.run(read(url + "/ok", 10)) == b"ok"
        loop = asyncio.new_event_loop()
        kept = loop.run_until_complete(start())
        loop.run_until_complete(asyncio.sleep(0.3))
        loop.close()
        assert asyncio.run(read(url + "/ok", 10)) == b"ok"
        os._exit(0)
    except BaseException as e:
        print(repr(e), file=sys.stderr, flush=True)
        os._exit(4)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def test_a_forked_child_gives_dropped_reads_up(run_python, server):
    # The child's own bridge: futures dropped unfinished, then futures kept
    # past the close of their loop.
    proc = run_python(FORKED_CHILD_GIVES_READS_UP, env={"SERVER": server.url})
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["0"], proc.stderr[-2000:]


# ---- payloads let go while the main thread waits -------------------------------------
#
# A program whose main thread starts event loops on other threads and waits
# for them in `join()` runs no Python code on its main thread for as long as
# they work: what the module lets go of on its own threads must be freed by
# the loops' threads themselves.

PAYLOAD = 256 * 1024

WRITES_WHILE_MAIN_JOINS = """
import asyncio, os, sys, threading
import _zelknative._core as c

root, kind, total, limit = ARGS
PAYLOAD = 256 * 1024


class Finalised(bytes):
    def __del__(self):
        pass


make = bytes if kind == "bytes" else Finalised
reg = c.UrlAdapterRegistry()


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def writes(name, count, start=None, peak=None):
    async def main():
        for n in range(count):
            await reg.write_binary_async(f"{root}/{name}", make(bytes([n % 251]) * PAYLOAD))
            if peak is not None and n % 8 == 0:
                peak[name] = max(peak.get(name, 0), resident())
                if peak[name] > start + limit:
                    return  # grown past the test's limit: no need to fill the machine
    asyncio.run(main())


writes("warm", 64)  # the runtime, the bridge and the allocator settle
start = resident()
peak = {}
threads = [threading.Thread(target=writes, args=(f"w{i}", total // 2, start, peak)) for i in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(start, max(peak.values()))
"""


@pytest.mark.parametrize("kind", ["bytes", "bytes subclass with __del__"])
def test_awaited_writes_on_worker_loops_keep_no_payload_while_the_main_thread_joins(run_python, tmp_path, kind):
    # 2 GiB in 256 KiB payloads from two loops; the resident size stays
    # within a few payloads of where it started.
    limit = 16 * PAYLOAD
    args = (str(tmp_path), kind.split()[0], 8192, limit)
    proc = run_python(f"ARGS = {args!r}\n" + WRITES_WHILE_MAIN_JOINS)
    assert proc.returncode == 0, proc.stderr[-2000:]
    start, peak = map(int, proc.stdout.split())
    assert peak - start <= limit, f"grew by {(peak - start) >> 20} MiB"


STORES = ["file", *CLOUD_STORES]


def store_root(scheme, tmp_path):
    if scheme == "file":
        return str(tmp_path)
    if scheme == "s3":
        return f"s3://{S3_BUCKET}/let-go-{uuid.uuid4().hex[:8]}"
    return f"gs://{new_gcs_bucket()}" if scheme == "gs" else f"abfs://{new_azure_container()}"


def writes_on_a_loop_thread(reg, root, count):
    """Awaits `count` writes of payloads whose `__del__` counts them on a new thread's loop
    while this thread (the main one) waits in `join()`; answers how many the loop's thread
    saw finalised, calling nothing of the module but `version()` after its writes."""
    finalised = []

    class Finalised(bytes):
        def __del__(self):
            finalised.append(1)

    seen = []

    def loop_thread():
        async def main():
            for n in range(count):
                await reg.write_binary_async(f"{root}/obj{n}", Finalised(b"%03d" % n * 300))
            # The last payloads are let go just after their writes end: the
            # next call of the module frees them. Bounded by the deadline.
            deadline = time.monotonic() + 20
            while len(finalised) < count and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
                core.version()
        asyncio.run(main())
        seen.append(len(finalised))

    t = threading.Thread(target=loop_thread)
    t.start()
    t.join()
    return seen[0]


@pytest.mark.parametrize("scheme", STORES)
def test_every_store_frees_awaited_write_payloads_on_the_loops_thread(cloud_reg, tmp_path, scheme):
    assert writes_on_a_loop_thread(cloud_reg, store_root(scheme, tmp_path), 24) == 24


WRITES_IN_A_FORKED_CHILD = """
import asyncio, os, sys, threading, time, warnings
import _zelknative._core as core
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
reg = core.UrlAdapterRegistry()

async def write(url, data):
    return await reg.write_binary_async(url, data)

asyncio.run(write(root + "/parent", b"x"))  # the bridge takes the parent's pool
pid = os.fork()
if pid == 0:
    try:
        count = writes_on_a_loop_thread(reg, root, 24)
        os._exit(0 if count == 24 else 3)
    except BaseException as e:
        print(repr(e), file=sys.stderr, flush=True)
        os._exit(4)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def test_a_forked_child_frees_awaited_write_payloads_on_the_loops_thread(run_python, tmp_path):
    program = (f"import asyncio, threading, time\nroot = {str(tmp_path)!r}\n" +
               inspect.getsource(writes_on_a_loop_thread) + WRITES_IN_A_FORKED_CHILD)
    proc = run_python(program)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["0"], proc.stderr[-2000:]


def test_payloads_of_writes_that_end_while_nothing_calls_the_module_are_freed(tmp_path):
    # Writes into pipes whose readers come once every write has begun, on a
    # loop kept busy meanwhile so that none of them settles: their payloads
    # pile up in the binding layer's queue, and nothing calls the module,
    # until the queue reaches its bound (64), where the runtime frees them.
    fifos = [str(tmp_path / f"p{i}") for i in range(80)]
    for p in fifos:
        os.mkfifo(p)
    finalised = []
    enough = threading.Event()

    class Finalised(bytes):
        def __del__(self):
            finalised.append(1)
            if len(finalised) >= 64:
                enough.set()

    reg = core.UrlAdapterRegistry()
    seen = []

    def read_whole(path, size, deadline):
        # Bounded by the deadline of all the reads: each writer opens its
        # pipe once the runtime reaches its job.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        got = b""
        while time.monotonic() < deadline:
            try:
                chunk = os.read(fd, 4096)
            except BlockingIOError:
                chunk = None
            if chunk == b"" and len(got) == size:
                break  # written whole and closed
            if chunk:
                got += chunk
            else:
                time.sleep(0.001)
        os.close(fd)

    def loop_thread():
        async def main():
            futures = [reg.write_binary_async(p, Finalised(b"x" * 100)) for p in fifos]
            try:
                # From here on this coroutine keeps the loop: nothing settles.
                deadline = time.monotonic() + 30
                for p in fifos:
                    read_whole(p, 100, deadline)
                seen.append(enough.wait(30))
                await asyncio.wait_for(asyncio.gather(*futures), 30)
            finally:
                # A writer still waiting for its reader is let out, so that no
                # thread waits on past the test.
                for p in fifos:
                    os.close(os.open(p, os.O_RDONLY | os.O_NONBLOCK))

        asyncio.run(main())

    t = threading.Thread(target=loop_thread)
    t.start()
    t.join()
    assert seen == [True], len(finalised)
