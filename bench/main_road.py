"""The I/O main road against what a user would otherwise pick: plain open(),
os, posixpath, asyncio.to_thread, and (when installed) obstore, opendal,
fsspec and pyarrow.fs.

Every measure runs its candidates in the same process, taking turns round by
round, so a change of machine load falls on all of them; a candidate's figure
is the median of its rounds, and each ratio is ours / peer of those medians.
The peers are installed for the benchmark only (bench/requirements.txt, by
`make bench`); a missing one is left out of the side figures, and without
pyarrow the write ratio (whose peer is pyarrow's writer; every other ratio's
peer is in the standard library) is left out too.

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/main_road.py [--quick] [--only=GROUP,...]
(groups: reads, stat, write, normalize, listing, async)
"""

import asyncio
import gc
import os
import posixpath
import statistics
import sys
import tempfile
import threading
import time

import _zelknative._core as core
# The mixed corpus of the URL benchmarks (url_parse.cpp, url_parse_py.py);
# bench/ is on the path when this script runs.
from url_parse_py import CORPUS

QUICK = "--quick" in sys.argv
ONLY = next((a.split("=", 1)[1].split(",") for a in sys.argv if a.startswith("--only=")), None)


def wanted(group):
    return ONLY is None or group in ONLY
ROUNDS = 5 if QUICK else 11

try:
    import obstore
    from obstore.store import LocalStore
except ImportError:  # pragma: no cover - a peer left out
    obstore = None
try:
    import opendal
except ImportError:  # pragma: no cover
    opendal = None
try:
    import fsspec
except ImportError:  # pragma: no cover
    fsspec = None
try:
    import pyarrow.fs as pafs
except ImportError:  # pragma: no cover
    pafs = None

RESULTS = []  # (measure, ours, peer, ratio, aim, comparison)


def interleaved(cands, number, rounds=ROUNDS):
    """Median seconds per call of each candidate, run in turns."""
    times = {name: [] for name in cands}
    for fn in cands.values():  # warm up
        fn()
    for _ in range(rounds):
        for name, fn in cands.items():
            start = time.perf_counter()
            for _ in range(number):
                fn()
            times[name].append((time.perf_counter() - start) / number)
    return {name: statistics.median(t) for name, t in times.items()}


def fmt_time(s):
    if s >= 1e-3:
        return f"{s * 1e3:9.3f} ms"
    return f"{s * 1e6:9.2f} us"


def report(title, medians, ours, peer, aim, cmp="<="):
    print(f"\n{title}")
    for name, s in sorted(medians.items(), key=lambda kv: kv[1]):
        print(f"  {name:<34} {fmt_time(s)}")
    if peer not in medians:
        # The aim is set against this peer; no other candidate stands in for it.
        print(f"  ratio {ours} / {peer}: left out ({peer} is not installed)")
        return None
    ratio = medians[ours] / medians[peer]
    print(f"  ratio {ours} / {peer}: {ratio:.2f}  (aim {cmp} {aim})")
    RESULTS.append((title, ours, peer, ratio, aim, cmp))
    return ratio


def write_file(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))


def read_open(path):
    with open(path, "rb") as f:
        return f.read()


def read_peers(path, d):
    """Side figures: the same whole-file read through each installed peer."""
    peers = {}
    rel = os.path.relpath(path, d)
    if obstore is not None:
        store = LocalStore(d)
        peers["obstore get().bytes()"] = lambda: obstore.get(store, rel).bytes()
    if opendal is not None:
        op = opendal.Operator("fs", root=d)
        peers["opendal read"] = lambda: op.read(rel)
    if fsspec is not None:
        fs = fsspec.filesystem("file")
        peers["fsspec cat_file"] = lambda: fs.cat_file(path)
    if pafs is not None:
        lfs = pafs.LocalFileSystem()

        def pa_read():
            with lfs.open_input_stream(path) as f:
                return f.read()

        peers["pyarrow open_input_stream"] = pa_read
    return peers


def blocking_reads(reg, d):
    for size, label, number, aim in ((64 << 20, "64 MiB", 2, 1.1), (1 << 20, "1 MiB", 100, 1.1),
                                     (4096, "4 KiB", 2000, 0.7)):
        path = os.path.join(d, f"blob-{size}.bin")
        write_file(path, size)
        assert reg.read_binary(path) == read_open(path)
        cands = {"read_binary": lambda p=path: reg.read_binary(p), "open().read()": lambda p=path: read_open(p)}
        cands.update(read_peers(path, d))
        report(f"read_binary {label} vs open().read()", interleaved(cands, number), "read_binary",
               "open().read()", aim)


def stat_exists(reg, d):
    path = os.path.join(d, "small.bin")
    write_file(path, 4096)
    missing = os.path.join(d, "missing.bin")
    cands = {"stat": lambda: reg.stat(path), "os.stat": lambda: os.stat(path)}
    if fsspec is not None:
        fs = fsspec.filesystem("file")
        cands["fsspec info"] = lambda: fs.info(path)
    if pafs is not None:
        lfs = pafs.LocalFileSystem()
        cands["pyarrow get_file_info"] = lambda: lfs.get_file_info(path)
    report("stat of a local file vs os.stat", interleaved(cands, 5000), "stat", "os.stat", 1.2)

    def ours():
        reg.exists(path)
        reg.exists(missing)

    def peer():
        os.path.exists(path)
        os.path.exists(missing)

    cands = {"exists": ours, "os.path.exists": peer}
    if fsspec is not None:
        fs = fsspec.filesystem("file")
        cands["fsspec exists"] = lambda: (fs.exists(path), fs.exists(missing))
    report("exists (one hit, one miss) vs os.path.exists", interleaved(cands, 5000), "exists",
           "os.path.exists", 1.1)


def writes(reg, d):
    sub = os.path.join(d, "out")
    os.makedirs(sub)
    data = os.urandom(4096)
    target = os.path.join(sub, "w.bin")

    def plain():
        with open(target, "wb") as f:
            f.write(data)

    cands = {"write_binary": lambda: reg.write_binary(target, data), "open().write()": plain}
    if pafs is not None:
        lfs = pafs.LocalFileSystem()

        def pa_write():
            with lfs.open_output_stream(target) as f:
                f.write(data)

        cands["pyarrow open_output_stream"] = pa_write
    if obstore is not None:
        store = LocalStore(sub)
        cands["obstore put"] = lambda: obstore.put(store, "w.bin", data)
    if opendal is not None:
        op = opendal.Operator("fs", root=sub)
        cands["opendal write"] = lambda: op.write("w.bin", data)
    report("write_binary 4 KiB into an existing directory", interleaved(cands, 1000), "write_binary",
           "pyarrow open_output_stream", 1.0)


def normalize():
    norm = core.AliasRegistry.normalize_path

    def ours():
        for t in CORPUS:
            norm(t)

    def peer():
        for t in CORPUS:
            posixpath.normpath(t)

    report(f"AliasRegistry.normalize_path vs posixpath.normpath ({len(CORPUS)} texts)",
           interleaved({"normalize_path": ours, "posixpath.normpath": peer}, 2000), "normalize_path",
           "posixpath.normpath", 1.2)


def listing(reg, d):
    big = os.path.join(d, "listing")
    os.makedirs(big)
    for i in range(10_000):
        open(os.path.join(big, f"e{i:05}.bin"), "wb").close()

    def scandir():
        return [(e.name, e.stat(follow_symlinks=False).st_size) for e in os.scandir(big)]

    cands = {"list_dir": lambda: reg.list_dir(big), "os.scandir + stat": scandir}
    if obstore is not None:
        store = LocalStore(big)
        cands["obstore list_with_delimiter"] = lambda: obstore.list_with_delimiter(store)
    if fsspec is not None:
        fs = fsspec.filesystem("file")
        cands["fsspec ls(detail=True)"] = lambda: fs.ls(big, detail=True)
    if pafs is not None:
        lfs = pafs.LocalFileSystem()
        cands["pyarrow get_file_info(selector)"] = lambda: lfs.get_file_info(pafs.FileSelector(big))
    report("list_dir of 10,000 entries (lead kept)", interleaved(cands, 5), "list_dir", "os.scandir + stat", 1.0)


async def timed(coro_fn):
    """Wall and loop-thread CPU seconds of one batch; the payloads are freed
    after the clocks stop (freeing 1 GiB costs the same whoever read it)."""
    start = time.perf_counter()
    cpu = time.thread_time()
    out = await coro_fn()
    wall, used = time.perf_counter() - start, time.thread_time() - cpu
    del out
    gc.collect()  # the gather's futures may hold the payloads in a cycle
    return wall, used


async def async_measures(reg, d):
    # 64 concurrent 16 MiB reads.
    paths = []
    for i in range(64):
        p = os.path.join(d, f"big{i:02}.bin")
        write_file(p, 16 << 20)
        paths.append(p)

    async def native():
        out = await asyncio.gather(*(reg.read_binary_async(p) for p in paths))
        assert len(out[-1]) == 16 << 20
        return out

    async def threads():
        out = await asyncio.gather(*(asyncio.to_thread(read_open, p) for p in paths))
        assert len(out[-1]) == 16 << 20
        return out

    walls = {"read_binary_async": [], "asyncio.to_thread(open().read)": []}
    await native()
    await threads()
    for _ in range(max(3, ROUNDS // 2)):
        w, _ = await timed(native)
        walls["read_binary_async"].append(w)
        w, _ = await timed(threads)
        walls["asyncio.to_thread(open().read)"].append(w)
    # The loop thread's CPU is taken over native batches run back to back:
    # right after a to_thread batch, the loop thread's own small allocations
    # pay for giving the peer's freed gigabyte back to the system.
    loop_cpu = []
    for _ in range(4):
        w, c = await timed(native)
        loop_cpu.append(c / w)
    for p in paths:
        os.remove(p)
    medians = {k: statistics.median(v) for k, v in walls.items()}
    report("64 concurrent read_binary_async of 16 MiB vs asyncio.to_thread", medians, "read_binary_async",
           "asyncio.to_thread(open().read)", 1.0)
    share = statistics.median(loop_cpu[1:])
    print(f"  loop-thread CPU during a native batch: {share * 100:.1f}% of its time  (aim < 10%)")
    RESULTS.append(("loop-thread CPU share of the 64 x 16 MiB batch", "", "", share, 0.10, "<"))

    # One awaited 4 KiB read at a time.
    small = os.path.join(d, "await.bin")
    write_file(small, 4096)
    number = 500 if QUICK else 2000
    times = {"read_binary_async": [], "asyncio.to_thread(open().read)": []}
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(number):
            await reg.read_binary_async(small)
        times["read_binary_async"].append((time.perf_counter() - start) / number)
        start = time.perf_counter()
        for _ in range(number):
            await asyncio.to_thread(read_open, small)
        times["asyncio.to_thread(open().read)"].append((time.perf_counter() - start) / number)
    medians = {k: statistics.median(v) for k, v in times.items()}
    report("one awaited read_binary_async of 4 KiB at a time", medians, "read_binary_async",
           "asyncio.to_thread(open().read)", 0.5)

    # 1,000 concurrent small reads (lead kept).
    many = []
    for i in range(1000):
        p = os.path.join(d, f"m{i:04}.bin")
        write_file(p, 1024)
        many.append(p)
    times = {"read_binary_async": [], "asyncio.to_thread(open().read)": []}
    for _ in range(ROUNDS):
        start = time.perf_counter()
        await asyncio.gather(*(reg.read_binary_async(p) for p in many))
        times["read_binary_async"].append(time.perf_counter() - start)
        start = time.perf_counter()
        await asyncio.gather(*(asyncio.to_thread(read_open, p) for p in many))
        times["asyncio.to_thread(open().read)"].append(time.perf_counter() - start)
    medians = {k: statistics.median(v) for k, v in times.items()}
    report("1,000 concurrent read_binary_async of 1 KiB (lead kept)", medians, "read_binary_async",
           "asyncio.to_thread(open().read)", 1.0)


def main():
    reg = core.UrlAdapterRegistry()
    print(f"_zelknative main road, {ROUNDS} interleaved rounds per measure (medians)")
    print("peers: " + ", ".join(f"{n} {'yes' if m is not None else 'missing'}" for n, m in
                                (("obstore", obstore), ("opendal", opendal), ("fsspec", fsspec),
                                 ("pyarrow.fs", pafs))))
    with tempfile.TemporaryDirectory() as d:
        for group, run in (("reads", blocking_reads), ("stat", stat_exists), ("write", writes),
                           ("normalize", lambda reg, d: normalize()), ("listing", listing),
                           ("async", lambda reg, d: asyncio.run(async_measures(reg, d)))):
            if wanted(group):
                run(reg, d)
    print("\nsummary (ours / peer; aim)")
    failed = 0
    for title, ours, peer, ratio, aim, cmp in RESULTS:
        ok = ratio <= aim if cmp == "<=" else ratio < aim
        failed += not ok
        print(f"  {'ok  ' if ok else 'MISS'} {ratio:6.2f}  {cmp} {aim:<5} {title}")
    print(f"{len(RESULTS) - failed} of {len(RESULTS)} within aim")


if __name__ == "__main__":
    threading.current_thread().name = "bench-main"
    main()
