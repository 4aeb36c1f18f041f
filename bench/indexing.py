"""IndexEngine over a local project tree of 100 projects x 100 runs plus 1,000
tables (documents of about 400 bytes), against a Python walk of the same tree
with os.scandir and json.load, and against the machine's floor.

  cold      the engine's first cycle vs a full Python walk
  rescan    a forced rescan with nothing changed vs an incremental Python walk
            that keeps an mtime cache (stat every file, read none)
  floor     bench_indexing_floor (bench/indexing_floor.cpp, built by
            `make cpp`): only the system calls each needs (a listing per
            directory, a stat per object file; for cold also open, read,
            close and one JSON parse per file), on one thread and on as many
            threads as the engine has local permits

each at the default scan limits and with configure_storage_concurrency(0, 16),
every measurement in a fresh process; then list_runs() of the 10,000 rows, the
storage counters of one unchanged rescan and the engine's resident memory per
indexed object.

  --large   also a tree of 100 projects x 10,000 runs (1,000,000 objects),
            generated once into a temporary directory: cold index, rescan and
            list_runs() per object at both sizes, and resident memory per
            object beyond the documents' own bytes

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/indexing.py [--large]
(BENCH_FLOOR names the floor program when it is not in build/cpp/bench.)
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
LARGE_RUNS = 10_000
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
HERE = os.path.dirname(os.path.abspath(__file__))
FLOOR = os.environ.get("BENCH_FLOOR", os.path.join(HERE, "..", "build", "cpp", "bench", "bench_indexing_floor"))


def build_tree(root, runs=RUNS, tables=TABLES_PER_PROJECT):
    pad = "x" * 200
    run_doc = json.dumps({"type": "Run", "created": "2025-01-01T00:00:00Z", "status": 1,
                          "metrics": {"loss": 0.25, "acc": 0.9}, "constants": {"lr": 0.001}, "description": pad})
    table_doc = json.dumps({"type": "Table", "row_count": 1000, "created": "2025-01-01T00:00:00Z",
                            "input_tables": [], "description": pad + pad[:60]})
    for p in range(PROJECTS):
        proj = os.path.join(root, f"project{p:03}")
        for r in range(runs):
            d = os.path.join(proj, "runs", f"run{r:05}")
            os.makedirs(d)
            with open(os.path.join(d, "object.zelk.json"), "w") as f:
                f.write(run_doc)
        for t in range(tables):
            d = os.path.join(proj, "datasets", "main", "tables", f"table{t:02}")
            os.makedirs(d)
            with open(os.path.join(d, "object.zelk.json"), "w") as f:
                f.write(table_doc)
    return PROJECTS * (runs + tables), PROJECTS * (runs * len(run_doc) + tables * len(table_doc))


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


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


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
    rss = rss_bytes()
    t = time.perf_counter()
    engine.add_source("project", root, ["table", "run"], interval=3600)
    wait(engine, 0)
    cold = time.perf_counter() - t
    out = {"cold": cold, "objects": len(engine), "rss": rss_bytes() - rss}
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
    code = f"import sys, json; sys.path.insert(0, {HERE!r}); " \
           f"import indexing as b; print(json.dumps(b.child({mode!r}, {root!r}, {local_permits})))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def best(mode, root, key, local_permits=0, rounds=ROUNDS):
    results = [run_child(mode, root, local_permits) for _ in range(rounds)]
    return min(r[key] for r in results), min(results, key=lambda r: r[key])


def floor(root, threads, rounds=5):
    if not os.access(FLOOR, os.X_OK):
        return None
    out = subprocess.run([FLOOR, root, str(threads), str(rounds)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def ms(secs):
    return f"{secs * 1e3:9.1f} ms"


def ratio(a, b):
    return f"{a / b:6.2f}x"


def load():
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def standard(root):
    n, doc_bytes = build_tree(root)
    print(f"tree: {PROJECTS} projects, {PROJECTS * RUNS} runs, {PROJECTS * TABLES_PER_PROJECT} tables ({n} objects); "
          f"{load()}")
    py_cold, _ = best("py_cold", root, "secs")
    py_inc, _ = best("py_incremental", root, "secs")
    print(f"python walk, cold (scandir + json.load)            {ms(py_cold)}")
    print(f"python walk, incremental (stat, mtime cache)       {ms(py_inc)}")
    figures = {}
    for label, permits in (("default limits (4 local)", 4), ("16 local permits", 16)):
        fl = floor(root, permits)
        if fl:
            print(f"floor, 1 thread / {permits} threads: rescan {ms(fl['rescan_1'])} / {ms(fl['rescan_n'])}, "
                  f"cold {ms(fl['cold_1'])} / {ms(fl['cold_n'])}  "
                  f"({fl['listings']} listings, {fl['stats']} stats, {fl['reads']} reads)")
        cold, _ = best("engine_cold", root, "cold", 0 if permits == 4 else permits)
        rescan, full = best("engine", root, "rescan", 0 if permits == 4 else permits)
        for what, secs, py, key in (("cold first cycle", cold, py_cold, "cold"),
                                    ("unchanged forced rescan", rescan, py_inc, "rescan")):
            line = f"engine, {label}: {what:24} {ms(secs)}  python/engine {ratio(py, secs)}"
            if fl:
                line += f"  engine/floor {ratio(secs, fl[key + '_1'])} (1 thread) {ratio(secs, fl[key + '_n'])} " \
                        f"({permits} threads)"
            print(line)
        figures[permits] = (cold, rescan, full)
    cold, rescan, full = figures[4]
    print(f"list_runs() of {full['runs']} rows                             {ms(full['list_runs'])}")
    print(f"storage operations of one unchanged rescan: {full['ops']}  (objects: {full['objects']})")
    print(f"resident memory of the index: {full['rss'] / n:7.0f} B per object, "
          f"{(full['rss'] - doc_bytes) / n:7.0f} B beyond the documents' {doc_bytes / n:.0f} B")
    return n, cold, rescan, full


def large(root, small):
    n_small, cold_small, rescan_small, full_small = small
    print(f"\ngenerating {PROJECTS} projects x {LARGE_RUNS} runs ...", flush=True)
    n, doc_bytes = build_tree(root, runs=LARGE_RUNS, tables=0)
    print(f"tree: {n} objects; {load()}")
    fl = floor(root, 4, rounds=1)
    _, full = best("engine", root, "rescan", 0, rounds=1)
    per = lambda secs, count: f"{secs / count * 1e6:7.2f} us/object"
    print(f"{'':28} {'11k tree':>20} {'1M tree':>20}")
    print(f"{'cold first cycle':28} {per(cold_small, n_small):>20} {per(full['cold'], n):>20}")
    print(f"{'unchanged forced rescan':28} {per(rescan_small, n_small):>20} {per(full['rescan'], n):>20}")
    print(f"{'list_runs()':28} {per(full_small['list_runs'], full_small['runs']):>20} "
          f"{per(full['list_runs'], full['runs']):>20}")
    if fl:
        print(f"floor at 1M, 1 thread / 4 threads: rescan {ms(fl['rescan_1'])} / {ms(fl['rescan_n'])}, "
              f"cold {ms(fl['cold_1'])} / {ms(fl['cold_n'])}; engine/floor (4 threads): "
              f"rescan {ratio(full['rescan'], fl['rescan_n'])}, cold {ratio(full['cold'], fl['cold_n'])}")
    print(f"resident memory of the index: {full['rss'] / n:7.0f} B per object, "
          f"{(full['rss'] - doc_bytes) / n:7.0f} B beyond the documents' {doc_bytes / n:.0f} B")


def main():
    with tempfile.TemporaryDirectory() as root:
        small = standard(root)
    if "--large" in sys.argv[1:]:
        with tempfile.TemporaryDirectory() as root:
            large(root, small)


if __name__ == "__main__":
    main()
