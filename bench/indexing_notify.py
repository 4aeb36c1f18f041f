"""What one IndexEngine.notify_change costs its caller on a tree of 20,000 tables
in one directory (p/datasets/ds/tables), each table notified once:

  live      while the project source that reads the tables is registered
            (the owner is woken; nothing is listed)
  stopped   after engine.stop(): no source reads the rows any more, so each
            notification also settles its row by a listing of the tables'
            directory (20,000 entries)

and, after stop(), how long the notifications' listings take to settle every
row once the tables were deleted (the listings run in the engine's
background; one listing per directory however many rows wait for it).

Each in a fresh process. Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/indexing_notify.py
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

TABLES = 20_000
CALLS = 200


def child(base):
    import _zelknative._core as core

    root = os.path.join(base, "root")
    tables = os.path.join(root, "p", "datasets", "ds", "tables")
    doc = json.dumps({"type": "Table", "row_count": 1})
    for i in range(TABLES):
        d = os.path.join(tables, f"t{i:05}")
        os.makedirs(d)
        with open(os.path.join(d, "object.zelk.json"), "w") as f:
            f.write(doc)
    engine = core.IndexEngine()
    sid = engine.add_source("project", root, ["table"])
    while next(s for s in engine.source_status() if s["id"] == sid)["completed_cycles"] < 1:
        time.sleep(0.01)
    urls = [os.path.join(tables, f"t{i:05}") for i in range(TABLES)]

    def per_call(batch):
        started = time.perf_counter()
        for u in batch:
            engine.notify_change(u, "write")
        return (time.perf_counter() - started) / len(batch)

    live = per_call(urls[:CALLS])
    engine.stop()
    stopped = per_call(urls[CALLS:2 * CALLS])
    # Let what those started finish before the tables go.
    time.sleep(1)
    shutil.rmtree(tables)
    os.makedirs(tables)
    started = time.perf_counter()
    gone = urls[2 * CALLS:3 * CALLS]
    per_call(gone)
    while any(engine.get_by_url(u) is not None for u in gone):
        time.sleep(0.001)
    settled = time.perf_counter() - started
    print(json.dumps({"live": live, "stopped": stopped, "settled": settled}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    with tempfile.TemporaryDirectory(prefix="zelk-bench-notify-") as base:
        out = subprocess.run([sys.executable, __file__, "--child", base], check=True, capture_output=True,
                             text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    print(f"notify_change on {TABLES:,} tables in one directory, {CALLS} calls each")
    print(f"  per call while the source is live   {r['live'] * 1e6:>10.1f} us")
    print(f"  per call after stop()               {r['stopped'] * 1e6:>10.1f} us")
    print(f"  {CALLS} deleted rows settled after stop()  {r['settled'] * 1e3:>8.1f} ms")


if __name__ == "__main__":
    main()
