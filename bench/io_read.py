"""Blocking `UrlAdapterRegistry.read_binary` of a 4 KiB local file against
`open(p, 'rb').read()`, in microseconds per read (best of several rounds).

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/io_read.py
"""

import os
import tempfile
import timeit

import _zelknative._core as core

SIZE = 4096
NUMBER = 2000
ROUNDS = 7


def best_us(fn) -> float:
    return min(timeit.repeat(fn, number=NUMBER, repeat=ROUNDS)) / NUMBER * 1e6


def main() -> None:
    registry = core.UrlAdapterRegistry()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "blob.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(SIZE))

        def builtin():
            with open(path, "rb") as f:
                return f.read()

        def native():
            return registry.read_binary(path)

        assert native() == builtin()
        native_us = best_us(native)
        builtin_us = best_us(builtin)
    print(f"read 4 KiB  open().read()        {builtin_us:8.2f} us")
    print(f"read 4 KiB  read_binary          {native_us:8.2f} us")
    print(f"ratio read_binary / open().read()  {native_us / builtin_us:6.2f}  (aim: <= 1.30)")


if __name__ == "__main__":
    main()
