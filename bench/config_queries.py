"""What `len(engine)`, `repr(engine)` and `engine.list_configs()` cost with one
large configuration file known to the process (a declared file of about 20 MB),
in microseconds per call (best of several rounds). Counting and describing the
engine touch no document; listing hands each stored document to Python as it is
kept, so its cost is the conversion to Python objects alone. `json.loads` of
the file's stored JSON text is printed beside it: what reading the document
back from its text would add to every call.

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/config_queries.py
"""

import json
import os
import tempfile
import timeit

import _zelknative._core as core

ROUNDS = 5


def big_config(target_bytes: int) -> str:
    lines = ["aliases:", "  DATA: /data", "catalog:"]
    size = sum(len(x) + 1 for x in lines)
    i = 0
    while size < target_bytes:
        line = (f"  - {{name: table_{i:07d}, path: s3://bucket/zone/part_{i % 97:02d}/table_{i:07d}, "
                f"note: 'loaded nightly from the upstream export of partition {i % 97:02d}; owners in the team "
                f"directory, retention ninety days, schema version {i % 11}'}}")
        lines.append(line)
        size += len(line) + 1
        i += 1
    return "\n".join(lines) + "\n"


def best_us(fn, number) -> float:
    return min(timeit.repeat(fn, number=number, repeat=ROUNDS)) / number * 1e6


def main() -> None:
    text = big_config(20 << 20)
    snapshot = core._snapshot_all_process_state()
    core.set_log_filter({})
    engine = core.IndexEngine()
    try:
        with tempfile.TemporaryDirectory() as d:
            core.declare_config_file(os.path.join(d, "big.yaml"), 5, text)
            assert len(engine) == 1
            stored = json.dumps(engine.list_configs()[0]["config"], separators=(",", ":"))
            len_us = best_us(lambda: len(engine), 2000)
            repr_us = best_us(lambda: repr(engine), 2000)
            list_us = best_us(engine.list_configs, 3)
            loads_us = best_us(lambda: json.loads(stored), 3)
    finally:
        engine.stop()
        core._restore_all_process_state(snapshot)
        core.set_log_filter({"zelk.native": "warn"})
    print(f"one declared configuration file of {len(text) / 1e6:.1f} MB ({len(stored) / 1e6:.1f} MB as JSON)")
    print(f"  len(engine)            {len_us:12.1f} us")
    print(f"  repr(engine)           {repr_us:12.1f} us")
    print(f"  engine.list_configs()  {list_us:12.1f} us")
    print(f"  json.loads of the text {loads_us:12.1f} us   (a read-back per call would add about this)")


if __name__ == "__main__":
    main()
