"""How awaitables reach their event loop: results and failures of many
operations finished together, cancelled futures, several loops, loops that
close with work pending, and a child forked while results were in flight.
"""

import asyncio
import gc
import threading
import weakref

import pytest

import _zelknative._core as core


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
