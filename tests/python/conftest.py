"""Shared fixtures for the Python tests of `_zelknative._core`."""

import logging
import os
import subprocess
import sys

import pytest

import _zelknative._core as core


@pytest.fixture
def process_state():
    """Snapshot every process-wide native registry before the test and restore it after.

    Use it in any test that registers aliases, scopes, providers or config
    files, so that nothing leaks into the next test.
    """
    snapshot = core._snapshot_all_process_state()
    try:
        yield snapshot
    finally:
        core._restore_all_process_state(snapshot)


@pytest.fixture
def aliases(process_state):
    """An `AliasRegistry` handle on an emptied process-wide table, restored afterwards."""
    registry = core.AliasRegistry()
    registry.clear()
    return registry


@pytest.fixture
def run_python():
    """Run code in a fresh interpreter that imports the same `_zelknative` build.

    Returns the completed process (text output captured); `env` entries are
    added to the current environment, an entry set to None is removed.
    """
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(core.__file__)))

    def run(code: str, env: dict | None = None, cwd: str | None = None) -> subprocess.CompletedProcess:
        full_env = dict(os.environ)
        paths = [package_root] + [p for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p]
        full_env["PYTHONPATH"] = os.pathsep.join(paths)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        return subprocess.run(
            [sys.executable, "-c", code], env=full_env, cwd=cwd, capture_output=True, text=True, timeout=60
        )

    return run


class Keep(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.NOTSET)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def capture():
    """Attaches a handler to a logger name and returns it (records in `.records`); restores
    the initial log filter afterwards."""
    attached = []

    def attach(name):
        handler = Keep()
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        logger.setLevel(1)
        attached.append((logger, handler))
        return handler

    yield attach
    core.set_log_filter({"zelk.native": "warn"})
    for logger, handler in attached:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
