"""Native log records delivered to Python `logging`, and the bridge's controls."""

import logging
import math
import os
import subprocess
import sys
import textwrap
import time

import pytest

import _zelknative._core as core


def test_record_fields(capture):
    seen = capture("zelk.native.t1")
    core.set_log_filter({"zelk.native.t1": "info"})
    before = time.time()
    core._emit_test_event("INFO", "zelk.native.t1", "hello 100%s")
    assert core.flush_log() is True
    (r,) = seen.records
    assert (r.name, r.levelno, r.pathname, r.lineno, r.funcName) == (
        "zelk.native.t1", 20, "", 0, "")
    assert r.getMessage() == "hello 100%s"
    assert before - 1 <= r.created <= time.time() + 1
    # msecs and relativeCreated follow the event's own time, as LogRecord derives them.
    assert r.msecs == float(int(r.created * 1000) % 1000) or abs(r.msecs - (r.created % 1) * 1000) < 1.0
    expected_relative = (r.created * 1e9 - logging._startTime) / 1e6
    assert abs(r.relativeCreated - expected_relative) < 1.0


def test_filter_table_prefix_and_levels(capture):
    idx = capture("zelk.native.indexing")
    reg = capture("zelk.native.storage.registry")
    core.set_log_filter({"zelk.native.indexing": "debug"})
    core._emit_test_event("debug", "zelk.native.indexing", "a")
    core._emit_test_event("debug", "zelk.native.indexing.scan", "b")
    core._emit_test_event("trace", "zelk.native.indexing", "too verbose")
    core._emit_test_event("error", "zelk.native.storage.registry", "silent")
    assert core.flush_log() is True
    # Records propagate to the parent logger's handler.
    assert [(r.name, r.getMessage()) for r in idx.records] == [
        ("zelk.native.indexing", "a"), ("zelk.native.indexing.scan", "b")]
    assert reg.records == []

    core.set_log_filter({})
    core._emit_test_event("error", "zelk.native.indexing", "silenced")
    assert core.flush_log() is True
    assert len(idx.records) == 2


@pytest.mark.parametrize("name, passes, blocked", [
    ("warning", "warn", "info"),
    ("CRITICAL", "error", "warn"),
    ("NoTsEt", "trace", None),
    ("Info", "info", "debug"),
])
def test_level_names_any_case(capture, name, passes, blocked):
    seen = capture("zelk.native.levels")
    core.set_log_filter({"zelk.native.levels": name})
    core._emit_test_event(passes, "zelk.native.levels", "in")
    if blocked:
        core._emit_test_event(blocked, "zelk.native.levels", "out")
    assert core.flush_log() is True
    assert [r.getMessage() for r in seen.records] == ["in"]


def test_bad_tables_leave_the_filter_in_force(capture):
    seen = capture("zelk.native.keep")
    core.set_log_filter({"zelk.native.keep": "info"})
    with pytest.raises(ValueError) as e:
        core.set_log_filter({"zelk.native.keep": "error", "zelk.\"x\"": "loud"})
    assert str(e.value) == 'unknown level "loud" for target "zelk.\\"x\\""'
    for bad in ([("a", "info")], {1: "info"}, {"a": 10}):
        with pytest.raises(TypeError):
            core.set_log_filter(bad)
    core._emit_test_event("info", "zelk.native.keep", "still info")
    assert core.flush_log() is True
    assert [r.getMessage() for r in seen.records] == ["still info"]


def test_emit_unknown_level():
    with pytest.raises(ValueError, match=r'^unknown level "verbose"$'):
        core._emit_test_event("verbose", "zelk.native.x", "m")


@pytest.mark.parametrize("timeout", [0, 0.0, -1, math.nan, 0.5, None])
def test_flush_timeouts_answer(timeout):
    assert core.flush_log(timeout) in (True, False)
    assert core.flush_log() is True


def test_burst_larger_than_the_queue_is_counted(capture):
    burst = capture("zelk.native.burst")
    overflow = capture("zelk.native.runtime")
    workers, count = 8, 10_000
    core._emit_test_event_burst(workers, count, "zelk.native.burst")
    answer = core.flush_log()
    prefix = "zelk-native logging bridge dropped "
    drops = [r.getMessage() for r in overflow.records if r.getMessage().startswith(prefix)]
    dropped = sum(int(m[len(prefix):].split()[0]) for m in drops)
    # Records queued before the flush were dropped: it says so, once.
    assert answer is (dropped == 0)
    assert core.flush_log() is True
    assert all(m.endswith(" record(s) due to overflow") for m in drops)
    assert len(burst.records) + dropped == workers * count
    assert all(r.levelno == logging.WARNING for r in burst.records[:10])
    assert burst.records[0].getMessage().startswith("burst worker=")


def test_initial_filter_in_a_fresh_process():
    code = textwrap.dedent("""
        import logging
        import _zelknative._core as c
        got = []
        class H(logging.Handler):
            def emit(self, r): got.append((r.name, r.levelname))
        logging.getLogger("zelk").addHandler(H())
        logging.getLogger("zelk").setLevel(1)
        c._emit_test_event("info", "zelk.native.indexing", "m")
        c._emit_test_event("warn", "zelk.native.indexing", "m")
        c._emit_test_event("warn", "zelk.storage.signal", "m")
        print(c.flush_log(), got)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True [('zelk.native.indexing', 'WARNING')]"


# ---- flush_log on the drain thread, interrupted, and beside a flood -------------------------

FLUSH_ON_THE_DRAIN_THREAD = """
import gc, logging, os, threading
import _zelknative._core as core

variant = os.environ["ZELK_T_VARIANT"]
answers, got = [], []

def flush_here():
    # The thread's own name, as the system knows it.
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        answers.append((f.read().strip(), core.flush_log()))

class Flushes:
    def __init__(self):
        self.cycle = self
    def __del__(self):
        flush_here()

class Handler(logging.Handler):
    def emit(self, record):
        if record.getMessage() == "first":
            if variant == "handler":
                flush_here()
            else:
                gc.collect()  # the collector finalises the cycle on this thread
        got.append(record.getMessage())

logging.getLogger("zelk.native.t").addHandler(Handler())
if variant == "finaliser":
    gc.disable()
    Flushes()
core._emit_test_event("warn", "zelk.native.t", "first")
print(core.flush_log(30), answers)
core._emit_test_event("warn", "zelk.native.t", "second")
print(core.flush_log(30), got)
"""


@pytest.mark.parametrize("variant", ["handler", "finaliser"])
def test_flush_on_the_drain_thread_answers_at_once(run_python, variant):
    # Its record counts as handed over; later records are still delivered and
    # the program ends.
    proc = run_python(FLUSH_ON_THE_DRAIN_THREAD, env={"ZELK_T_VARIANT": variant})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "True [('zelk-native-log', True)]",
        "True ['first', 'second']",
    ], proc.stderr


def test_ctrl_c_ends_a_long_flush(interrupted):
    found = interrupted("""
        import json, logging, signal, threading, time
        import _zelknative._core as core
        from interrupt_support import sigint_raises

        release = threading.Event()
        class Slow(logging.Handler):
            def emit(self, record):
                release.wait(20)
        logging.getLogger("zelk.native.t").addHandler(Slow())
        core._emit_test_event("warn", "zelk.native.t", "slow")
        main = threading.main_thread().ident
        for timeout in (None, 60):
            start = time.monotonic()
            try:
                with sigint_raises():
                    threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT)).start()
                    found = {"answer": core.flush_log(timeout)}
            except KeyboardInterrupt:
                found = {"raised": "KeyboardInterrupt", "prompt": time.monotonic() - start < 10}
            print(json.dumps(found))
        release.set()
        print(json.dumps({"answer": core.flush_log(30)}))
    """)
    assert found == [{"raised": "KeyboardInterrupt", "prompt": True}] * 2 + [{"answer": True}], found


def test_a_flood_during_a_flush_does_not_answer_for_the_records_before_it(run_python):
    # The flood overflows the queue while the flush waits for records that a
    # slow handler takes one by one; those drops are not the flush's records.
    proc = run_python(textwrap.dedent("""
        import logging, threading, time
        import _zelknative._core as core

        early = []
        class Slow(logging.Handler):
            def emit(self, record):
                early.append(record.getMessage())
                time.sleep(0.0005)
        logging.getLogger("zelk.native.early").addHandler(Slow())
        for name in ("zelk.native.flood", "zelk.native.runtime"):
            logging.getLogger(name).addHandler(logging.NullHandler())
            logging.getLogger(name).propagate = False

        flushing = threading.Event()
        def flood():
            flushing.wait()
            time.sleep(0.2)
            core._emit_test_event_burst(8, 10_000, "zelk.native.flood")
        flooder = threading.Thread(target=flood)
        flooder.start()
        for i in range(2000):
            core._emit_test_event("warn", "zelk.native.early", str(i))
        flushing.set()
        answer = core.flush_log()
        print(answer, len(early))
        flooder.join()
        core.flush_log()
        print(early == [str(i) for i in range(2000)])
    """))
    assert proc.returncode == 0, proc.stderr
    # None of the flush's own records was dropped (the queue holds them all),
    # so it answers True, and only once each of them was delivered.
    assert proc.stdout.splitlines() == ["True 2000", "True"], proc.stdout


# ---- no record carries a password or a signature ------------------------------------


@pytest.fixture
def every_record():
    """Lets every native record through at every level and keeps what reaches the root logger."""
    from conftest import Keep

    root = logging.getLogger()
    handler, level = Keep(), root.level
    root.addHandler(handler)
    root.setLevel(1)
    core.set_log_filter({"": "trace"})
    try:
        yield handler
    finally:
        core.set_log_filter({"zelk.native": "warn"})
        root.removeHandler(handler)
        root.setLevel(level)


def test_no_record_at_any_level_carries_a_password_or_a_signature(cloud_reg, scripted_env, monkeypatch, tmp_path,
                                                                   every_record):
    from cloud_emulators import Recorder
    from secret_urls import ANSWERS, ANSWERS_AWAITED, AWAITED, BLOCKING, SIGNED, USER_PARTS, Quoting, outcome

    calls = {**BLOCKING, **AWAITED, **ANSWERS, **ANSWERS_AWAITED}
    other = tmp_path / "local.bin"
    other.write_bytes(b"local")
    cloud_reg.register(Quoting())
    with Recorder(lambda method, path, headers, body: (403, {}, b"denied")) as server:
        scripted_env(server.url)
        # No keys of its own: an S3 store would be built from the credential
        # chain, which tells of it at DEBUG (with no source to reach here).
        for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE", "AWS_CONFIG_FILE",
                     "AWS_SHARED_CREDENTIALS_FILE", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
                     "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
        monkeypatch.setenv("HOME", str(tmp_path))
        host = server.url.removeprefix("http://")
        for url in [*USER_PARTS, *(u.format(host=host) for u in SIGNED)]:
            for name in calls:
                outcome(calls, name, cloud_reg, url, str(other))
        assert core.flush_log(10) is True
    messages = [(r.name, r.levelname, r.getMessage()) for r in every_record.records]
    assert any(level == "DEBUG" and "creating object store for s3://KEY:<redacted>@bkt" in m
               for _, level, m in messages), messages
    assert not [m for m in messages if "SECRET" in m[2]]
