"""`write_binary` of a 256 MiB `bytes`: peak resident memory against the
process's own baseline. The store is handed the caller's buffer, so the peak
should grow by far less than one more copy of the data.

Each measurement runs in a fresh interpreter so that one peak cannot hide
another. Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/io_write_peak.py
"""

import os
import subprocess
import sys
import tempfile

SIZE = 256 * 1024 * 1024

CHILD = r"""
import os, resource, sys, time
mode, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])

def peak_mib():
    # ru_maxrss is in KiB on Linux.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

if mode == "write_binary":
    import _zelknative._core as core
    registry = core.UrlAdapterRegistry()
    registry.write_binary(path + ".warm", b"x")  # builds the runtime before the baseline
data = os.urandom(1) * size  # one 256 MiB buffer
base = peak_mib()
start = time.perf_counter()
if mode == "write_binary":
    registry.write_binary(path, data)
else:
    with open(path, "wb") as f:
        f.write(data)
elapsed = time.perf_counter() - start
assert os.path.getsize(path) == size
print(f"{base:.1f} {peak_mib():.1f} {elapsed:.3f}")
"""


def run(mode: str, path: str) -> tuple[float, float, float]:
    out = subprocess.run([sys.executable, "-c", CHILD, mode, path, str(SIZE)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout.split()
    return float(out[0]), float(out[1]), float(out[2])


def main() -> None:
    with tempfile.TemporaryDirectory(dir=os.environ.get("ZELK_BENCH_DIR")) as d:
        target = os.path.join(d, "big.bin")
        run("open", target)  # the first file of this size in a directory is slower to place
        os.remove(target)
        for mode in ("open().write()", "write_binary"):
            base, peak, secs = run("write_binary" if mode == "write_binary" else "open", target)
            os.remove(target)
            print(f"256 MiB  {mode:15}  peak {peak:8.1f} MiB  (+{peak - base:6.1f} MiB over the data)  {secs:6.3f} s")
    print(f"one copy of the data would add {SIZE / 2**20:.0f} MiB")


if __name__ == "__main__":
    main()
