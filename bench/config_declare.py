"""`declare_config_file` of a realistic configuration file (200 aliases, merge
keys, a `static` key) against PyYAML's `yaml.load(..., CSafeLoader)` plus
`json.dumps` of the result on the same text, in microseconds per file (best of
several rounds). The declaration parses, converts, serialises, compares and
republishes the aliases and the static marker; the PyYAML side only reads.

Then many files: 1,000 and 20,000 distinct `config.zelk.yaml` files of 5
aliases each declared one after another, in microseconds per file over all of
them and over the last 1,000 alone. A declaration costs as much as its own
file whatever the registry already holds, so the figures stay flat as the
count grows; the same files without aliases are the reference.
The file's `templates` key, which only holds the merged groups, is refused
with a warning on every declaration; the log filter is closed while timing so
that the figure is the declaration's own.

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/config_declare.py
"""

import json
import os
import tempfile
import time
import timeit

import yaml

import _zelknative._core as core

NUMBER = 300
ROUNDS = 7
MANY = (1_000, 20_000)
TAIL = 1_000


def realistic_config() -> str:
    """A config.zelk.yaml of 200 aliases: two shared groups of 10, written once
    under `templates` and merged into `aliases`, and 180 of the file's own."""
    lines = ["# Storage aliases of the analytics team; everything here is settled data.", "templates:"]
    for group, root in (("warehouse", "gs://warehouse/exports"), ("lake", "s3://lake-bucket/zone")):
        lines.append(f"  - &{group}")
        for i in range(10):
            lines.append(f"    {group.upper()}_{i:02d}: {root}/{2020 + i % 5}/part_{i:02d}/")
    lines += ["static: true", "aliases:", "  <<: [*warehouse, *lake]"]
    for i in range(180):
        kind = i % 4
        if kind == 0:
            target = f"s3://analytics-bucket-{i % 7}/teams/team_{i % 13}/datasets/set_{i:03d}"
        elif kind == 1:
            target = f"$./local/shards/shard_{i:03d}"
        elif kind == 2:
            target = f"gs://warehouse/exports/{2020 + i % 5}/partition_{i:03d}/"
        else:
            target = f"'abfss://lake@account.dfs.core.windows.net/zone/{i:03d}'"
        lines.append(f"  ALIAS_{i:03d}: {target}")
    return "\n".join(lines) + "\n"


def small_config(i: int, aliases: int) -> str:
    if aliases == 0:
        return "aliases: {}\n"
    lines = ["aliases:"]
    for k in range(aliases):
        lines.append(f"  PROJECT_{i}_{k}: s3://team-bucket/projects/p{i:05d}/area_{k}/")
    return "\n".join(lines) + "\n"


def declare_many(d: str, count: int, aliases: int) -> tuple[float, float]:
    """Microseconds per file over all `count` declarations and over the last
    TAIL of them, starting from the state the caller snapshotted."""
    texts = [(os.path.join(d, f"p{i:05d}", "config.zelk.yaml"), small_config(i, aliases)) for i in range(count)]
    tail_start = max(0, count - TAIL)
    started = time.perf_counter()
    tail_started = started
    for i, (path, text) in enumerate(texts):
        if i == tail_start:
            tail_started = time.perf_counter()
        core.declare_config_file(path, 5, text)
    ended = time.perf_counter()
    assert len(core.AliasRegistry()) >= count * aliases
    return (ended - started) / count * 1e6, (ended - tail_started) / (count - tail_start) * 1e6


def best_us(fn) -> float:
    return min(timeit.repeat(fn, number=NUMBER, repeat=ROUNDS)) / NUMBER * 1e6


def main() -> None:
    text = realistic_config()
    data = text.encode()
    snapshot = core._snapshot_all_process_state()
    core.set_log_filter({})
    try:
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "config.zelk.yaml")
            url = core.declare_config_file(path, 5, text)
            assert len([e for e in core.AliasRegistry() if e[2] == url]) == 200
            assert core.is_scope("static", os.path.join(d, "x"))
            parsed = yaml.load(data, Loader=yaml.CSafeLoader)
            assert len(parsed["aliases"]) == 200 and parsed["static"] is True

            def native():
                core.declare_config_file(path, 5, text)

            def pyyaml():
                json.dumps(yaml.load(data, Loader=yaml.CSafeLoader))

            native_us = best_us(native)
            pyyaml_us = best_us(pyyaml)

        many = []
        for count in MANY:
            row = []
            for aliases in (5, 0):
                core._restore_all_process_state(snapshot)
                with tempfile.TemporaryDirectory() as d:
                    row.append(declare_many(d, count, aliases))
            many.append((count, row))
    finally:
        core._restore_all_process_state(snapshot)
        core.set_log_filter({"zelk.native": "warn"})
    print(f"config.zelk.yaml of {len(data)} bytes: 200 aliases (20 merged), static marker")
    print(f"  yaml.load(CSafeLoader) + json.dumps  {pyyaml_us:9.1f} us")
    print(f"  declare_config_file                  {native_us:9.1f} us   ({pyyaml_us / native_us:.1f}x faster)")
    print(f"many config.zelk.yaml files declared one after another, us per file (all / last {TAIL:,})")
    for count, ((five_all, five_tail), (none_all, none_tail)) in many:
        print(f"  {count:>6,} files, 5 aliases each   {five_all:9.1f} / {five_tail:9.1f} us"
              f"   (no aliases: {none_all:.1f} / {none_tail:.1f} us)")


if __name__ == "__main__":
    main()
