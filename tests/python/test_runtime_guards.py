"""The blocking-call guard and the awaitable bridge seen through the I/O API."""

import asyncio
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _zelknative._core as core

pytestmark = pytest.mark.skipif(not hasattr(core, "UrlAdapterRegistry"),
                                reason="needs the I/O API")

DASH = "\u2014"


@pytest.fixture
def reg():
    return core.UrlAdapterRegistry()


@pytest.fixture
def strict():
    before = core.strict_sync_context()
    core.set_strict_sync_context(True)
    yield
    core.set_strict_sync_context(before)


def test_blocking_calls_refused_on_a_runtime_thread(reg, tmp_path):
    target = str(tmp_path / "f")
    caught = {}

    def call(name):
        def inner():
            try:
                getattr(reg, name)(target)
            except RuntimeError as e:
                caught[name] = str(e)
        return inner

    async def main():
        await core._test_call_from_worker(call("read_binary"))
        await core._test_call_from_worker(call("read_string"))

    asyncio.run(main())
    assert caught["read_binary"] == (
        "Cannot call synchronous `read_binary` from within the zelk-native async runtime. "
        "Use `read_binary_async` instead.")
    assert caught["read_string"] == (
        "Cannot call synchronous `read_string` from within the zelk-native async runtime. "
        f"There is no async variant of `read_string` {DASH} restructure to call it outside the "
        "event loop (e.g. via `asyncio.to_thread`).")


def test_strict_mode_refuses_on_a_loop_thread_only(reg, tmp_path, strict):
    path = str(tmp_path / "f")

    async def main():
        with pytest.raises(RuntimeError) as e:
            reg.exists(path)
        with pytest.raises(RuntimeError) as g:
            reg.generate_self_authenticated_url(path, 60)
        # Off the loop thread the same call is fine.
        assert await asyncio.to_thread(reg.exists, path) is False
        return str(e.value), str(g.value)

    exists_text, url_text = asyncio.run(main())
    assert exists_text == (
        "Cannot call synchronous `exists` from within an asyncio running loop (strict "
        "sync-context mode is enabled in this process and block_on would freeze the event "
        "loop). Use `exists_async` and `await` it, or move the call off the loop thread (e.g. "
        "via `asyncio.to_thread`).")
    assert "`generate_self_authenticated_url_async`" in url_text
    assert reg.exists(path) is False  # no loop on this thread


def test_lenient_mode_blocks_the_loop_and_succeeds(reg, tmp_path):
    async def main():
        return reg.exists(str(tmp_path))

    assert asyncio.run(main()) is True


def test_shutdown_fails_a_pending_awaitable_at_once(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "plain").write_bytes(b"x")
    code = textwrap.dedent(f"""
        import asyncio, os
        import _zelknative._core as c
        reg = c.UrlAdapterRegistry()

        async def main():
            # Reading a FIFO blocks on the blocking pool until a writer opens it.
            pending = asyncio.ensure_future(reg.read_binary_async({str(fifo)!r}))
            await asyncio.sleep(0.05)
            c.shutdown_runtime(timeout=30)   # must not wait for the stuck read
            try:
                await pending
                print("no error")
            except RuntimeError as e:
                print(e)
            print(await reg.exists_async({str(tmp_path / "plain")!r}))

        asyncio.run(main())
        # The abandoned read still waits for a writer; end without letting it
        # race the interpreter's finalisation.
        import sys
        sys.stdout.flush()
        os._exit(0)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["zelk-native runtime shutting down", "True"]


def test_gil_released_during_a_blocking_call(reg, process_state):
    gate = threading.Event()

    class Waits:
        def schemes(self):
            return ["gilwait"]

        def exists(self, url):
            return gate.wait(60)

    reg.register(Waits())
    opener = threading.Timer(0.05, gate.set)
    opener.start()
    # The adapter can only return once another Python thread ran.
    assert reg.exists("gilwait://x") is True
    opener.join()
