"""IndexEngine: a model of overlapping sources over one tree.

A state machine writes, rewrites in place (half-written first, then whole),
deletes and renames tables and runs under two or three sources whose roots
overlap, while it decides through the engine's test gates when each source's
cycle reads the tree and when the objects it found go into the index: a
cycle can be held with its reads done and its batch not yet applied while the
tree changes and other sources scan, remove and notify. Sources are removed
(held cycles and all) and added again over the same root. A notification of a
row that no source reads any more starts a listing of its directory in the
engine's background; the machine holds each such listing once it has its
answer and decides when it takes the row out, so that answer can be older
than the tree and than what a source added again meanwhile found. Once it
settles (every removed source added again, every held batch and listing let
through, every half-written file completed, a rescan served by every source),
the index must equal the tree.

Runs a fixed set of examples; ZELK_HYPOTHESIS_EXAMPLES=N searches longer.
"""

import json
import os
import shutil
import tempfile
import time

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, precondition, rule, run_state_machine_as_test

import _zelknative._core as core

pytestmark = [
    pytest.mark.usefixtures("process_state"),
    pytest.mark.skipif(not hasattr(core, "_test_index_gate"), reason="needs a build with ZELK_TEST_HOOKS"),
]

_EXAMPLES = int(os.environ.get("ZELK_HYPOTHESIS_EXAMPLES") or 0)

TABLES = ("t0", "t1", "t2")
RUNS = ("r0", "r1", "r2")
OBJECTS = [("table", n) for n in TABLES] + [("run", n) for n in RUNS]

# The sources over one root "root": whole projects, or one project's runs or
# tables directory.
LAYOUTS = {
    "project": ("project", "", ["table", "run"]),
    "project2": ("project", "", ["table", "run"]),
    "runs": ("single_dir", "p/runs", ["run"]),
    "tables": ("single_dir", "p/datasets/ds/tables", ["table"]),
}
SETS = [
    ("project", "runs"),
    ("project", "tables"),
    ("project", "project2"),
    ("project", "runs", "tables"),
    ("project", "project2", "runs"),
]

# Every wait below ends by this deadline; a gate that is never opened lets
# its cycle go after a minute, so nothing can hang for good either.
DEADLINE = 20.0


def wait_for(pred, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.001)
    raise AssertionError(f"timed out waiting for {what}")


class OverlapModel(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.base = tempfile.mkdtemp(prefix="ixmodel-")
        self.root = os.path.join(self.base, "root")
        self.engine = None
        self.layouts = ()
        self.sources = {}  # layout name -> source id of the sources registered now
        # Sources with a cycle waiting before it applies its objects, with
        # their completed-cycle counts before it.
        self.held = {}
        # (kind, name) -> (version, whole): the object files on disk.
        self.files = {}
        self.version = 0

    # ---- the tree ----------------------------------------------------------------

    def dir_of(self, kind, name):
        if kind == "table":
            return os.path.join(self.root, "p", "datasets", "ds", "tables", name)
        return os.path.join(self.root, "p", "runs", name)

    def put(self, kind, name, whole):
        self.version += 1
        doc = json.dumps({"type": "Table" if kind == "table" else "Run", "description": f"v{self.version}"})
        d = self.dir_of(kind, name)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "object.zelk.json")
        # In place: the same file, cut short while it is "being written".
        with open(path, "w") as f:
            f.write(doc if whole else doc[: len(doc) // 2])
        # A time of its own for every write, so that no rewrite can pass for
        # unchanged within the file system's clock granularity.
        t = 1_700_000_000 + self.version
        os.utime(path, (t, t))
        self.files[(kind, name)] = (self.version, whole)

    def expected(self):
        return {self.dir_of(k, n): f"v{v}" for (k, n), (v, whole) in self.files.items() if whole}

    def indexed(self):
        rows = self.engine.list_tables() + self.engine.list_runs()
        return {r["url"]: r["description"] for r in rows}

    # ---- the engine ----------------------------------------------------------------

    def completed(self, sid):
        return next(s for s in self.engine.source_status() if s["id"] == sid)["completed_cycles"]

    def gate(self, sid, step, closed, passes=0):
        core._test_index_gate(sid, step, closed, passes)

    def waiting(self, sid, step):
        return core._test_index_gate_counts(sid, step)[0]

    def settling(self):
        """Listings of notified rows: (waiting to start, under way, held with their answer)."""
        waiting, listing = self.engine._test_settling_listings()
        return waiting, listing, core._test_index_gate_counts(0, "settle")[0]

    def settling_steady(self):
        # Every listing has started and has its answer and is held: nothing
        # moves until a rule lets one go.
        def steady():
            waiting, listing, held = self.settling()
            return waiting == 0 and listing == held

        wait_for(steady, "the settling listings to get their answers")

    def add(self, layout):
        kind, rel, types = LAYOUTS[layout]
        url = os.path.join(self.root, rel) if rel else self.root
        os.makedirs(url, exist_ok=True)
        self.sources[layout] = self.engine.add_source(kind, url, types, interval=3600)
        return self.sources[layout]

    @initialize(layouts=st.sampled_from(SETS), absent=st.sets(st.sampled_from(OBJECTS), max_size=2))
    def start(self, layouts, absent):
        for kind, name in OBJECTS:
            if (kind, name) not in absent:
                self.put(kind, name, True)
        self.engine = core.IndexEngine()
        self.gate(0, "settle", True)
        self.layouts = layouts
        for layout in layouts:
            self.add(layout)
        wait_for(lambda: all(s["completed_cycles"] >= 1 for s in self.engine.source_status()), "first cycles")
        # From here on a source reads the tree only when a rule lets it.
        for sid in self.sources.values():
            self.gate(sid, "scan", True)
        # Each source knows every object, and its next cycle reads them all
        # again.
        for kind, name in sorted(self.files):
            self.put(kind, name, True)

    # ---- changes to the tree ------------------------------------------------------------

    @rule(obj=st.sampled_from(OBJECTS), action=st.sampled_from(["write", "half", "delete", "rename"]),
          to=st.integers(0, 2), notify=st.booleans())
    def change(self, obj, action, to, notify):
        kind, name = obj
        target = (kind, f"{kind[0]}{to}")
        if action == "delete" and obj in self.files:
            shutil.rmtree(self.dir_of(*obj))
            del self.files[obj]
        elif action == "rename" and obj in self.files and target not in self.files:
            os.rename(self.dir_of(*obj), self.dir_of(*target))
            self.files[target] = self.files.pop(obj)
        else:
            # Written whole, or cut short as a reader meets a file being
            # written in place.
            self.put(kind, name, action != "half")
        if notify:
            # The owners are forced; their cycles wait at the scan gate like any.
            self.engine.notify_change(self.dir_of(*obj), "write")
            self.settling_steady()

    @precondition(lambda self: len(self.sources) < len(self.layouts))
    @rule(obj=st.sampled_from(OBJECTS))
    def notify_unread(self, obj):
        """A notification while a source is removed: a row that only it read is
        settled by a listing of its directory."""
        self.engine.notify_change(self.dir_of(*obj), "delete")
        self.settling_steady()

    @precondition(lambda self: self.engine is not None and self.settling()[2] > 0)
    @rule()
    def settle_one(self):
        """One listing held with its answer takes out the rows it shows gone."""
        passed = core._test_index_gate_counts(0, "settle")[1]
        self.gate(0, "settle", True, 1)
        wait_for(lambda: core._test_index_gate_counts(0, "settle")[1] > passed, "a settling listing to go on")
        # Its directory notified again while it was listed is listed again.
        self.settling_steady()

    # ---- cycles ---------------------------------------------------------------------

    def run_one(self, sid):
        """Lets one cycle of the source read the tree; answers its count before."""
        before = self.completed(sid)
        self.gate(sid, "scan", True, 1)
        self.engine._test_wake_source(sid)
        return before

    @rule(data=st.data(), hold=st.booleans())
    def run(self, data, hold):
        """A cycle of one source: whole; held after its reads, before its objects
        go into the index; or, for a held one, let go on."""
        layout = data.draw(st.sampled_from(sorted(self.sources)))
        sid = self.sources[layout]
        if sid in self.held:
            if hold:
                return
            before = self.held.pop(sid)
            self.gate(sid, "apply", False)
            wait_for(lambda: self.completed(sid) > before, f"the held cycle of {layout}")
        elif hold:
            self.gate(sid, "apply", True)
            before = self.run_one(sid)
            wait_for(lambda: self.waiting(sid, "apply") or self.completed(sid) > before, f"{layout} to read")
            if self.waiting(sid, "apply"):
                self.held[sid] = before
            else:
                self.gate(sid, "apply", False)
        else:
            before = self.run_one(sid)
            wait_for(lambda: self.completed(sid) > before, f"a cycle of {layout}")

    # ---- sources come and go ------------------------------------------------------------

    @precondition(lambda self: len(self.sources) > 1)
    @rule(data=st.data())
    def remove(self, data):
        """A source is removed, with its cycle held before it applies, if any."""
        layout = data.draw(st.sampled_from(sorted(self.sources)))
        sid = self.sources.pop(layout)
        self.held.pop(sid, None)
        self.engine.remove_source(sid)

    @precondition(lambda self: len(self.sources) < len(self.layouts))
    @rule(data=st.data())
    def add_again(self, data):
        """A removed layout is added again over the same root: its first cycle
        reads the tree at once, and then it waits for the rules like any."""
        layout = data.draw(st.sampled_from(sorted(set(self.layouts) - set(self.sources))))
        self.add_and_gate(layout)

    def add_and_gate(self, layout):
        sid = self.add(layout)
        wait_for(lambda: self.completed(sid) >= 1, f"the first cycle of {layout} added again")
        self.gate(sid, "scan", True)

    # ---- the outcome ----------------------------------------------------------------

    def generation(self, sid):
        return next(s for s in self.engine.source_status() if s["id"] == sid)["last_completed_generation"]

    def settle(self):
        for layout in sorted(set(self.layouts) - set(self.sources)):
            self.add_and_gate(layout)
        self.gate(0, "settle", False)
        wait_for(lambda: self.settling()[:2] == (0, 0), "the settling listings to end")
        for sid, before in sorted(self.held.items()):
            self.gate(sid, "apply", False)
            wait_for(lambda: self.completed(sid) > before, "a held cycle to finish")
        self.held.clear()
        for (kind, name), (_, whole) in sorted(self.files.items()):
            if not whole:
                self.put(kind, name, True)
        # A rescan, each source's cycles let through one at a time: a cycle
        # that began before the request serves an older generation, so a
        # source takes at most one more.
        g = self.engine.request_rescan()
        for sid in sorted(self.sources.values()):
            for _ in range(2):
                if self.generation(sid) >= g:
                    break
                before = self.completed(sid)
                self.gate(sid, "scan", True, 1)
                wait_for(lambda: self.completed(sid) > before, f"source {sid} to rescan")
            assert self.generation(sid) >= g
        assert self.indexed() == self.expected()

    def teardown(self):
        try:
            if self.engine is not None:
                self.settle()
        finally:
            core._test_index_gates_clear()
            if self.engine is not None:
                self.engine.stop()
            shutil.rmtree(self.base, ignore_errors=True)


def test_overlapping_sources_index_the_tree_once_they_settle():
    run_state_machine_as_test(
        OverlapModel,
        settings=settings(max_examples=_EXAMPLES or 50, stateful_step_count=30),
    )
