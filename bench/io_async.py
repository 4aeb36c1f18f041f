"""1,000 concurrent `read_binary_async` of small local files against the same
reads through `asyncio.to_thread`, in milliseconds per batch (best of several
rounds).

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/io_async.py
"""

import asyncio
import os
import tempfile
import time

import _zelknative._core as core

FILES = 1000
SIZE = 1024
ROUNDS = 7


def read_file(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


async def best_ms(batch) -> float:
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        await batch()
        best = min(best, time.perf_counter() - start)
    return best * 1e3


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
        native_ms = await best_ms(native)
        threads_ms = await best_ms(threads)
    print(f"{FILES} x {SIZE} B  asyncio.to_thread      {threads_ms:8.2f} ms")
    print(f"{FILES} x {SIZE} B  read_binary_async      {native_ms:8.2f} ms")
    print(f"ratio read_binary_async / to_thread  {native_ms / threads_ms:6.2f}  (aim: < 1.00)")


if __name__ == "__main__":
    asyncio.run(main())
