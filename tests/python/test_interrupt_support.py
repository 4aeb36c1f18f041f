"""The Ctrl-C tests hold however the test run was started.

A shell starts a background job (`make test &`, `nohup make test &`, a
script's `&`) with SIGINT ignored; every process below it inherits that, and
Python then installs no SIGINT handler. A test that signals itself must set
the handler it relies on, or its SIGINT does nothing there.
"""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Starts the rest of its command line with SIGINT ignored, as a shell starts a
# background job: the disposition survives the exec.
IGNORING_SIGINT = [sys.executable, "-c",
                   "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                   "os.execv(sys.executable, [sys.executable] + sys.argv[1:])"]

# One of each shape: children that signal their main thread themselves, and
# ones that go through `interrupt_support.outcome`, by SIGINT and by a raising
# timer handler, which must leave SIGINT as it found it.
CASES = [
    "tests/python/test_logging.py::test_ctrl_c_ends_a_long_flush",
    "tests/python/test_url_adapter_registry_local_safety.py::test_ctrl_c_during_a_pipe_read_raises_keyboard_interrupt",
    "tests/python/test_url_adapter_registry_local_safety.py::test_ctrl_c_during_a_pipe_write_that_moved_bytes"
    "[stalled-sigint-write_binary]",
    "tests/python/test_url_adapter_registry_local_safety.py::test_ctrl_c_during_a_pipe_write_that_moved_bytes"
    "[stalled-itimer-write_string]",
]


def test_the_ctrl_c_tests_pass_in_a_run_started_with_sigint_ignored(tmp_path):
    ignored = "import signal; print(signal.getsignal(signal.SIGINT) == signal.SIG_IGN)"
    probe = subprocess.run(IGNORING_SIGINT + ["-c", ignored], capture_output=True, text=True, timeout=60)
    assert probe.stdout.strip() == "True", probe
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    # A temporary directory of its own: at its end the run then clears no older
    # runs' ones, which can take longer than its tests.
    command = ["-m", "pytest", "-q", "-p", "no:cacheprovider", f"--basetemp={tmp_path / 'run'}", *CASES]
    # A session of its own: a run cut short takes its children with it (one
    # waiting in a pipe's open would otherwise outlive the test).
    with subprocess.Popen(IGNORING_SIGINT + command, cwd=ROOT, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True) as run:
        try:
            # Bounded below this run's own limit per test (120 s).
            out, err = run.communicate(timeout=100)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            out, err = run.communicate()
            pytest.fail("the run did not end within 100 s\n" + out[-4000:] + err[-2000:])
    assert run.returncode == 0, out[-4000:] + err[-2000:]
