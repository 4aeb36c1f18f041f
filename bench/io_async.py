"""1,000 concurrent `read_binary_async` of small local files against the same
reads through `asyncio.to_thread`, in milliseconds per batch. The two sides
take turns round by round, so a change in machine load falls on both; the
best and the median round of each are shown.

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/io_async.py
"""

import asyncio
import os
import statistics
import tempfile
import time

import _zelknative._core as core

FILES = 1000
SIZE = 1024
ROUNDS = 15


def read_file(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


async def timed_ms(batch) -> float:
    start = time.perf_counter()
    await batch()
    return (time.perf_counter() - start) * 1e3


async def main() -> None:
    registry = core.UrlAdapterRegistry()
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for i in range(FILES):
            p = os.path.join(d, f"f{i:04}.bin")
            with open(p, "wb") as f:
                f.write(os.urandom(SIZE))
            paths.append(p)

        async def native():
            return await asyncio.gather(*(registry.read_binary_async(p) for p in paths))

        async def threads():
            return await asyncio.gather(*(asyncio.to_thread(read_file, p) for p in paths))

        assert await native() == await threads()
        native_ms, threads_ms = [], []
        for _ in range(ROUNDS):
            native_ms.append(await timed_ms(native))
            threads_ms.append(await timed_ms(threads))
    for label, ms in (("asyncio.to_thread", threads_ms), ("read_binary_async", native_ms)):
        print(f"{FILES} x {SIZE} B  {label:<18} best {min(ms):8.2f} ms  median {statistics.median(ms):8.2f} ms")
    best = min(native_ms) / min(threads_ms)
    median = statistics.median(native_ms) / statistics.median(threads_ms)
    print(f"ratio read_binary_async / to_thread  best {best:5.2f}  median {median:5.2f}  (aim: < 1.00)")

if __name__ == "__main__":
    asyncio.run(main())
