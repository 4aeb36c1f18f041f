"""An IndexEngine soaked in churn: a local tree and an adapter-served tree mutated while
the adapter fails at random (raises, stalls, answers the wrong types) and sources
come and go from several threads.

Afterwards nothing has crashed or hung, `stop()` keeps to its timeout, and once the
trees hold still and the adapter behaves, a rescan makes the index equal the trees.
The churn lasts ZELK_SOAK_SECONDS (a few seconds by default).
"""

import json
import os
import random
import shutil
import threading
import time
import uuid

import pytest

import _zelknative._core as core

pytestmark = pytest.mark.usefixtures("process_state")

SECONDS = float(os.environ.get("ZELK_SOAK_SECONDS", "6"))
TYPES = ["table", "run"]


def wait_for(pred, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class Tree:
    """A project tree on disk that threads may mutate; `expected()` is what an index of it holds."""

    def __init__(self, base, seed):
        self.base = base
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        os.makedirs(base, exist_ok=True)
        for p in ("p1", "p2"):
            for i in range(3):
                self.put(self.table(p, f"t{i}"), {"type": "Table", "row_count": i})
                self.put(self.run(p, f"r{i}"), {"type": "Run", "status": 1})

    def table(self, project, name):
        return os.path.join(self.base, project, "datasets", "ds", "tables", name)

    def run(self, project, name):
        return os.path.join(self.base, project, "runs", name)

    def put(self, path, doc):
        os.makedirs(path, exist_ok=True)
        tmp = os.path.join(path, f".tmp-{uuid.uuid4().hex}")
        with open(tmp, "w") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc))
        os.replace(tmp, os.path.join(path, "object.zelk.json"))

    def objects(self):
        out = []
        for p in ("p1", "p2", "p3"):
            for kind, parent in (("Table", os.path.join(self.base, p, "datasets", "ds", "tables")),
                                 ("Run", os.path.join(self.base, p, "runs"))):
                if os.path.isdir(parent):
                    out += [(kind, os.path.join(parent, n)) for n in os.listdir(parent)]
        return out

    def mutate(self):
        with self.lock:
            rng = self.rng
            project = rng.choice(["p1", "p2", "p3"])
            name = f"n{rng.randrange(8)}"
            path = self.table(project, name) if rng.random() < 0.5 else self.run(project, name)
            doc = {"type": "Table" if "/tables/" in path else "Run", "row_count": rng.randrange(100), "status": 1}
            action = rng.random()
            if action < 0.45:
                self.put(path, doc)
            elif action < 0.75:
                shutil.rmtree(path, ignore_errors=True)
            elif action < 0.9:
                self.put(path, "{not json")
            else:
                shutil.rmtree(os.path.join(self.base, project), ignore_errors=True)

    def settle(self):
        """Mends every malformed object; answers the (type, path) of every indexed object."""
        with self.lock:
            out = []
            for kind, path in self.objects():
                f = os.path.join(path, "object.zelk.json")
                if not os.path.exists(f):
                    continue
                try:
                    with open(f) as fh:
                        json.load(fh)
                except ValueError:
                    self.put(path, {"type": kind, "row_count": 1, "status": 1})
                out.append((kind, path))
            return sorted(out)


class FlakyAdapter:
    """Serves `{name}://tree/...` from a local directory and, while `flaky`, misbehaves at random."""

    WRONG = [None, 42, "text", [1, 2], {"a": 1}, b"bytes", object()]

    def __init__(self, base, seed):
        self.name = "soak" + uuid.uuid4().hex[:8]
        self.base = base
        self.flaky = True
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.troubles = 0

    def url(self, *parts):
        return "/".join([f"{self.name}://tree", *parts])

    def path(self, url):
        rest = str(url).split("://", 1)[1][len("tree"):].lstrip("/")
        return os.path.join(self.base, rest)

    def local(self, url):
        """The local path behind `url`, where `Tree` keeps its objects."""
        return self.path(url)

    def _trouble(self):
        """None to behave, else ("raise", exc) / ("wrong", value) after an optional stall."""
        if not self.flaky:
            return None
        with self.lock:
            roll = self.rng.random()
            stall = self.rng.random() < 0.1
            exc = self.rng.choice([OSError("flaky"), FileNotFoundError("gone"), ValueError("odd"),
                                   RuntimeError("boom"), PermissionError("no"), TimeoutError("slow")])
            wrong = self.rng.choice(self.WRONG)
        if stall:
            time.sleep(0.2)
        if roll < 0.25:
            with self.lock:
                self.troubles += 1
        if roll < 0.15:
            return ("raise", exc)
        if roll < 0.25:
            return ("wrong", wrong)
        return None

    def _maybe(self):
        t = self._trouble()
        if t and t[0] == "raise":
            raise t[1]
        return t

    def schemes(self):
        return [self.name]

    def read_binary(self, url):
        t = self._maybe()
        if t:
            return t[1]
        with open(self.path(url), "rb") as f:
            return f.read()

    def list_dir(self, url):
        t = self._maybe()
        if t:
            return t[1]
        p = self.path(url)
        out = []
        for name in sorted(os.listdir(p)):
            full = os.path.join(p, name)
            try:
                st = os.stat(full)
            except FileNotFoundError:
                continue
            out.append(core.DirEntry(name, f"{url}/{name}", os.path.isdir(full), st.st_size, st.st_mtime))
        return out

    def stat(self, url):
        t = self._maybe()
        if t:
            return t[1]
        p = self.path(url)
        st = os.stat(p)
        return core.DirEntry(os.path.basename(p), str(url), os.path.isdir(p), st.st_size, st.st_mtime)

    def exists(self, url):
        t = self._maybe()
        return t[1] if t else os.path.exists(self.path(url))

    def is_dir(self, url):
        t = self._maybe()
        return t[1] if t else os.path.isdir(self.path(url))

    def is_writable(self, url):
        return False

    def change_token(self, url):
        raise NotImplementedError

    def file_size(self, url):
        return os.stat(self.path(url)).st_size


def indexed(engine, sid):
    rows = [("Table", t["url"]) for t in engine.list_tables() if t["source_index"] == sid]
    rows += [("Run", r["url"]) for r in engine.list_runs() if r["source_index"] == sid]
    return sorted(rows)


def test_soak_with_churn_and_a_flaky_adapter(tmp_path):
    local = Tree(str(tmp_path / "local"), seed=1)
    remote = Tree(str(tmp_path / "remote"), seed=2)
    spare = Tree(str(tmp_path / "spare"), seed=3)
    adapter = FlakyAdapter(remote.base, seed=4)
    # Sources that come and go index trees of their own, so the main sources' rows stay theirs.
    spare_adapter = FlakyAdapter(Tree(str(tmp_path / "spare-remote"), seed=6).base, seed=7)
    for a in (adapter, spare_adapter):
        core.UrlAdapterRegistry().register(a)

    engine = core.IndexEngine()
    engine.set_backoff_multiplier(0.0)
    local_sid = engine.add_source("project", local.base, TYPES, interval=0.2)
    remote_sid = engine.add_source("project", adapter.url(), TYPES, interval=0.2)

    stop = threading.Event()
    errors = []

    def guarded(fn):
        def run():
            try:
                while not stop.is_set():
                    fn()
            except BaseException as e:  # noqa: BLE001 - reported by the test
                errors.append(e)
        return threading.Thread(target=run, daemon=True)

    def mutate():
        random.choice([local, remote]).mutate()
        time.sleep(0.005)

    rng = random.Random(5)
    rng_lock = threading.Lock()
    churned = []

    def churn():
        with rng_lock:
            root = rng.choice([spare.base, spare.base + "/p1", spare_adapter.url(), spare_adapter.url("p2")])
            kind = rng.choice(["project", "single_dir"])
            pause = rng.random() * 0.2
        sid = engine.add_source(kind, root, TYPES, interval=0.1)
        time.sleep(pause)
        assert engine.remove_source(sid) >= 0  # the cycles it completed
        churned.append(sid)

    def query():
        engine.list_tables()
        engine.list_runs()
        engine.source_status()
        engine.skipped_urls
        engine.get_removed_urls()
        engine.request_rescan()
        time.sleep(0.01)

    threads = [guarded(f) for f in (mutate, mutate, churn, churn, churn, query)]
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    stop.set()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads), "a churn thread hangs"
    assert errors == []
    assert adapter.troubles > 0 and spare_adapter.troubles > 0 and len(churned) > 10

    # Still, whole and behaving: the next full cycle of each main source shows the trees.
    adapter.flaky = False
    expected_local, expected_remote = local.settle(), remote.settle()
    engine.retry_under(local.base)
    engine.retry_under(adapter.url())
    for _ in range(2):  # the second cycle surely started after the trees held still
        g = engine.request_rescan()
        wait_for(lambda: all(s["last_completed_generation"] >= g for s in engine.source_status()
                             if s["id"] in (local_sid, remote_sid)), what="a settled rescan")
    assert expected_local and expected_remote
    assert indexed(engine, local_sid) == expected_local
    assert indexed(engine, remote_sid) == [(k, adapter.url(os.path.relpath(p, remote.base))) for k, p in expected_remote]

    adapter.flaky = True
    started = time.monotonic()
    engine.stop(timeout=5.0)
    assert time.monotonic() - started < 7
    assert engine.source_count() == 0
