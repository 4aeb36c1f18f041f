"""Shared fixtures for the Python tests of `_zelknative._core`."""

import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, settings

import _zelknative._core as core

# Generated-input tests: a fixed, repeatable set of examples by default; a longer
# random search with ZELK_HYPOTHESIS_EXAMPLES=N.
_examples = os.environ.get("ZELK_HYPOTHESIS_EXAMPLES")
settings.register_profile(
    "zelk",
    max_examples=int(_examples) if _examples else 150,
    derandomize=not _examples,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
settings.load_profile("zelk")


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
def cloud_reg(process_state):
    """A `UrlAdapterRegistry` whose cloud clients are built for the test, from the
    environment it sets up, and dropped after it."""
    registry = core.UrlAdapterRegistry()
    for scheme in ("s3", "gs", "abfs", "abfss"):
        registry.reset_cloud_cache(scheme)
    yield registry
    for scheme in ("s3", "gs", "abfs", "abfss"):
        registry.reset_cloud_cache(scheme)


@pytest.fixture
def scripted_env(monkeypatch):
    """Points every cloud client at `url` (a scripted loopback server), with made-up credentials."""

    def point_at(url):
        for name, value in {"AWS_ENDPOINT_URL": url, "AWS_ACCESS_KEY_ID": "AKIDTEST", "AWS_SECRET_ACCESS_KEY": "s",
                            "AWS_ALLOW_HTTP": "true", "STORAGE_EMULATOR_HOST": url,
                            "AZURE_STORAGE_BLOB_ENDPOINT": url + "/acct", "AZURE_STORAGE_ACCOUNT_NAME": "acct",
                            "AZURE_STORAGE_ACCOUNT_KEY": "a2V5", "AZURE_STORAGE_ALLOW_HTTP": "true"}.items():
            monkeypatch.setenv(name, value)
        for name in ("AWS_SESSION_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS", "AZURE_STORAGE_CONNECTION_STRING"):
            monkeypatch.delenv(name, raising=False)

    return point_at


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


@pytest.fixture
def interrupted(run_python):
    """Runs the code of `parts` (each dedented on its own) in a fresh
    interpreter that can import the tests' support modules (interrupt_support,
    auth_support): the Ctrl-C tests signal their own process. The child
    prints one JSON object per line of what it found and must exit with
    status 0; answers those objects.
    """
    here = os.path.dirname(os.path.abspath(__file__))

    def run(*parts: str, env: dict | None = None) -> list:
        full_env = dict(env or {})
        full_env["PYTHONPATH"] = os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH", "")) if p)
        proc = run_python("\n".join(textwrap.dedent(part) for part in parts), env=full_env)
        assert proc.returncode == 0, f"status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
        return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]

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


@pytest.fixture
def service_access(monkeypatch):
    """Service access pointed at local servers: a JWKS server, an account server
    and a service credential (API key "test-api-key", tenant "tenant-1").

    The production pinned values are replaced for the test (test builds only)
    and restored afterwards, with the credential and deployment settings.
    """
    from auth_support import LocalServices

    if not hasattr(core, "_test_set_pinned"):
        pytest.skip("needs a build with ZELK_TEST_HOOKS")
    monkeypatch.delenv("ZELK_RUNTIME_CONFIG", raising=False)
    services = LocalServices(core)
    try:
        yield services
    finally:
        services.close()


@pytest.fixture
def capture_auth_logs(capture):
    """Lets every service-access log event through; `read(target)` flushes the
    bridge and returns the messages logged on that target (all when None)."""
    handlers = {name: capture(name) for name in ("zelk.native.auth", "zelk_auth::jwt")}
    core.set_log_filter({"zelk.native": "warn", "zelk.native.auth": "trace", "zelk_auth::jwt": "trace"})

    def read(target=None):
        core.flush_log(5)
        return [r.getMessage() for name, h in handlers.items() if target in (None, name) for r in h.records]

    return read
