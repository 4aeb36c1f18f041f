"""Awaited writes on event loops of worker threads while the main thread waits
in `join()`: resident memory and throughput of two loops writing 256 KiB
payloads (2 GiB in all) with `write_binary_async`, against the same writes
through `asyncio.to_thread` and a plain file write. Neither side should keep
more than a few payloads while the main thread waits.

Each side runs in a fresh interpreter. Run:
PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/io_write_loops.py [--quick]
"""

import os
import subprocess
import sys
import tempfile

PAYLOAD = 256 * 1024
TOTAL = (512 if "--quick" in sys.argv else 2048) * 1024 * 1024

CHILD = r"""
import asyncio, os, sys, threading, time
mode, root, total, payload = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

class Finalised(bytes):
    def __del__(self):
        pass

make = Finalised if mode.endswith("__del__") else bytes
if mode.startswith("write_binary_async"):
    import _zelknative._core as core
    reg = core.UrlAdapterRegistry()
    async def write(url, data):
        await reg.write_binary_async(url, data)
else:
    def put(url, data):
        with open(url, "wb") as f:
            f.write(data)
    async def write(url, data):
        await asyncio.to_thread(put, url, data)

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def writes(name, count, peak):
    async def main():
        for n in range(count):
            await write(f"{root}/{name}", make(bytes([n % 251]) * payload))
            if n % 8 == 0:
                peak[name] = max(peak.get(name, 0), resident())
    asyncio.run(main())

writes("warm", 64, {})
start = resident()
peak = {}
threads = [threading.Thread(target=writes, args=(f"w{i}", total // payload // 2, peak)) for i in range(2)]
began = time.perf_counter()
for t in threads:
    t.start()
for t in threads:
    t.join()
print(start, max(peak.values()), time.perf_counter() - began)
"""


def run(mode: str, root: str) -> tuple[int, int, float]:
    out = subprocess.run([sys.executable, "-c", CHILD, mode, root, str(TOTAL), str(PAYLOAD)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout.split()
    return int(out[0]), int(out[1]), float(out[2])


def main() -> None:
    with tempfile.TemporaryDirectory(dir=os.environ.get("ZELK_BENCH_DIR")) as d:
        print(f"two loops writing {TOTAL >> 20} MiB in {PAYLOAD >> 10} KiB payloads, main thread in join()")
        for mode in ("asyncio.to_thread + open().write()", "write_binary_async",
                     "write_binary_async, bytes with __del__"):
            start, peak, secs = run(mode, d)
            print(f"  {mode:40}  resident +{(peak - start) / 2**20:7.1f} MiB"
                  f" ({(peak - start) / PAYLOAD:6.1f} payloads)  {TOTAL / 2**20 / secs:7.0f} MiB/s")


if __name__ == "__main__":
    main()
