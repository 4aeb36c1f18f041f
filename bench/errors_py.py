"""Error-heavy loops from Python: every exception text of the module passes one
redaction on its way out. Microseconds per raised exception (best of several
rounds), against Python raising the same class for the same kind of failure.

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/errors_py.py
"""

import os
import tempfile
import timeit

import _zelknative._core as core

NUMBER = 5000
ROUNDS = 7


def best_us(fn) -> float:
    return min(timeit.repeat(fn, number=NUMBER, repeat=ROUNDS)) / NUMBER * 1e6


class Failing:
    def schemes(self):
        return ["benchx"]

    def read_binary(self, url):
        raise FileNotFoundError(f"no object at {url}")


def raising(call, kind):
    def run():
        try:
            call()
        except kind:
            pass
    return run


def main() -> None:
    registry = core.UrlAdapterRegistry()
    registry.register(Failing())
    with tempfile.TemporaryDirectory() as d:
        missing = os.path.join(d, "missing.bin")
        rows = [
            ("open() of a missing file (Python)", raising(lambda: open(missing, "rb"), FileNotFoundError)),
            ("read_binary of a missing file", raising(lambda: registry.read_binary(missing), FileNotFoundError)),
            ("adapter error, plain URL", raising(lambda: registry.read_binary("benchx://h/k"), FileNotFoundError)),
            ("adapter error, signed URL", raising(
                lambda: registry.read_binary("benchx://u:pw@h/k?X-Amz-Signature=abc&X-Amz-Credential=d"),
                FileNotFoundError)),
            ("argument error (TypeError)", raising(lambda: registry.read_binary(b"x"), TypeError)),
            ("unexpected keyword (TypeError)", raising(lambda: registry.read_binary(url=missing, x=1), TypeError)),
        ]
        for name, fn in rows:
            print(f"{name:36} {best_us(fn):8.2f} us")
    registry.unregister("benchx")


if __name__ == "__main__":
    main()
