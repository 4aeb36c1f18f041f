"""Resident memory of an IndexEngine that removes the same 2,000 runs over and
over while another source of the engine, over the whole tree, never ends its
cycle (its listing of the root waits in a Python adapter until the end).

  hung      a project source over the root, stuck in its first listing, and
            a project source over a subtree whose 2,000 runs are proved gone
            and found again, round after round
  alone     the same removals with no stuck source (the baseline)
  unread    the same as alone, by a program that never reads
            get_removed_urls() (the list keeps each URL once, at most 100,000)

Each in a fresh process: the growth of resident memory over 200,000 removals
after 20,000 removals of warm-up, and the cost of one round (2,000 removals,
then the same runs found again).

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/indexing_removals.py
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from indexing import rss_bytes

RUNS = 2_000
WARMUP = 10  # rounds
ROUNDS = 100  # rounds of RUNS removals each


class HangingListing:
    """Serves the file scheme; its listing of `hung` waits until `release` is set."""

    def __init__(self, core, hung):
        self.core = core
        self.hung = hung
        self.entered = threading.Event()
        self.release = threading.Event()

    def schemes(self):
        return ["file"]

    def list_dir(self, url):
        if str(url) == self.hung:
            self.entered.set()
            self.release.wait(600)
        names = sorted(os.listdir(str(url)))
        return [self.core.DirEntry(n, os.path.join(str(url), n), os.path.isdir(os.path.join(str(url), n)), 0, None)
                for n in names]

    def change_token(self, url):
        raise NotImplementedError

    def _refuse(self, *args):
        raise NotImplementedError

    read_binary = write_binary = stat = exists = is_dir = is_writable = delete = touch = make_dirs = copy = _refuse
    file_size = _refuse


def child(mode, base):
    import _zelknative._core as core

    root = os.path.join(base, "root")
    sub = os.path.join(root, "sub")
    runs_dir = os.path.join(sub, "p1", "runs")
    doc = json.dumps({"type": "Run", "status": 1})
    for i in range(RUNS):
        d = os.path.join(runs_dir, f"r{i:05}")
        os.makedirs(d)
        with open(os.path.join(d, "object.zelk.json"), "w") as f:
            f.write(doc)
    engine = core.IndexEngine()
    reg = core.UrlAdapterRegistry()
    hanging = None
    if mode == "hung":
        hanging = HangingListing(core, root)
        reg.register(hanging)
        engine.add_source("project", root, ["table", "run"])
        if not hanging.entered.wait(60):
            raise SystemExit("the stuck source never listed its root")
        reg.unregister("file")
    busy = engine.add_source("project", sub, ["run"])

    def cycle():
        g = engine.request_rescan()
        while next(s for s in engine.source_status() if s["id"] == busy)["last_completed_generation"] < g:
            time.sleep(0.0005)

    def round_():
        os.rename(runs_dir, runs_dir + ".away")
        cycle()
        os.rename(runs_dir + ".away", runs_dir)
        cycle()

    cycle()
    for _ in range(WARMUP):
        round_()
    engine.get_removed_urls()
    before = rss_bytes()
    started = time.perf_counter()
    for _ in range(ROUNDS):
        round_()
        if mode != "unread":
            engine.get_removed_urls()
    elapsed = time.perf_counter() - started
    grown = rss_bytes() - before
    if hanging is not None:
        hanging.release.set()
    engine.stop()
    print(json.dumps({"grown": grown, "round": elapsed / ROUNDS}))


def run_child(mode):
    with tempfile.TemporaryDirectory(prefix="zelk-bench-removals-") as base:
        out = subprocess.run([sys.executable, __file__, "--child", mode, base], check=True, capture_output=True,
                             text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    removals = ROUNDS * RUNS
    print(f"{removals:,} removals of the same {RUNS:,} runs, after {WARMUP * RUNS:,} of warm-up")
    print(f"{'':8}{'RSS growth':>14}{'per round':>12}")
    for mode in ("hung", "alone", "unread"):
        r = run_child(mode)
        print(f"{mode:8}{r['grown'] / 2**20:>11.1f} MiB{r['round'] * 1000:>9.1f} ms")


if __name__ == "__main__":
    main()
