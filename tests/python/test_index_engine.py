"""IndexEngine: local project trees, failures injected through a Python adapter,
backoff, change notifications, configuration files under a root, and fork.

Waits are on rescan generations and completed cycles, never on fixed sleeps.
"""

import json
import logging
import os
import shutil
import threading
import time
import uuid

import pytest

import _zelknative._core as core

pytestmark = pytest.mark.usefixtures("process_state")


# ---- helpers --------------------------------------------------------------------


def write_object(path, doc, mtime=None):
    os.makedirs(path, exist_ok=True)
    f = os.path.join(path, "object.zelk.json")
    with open(f, "w") as out:
        out.write(doc if isinstance(doc, str) else json.dumps(doc))
    if mtime is not None:
        os.utime(f, (mtime, mtime))
    return f


def make_tree(root, projects=("p1",), tables=("t1",), runs=("r1",), mtime=1_700_000_000):
    for p in projects:
        for t in tables:
            write_object(os.path.join(root, p, "datasets", "ds", "tables", t),
                         {"type": "Table", "row_count": 3, "description": f"{p}/{t}"}, mtime)
        for r in runs:
            write_object(os.path.join(root, p, "runs", r), {"type": "Run", "status": 1, "metrics": {"m": 1}}, mtime)


def wait_for(pred, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


def cycles(engine, sid):
    return next(s for s in engine.source_status() if s["id"] == sid)["completed_cycles"]


def first_cycle(engine):
    wait_for(lambda: all(s["completed_cycles"] >= 1 for s in engine.source_status()), what="first cycle")


def rescan(engine):
    g = engine.request_rescan()
    wait_for(lambda: all(s["last_completed_generation"] >= g for s in engine.source_status()), what=f"generation {g}")
    # A configuration file read in a state that takes something away is in
    # force once its source read it so again after the settle interval.
    if hasattr(engine, "_test_settling"):
        wait_for(lambda: engine._test_settling() == 0, what="configuration reads settled")
    return g


def settle(seconds):
    """Sets how long the indexer's configuration reads settle (None: the built-in interval)."""
    if hasattr(core, "_test_config_settle"):
        core._test_config_settle(seconds)


@pytest.fixture(autouse=True)
def short_settle():
    """Configuration reads settle in 0.2 s here rather than the built-in interval."""
    settle(0.2)
    yield
    settle(None)


@pytest.fixture
def engine():
    e = core.IndexEngine()
    yield e
    e.stop()


class TreeAdapter:
    """Serves `{scheme}://tree/...` from a local directory, with injected faults.

    `faults[(op, url)]` is an exception raised by that call; `block[(op, url)]`
    is an event the call waits on first. Every read is recorded.
    """

    def __init__(self, base, marker=False):
        self.name = "ix" + uuid.uuid4().hex[:8]
        self.base = base
        self.faults = {}
        self.once = {}
        self.block = {}
        self.reads = []
        self.listings = []
        self.extra_names = {}
        self.marker = marker

    def url(self, *parts):
        return "/".join([f"{self.name}://tree", *parts])

    def path(self, url):
        rest = str(url).split("://", 1)[1]
        rest = rest[len("tree"):].lstrip("/")
        return os.path.join(self.base, rest)

    def _gate(self, op, url):
        url = str(url)
        if (op, url) in self.block:
            self.block[(op, url)].wait(30)
        if (op, url) in self.faults:
            raise self.faults[(op, url)]
        once = self.once.pop((op, url), None)
        if once is not None:
            raise once

    def schemes(self):
        return [self.name]

    def read_binary(self, url):
        self._gate("read", url)
        self.reads.append(str(url))
        with open(self.path(url), "rb") as f:
            return f.read()

    def list_dir(self, url):
        self._gate("list", url)
        self.listings.append(str(url))
        p = self.path(url)
        if not os.path.exists(p):
            raise FileNotFoundError(p)
        out = []
        for name in sorted(os.listdir(p)):
            full = os.path.join(p, name)
            st = os.stat(full)
            out.append(core.DirEntry(name, f"{url}/{name}", os.path.isdir(full), st.st_size, st.st_mtime))
        for name, is_dir in self.extra_names.get(str(url), []):
            out.append(core.DirEntry(name, f"{url}/{name}", is_dir, 0, None))
        return out

    def stat(self, url):
        self._gate("stat", url)
        p = self.path(url)
        st = os.stat(p)
        return core.DirEntry(os.path.basename(p), str(url), os.path.isdir(p), st.st_size, st.st_mtime)

    def change_token(self, url):
        if not self.marker:
            raise NotImplementedError
        return "fixed" if self.marker is True else str(self.marker)

    def exists(self, url):
        return os.path.exists(self.path(url))

    def is_dir(self, url):
        return os.path.isdir(self.path(url))

    def is_writable(self, url):
        return True

    def write_binary(self, url, data):
        raise NotImplementedError

    def delete(self, url):
        raise NotImplementedError

    def touch(self, url):
        raise NotImplementedError

    def make_dirs(self, url, exist_ok=True):
        raise NotImplementedError

    def copy(self, a, b):
        raise NotImplementedError

    def file_size(self, url):
        return os.stat(self.path(url)).st_size


@pytest.fixture
def adapter(tmp_path):
    a = TreeAdapter(str(tmp_path / "remote"))
    os.makedirs(a.base)
    core.UrlAdapterRegistry().register(a)
    return a


def skips_of(engine, url=None):
    return [s for s in engine.skipped_urls if url is None or s["url"] == url]


# ---- indexing a local tree ---------------------------------------------------------------


def test_project_tree_is_indexed_with_fixed_key_orders(tmp_path, engine):
    root = str(tmp_path / "root")
    make_tree(root, projects=("p1", "p2"), tables=("t1", "t2"), runs=("r1",))
    sid = engine.add_source("project", root, ["table", "run", "configfile"], interval=3600)
    first_cycle(engine)
    tables = sorted(engine.list_tables(), key=lambda t: t["url"])
    runs = engine.list_runs()
    assert len(tables) == 4 and len(runs) == 2
    t = tables[0]
    assert list(t) == ["url", "created", "row_count", "project_name", "dataset_name", "input_table_urls",
                       "description", "is_url_writable", "object_type", "row_cache_url", "source_index"]
    assert t["url"] == os.path.join(root, "p1/datasets/ds/tables/t1")
    assert (t["project_name"], t["dataset_name"], t["row_count"], t["source_index"]) == ("p1", "ds", 3, sid)
    r = runs[0]
    assert list(r) == ["url", "created", "last_modified", "description", "project_name", "is_url_writable",
                       "status", "metrics", "constants", "source_index"]
    assert r["status"] == 1.0 and r["metrics"] == {"m": 1} and r["constants"] is None
    assert engine.get_by_url(t["url"]) == {"type": "Table", "row_count": 3, "description": "p1/t1"}
    assert engine.get_by_url(root + "/nothing") is None
    assert len(engine) == 6 and repr(engine) == "IndexEngine(sources=1, objects=6)"
    status = engine.source_status()[0]
    assert list(status)[:3] == ["id", "name", "root_url"] and status["name"] == f"fs-project:{root}"
    assert status["last_scan_ok"] is True and status["items_total"] == 2 and status["unmarked"] is False
    # add_source seeded the change marker of the root.
    assert os.path.exists(os.path.join(root, "index.zelk.json"))


def test_changes_are_picked_up_and_deletions_drained_once(tmp_path, engine):
    root = str(tmp_path / "root")
    make_tree(root, runs=("r1", "r2"))
    engine.add_source("project", root, ["table", "run"], interval=3600)
    first_cycle(engine)
    table = os.path.join(root, "p1/datasets/ds/tables/t1")
    write_object(table, {"type": "Table", "row_count": 99}, mtime=1_800_000_000)
    import shutil

    shutil.rmtree(os.path.join(root, "p1/runs/r2"))
    before = engine.counter()
    rescan(engine)
    assert engine.get_by_url(table)["row_count"] == 99
    assert engine.get_removed_urls() == [os.path.join(root, "p1/runs/r2")]
    assert engine.get_removed_urls() == []
    assert [r["url"] for r in engine.list_runs()] == [os.path.join(root, "p1/runs/r1")]
    assert engine.counter() > before


def test_removals_a_program_never_reads_are_kept_once_per_url(tmp_path, engine):
    # 200 rounds over 1,000 tables, each proved gone and found again, with
    # the removed list never read: it holds each table once (far within its
    # bound of 100,000 URLs), and a table removed later comes after them.
    root = str(tmp_path / "root")
    names = [f"t{i:04}" for i in range(1000)]
    make_tree(root, tables=names, runs=("r1",))
    tables = os.path.join(root, "p1", "datasets", "ds", "tables")
    engine.add_source("project", root, ["table", "run"])
    first_cycle(engine)
    for _ in range(200):
        os.rename(tables, tables + ".away")
        rescan(engine)
        os.rename(tables + ".away", tables)
        rescan(engine)
    shutil.rmtree(os.path.join(root, "p1", "runs", "r1"))
    rescan(engine)
    removed = engine.get_removed_urls()
    assert sorted(removed[:-1]) == [os.path.join(tables, n) for n in names]
    assert removed[-1] == os.path.join(root, "p1", "runs", "r1")
    assert engine.get_removed_urls() == []


def test_unchanged_objects_cost_one_stat_and_no_read(adapter, engine):
    make_tree(adapter.base, tables=("t1", "t2"), runs=())
    adapter.marker = True
    engine.add_source("project", adapter.url(), ["table"], interval=3600)
    first_cycle(engine)
    assert len(adapter.reads) == 2
    rescan(engine)
    assert len(adapter.reads) == 2


def test_single_dir_source_reads_runs_only_in_type_order(tmp_path, engine):
    root = str(tmp_path / "runs")
    write_object(os.path.join(root, "a"), {"type": "Run"})
    write_object(os.path.join(root, "b"), {"type": "Table"})
    with open(os.path.join(root, "plain.txt"), "w") as f:
        f.write("x")
    engine.add_source("single_dir", root, ["run", "table"])
    first_cycle(engine)
    assert [r["url"] for r in engine.list_runs()] == [os.path.join(root, "a")]
    assert engine.list_tables() == []


def test_root_that_is_a_plain_file_counts_as_missing(tmp_path, engine):
    path = tmp_path / "plain"
    path.write_text("not a directory")
    engine.add_source("single_dir", str(path), ["run"])
    first_cycle(engine)
    status = engine.source_status()[0]
    assert status["last_scan_ok"] is True and status["last_scan_incomplete"] == []
    assert not any(s["reason"] == "NetworkError" for s in engine.skipped_urls)


# ---- argument checks --------------------------------------------------------------------


@pytest.mark.parametrize("interval", [0, 0.0, -1.0, float("nan"), float("inf"), 2.0**64])
def test_interval_must_be_positive_and_finite(tmp_path, engine, interval):
    with pytest.raises(ValueError, match="interval must be a number of seconds greater than 0"):
        engine.add_source("file", str(tmp_path / "c.yaml"), [], interval=interval)
    assert engine.source_count() == 0


def test_argument_errors(tmp_path, engine):
    with pytest.raises(ValueError, match=r"^unknown object type: tables, expected 'table', 'run', or 'configfile'$"):
        engine.add_source("file", str(tmp_path), ["tables"])
    with pytest.raises(ValueError, match=r"^unknown layout: flat$"):
        engine.add_source("flat", str(tmp_path), [])
    with pytest.raises(ValueError, match="single_dir requires at least one object type"):
        engine.add_source("single_dir", str(tmp_path), [])
    with pytest.raises(TypeError):
        engine.add_source("project", str(tmp_path), "table")
    with pytest.raises(KeyError, match="no indexing source with id=123456 is registered"):
        engine.remove_source(123456)
    # The engine's and the module's "unknown op" texts differ.
    with pytest.raises(ValueError, match=r"^unknown op: update, expected 'write' or 'delete'$"):
        engine.notify_change(str(tmp_path), "update")
    with pytest.raises(ValueError, match=r'^unknown op "update"; expected "write" or "delete"$'):
        core.scopes_affected("s3://b/x", "update", kind="bogus")
    with pytest.raises(TypeError):
        core.IndexEngine(aliases=object())


def test_remove_source_twice_and_stop(tmp_path, engine):
    root = str(tmp_path / "root")
    make_tree(root)
    sid = engine.add_source("project", root, ["table"])
    first_cycle(engine)
    assert engine.has_source(sid) and engine.source_count() == 1
    assert engine.remove_source(sid) == 1
    with pytest.raises(KeyError):
        engine.remove_source(sid)
    # Rows of a removed source stay indexed.
    assert len(engine.list_tables()) == 1
    engine.stop(0)
    later = engine.add_source("file", str(tmp_path / "x.yaml"), [])
    assert engine.has_source(later)


# ---- failures, skips and backoff ------------------------------------------------------------


def test_listing_failures_record_classified_prefix_skips(adapter, engine):
    make_tree(adapter.base, projects=("p1", "p2"))
    denied = adapter.url("p1", "datasets")
    flaky = adapter.url("p2", "runs")
    adapter.faults[("list", denied)] = PermissionError("no")
    adapter.faults[("list", flaky)] = OSError("reset")
    engine.set_backoff_multiplier(2.0)
    engine.add_source("project", adapter.url(), ["table", "run"])
    first_cycle(engine)
    (p,) = skips_of(engine, denied)
    assert (p["scope"], p["class_"], p["reason"], p["retries"]) == ("prefix", "terminal", "PermissionDenied", 0)
    assert p["retry_at"] - p["recorded_at"] == pytest.approx(3600, abs=0.01)
    (f,) = skips_of(engine, flaky)
    assert (f["class_"], f["reason"]) == ("transient", "NetworkError")
    assert f["retry_at"] - f["recorded_at"] == pytest.approx(20, abs=0.01)
    status = engine.source_status()[0]
    assert status["last_scan_partial"] is True
    assert {g["url"] for g in status["last_scan_incomplete"]} == {denied, flaky}
    # What the failing listings protect stays; the rest is indexed.
    assert {r["url"] for r in engine.list_runs()} == {adapter.url("p1", "runs", "r1")}
    assert core.url_attributes(denied + "/ds")["observed"]["skip"][0]["match"] == "prefix"
    # Terminal entries are cleared by retry, retry_under and notify_change.
    assert engine.retry(denied) is True and engine.retry(denied) is False
    assert engine.retry_under(adapter.url("p2") + "/") == 1
    adapter.faults[("list", denied)] = PermissionError("still no")
    rescan(engine)
    assert skips_of(engine, denied)
    del adapter.faults[("list", denied)]
    sid = engine.source_status()[0]["id"]
    done = cycles(engine, sid)
    engine.notify_change(denied + "/ds/tables/t1", "write")
    wait_for(lambda: cycles(engine, sid) > done, what="notified cycle")
    assert not skips_of(engine, denied)
    assert len(engine.list_tables()) == 2


def test_failed_root_listing_fails_the_scan_and_removes_nothing(adapter, engine):
    make_tree(adapter.base)
    sid = engine.add_source("project", adapter.url(), ["table"])
    first_cycle(engine)
    adapter.faults[("list", adapter.url())] = PermissionError("denied")
    rescan(engine)
    status = engine.source_status()[0]
    assert status["last_scan_ok"] is False
    assert status["last_scan_error"] == f"URL error: {adapter.url()} unread: PermissionDenied"
    assert len(engine.list_tables()) == 1 and engine.get_removed_urls() == []
    assert cycles(engine, sid) == 2


def test_read_failures_and_malformed_content(adapter, engine):
    make_tree(adapter.base, tables=("ok", "bad", "deep", "flat", "big"), runs=())
    tables = adapter.url("p1", "datasets", "ds", "tables")
    write_object(os.path.join(adapter.base, "p1/datasets/ds/tables/bad"), "{not json")
    with open(os.path.join(adapter.base, "p1/datasets/ds/tables/big/object.zelk.json"), "r+b") as f:
        f.truncate((16 << 20) + 1)
    write_object(os.path.join(adapter.base, "p1/datasets/ds/tables/deep"), "[" * 129 + "]" * 129)
    write_object(os.path.join(adapter.base, "p1/datasets/ds/tables/flat"), json.dumps(
        {"type": "Table", "nest": json.loads("[" * 126 + "]" * 126)}))
    adapter.faults[("read", tables + "/ok/object.zelk.json")] = FileNotFoundError("raced")
    engine.add_source("project", adapter.url(), ["table"])
    first_cycle(engine)
    reasons = {s["url"]: s["reason"] for s in engine.skipped_urls if s["reason"] != "Unmarked"}
    assert reasons == {tables + "/bad/object.zelk.json": "MalformedContent",
                       tables + "/deep/object.zelk.json": "MalformedContent",
                       tables + "/big/object.zelk.json": "MalformedContent"}
    assert [t["url"] for t in engine.list_tables()] == [tables + "/flat"]
    # A file missing at read time is vanished: no skip, no gap.
    gaps = {g["url"] for g in engine.source_status()[0]["last_scan_incomplete"]}
    assert gaps == {tables + "/bad", tables + "/deep", tables + "/big"}
    # One whose stat shows it past the cap is never read.
    assert tables + "/big/object.zelk.json" not in adapter.reads


def test_unusable_listed_names_are_passed_over(adapter, engine, caplog):
    make_tree(adapter.base)
    adapter.extra_names[adapter.url()] = [("..", True), ("", True), (".", True), ("a\\b", True)]
    adapter.extra_names[adapter.url("p1", "runs")] = [("x/../..", True)]
    engine.add_source("project", adapter.url(), ["table", "run"])
    first_cycle(engine)
    assert all(u.startswith(adapter.url()) for u in adapter.listings + adapter.reads)
    assert not any(".." in u for u in adapter.listings + adapter.reads)
    assert len(engine.list_tables()) == 1 and len(engine.list_runs()) == 1
    assert sum("cannot be a child path" in r.getMessage() for r in caplog.records) >= 4


def test_unregistered_type_is_read_again_once_registered(run_python, tmp_path):
    root = tmp_path / "root"
    write_object(str(root / "p1/datasets/ds/tables/w"), {"type": "Widget"})
    code = f"""
import time, _zelknative._core as c
e = c.IndexEngine()
e.add_source("project", {str(root)!r}, ["table"])
def wait(g):
    while not all(s["last_completed_generation"] >= g and s["completed_cycles"] for s in e.source_status()):
        time.sleep(0.01)
wait(0)
(s,) = e.skipped_urls
assert (s["reason"], s["class_"], s["retry_at"]) == ("UnregisteredType", "terminal", None), s
assert s["url"].endswith("/tables/w/object.zelk.json")
assert e.list_tables() == []
c.register_indexer_table_type("Widget")
wait(e.request_rescan())
assert e.list_tables() == [], "an active UnregisteredType entry still suppresses the object"
assert e.forget_unregistered_type("Widget") == 1
wait(e.request_rescan())
assert [t["object_type"] for t in e.list_tables()] == ["Widget"]
e.stop()
print("ok")
"""
    out = run_python(code)
    assert out.stdout.strip() == "ok", out.stderr


def test_source_ids_are_process_wide(run_python, tmp_path):
    code = f"""
import _zelknative._core as c
a, b = c.IndexEngine(), c.IndexEngine()
print(a.add_source("file", {str(tmp_path / 'a.yaml')!r}, []), b.add_source("file", {str(tmp_path / 'b.yaml')!r}, []))
a.stop(); b.stop()
"""
    out = run_python(code)
    assert out.stdout.split() == ["1", "2"], out.stderr


# ---- Unmarked roots ------------------------------------------------------------------------


def test_unmarked_backoff_escalates_and_forced_rescans_still_run(adapter, engine):
    make_tree(adapter.base, runs=())
    engine.set_backoff_multiplier(0.001)
    sid = engine.add_source("single_dir", adapter.url("p1", "datasets", "ds", "tables"), ["table"], interval=0.01)
    root = adapter.url("p1", "datasets", "ds", "tables")
    wait_for(lambda: any(s["retries"] >= 2 for s in skips_of(engine, root)), what="escalation")
    (u,) = skips_of(engine, root)
    assert u["reason"] == "Unmarked"
    assert u["retry_at"] - u["recorded_at"] == pytest.approx(1.8, abs=0.01)
    assert engine.source_status()[0]["unmarked"] is True
    engine.set_backoff_multiplier(1000.0)
    wait_for(lambda: skips_of(engine, root)[0]["retries"] >= 3, what="long entry")
    # The cycle that recorded the long entry was counted before it recorded it, and the
    # entry holds back every scheduled cycle: the count stands still.
    (held,) = skips_of(engine, root)
    done = cycles(engine, sid)
    # A forced rescan is never suppressed by the root's own Unmarked entry.
    rescan(engine)
    # The forced cycle clears that entry, so the next scheduled cycle (10 ms later) reads
    # the root and records the entry anew, at its first step, long again; from then on the
    # count stands still. Counted there: the forced cycle and that one, no other.
    wait_for(lambda: [s["recorded_at"] for s in skips_of(engine, root)] not in ([], [held["recorded_at"]]),
             what="the entry recorded anew")
    (again,) = skips_of(engine, root)
    assert again["reason"] == "Unmarked" and again["retries"] == 0
    assert again["retry_at"] - again["recorded_at"] == pytest.approx(30000, abs=1)
    assert cycles(engine, sid) == done + 2
    assert len(engine.list_tables()) == 1


def test_adapter_served_root_reads_no_root_configs(adapter, engine):
    make_tree(adapter.base)
    engine.add_source("project", adapter.url(), ["table", "configfile"])
    first_cycle(engine)
    assert not any(s["reason"] == "NetworkError" for s in engine.skipped_urls)
    assert not any(u.endswith(".zelk.yaml") for u in adapter.reads)


# ---- cancellation ---------------------------------------------------------------------------


def test_remove_source_and_stop_abandon_a_blocked_scan(adapter, engine):
    make_tree(adapter.base)
    gate = threading.Event()
    adapter.block[("list", adapter.url())] = gate
    sid = engine.add_source("project", adapter.url(), ["table"])
    wait_for(lambda: engine.source_status()[0]["phase"] == "scanning", what="scan start")
    started = time.monotonic()
    assert engine.remove_source(sid) == 0
    assert time.monotonic() - started < 1.9
    other = engine.add_source("project", adapter.url(), ["table"])
    wait_for(lambda: engine.source_status()[0]["phase"] == "scanning", what="scan start")
    engine.stop(timeout=5.0)
    assert engine.source_count() == 0 and not engine.has_source(other)
    gate.set()


# ---- static scopes and notifications -----------------------------------------------------------


needs_scope_functions = pytest.mark.skipif(not hasattr(core, "register_scope"),
                                           reason="static-scope functions not in this build")


@needs_scope_functions
def test_static_root_is_parked_but_notifications_reach_it(tmp_path, engine):
    root = str(tmp_path / "root")
    make_tree(root)
    sid = engine.add_source("project", root, ["table"], interval=0.05)
    first_cycle(engine)
    assert engine.source_status()[0]["poll_interval_ms"] == 50
    assert core.register_scope("static", root) is False
    assert engine.source_status()[0]["poll_interval_ms"] is None
    # Let a pending poll finish, then nothing more runs without a wake.
    rescan(engine)
    done = cycles(engine, sid)
    write_object(os.path.join(root, "p1/datasets/ds/tables/t2"), {"type": "Table"})
    engine.notify_change(os.path.join(root, "p1/datasets/ds/tables/t2"), "write")
    wait_for(lambda: cycles(engine, sid) > done, what="notified cycle")
    assert len(engine.list_tables()) == 2
    engine.notify_change("/elsewhere/x", "delete")
    core.unregister_scope("static", root)


def test_config_files_under_a_root_publish_and_withdraw_aliases(tmp_path, engine):
    root = tmp_path / "root"
    make_tree(str(root))
    cfg = root / "p1" / "config.zelk.yaml"
    cfg.write_text("aliases:\n  IDXTEST: /data/idx\n")
    engine.add_source("project", str(root), ["table", "configfile"])
    first_cycle(engine)
    reg = core.AliasRegistry()
    assert reg.get("<IDXTEST>") == "/data/idx"
    (row,) = [c for c in engine.list_configs() if c["url"] == str(cfg)]
    assert list(row) == ["url", "config", "tier", "source_index"] and row["tier"] == 3
    cfg.unlink()
    rescan(engine)
    assert reg.get("<IDXTEST>") is None
    # An empty file at a root is malformed there (and crashes nothing).
    (root / "config.zelk.yaml").write_text("")
    other = core.IndexEngine()
    other.add_source("project", str(root), ["table"])
    assert [s["reason"] for s in other.skipped_urls] == ["MalformedContent"]
    other.stop()
    assert not [c for c in engine.list_configs() if c["url"] == str(cfg)]


# ---- scope functions ---------------------------------------------------------------------------


@needs_scope_functions
def test_url_attributes_and_scopes_affected(tmp_path):
    assert core.url_attributes("s3://nobody/knows") == {}
    with pytest.raises(ValueError, match=r'^unknown scope axis "Static"; expected "static"$'):
        core.url_attributes("s3://b/x", axis="Static")
    core.register_scope("static", "s3://ixb/data/")
    declared = core.url_attributes("s3://ixb/data/x", include_shadowed=True)["declared"]["static"]
    assert list(declared) == ["axis", "value", "precedence", "source", "scope", "shadowed"]
    assert declared["shadowed"] == [] and declared["scope"] == "s3://ixb/data/"
    assert core.scopes_affected("s3://b/root/proj/datasets/ds/tables/t/object.zelk.json", "write") == [
        ("s3://b/root/proj/datasets/ds/tables/t/object.zelk.json", "table_url"),
        ("s3://b/root/proj", "project_root_fanout"),
        ("s3://b/root", "scan_root_fanout"),
    ]
    assert core.scopes_affected("s3://b/root/proj/config.zelk.yaml", "delete", kind="config") == [
        ("s3://b/root/proj/config.zelk.yaml", "config_url"),
        ("s3://b/root/proj", "flat_root_fanout"),
    ]
    with pytest.raises(ValueError, match=r'^unknown kind "tbl"; expected "table", "run", or "config"$'):
        core.scopes_affected("s3://b/x", "write", kind="tbl")


# ---- fork ---------------------------------------------------------------------------------------


def test_fork_child_refuses_pre_fork_engine_and_indexes_with_a_new_one(run_python, tmp_path):
    root = tmp_path / "root"
    write_object(str(root / "p1/runs/r1"), {"type": "Run"})
    code = f"""
import os, time, _zelknative._core as c
e = c.IndexEngine()
e.add_source("project", {str(root)!r}, ["run"])
while not e.source_status()[0]["completed_cycles"]:
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
    code = 1
    try:
        t = time.monotonic()
        calls = [lambda: e.request_rescan(), lambda: e.notify_change({str(root)!r}, "write"),
                 lambda: e.add_source("project", {str(root)!r}, ["run"]), lambda: e.remove_source(1),
                 lambda: e.stop()]
        for call in calls:
            try:
                call()
                raise AssertionError("a pre-fork engine waited on its parent's runtime")
            except RuntimeError as err:
                assert str(err).startswith("zelk-native runtime"), err
        assert time.monotonic() - t < 1.0
        assert len(e.list_runs()) == 1
        c._reset_after_fork()
        n = c.IndexEngine()
        n.add_source("project", {str(root)!r}, ["run"])
        while not n.source_status()[0]["completed_cycles"]:
            time.sleep(0.01)
        assert len(n.list_runs()) == 1
        n.stop()
        code = 0
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
e.stop()
print("child", os.waitstatus_to_exitcode(status))
"""
    out = run_python(code)
    assert out.stdout.strip() == "child 0", out.stderr


@pytest.mark.parametrize("reset", [True, False])
def test_fork_child_scans_while_parent_scans_hold_every_permit(run_python, tmp_path, reset):
    # Four adapter listings in flight at the fork hold every local scan permit
    # of the parent; they never end in the child, whose new engine still scans.
    root = tmp_path / "root"
    write_object(str(root / "p1/runs/r1"), {"type": "Run"})
    code = f"""
import os, threading, time, _zelknative._core as c
gate = threading.Event()
entered = []
class Stuck:
    name = "stuckfork"
    def schemes(self): return [self.name]
    def list_dir(self, url):
        entered.append(url); gate.wait(30); return []
    def stat(self, url): raise FileNotFoundError(url)
    def change_token(self, url): raise NotImplementedError
c.UrlAdapterRegistry().register(Stuck())
e = c.IndexEngine()
for i in range(4):
    e.add_source("single_dir", f"stuckfork://r{{i}}", ["run"])
deadline = time.monotonic() + 20
while len(entered) < 4 and time.monotonic() < deadline:
    time.sleep(0.01)
assert len(entered) == 4, entered
pid = os.fork()
if pid == 0:
    code = 1
    try:
        if {reset!r}:
            c._reset_after_fork()
        n = c.IndexEngine()
        n.add_source("project", {str(root)!r}, ["run"])
        deadline = time.monotonic() + 20
        while not n.source_status()[0]["completed_cycles"] and time.monotonic() < deadline:
            time.sleep(0.01)
        if len(n.list_runs()) == 1:
            code = 0
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
gate.set()
e.stop()
print("child", os.waitstatus_to_exitcode(status))
"""
    out = run_python(code)
    assert out.stdout.strip() == "child 0", out.stderr


def test_a_cycle_that_cannot_read_its_root_does_not_satisfy_a_rescan(adapter, engine):
    make_tree(adapter.base, runs=("r1",))
    root = adapter.url("p1", "runs")
    adapter.faults[("list", root)] = PermissionError("denied")
    sid = engine.add_source("single_dir", root, ["run"])
    first_cycle(engine)
    g = engine.request_rescan()
    wait_for(lambda: cycles(engine, sid) >= 2, what="second cycle")
    status = engine.source_status()[0]
    assert status["last_completed_generation"] < g
    assert status["last_scan_incomplete"] == [{"url": root, "reason": "SuppressedBySkip"}]
    # The cycle's own bookkeeping cleared the root's entry: the next one reads.
    del adapter.faults[("list", root)]
    rescan(engine)
    assert len(engine.list_runs()) == 1


@pytest.mark.parametrize("interval", [None, 1.0])
def test_a_rescan_of_a_held_back_root_is_served_once_its_skip_runs_out(adapter, engine, interval):
    # A marked root whose listing failed under another source: its prefix
    # skip holds a single-directory source of that root back. The request
    # comes right after the source is added (timing-dependent, so repeated);
    # it is met once the skip runs out, also by a polling source.
    adapter.marker = True
    engine.set_backoff_multiplier(0.02)  # a NetworkError holds for 0.2 s
    make_tree(adapter.base, runs=("r1",))
    runs = adapter.url("p1", "runs")
    extra = {} if interval is None else {"interval": interval}
    for attempt in range(5):
        adapter.faults[("list", runs)] = ConnectionResetError("reset")
        failing = engine.add_source("project", adapter.url(), ["run"])
        wait_for(lambda: cycles(engine, failing) >= 1, what="failed listing")
        engine.remove_source(failing)
        del adapter.faults[("list", runs)]
        assert [s["reason"] for s in skips_of(engine, runs)] == ["NetworkError"], attempt
        sid = engine.add_source("single_dir", runs, ["run"], **extra)
        g = engine.request_rescan()
        wait_for(lambda: engine.source_status()[0]["last_completed_generation"] >= g, what=f"attempt {attempt}")
        assert [r["url"] for r in engine.list_runs()] == [runs + "/r1"], attempt
        engine.remove_source(sid)


def test_local_probes_record_malformed_and_vanished_objects(tmp_path, engine):
    root = str(tmp_path / "root")
    make_tree(root, tables=("ok", "bad", "deep"), runs=("r1",))
    tables = os.path.join(root, "p1/datasets/ds/tables")
    write_object(os.path.join(tables, "bad"), "{not json")
    write_object(os.path.join(tables, "deep"), "[" * 129 + "]" * 129)
    os.makedirs(os.path.join(root, "p1/runs/empty"))
    engine.add_source("project", root, ["table", "run"])
    first_cycle(engine)
    assert {s["url"]: s["reason"] for s in engine.skipped_urls} == {
        os.path.join(tables, "bad/object.zelk.json"): "MalformedContent",
        os.path.join(tables, "deep/object.zelk.json"): "MalformedContent",
    }
    assert [t["url"] for t in engine.list_tables()] == [os.path.join(tables, "ok")]
    assert len(engine.list_runs()) == 1
    stats = core.UrlAdapterRegistry().stats()["file"]
    rescan(engine)
    after = core.UrlAdapterRegistry().stats()["file"]
    # Unchanged objects cost one stat and no read; suppressed ones a stat that
    # finds them unchanged since their failure and no read; a listed
    # directory without its file a stat and a read that finds nothing; the
    # root's two configuration files are read again with the root.
    assert after.get("read", 0) - stats.get("read", 0) == 1 + 2
    assert after["stat"] - stats["stat"] == 1 + 1 + 1 + 2 + 1  # ok, r1, empty, bad and deep, the root's token


def test_local_listing_failures_odd_names_and_cleared_prefixes(tmp_path, engine, caplog):
    import shutil

    root = str(tmp_path / "root")
    make_tree(root, projects=("p1", "p2"), runs=("r1", "r 2", "c:x"))
    shutil.rmtree(os.path.join(root, "p2/datasets"))
    runs = os.path.join(root, "p1/runs")
    engine.add_source("project", root, ["table", "run"])
    first_cycle(engine)
    # A name outside the plain alphabet joins through the URL model; one that
    # parses as an absolute location is passed over; a missing directory is
    # no gap.
    all_runs = {os.path.join(root, p, "runs", r) for p in ("p1", "p2") for r in ("r1", "r 2")}
    assert {r["url"] for r in engine.list_runs()} == all_runs
    assert any("cannot be a child path" in r.getMessage() for r in caplog.records)
    assert engine.source_status()[0]["last_scan_incomplete"] == []
    # A listing that fails (a link to itself) records its gap and prefix skip
    # and protects what lies below; the sibling project is read as before.
    shutil.rmtree(runs)
    os.symlink("runs", runs)
    rescan(engine)
    assert engine.source_status()[0]["last_scan_incomplete"] == [{"url": runs, "reason": "NetworkError"}]
    ((scope, reason),) = [(s["scope"], s["reason"]) for s in skips_of(engine, runs)]
    assert (scope, reason) == ("prefix", "NetworkError")
    assert {r["url"] for r in engine.list_runs()} == all_runs and engine.get_removed_urls() == []
    # The listing that succeeds again clears its entry before the probes
    # below it ask the skip store.
    os.remove(runs)
    make_tree(root, projects=("p1",), tables=(), runs=("r1",))
    rescan(engine)
    assert engine.source_status()[0]["last_scan_incomplete"] == [] and not skips_of(engine, runs)
    assert engine.get_removed_urls() == [os.path.join(runs, "r 2")]
    assert {r["url"] for r in engine.list_runs()} == all_runs - {os.path.join(runs, "r 2")}


def test_special_and_oversized_files_are_malformed_and_hold_nothing_up(run_python, tmp_path):
    # A FIFO, a link to a device and a file past the cap, as metadata and as
    # configuration files, beside healthy objects: each is skipped on its own,
    # and neither add_source nor the scan waits on them.
    root = tmp_path / "root"
    tables = root / "p1/datasets/ds/tables"
    make_tree(str(root), tables=("ok", "fifo", "zero", "big"), runs=("r1",))
    for name in ("fifo", "zero", "big"):
        os.remove(tables / name / "object.zelk.json")
    os.mkfifo(tables / "fifo/object.zelk.json")
    os.symlink("/dev/zero", tables / "zero/object.zelk.json")
    with open(tables / "big/object.zelk.json", "wb") as f:
        f.truncate((16 << 20) + 1)
    os.mkfifo(root / "config.zelk.yaml")
    os.symlink("/dev/zero", root / "p1/config.zelk.yaml")
    code = f"""
import json, time, _zelknative._core as c
e = c.IndexEngine()
e.add_source("project", {str(root)!r}, ["table", "run", "configfile"])
deadline = time.monotonic() + 30
while not e.source_status()[0]["completed_cycles"] and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({{"skips": {{s["url"]: s["reason"] for s in e.skipped_urls}},
                  "tables": [t["url"] for t in e.list_tables()], "runs": len(e.list_runs()),
                  "cycles": e.source_status()[0]["completed_cycles"]}}))
e.stop()
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["cycles"] >= 1
    assert got["skips"] == {
        str(tables / "fifo/object.zelk.json"): "MalformedContent",
        str(tables / "zero/object.zelk.json"): "MalformedContent",
        str(tables / "big/object.zelk.json"): "MalformedContent",
        str(root / "config.zelk.yaml"): "MalformedContent",
        str(root / "p1/config.zelk.yaml"): "MalformedContent",
    }
    assert got["tables"] == [str(tables / "ok")]
    assert got["runs"] == 1


# ---- overlapping sources ---------------------------------------------------------------


def make_old(path, seconds=3600):
    """Dates a file back, so that a source that delivered it passes it over as unchanged."""
    t = time.time() - seconds
    os.utime(path, (t, t))


@pytest.mark.parametrize("second", ["single_dir", "project"])
def test_objects_one_source_proved_gone_come_back_from_a_source_that_still_reads_them(adapter, engine, second):
    # A second source over the runs sees their directory gone for one of its
    # cycles and is removed; the first, which reads them every cycle, brings
    # them back.
    engine.set_backoff_multiplier(0.01)
    make_tree(adapter.base, runs=("r1", "r2", "r3"))
    runs_dir = os.path.join(adapter.base, "p1", "runs")
    project = engine.add_source("project", adapter.url(), ["run"])
    url = adapter.url("p1", "runs") if second == "single_dir" else adapter.url()
    other = engine.add_source(second, url, ["run"], interval=0.05)
    first_cycle(engine)
    assert len(engine.list_runs()) == 3
    os.rename(runs_dir, runs_dir + ".away")
    wait_for(lambda: not engine.list_runs(), what="runs proved gone")
    engine.remove_source(other)
    os.rename(runs_dir + ".away", runs_dir)
    rescan(engine)
    rescan(engine)
    status = engine.source_status()[0]
    assert status["id"] == project and status["last_scan_ok"] and not status["last_scan_partial"]
    assert sorted(r["url"] for r in engine.list_runs()) == [adapter.url("p1", "runs", r) for r in ("r1", "r2", "r3")]


@pytest.mark.parametrize("marker", [False, True])
def test_a_listing_missed_once_by_one_source_is_healed_by_the_other_without_a_rescan(adapter, engine, marker):
    # Both sources cycle on the request; whichever lists the runs first is
    # told they are gone. The other is woken, forgets what it knew of them
    # (its change token with it) and sends them again, unforced.
    adapter.marker = marker
    make_tree(adapter.base, runs=("r1", "r2"))
    runs = adapter.url("p1", "runs")
    engine.add_source("project", adapter.url(), ["run"])
    engine.add_source("single_dir", runs, ["run"])
    first_cycle(engine)
    assert len(engine.list_runs()) == 2
    adapter.once[("list", runs)] = FileNotFoundError(runs)
    rescan(engine)
    assert ("list", runs) not in adapter.once
    wait_for(lambda: len(engine.list_runs()) == 2, what="runs sent again")


@pytest.mark.parametrize("engines", ["one_engine", "two_engines"])
def test_a_config_file_one_watcher_missed_once_is_published_again_by_the_other(adapter, engine, engines):
    adapter.marker = True
    make_tree(adapter.base)
    cfg = os.path.join(adapter.base, "p1", "config.zelk.yaml")
    with open(cfg, "w") as f:
        f.write("aliases:\n  IXOVER: /data/over\n")
    make_old(cfg)
    p1 = adapter.url("p1")
    engines = [engine] if engines == "one_engine" else [engine, core.IndexEngine()]
    try:
        for e in (engines * 2)[:2]:
            e.add_source("project", adapter.url(), ["table", "configfile"])
        for e in engines:
            first_cycle(e)
        reg = core.AliasRegistry()
        assert reg.get("<IXOVER>") == "/data/over"
        adapter.once[("list", p1)] = FileNotFoundError(p1)
        for e in engines:
            rescan(e)
        assert ("list", p1) not in adapter.once
        wait_for(lambda: reg.get("<IXOVER>") == "/data/over", what="alias published again")
    finally:
        for e in engines[1:]:
            e.stop()


@pytest.mark.parametrize("layout", ["single_dir", "project"])
def test_a_root_config_file_is_followed_by_a_source_that_does_not_scan_config_files(tmp_path, engine, layout):
    root = tmp_path / "root"
    make_tree(str(root))
    src = root / "p1" / "runs" if layout == "single_dir" else root
    cfg = src / "config.zelk.yaml"
    cfg.write_text("aliases:\n  IXROOTCFG: /data/a\n")
    reg = core.AliasRegistry()
    sid = engine.add_source(layout, str(src), ["run"])
    first_cycle(engine)
    assert reg.get("<IXROOTCFG>") == "/data/a"
    cfg.write_text("aliases:\n  IXROOTCFG: /data/b\n")
    rescan(engine)
    assert reg.get("<IXROOTCFG>") == "/data/b"
    cfg.unlink()
    rescan(engine)
    assert reg.get("<IXROOTCFG>") is None
    assert not [c for c in engine.list_configs() if c["url"] == str(cfg)]
    # Removing the source stops it watching; what its files published stays.
    cfg.write_text("aliases:\n  IXROOTCFG: /data/c\n")
    rescan(engine)
    assert reg.get("<IXROOTCFG>") == "/data/c"
    engine.remove_source(sid)
    assert reg.get("<IXROOTCFG>") == "/data/c"


def test_a_file_source_behind_a_transient_skip_serves_a_rescan_only_once_it_read_its_file(adapter, engine):
    engine.set_backoff_multiplier(0.3)  # a NetworkError holds for 3 s
    os.makedirs(os.path.join(adapter.base, "cfg"))
    with open(os.path.join(adapter.base, "cfg", "config.zelk.yaml"), "w") as f:
        f.write("aliases:\n  IXFILESRC: /data/f\n")
    url = adapter.url("cfg", "config.zelk.yaml")
    adapter.faults[("stat", url)] = ConnectionResetError("reset")
    engine.add_source("file", url, ["configfile"])
    first_cycle(engine)
    assert [s["reason"] for s in skips_of(engine, url)] == ["NetworkError"]
    del adapter.faults[("stat", url)]
    g = engine.request_rescan()
    wait_for(lambda: engine.source_status()[0]["last_completed_generation"] >= g, what=f"generation {g}")
    status = engine.source_status()[0]
    assert status["last_scan_ok"] and status["last_scan_incomplete"] == []
    assert core.AliasRegistry().get("<IXFILESRC>") == "/data/f"


def test_an_engine_on_its_own_config_set_withdraws_only_its_own_publication(tmp_path):
    # The scan of an engine with a configuration set of its own misses a file
    # the host declared: the host's publication is in force meanwhile.
    d = tmp_path / "cfgdir"
    d.mkdir()
    cfg = d / "config.zelk.yaml"
    text = "aliases:\n  IXDECL: /data/declared\n"
    cfg.write_text(text)
    make_old(str(cfg))
    url = core.declare_config_file(str(cfg), 5, text)
    reg = core.AliasRegistry()
    e = core.IndexEngine(aliases=reg)
    try:
        e.add_source("single_dir", str(d), ["configfile"])
        first_cycle(e)
        os.rename(d, str(d) + ".away")
        rescan(e)
        assert reg.get("<IXDECL>") == "/data/declared"
        os.rename(str(d) + ".away", d)
        rescan(e)
        assert reg.get("<IXDECL>") == "/data/declared"
        assert url in core.declared_config_urls()
    finally:
        e.stop()


# ---- a removal and a batch read before it ----------------------------------------------

needs_gates = pytest.mark.skipif(not hasattr(core, "_test_index_gate"), reason="needs a build with ZELK_TEST_HOOKS")


@pytest.fixture
def gates():
    """The engine's test gates, every one opened again after the test."""
    yield core
    core._test_index_gates_clear()


def completed(engine, sid):
    return next(s for s in engine.source_status() if s["id"] == sid)["completed_cycles"]


def hold_after_reading(engine, sid):
    """Lets one forced cycle of `sid` read, and holds it before it applies what it found."""
    core._test_index_gate(sid, "apply", True)
    core._test_index_gate(sid, "scan", True, 1)
    engine._test_wake_source(sid)
    wait_for(lambda: core._test_index_gate_counts(sid, "apply")[0] == 1, what="the held batch")


def one_cycle(engine, sid):
    before = completed(engine, sid)
    core._test_index_gate(sid, "scan", True, 1)
    engine._test_wake_source(sid)
    wait_for(lambda: completed(engine, sid) > before, what=f"a cycle of source {sid}")


@needs_gates
@pytest.mark.parametrize("kind", ["table", "run"])
@pytest.mark.parametrize("other", ["single_dir", "project"])
@pytest.mark.parametrize("where", ["local", "adapter"])
def test_a_batch_read_before_a_removal_never_brings_the_object_back(tmp_path, engine, gates, kind, other, where):
    # The project source reads x and holds it in its batch; x is deleted and
    # the other source proves it gone; the batch lands. The row stays out,
    # is reported removed once, and the project source, told to forget x,
    # reads it again once it is back.
    if where == "adapter":
        a = TreeAdapter(str(tmp_path / "remote"))
        os.makedirs(a.base)
        core.UrlAdapterRegistry().register(a)
        base, url = a.base, a.url
    else:
        base = str(tmp_path / "root")
        url = lambda *parts: os.path.join(base, *parts)  # noqa: E731
    make_tree(base, tables=("t1", "t2"), runs=("r1", "r2"))
    parent = ("p1", "datasets", "ds", "tables") if kind == "table" else ("p1", "runs")
    x, x_dir = url(*parent, f"{kind[0]}1"), os.path.join(base, *parent, f"{kind[0]}1")
    project = engine.add_source("project", url(), ["table", "run"])
    second = engine.add_source(other, url(*parent) if other == "single_dir" else url(), [kind] if other == "single_dir"
                               else ["table", "run"])
    first_cycle(engine)
    for sid in (project, second):
        gates._test_index_gate(sid, "scan", True)
    doc = {"type": "Table" if kind == "table" else "Run", "description": "new"}
    write_object(x_dir, doc, mtime=1_800_000_000)
    hold_after_reading(engine, project)
    shutil.rmtree(x_dir)
    one_cycle(engine, second)
    assert engine.get_by_url(x) is None
    before = completed(engine, project)
    gates._test_index_gate(project, "apply", False)
    wait_for(lambda: completed(engine, project) > before, what="the held batch applied")
    assert engine.get_by_url(x) is None
    for sid in (project, second):
        one_cycle(engine, sid)
    assert engine.get_by_url(x) is None
    assert engine.get_removed_urls() == [x]
    write_object(x_dir, doc, mtime=1_800_000_000)
    one_cycle(engine, project)
    assert engine.get_by_url(x) == doc


@needs_gates
@pytest.mark.parametrize("kind", ["table", "run"])
def test_a_removal_holds_in_the_ordinary_polling_flow(tmp_path, engine, gates, kind):
    # Both sources poll; the host writes, deletes and marks the roots
    # changed through the module's own calls, and never asks for a rescan.
    reg = core.UrlAdapterRegistry()
    root = str(tmp_path / "root")
    make_tree(root, tables=("t1", "t2"), runs=("r1", "r2"))
    parent = os.path.join(root, "p1", "datasets", "ds", "tables") if kind == "table" else os.path.join(root, "p1", "runs")
    x = os.path.join(parent, f"{kind[0]}1")
    project = engine.add_source("project", root, ["table", "run"], interval=0.05)
    engine.add_source("single_dir", parent, [kind], interval=0.05)
    first_cycle(engine)
    gates._test_index_gate(project, "apply", True)
    reg.write_string(os.path.join(x, "object.zelk.json"), json.dumps({"type": "Table" if kind == "table" else "Run"}))
    reg.mark_changed(root)
    wait_for(lambda: gates._test_index_gate_counts(project, "apply")[0] == 1, what="the project's batch")
    reg.delete(x)
    reg.mark_changed(root)
    reg.mark_changed(parent)
    wait_for(lambda: engine.get_by_url(x) is None, what="the removal")
    before = completed(engine, project)
    gates._test_index_gate(project, "apply", False)
    wait_for(lambda: completed(engine, project) > before, what="the held batch applied")
    for _ in range(2):
        before = completed(engine, project)
        reg.mark_changed(root)
        wait_for(lambda: completed(engine, project) > before, what="a cycle after a change")
        assert engine.get_by_url(x) is None


# ---- a removed source's objects ---------------------------------------------------------


@needs_gates
@pytest.mark.parametrize("kind", ["table", "run"])
@pytest.mark.parametrize("layout", ["project", "single_dir"])
@pytest.mark.parametrize("deleted", ["before", "after"])
@pytest.mark.parametrize("trigger", ["cycle", "notify"])
def test_an_object_a_removed_source_alone_delivered_goes_once_deleted(tmp_path, engine, gates, kind, layout, deleted,
                                                                      trigger):
    # Two sources over one root; x and y, written after the first source's
    # last cycle, are delivered by the second alone, which is then removed
    # (x deleted before or after that). The first source takes them on: its
    # next cycle, however it comes, proves x gone and delivers y itself.
    root = str(tmp_path / "root")
    make_tree(root)
    parent = ("p1", "datasets", "ds", "tables") if kind == "table" else ("p1", "runs")
    url, types = (root, ["table", "run"]) if layout == "project" else (os.path.join(root, *parent), [kind])
    first = engine.add_source(layout, url, types)
    second = engine.add_source(layout, url, types)
    first_cycle(engine)
    for sid in (first, second):
        gates._test_index_gate(sid, "scan", True)
    x, y = (os.path.join(root, *parent, f"{kind[0]}{n}") for n in (8, 9))
    doc = {"type": "Table" if kind == "table" else "Run", "description": "new"}
    for path in (x, y):
        write_object(path, doc)
    one_cycle(engine, second)
    assert engine.get_by_url(x) == doc and engine.get_by_url(y) == doc
    if deleted == "before":
        shutil.rmtree(x)
    engine.remove_source(second)
    if deleted == "after":
        shutil.rmtree(x)
    if trigger == "cycle":
        one_cycle(engine, first)
    else:
        before = completed(engine, first)
        gates._test_index_gate(first, "scan", True, 1)
        engine.notify_change(x, "delete")
        wait_for(lambda: completed(engine, first) > before, what="the notified cycle")
    assert engine.get_by_url(x) is None
    assert engine.get_removed_urls() == [x]
    rows = engine.list_tables() if kind == "table" else engine.list_runs()
    assert [r["source_index"] for r in rows if r["url"] == y] == [first]


@pytest.mark.parametrize("how", ["notify", "new_source"])
def test_a_row_no_source_reads_any_more_stays_until_its_object_is_gone(tmp_path, engine, how):
    # The only source that reads tables is removed: its rows stay indexed. A
    # notification of one of them takes its row out once the object is gone
    # (not while it is there, whatever the notification says), and so does a
    # new source that reads tables.
    root = str(tmp_path / "root")
    make_tree(root, tables=("t1", "t2"))
    tables = os.path.join(root, "p1", "datasets", "ds", "tables")
    t1, t2 = os.path.join(tables, "t1"), os.path.join(tables, "t2")
    project = engine.add_source("project", root, ["table", "run"])
    engine.add_source("single_dir", os.path.join(root, "p1", "runs"), ["run"])
    first_cycle(engine)
    engine.remove_source(project)
    # A notification's listing runs in the engine's background: once none
    # waits or runs, it has settled what it found.
    settled = (lambda: engine._test_settling_listings() == (0, 0)) if hasattr(engine, "_test_settling_listings") else (lambda: True)
    for op in ("write", "delete"):
        engine.notify_change(t1, op)
    wait_for(settled, what="the listings to end")
    assert engine.get_by_url(t1) is not None
    shutil.rmtree(t1)
    if how == "notify":
        engine.notify_change(os.path.join(t1, "object.zelk.json"), "delete")
        wait_for(lambda: engine.get_by_url(t1) is None, what="the row to settle")
    else:
        later = engine.add_source("project", root, ["table"])
        wait_for(lambda: completed(engine, later) >= 1, what="the new source's first cycle")
    assert engine.get_by_url(t1) is None and engine.get_by_url(t2) is not None
    assert engine.get_removed_urls() == [t1]
    assert [r["url"] for r in engine.list_runs()] == [os.path.join(root, "p1", "runs", "r1")]


# ---- an object file that was at fault and is corrected -------------------------------------


FAULTS = {
    # Met while it was being written in place: cut short.
    "half": lambda doc: json.dumps(doc)[:12],
    # Naming a type nobody registered, then fixed by a rename over it.
    "type": lambda doc: json.dumps(dict(doc, type=doc["type"][::-1])),
}


def corrected(path, doc, mtime):
    """The object file written whole, by a rename over it, with its own time."""
    tmp = os.path.join(path, ".object.tmp")
    with open(tmp, "w") as f:
        f.write(json.dumps(doc))
    os.utime(tmp, (mtime, mtime))
    os.replace(tmp, os.path.join(path, "object.zelk.json"))


@pytest.mark.parametrize("trigger", ["mark_changed", "notify", "notify_root", "rescan"])
@pytest.mark.parametrize("fault", sorted(FAULTS))
@pytest.mark.parametrize("layout", ["project", "single_dir"])
def test_a_corrected_object_file_is_read_again(tmp_path, engine, layout, fault, trigger):
    root = str(tmp_path / "root")
    make_tree(root, tables=("t1",), runs=("r1",))
    if layout == "project":
        kind, parent, src = "table", os.path.join(root, "p1/datasets/ds/tables"), root
    else:
        kind, parent, src = "run", os.path.join(root, "p1/runs"), os.path.join(root, "p1/runs")
    x = os.path.join(parent, "x")
    doc = {"type": "Table" if kind == "table" else "Run", "description": "whole"}
    write_object(x, FAULTS[fault](doc), mtime=1_700_000_000)
    engine.add_source(layout, src, [kind], interval=0.05)
    first_cycle(engine)
    assert engine.get_by_url(x) is None
    assert [s["reason"] for s in skips_of(engine, os.path.join(x, "object.zelk.json"))] == [
        "MalformedContent" if fault == "half" else "UnregisteredType"]
    corrected(x, doc, 1_700_000_005)
    if trigger == "mark_changed":
        core.UrlAdapterRegistry().mark_changed(src)
    elif trigger == "notify":
        engine.notify_change(x, "write")
    elif trigger == "notify_root":
        engine.notify_change(src, "write")
    else:
        rescan(engine)
    wait_for(lambda: engine.get_by_url(x) == doc, timeout=10, what="the corrected object")
    assert not skips_of(engine, os.path.join(x, "object.zelk.json"))


@pytest.mark.parametrize("trigger", ["poll", "notify", "rescan"])
@pytest.mark.parametrize("fault", ["half", "type", "unreadable_file", "unreadable_dir"])
def test_a_corrected_object_file_is_read_again_through_an_adapter(adapter, engine, fault, trigger):
    # A run's file cut short, wrongly typed, refused to read, or in a
    # directory that refused a stat; then corrected with a newer time.
    engine.set_backoff_multiplier(0.01)  # the root's Unmarked entry holds for 0.3 s
    make_tree(adapter.base, tables=(), runs=("r1",))
    x_dir = os.path.join(adapter.base, "p1", "runs", "x")
    x = adapter.url("p1", "runs", "x")
    x_file = adapter.url("p1", "runs", "x", "object.zelk.json")
    doc = {"type": "Run", "description": "whole"}
    write_object(x_dir, FAULTS[fault](doc) if fault in FAULTS else doc, mtime=1_700_000_000)
    if fault == "unreadable_file":
        adapter.faults[("read", x_file)] = PermissionError(x_file)
    elif fault == "unreadable_dir":
        adapter.faults[("stat", x_file)] = PermissionError(x_file)
    engine.add_source("project", adapter.url(), ["run"], interval=0.05 if trigger == "poll" else 3600)
    first_cycle(engine)
    assert engine.get_by_url(x) is None and skips_of(engine, x_file)
    adapter.faults.clear()
    corrected(x_dir, doc, time.time() + 5)
    if trigger == "notify":
        engine.notify_change(x, "write")
    elif trigger == "rescan":
        rescan(engine)
    wait_for(lambda: engine.get_by_url(x) == doc, timeout=10, what="the corrected object")


def test_a_file_source_follows_its_file_once_it_is_readable_and_rewritten(adapter, engine):
    reg = core.AliasRegistry()
    os.makedirs(os.path.join(adapter.base, "cfg"))
    path = os.path.join(adapter.base, "cfg", "config.zelk.yaml")
    with open(path, "w") as f:
        f.write("aliases:\n  IXFILEFIX: /data/old\n")
    make_old(path)
    url = adapter.url("cfg", "config.zelk.yaml")
    engine.add_source("file", url, ["configfile"])
    first_cycle(engine)
    assert reg.get("<IXFILEFIX>") == "/data/old"
    adapter.faults[("read", url)] = PermissionError(url)
    with open(path, "w") as f:
        f.write("aliases:\n  IXFILEFIX: /data/mid\n")
    make_old(path, 1800)
    rescan(engine)
    assert [s["reason"] for s in skips_of(engine, url)] == ["PermissionDenied"]
    del adapter.faults[("read", url)]
    with open(path, "w") as f:
        f.write("aliases:\n  IXFILEFIX: /data/new\n")
    rescan(engine)
    assert reg.get("<IXFILEFIX>") == "/data/new"


def test_a_corrected_root_config_file_is_read_again(tmp_path, engine):
    # The root's own configuration file, read by a source that does not scan
    # configuration files, was malformed; corrected, it is read at once.
    root = tmp_path / "root"
    make_tree(str(root))
    cfg = root / "config.zelk.yaml"
    cfg.write_text("aliases: [")
    reg = core.AliasRegistry()
    engine.add_source("project", str(root), ["run"])
    first_cycle(engine)
    assert [s["reason"] for s in skips_of(engine, str(cfg))] == ["MalformedContent"]
    cfg.write_text("aliases:\n  IXROOTFIX: /data/fixed\n")
    os.utime(cfg, (time.time() + 5, time.time() + 5))
    rescan(engine)
    assert reg.get("<IXROOTFIX>") == "/data/fixed"


@pytest.mark.parametrize("layout", ["project", "single_dir"])
@pytest.mark.parametrize("save", ["in_place_same_time", "in_place_earlier_time", "older_file_renamed_over"])
def test_a_refused_root_config_file_is_read_again_once_it_changed(tmp_path, engine, layout, save):
    # The root's configuration file, read at registration and by every cycle
    # of a source that does not scan configuration files, was refused: met
    # half-written, or too large at registration. What replaces it carries a
    # time no later than the refusal (the second write of an in-place save
    # that came before the refusal was recorded, a copy that kept its time),
    # or the same time with another size; it is read all the same.
    root = tmp_path / "root"
    make_tree(str(root))
    cfg = root / "config.zelk.yaml"
    whole = "aliases: {IXROOTSAVE: /data/saved}\n"
    written = time.time() - 100
    if save == "older_file_renamed_over":
        cfg.write_text("a: " + "x" * (17 << 20))
    else:
        cfg.write_text(whole[: len(whole) // 2])
    os.utime(cfg, (written, written))
    reg = core.AliasRegistry()
    engine.add_source(layout, str(root), ["run"])
    first_cycle(engine)
    assert [s["reason"] for s in skips_of(engine, str(cfg))] == ["MalformedContent"]
    if save == "older_file_renamed_over":
        older = tmp_path / "older.yaml"
        older.write_text(whole)
        os.utime(older, (written - 1000, written - 1000))
        os.replace(older, cfg)
    else:
        cfg.write_text(whole)
        then = written if save == "in_place_same_time" else written - 50
        os.utime(cfg, (then, then))
    rescan(engine)
    assert reg.get("<IXROOTSAVE>") == "/data/saved"
    assert skips_of(engine, str(cfg)) == []


# ---- configuration sets that share a file ---------------------------------------------------


def config_site(tmp_path, how):
    """A tree and where its configuration file sits, read by a source of `how`:
    a `file` source, a project's own file scanned by a project source, or the
    root's file that a project source reads without scanning configuration files."""
    root = tmp_path / "root"
    make_tree(str(root))
    if how == "file":
        cfg = root / "cfgdir" / "config.zelk.yaml"
        return root, cfg, ("file", str(cfg), ["configfile"])
    if how == "project":
        return root, root / "p1" / "config.zelk.yaml", ("project", str(root), ["table", "configfile"])
    return root, root / "config.zelk.yaml", ("project", str(root), ["run"])


@pytest.mark.parametrize("how", ["file", "project", "root"])
def test_an_engine_on_its_own_set_publishes_a_declared_file_only_at_its_own_tier(tmp_path, how):
    # The host declares the file at tier 5, another entry holds its token at
    # tier 4. The engine's own set reads the same file: its publication at
    # tier 3 leaves the declaration's entries as they are, and what it
    # withdraws is its own alone.
    root, cfg, (layout, url, types) = config_site(tmp_path, how)
    cfg.parent.mkdir(parents=True, exist_ok=True)
    text = "aliases:\n  IXTIER: /data/declared\n"
    cfg.write_text(text)
    make_old(str(cfg))
    reg = core.AliasRegistry()
    core.declare_config_file(str(cfg), 5, text)
    reg.register("IXTIER", "/data/tier4", 4, "API")
    assert reg.get("<IXTIER>") == "/data/declared"
    e = core.IndexEngine(aliases=reg)
    try:
        e.add_source(layout, url, types)
        first_cycle(e)
        assert [c["tier"] for c in e.list_configs() if c["url"] == str(cfg)] == [3]
        assert reg.get("<IXTIER>") == "/data/declared"
        mine = sorted(p for t, _, s, p in reg if t == "<IXTIER>" and s == str(cfg))
        assert mine == [3, 5]
        cfg.unlink()
        rescan(e)
        assert not [c for c in e.list_configs() if c["url"] == str(cfg)]
        assert [p for t, _, s, p in reg if t == "<IXTIER>" and s == str(cfg)] == [5]
        assert reg.get("<IXTIER>") == "/data/declared"
    finally:
        e.stop()


@pytest.mark.parametrize("live", ["own_set", "process_set"])
@pytest.mark.parametrize("how", ["project", "root"])
@pytest.mark.parametrize("stale", ["source_removed", "engine_stopped", "polling_slowly"])
def test_a_withdrawal_never_brings_back_an_older_copy_of_the_file(tmp_path, live, how, stale):
    # Two configuration sets read the file (the process's and an engine's
    # own, either one the live one); the other stops following it at its
    # first version. The live one follows it through two more and withdraws
    # it once deleted: the other's copy, two versions old, stays out.
    root, cfg, (layout, url, types) = config_site(tmp_path, how)
    reg = core.AliasRegistry()

    def write(n):
        cfg.write_text(f"aliases:\n  IXOLD: /data/v{n}\n")
        make_old(str(cfg), 3600 - n)

    write(1)
    own, process = core.IndexEngine(aliases=reg), core.IndexEngine()
    engines = {"own_set": own, "process_set": process}
    active = engines[live]
    other = process if active is own else own
    try:
        sid = other.add_source(layout, url, types)
        first_cycle(other)
        active.add_source(layout, url, types)
        first_cycle(active)
        assert reg.get("<IXOLD>") == "/data/v1"
        if stale == "source_removed":
            other.remove_source(sid)
        elif stale == "engine_stopped":
            other.stop()
        for n in (2, 3):
            write(n)
            rescan(active)
            assert reg.get("<IXOLD>") == f"/data/v{n}"
        cfg.unlink()
        rescan(active)
        assert reg.get("<IXOLD>") is None
    finally:
        own.stop()
        process.stop()


# ---- a source whose cycle never ends ------------------------------------------------------


class HangingListing:
    """Serves the file scheme, but its listing of `hung` waits until `release` is set."""

    def __init__(self, hung):
        self.hung = hung
        self.entered = threading.Event()
        self.release = threading.Event()

    def schemes(self):
        return ["file"]

    def list_dir(self, url):
        if str(url) == self.hung:
            self.entered.set()
            # Bounded only so that a failed test cannot keep a pool thread for good.
            self.release.wait(120)
        return [core.DirEntry(n, os.path.join(str(url), n), os.path.isdir(os.path.join(str(url), n)), 0, None)
                for n in sorted(os.listdir(str(url)))]

    def change_token(self, url):
        raise NotImplementedError

    def _refuse(self, *args):
        raise NotImplementedError

    read_binary = write_binary = stat = exists = is_dir = is_writable = delete = touch = make_dirs = copy = _refuse
    file_size = _refuse


@needs_gates
def test_removals_beside_a_source_whose_cycle_never_ends_are_held_once_per_url(tmp_path, engine):
    # A project source over the whole tree hangs in its first listing, so it
    # holds its cycle's lease and never takes the notices of what others
    # remove under it; a source below it removes the same runs over and over.
    # What is kept for its sake is one record per URL, however many passes.
    root = str(tmp_path / "root")
    sub = os.path.join(root, "sub")
    runs = [f"r{i}" for i in range(3000)]
    make_tree(sub, tables=(), runs=runs)
    reg = core.UrlAdapterRegistry()
    hanging = HangingListing(root)
    reg.register(hanging)
    try:
        hung = engine.add_source("project", root, ["table", "run"])
        assert hanging.entered.wait(20)
    finally:
        reg.unregister("file")
    try:
        busy = engine.add_source("project", sub, ["run"])
        runs_dir = os.path.join(sub, "p1", "runs")

        def cycle():
            g = engine.request_rescan()
            wait_for(lambda: next(s for s in engine.source_status() if s["id"] == busy)["last_completed_generation"] >= g,
                     what=f"generation {g}")

        cycle()
        removals = 0
        while removals < 300_000:
            os.rename(runs_dir, runs_dir + ".away")
            cycle()
            removals += len(runs)
            os.rename(runs_dir + ".away", runs_dir)
            cycle()
            assert len(engine.list_runs()) == len(runs)
        log, notices = engine._test_held_removals(hung)
        assert log <= len(runs) and notices <= len(runs), (log, notices)
        assert not hanging.release.is_set() and completed(engine, hung) == 0
    finally:
        hanging.release.set()


# ---- configuration files met half-written --------------------------------------------------

# One file in three forms: the static marker first, in the middle and last.
TORN_FORMS = {
    "marker_first": "static: true\naliases:\n  IXTORN: $./other\n  IXRAW: s3://bucket/raw\n",
    "marker_middle": "aliases:\n  IXTORN: $./other\nstatic: true\nnote: settled data\n",
    "marker_last": "aliases:\n  IXTORN: $./other\n  IXRAW: s3://bucket/raw\nstatic: true\n",
}


def torn_site(tmp_path, layout):
    """A static directory holding config.zelk.yaml, and the source that reads the file: a project
    source reading its root's file without scanning configuration files, one scanning them, a
    single-directory source of configuration files, and a file source."""
    root = tmp_path / "root"
    make_tree(str(root))
    where = {"root": root, "project": root, "single_dir": root / "p1" / "runs", "file": root / "cfgdir"}[layout]
    where.mkdir(parents=True, exist_ok=True)
    cfg = where / "config.zelk.yaml"
    source = {
        "root": ("project", str(root), ["table", "run"]),
        "project": ("project", str(root), ["table", "run", "configfile"]),
        "single_dir": ("single_dir", str(where), ["configfile"]),
        "file": ("file", str(cfg), ["configfile"]),
    }[layout]
    return where, cfg, source


def served(engine, g):
    wait_for(lambda: all(s["last_completed_generation"] >= g for s in engine.source_status()), what=f"generation {g}")


def protected(where, text):
    """The file's protection in force: a write into its directory is refused, and every alias
    the whole text declares leads where it declares."""
    target = str(where / "landed.bin")
    with pytest.raises(PermissionError):
        core.UrlAdapterRegistry().write_binary(target, b"x")
    assert not os.path.exists(target)
    reg = core.AliasRegistry()
    assert reg.get("<IXTORN>") == str(where / "other")
    if "IXRAW" in text:
        assert reg.get("<IXRAW>") == "s3://bucket/raw"


@pytest.mark.parametrize("form", sorted(TORN_FORMS))
@pytest.mark.parametrize("layout", ["root", "project", "single_dir", "file"])
def test_a_config_file_rewritten_in_place_lifts_nothing_while_it_is_half_written(tmp_path, engine, layout, form):
    # A writer rewrites the file in place: it truncates it and pauses, then
    # writes it in two halves, split at every byte. The source reads it at
    # each step (a forced cycle each, driven here); no read of it lifts the
    # static scope or moves an alias, and once whole it holds nothing back.
    text = TORN_FORMS[form]
    where, cfg, (kind, url, types) = torn_site(tmp_path, layout)
    cfg.write_text(text)
    settle(60)  # no torn text is read twice a settle interval apart here
    engine.add_source(kind, url, types)
    first_cycle(engine)
    protected(where, text)
    for cut in range(len(text) + 1):
        with open(cfg, "w") as f:
            served(engine, engine.request_rescan())
            protected(where, text)
            f.write(text[:cut])
            f.flush()
            served(engine, engine.request_rescan())
            protected(where, text)
            f.write(text[cut:])
        served(engine, engine.request_rescan())
        protected(where, text)
        if hasattr(engine, "_test_settling"):
            assert engine._test_settling() == 0, cut


@pytest.mark.parametrize("layout", ["root", "project", "single_dir", "file"])
def test_a_deliberate_edit_or_removal_of_a_config_file_takes_effect_once_it_settled(tmp_path, engine, layout):
    # The marker and an alias removed, the other alias re-pointed: the cycle
    # that reads the edit holds it back (a long interval here, so that no
    # wake can come before the look). With a short one, the source reads a
    # further edit again by itself once the interval has passed, and then it
    # is in force: nothing else starts a cycle here (no poll, no rescan). A
    # removal of the whole file is held back the same way.
    text = TORN_FORMS["marker_last"]
    where, cfg, (kind, url, types) = torn_site(tmp_path, layout)
    cfg.write_text(text)
    settle(60)
    engine.add_source(kind, url, types)
    first_cycle(engine)
    protected(where, text)
    reg = core.AliasRegistry()

    def replace(new_text):
        edited = tmp_path / "edited.yaml"
        edited.write_text(new_text)
        os.replace(edited, cfg)

    replace("aliases:\n  IXTORN: $./first\n")
    served(engine, engine.request_rescan())
    protected(where, text)
    assert engine._test_settling() == 1
    settle(0.3)
    replace("aliases:\n  IXTORN: $./moved\n")
    served(engine, engine.request_rescan())
    wait_for(lambda: reg.get("<IXTORN>") == str(where / "moved"), timeout=10, what="the edit in force")
    assert reg.get("<IXRAW>") is None
    core.UrlAdapterRegistry().write_binary(str(where / "landed.bin"), b"x")

    settle(60)
    cfg.unlink()
    served(engine, engine.request_rescan())
    assert reg.get("<IXTORN>") == str(where / "moved")
    settle(0.3)
    served(engine, engine.request_rescan())
    wait_for(lambda: reg.get("<IXTORN>") is None, timeout=10, what="the removal in force")
    assert engine._test_settling() == 0


def test_a_source_removed_while_an_edit_settles_leaves_the_file_as_published(tmp_path, engine):
    text = TORN_FORMS["marker_first"]
    where, cfg, (kind, url, types) = torn_site(tmp_path, "root")
    cfg.write_text(text)
    settle(60)
    sid = engine.add_source(kind, url, types)
    first_cycle(engine)
    cfg.write_text("aliases: {}\n")
    served(engine, engine.request_rescan())
    assert engine._test_settling() == 1
    engine.remove_source(sid)
    assert engine._test_settling() == 0
    protected(where, text)

# ---- a root with a password ---------------------------------------------------------


@pytest.mark.parametrize("root", ["s3://KEY:SECRET@bkt/p", "s3://:SECRET@bkt/p", "gs://user:SECRET@bkt/p",
                                  "abfs://acct:SECRET@cont/p", "abfss://:SECRET@cont/p"])
def test_a_root_whose_bucket_holds_a_password_warns_without_it(engine, capture, scripted_env, root):
    """The warnings that the default filter passes (listing, root configuration
    files, the change marker) name the root and the store's refusal, never the
    password; nothing is sent."""
    from cloud_emulators import Recorder

    logged = {name: capture(name) for name in ("zelk.native.indexing", "zelk.native.indexing.signal")}
    with Recorder(lambda method, path, headers, body: (200, {}, b"")) as server:
        scripted_env(server.url)
        core.UrlAdapterRegistry().reset_cloud_cache(root.split(":", 1)[0])
        engine.add_source("project", root, ["table", "configfile"], interval=3600)
        first_cycle(engine)
        assert core.flush_log(10) is True
        assert server.requests == []
    warned = [r.getMessage() for h in logged.values() for r in h.records if r.levelno == logging.WARNING]
    for start in ("failed to list directory", "failed to read scan-URL root config", "failed to seed signal marker"):
        assert any(w.startswith(start) for w in warned), (start, warned)
    assert not [w for w in warned if "SECRET" in w], warned
