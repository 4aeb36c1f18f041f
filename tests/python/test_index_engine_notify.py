"""IndexEngine.notify_change never waits on a store or an adapter.

A notification wakes the sources that own its URL and returns. The listing
that settles a row no source reads any more runs in the engine's background,
a bounded number at a time, and takes the row out once it shows the object
gone, as a scan's removal would: beside a Python adapter that never answers
and beside a silent S3, GCS or Azure endpoint, the calls return, the blocking
pool stays free for other work, and the row is settled once the peer answers.
"""

import asyncio
import json
import os
import shutil
import threading
import time

import pytest

import _zelknative._core as core
from fault_proxy import wait_until
from proxied_stores import STORES, is_listing, proxied_store
from test_index_engine import TreeAdapter, completed, engine, make_tree, wait_for  # noqa: F401

pytestmark = pytest.mark.usefixtures("process_state")

# How many listings of notified rows one engine runs at once.
LISTINGS_IN_FLIGHT = 4


class SilentListings(TreeAdapter):
    """A TreeAdapter whose listings, once `silent` is set, wait until `release`
    is set: an adapter that never answers for as long as a test runs."""

    def __init__(self, base):
        super().__init__(base)
        self.silent = threading.Event()
        self.release = threading.Event()
        self._lock = threading.Lock()
        self.inside = 0
        self.most_inside = 0
        self.entered = []

    def list_dir(self, url):
        if self.silent.is_set():
            with self._lock:
                self.entered.append(str(url))
                self.inside += 1
                self.most_inside = max(self.most_inside, self.inside)
            try:
                # Bounded only so that a failed test cannot keep a pool thread for good.
                self.release.wait(120)
            finally:
                with self._lock:
                    self.inside -= 1
        return super().list_dir(url)


@pytest.fixture
def silent(tmp_path):
    a = SilentListings(str(tmp_path / "remote"))
    os.makedirs(a.base)
    core.UrlAdapterRegistry().register(a)
    yield a
    a.release.set()


def unread_rows(engine, adapter, projects):
    """Indexes one run in each of `projects` projects, then stops the engine: no
    source reads the rows any more. Answers the rows' URLs."""
    make_tree(adapter.base, projects=[f"p{i}" for i in range(projects)], tables=(), runs=("r",))
    sid = engine.add_source("project", adapter.url(), ["run"])
    wait_for(lambda: completed(engine, sid) >= 1, timeout=60, what="the first cycle")
    engine.stop()
    rows = [adapter.url(f"p{i}", "runs", "r") for i in range(projects)]
    assert sorted(r["url"] for r in engine.list_runs()) == sorted(rows)
    return rows


def call_at_once(callers, call):
    """Runs `call(i)` on `callers` threads released together; answers what each raised."""
    barrier = threading.Barrier(callers)
    raised = [None] * callers

    def one(i):
        barrier.wait()
        try:
            call(i)
        except BaseException as e:  # noqa: BLE001
            raised[i] = e

    threads = [threading.Thread(target=one, args=(i,)) for i in range(callers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads), "a notification waited on the silent adapter"
    return raised


def test_notifications_beside_an_adapter_that_never_answers_return(tmp_path, engine, silent):
    rows = unread_rows(engine, silent, 51)
    silent.silent.set()
    for i in range(51):
        shutil.rmtree(silent.path(rows[i]))
    # From the main thread, then from 50 threads at once: each returns while
    # the listing it started has no answer.
    engine.notify_change(rows[0], "delete")
    assert call_at_once(50, lambda i: engine.notify_change(rows[i + 1], "delete")) == [None] * 50
    assert wait_until(lambda: silent.inside == LISTINGS_IN_FLIGHT, 20)
    # However often a row is notified meanwhile, its directory waits for one
    # listing more: the one that sees what the listing under way may miss.
    listed = silent.entered[0]
    first = next(r for r in rows if r.rsplit("/", 1)[0] == listed)
    for _ in range(100):
        engine.notify_change(first, "delete")
    assert not silent.release.is_set()
    assert len(engine.list_runs()) == 51
    # Once the adapter answers, every row is settled and reported once.
    silent.release.set()
    wait_for(lambda: engine.list_runs() == [], what="the rows to settle")
    assert sorted(engine.get_removed_urls()) == sorted(rows)
    assert silent.entered.count(listed) <= 2


def test_a_thousand_notifications_leave_the_blocking_pool_free(tmp_path, engine, silent):
    rows = unread_rows(engine, silent, 1000)
    gone = set(rows[::2])
    for row in gone:
        shutil.rmtree(silent.path(row))
    silent.silent.set()
    for row in rows:
        engine.notify_change(row, "write")
    assert wait_until(lambda: silent.inside == LISTINGS_IN_FLIGHT, 20)

    # The pool has threads for a local write with a short limit and for a new
    # source's registration and first cycle.
    local = tmp_path / "local"
    local.mkdir()
    reg = core.UrlAdapterRegistry()

    async def write():
        await reg.write_binary_async(str(local / "x.bin"), b"x", timeout=2)

    asyncio.run(write())
    assert (local / "x.bin").read_bytes() == b"x"
    make_tree(str(local / "tree"))
    other = core.IndexEngine()
    try:
        sid = other.add_source("project", str(local / "tree"), ["table", "run"])
        wait_for(lambda: completed(other, sid) >= 1, what="the local source's first cycle")
        assert len(other.list_tables()) == 1
    finally:
        other.stop()
    assert silent.most_inside == LISTINGS_IN_FLIGHT

    silent.release.set()
    wait_for(lambda: {r["url"] for r in engine.list_runs()} == set(rows) - gone, timeout=60,
             what="the rows of deleted runs to settle")
    assert sorted(engine.get_removed_urls()) == sorted(gone)
    assert silent.most_inside == LISTINGS_IN_FLIGHT


STALL_S = 5


@pytest.mark.parametrize("scheme", STORES)
def test_notifications_beside_a_silent_store_return(engine, cloud_reg, monkeypatch, scheme):
    # Test builds take a short stall limit from the environment: the one
    # thing that ends a listing the silent store never answers.
    monkeypatch.setenv("ZELK_TEST_CLOUD_STALL_MS", str(STALL_S * 1000))
    with proxied_store(scheme, monkeypatch) as store:
        row = f"{store.root}/p1/runs/r1"
        cloud_reg.write_string(f"{row}/object.zelk.json", json.dumps({"type": "Run"}))
        sid = engine.add_source("project", store.root, ["run"])
        wait_for(lambda: completed(engine, sid) >= 1 and engine.get_by_url(row) is not None, what="the first cycle")
        engine.stop()
        cloud_reg.delete(f"{row}/object.zelk.json")
        store.proxy.set(header_delay=600, only=is_listing)
        started = time.monotonic()
        engine.notify_change(row, "delete")
        assert call_at_once(50, lambda i: engine.notify_change(row, "delete")) == [None] * 50
        # Every call returned before anything could end the listing it
        # started, which went out and has no answer: nothing is settled yet.
        assert time.monotonic() - started < STALL_S
        assert wait_until(lambda: store.proxy.in_flight() >= 1, STALL_S / 2)
        assert engine.get_by_url(row) is not None
        # The stall limit ends it; a listing that failed settles nothing.
        assert wait_until(lambda: store.proxy.in_flight() == 0, 20)
        assert engine.get_by_url(row) is not None
        # Once the store answers, a notification settles the row.
        store.proxy.set()
        engine.notify_change(row, "delete")
        wait_for(lambda: engine.get_by_url(row) is None, what="the row to settle")
        assert engine.get_removed_urls() == [row]
