"""IndexEngine over a local project tree of 100 projects x 100 runs plus 1,000
tables (documents of about 400 bytes), against a Python walk of the same tree
with os.scandir and json.load.

  cold      the engine's first cycle vs a full Python walk
  rescan    a forced rescan with nothing changed vs an incremental Python walk
            that keeps an mtime cache (stat every file, read none)

each at the default scan limits and with configure_storage_concurrency(0, 16),
every measurement in a fresh process; then list_runs() of the 10,000 rows and
the storage counters of one unchanged rescan.

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/indexing.py
"""

import json
import os
import subprocess
import sys
import tempfile
import time

PROJECTS = 100
RUNS = 100
TABLES_PER_PROJECT = 10
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))


def build_tree(root):
    pad = "x" * 200
    for p in range(PROJECTS):
        proj = os.path.join(root, f"project{p:03}")
        for r in range(RUNS):
            d = os.path.join(proj, "runs", f"run{r:03}")
            os.makedirs(d)
            with open(os.path.join(d, "object.zelk.json"), "w") as f:
                json.dump({"type": "Run", "created": "2025-01-01T00:00:00Z", "status": 1,
                           "metrics": {"loss": 0.25, "acc": 0.9}, "constants": {"lr": 0.001}, "description": pad}, f)
        for t in range(TABLES_PER_PROJECT):
            d = os.path.join(proj, "datasets", "main", "tables", f"table{t:02}")
            os.makedirs(d)
            with open(os.path.join(d, "object.zelk.json"), "w") as f:
                json.dump({"type": "Table", "row_count": 1000, "created": "2025-01-01T00:00:00Z",
                           "input_tables": [], "description": pad + pad[:60]}, f)


def python_walk(root, cache=None):
    """Every object.zelk.json of the layout; with `cache`, only changed files are read."""
    found = {}
    with os.scandir(root) as projects:
        for proj in projects:
            if not proj.is_dir():
                continue
            dirs = []
            runs = os.path.join(proj.path, "runs")
            if os.path.isdir(runs):
                dirs += [e.path for e in os.scandir(runs) if e.is_dir()]
            datasets = os.path.join(proj.path, "datasets")
            if os.path.isdir(datasets):
                for ds in os.scandir(datasets):
                    tables = os.path.join(ds.path, "tables")
                    if ds.is_dir() and os.path.isdir(tables):
                        dirs += [e.path for e in os.scandir(tables) if e.is_dir()]
            for d in dirs:
                f = os.path.join(d, "object.zelk.json")
                if cache is not None:
                    mtime = os.stat(f).st_mtime_ns
                    if cache.get(d) == mtime:
                        continue
                    cache[d] = mtime
                with open(f) as fh:
                    found[d] = json.load(fh)
    return found


def wait(engine, generation):
    while not all(s["last_completed_generation"] >= generation and s["completed_cycles"] for s in engine.source_status()):
        time.sleep(0.001)


def child(mode, root, local_permits):
    import _zelknative._core as core

    if local_permits:
        core.configure_storage_concurrency(0, local_permits)
    if mode == "py_cold":
        t = time.perf_counter()
        n = len(python_walk(root))
        return {"secs": time.perf_counter() - t, "objects": n}
    if mode == "py_incremental":
        cache = {}
        python_walk(root, cache)
        t = time.perf_counter()
        python_walk(root, cache)
        return {"secs": time.perf_counter() - t}
    engine = core.IndexEngine()
    t = time.perf_counter()
    engine.add_source("project", root, ["table", "run"], interval=3600)
    wait(engine, 0)
    cold = time.perf_counter() - t
    out = {"cold": cold, "objects": len(engine)}
    if mode == "engine":
        before = core.UrlAdapterRegistry().stats().get("file", {})
        t = time.perf_counter()
        wait(engine, engine.request_rescan())
        out["rescan"] = time.perf_counter() - t
        after = core.UrlAdapterRegistry().stats().get("file", {})
        out["ops"] = {k: after.get(k, 0) - before.get(k, 0) for k in after if after.get(k, 0) != before.get(k, 0)}
        t = time.perf_counter()
        rows = engine.list_runs()
        out["list_runs"] = time.perf_counter() - t
        out["runs"] = len(rows)
    engine.stop()
    return out


def run_child(mode, root, local_permits=0):
    code = f"import sys, json; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); " \
           f"import indexing as b; print(json.dumps(b.child({mode!r}, {root!r}, {local_permits})))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def best(mode, root, key, local_permits=0):
    results = [run_child(mode, root, local_permits) for _ in range(ROUNDS)]
    return min(r[key] for r in results), results[-1]


def main():
    with tempfile.TemporaryDirectory() as root:
        build_tree(root)
        n = PROJECTS * (RUNS + TABLES_PER_PROJECT)
        py_cold, _ = best("py_cold", root, "secs")
        py_inc, _ = best("py_incremental", root, "secs")
        print(f"tree: {PROJECTS} projects, {PROJECTS * RUNS} runs, {PROJECTS * TABLES_PER_PROJECT} tables ({n} objects)")
        print(f"python walk, cold (scandir + json.load)          {py_cold * 1e3:8.1f} ms")
        print(f"python walk, incremental (stat, mtime cache)     {py_inc * 1e3:8.1f} ms")
        for label, permits in (("default limits (4 local)", 0), ("16 local permits", 16)):
            cold, last = best("engine_cold", root, "cold", permits)
            rescan, full = best("engine", root, "rescan", permits)
            print(f"engine, {label}: cold first cycle             {cold * 1e3:8.1f} ms  "
                  f"(python/engine {py_cold / cold:5.2f}x)")
            print(f"engine, {label}: unchanged forced rescan      {rescan * 1e3:8.1f} ms  "
                  f"(python incremental/engine {py_inc / rescan:5.2f}x)")
        print(f"list_runs() of {full['runs']} rows                          {full['list_runs'] * 1e3:8.1f} ms")
        print(f"storage operations of one unchanged rescan: {full['ops']}  (objects: {full['objects']})")


if __name__ == "__main__":
    main()
