"""Service-access functions: the endpoint set, pinned values, the source-tree
marker and the account service's user settings."""

import os
import textwrap
import time

import pytest

import _zelknative._core as core
from auth_support import AccountServer, RedirectServer, ResetServer, dead_port
from interrupt_support import SERVICES, SERVICES_ENV


def test_constants_and_endpoint_record(monkeypatch):
    monkeypatch.setenv("ZELK_RUNTIME_CONFIG", "prod")
    assert core.DEV_OVERRIDES_ALLOWED is False
    for name in ("PROD_ACCOUNT_SERVICE_URL", "PROD_DASHBOARD_URL", "PROD_ACCOUNT_URL", "PROD_JWKS_URL", "DEV_JWKS_URL"):
        # Placeholders of a deployment that does not exist yet: never resolvable.
        assert ".invalid" in getattr(core, name)
    config = core.resolved_runtime_config()
    assert list(config) == ["runtime_env", "account_service_url", "account_url", "jwks_url", "jwt_audience",
                            "identity_region", "identity_client", "identity_user_pool"]
    assert config["runtime_env"] == "prod"
    assert config["jwt_audience"] == config["identity_client"] == core.PROD_IDENTITY_SERVICE_CLIENT
    assert core.effective_dashboard_url() == core.PROD_DASHBOARD_URL
    assert core.is_saas_services_disabled() is False


@pytest.mark.parametrize(
    "value, env",
    [("  prod\t", "prod"), ("Dev", "dev"), ("DEV ", "dev"), ("staging", "prod"), ("", "prod"), (None, "prod")],
)
def test_selected_env_from_the_environment(monkeypatch, value, env):
    if value is None:
        monkeypatch.delenv("ZELK_RUNTIME_CONFIG", raising=False)
    else:
        monkeypatch.setenv("ZELK_RUNTIME_CONFIG", value)
    assert core.selected_env() == env


def test_resolve_pinned(monkeypatch):
    monkeypatch.setenv("ZELK_RUNTIME_CONFIG", "dev")
    assert core.resolve_pinned("jwks_url", "") == core.DEV_JWKS_URL
    assert core.resolve_pinned("jwks_url", core.PROD_JWKS_URL) == core.PROD_JWKS_URL
    assert core.resolve_pinned("jwt_audience", core.PROD_IDENTITY_SERVICE_CLIENT) == core.PROD_IDENTITY_SERVICE_CLIENT
    monkeypatch.setenv("ZELK_RUNTIME_CONFIG", "prod")
    assert core.resolve_pinned("jwks_url", "") == core.PROD_JWKS_URL
    with pytest.raises(ValueError) as refused:
        core.resolve_pinned("jwks_url", core.PROD_JWKS_URL + "/")
    assert str(refused.value) == (
        f'refusing JWKS URL "{core.PROD_JWKS_URL}/" — release builds only accept the pinned production '
        f'("{core.PROD_JWKS_URL}") or dev ("{core.DEV_JWKS_URL}") value. Use a debug build of zelk-native to override.'
    )
    with pytest.raises(ValueError, match=r'^refusing JWT audience "a\\"b\\n"'):
        core.resolve_pinned("jwt_audience", 'a"b\n')
    with pytest.raises(ValueError) as unknown:
        core.resolve_pinned("JWKS_URL", "")
    assert str(unknown.value) == 'resolve_pinned: unknown kind "JWKS_URL" — expected one of "jwks_url", "jwt_audience"'


SOURCE_TREE = """
import logging, sys
import _zelknative._core as core
got = []
class H(logging.Handler):
    def emit(self, r): got.append(r.getMessage())
logging.getLogger("zelk.native.auth").addHandler(H())
core.resolved_runtime_config(); core.resolved_runtime_config()
core.flush_log(5)
print(core.selected_env(), len(got), got[0] if got else "")
"""


@pytest.mark.parametrize("marker, variable, env, warnings", [
    (True, None, "dev", 1),
    (False, None, "prod", 0),
    (True, "prod", "prod", 0),
    (False, "dev", "dev", 1),
])
def test_source_tree_marker_selects_dev(tmp_path, run_python, marker, variable, env, warnings):
    root = tmp_path / "checkout"
    (root / "pkg").mkdir(parents=True)
    (root / "pkg" / "_zelk_auth_state.py").write_text("")
    if marker:
        (root / ".dev").mkdir()
    proc = run_python(SOURCE_TREE, env={"PYTHONPATH": str(root / "pkg") + os.pathsep + os.environ.get("PYTHONPATH", ""),
                                        "ZELK_RUNTIME_CONFIG": variable})
    assert proc.returncode == 0, proc.stderr
    selected, count, message = proc.stdout.rstrip("\n").split(" ", 2)
    assert (selected, int(count)) == (env, warnings)
    if warnings:
        assert message == ("using the ZELK dev SaaS backend on a release wheel (ZELK_RUNTIME_CONFIG=dev); intended "
                           "only for staged QA")


def test_no_host_module_means_no_marker(tmp_path, run_python):
    (tmp_path / ".dev").mkdir()
    proc = run_python("import _zelknative._core as c; print(c.selected_env())", env={"ZELK_RUNTIME_CONFIG": None},
                      cwd=str(tmp_path))
    assert proc.stdout.strip() == "prod", proc.stderr


def test_user_setting_requests(service_access):
    account = service_access.account
    account.script = [
        (200, b'{"theme": "dark"}', {"X-Multi": "one", "x-multi": "two", "Content-Type": "application/json"}),
        (204, b"", None),
        (404, b"missing", None),
    ]
    status, body, headers = core.user_setting("get", "u-1", "ui", "theme")
    assert (status, body) == (200, b'{"theme": "dark"}')
    assert ("x-multi", "one") in headers and headers.count(("x-multi", "one")) == 2
    assert ("content-type", "application/json") in headers
    assert core.user_setting("put", "u-1", "ui/a", "b", jwt="", value=b"")[0] == 204
    assert core.user_setting(op="delete", user_id="u-1", settings_scope="ui", settings_key="gone", jwt="T")[:2] == (
        404, b"missing")
    first, put, delete = account.requests
    assert (first["method"], first["path"], first["headers"]["X-API-KEY"]) == ("GET", "/api/user/u-1/settings/ui/theme",
                                                                             "test-api-key")
    assert (put["method"], put["path"], put["body"], put["headers"]["X-API-KEY"]) == (
        "PUT", "/api/user/u-1/settings/ui/a/b", b"", "test-api-key+")
    assert "Content-Type" not in put["headers"]
    assert (delete["method"], delete["headers"]["X-API-KEY"]) == ("DELETE", "test-api-key+T")


@pytest.mark.parametrize(
    "user_id, scope, key, path",
    [
        ("u1?role=admin#", "ui", "theme", "/api/user/u1%3Frole%3Dadmin%23/settings/ui/theme"),
        ("u/2", "ui", "theme", "/api/user/u%2F2/settings/ui/theme"),
        ("u-1", "ui/a b", "k#x?y=1&z", "/api/user/u-1/settings/ui/a%20b/k%23x%3Fy%3D1%26z"),
        ("u-1", "ui", "%2e%2e/...", "/api/user/u-1/settings/ui/%252e%252e/..."),
        ("u-1", "\u00fc", "k", "/api/user/u-1/settings/%C3%BC/k"),
    ],
)
def test_user_setting_values_stay_in_their_path_segments(service_access, user_id, scope, key, path):
    assert core.user_setting("get", user_id, scope, key)[0] == 200
    assert [r["path"] for r in service_access.account.requests] == [path]


@pytest.mark.parametrize(
    "user_id, scope, key, refused",
    [
        ("u-1", "ui", "../../../../admin", "settings key"),
        ("u-1", "ui/..", "k", "settings scope"),
        ("u-1", "./ui", "k", "settings scope"),
        ("..", "ui", "k", "user id"),
        (".", "ui", "k", "user id"),
    ],
)
def test_user_setting_refuses_dot_segments_before_sending(service_access, user_id, scope, key, refused):
    with pytest.raises(ValueError, match=f"^refusing {refused} "):
        core.user_setting("get", user_id, scope, key)
    assert service_access.account.requests == []


@pytest.mark.parametrize("value, sent", [(b"\x00\xff", b"\x00\xff"), (bytearray(b"ab"), b"ab"), ([1, 2, 255], b"\x01\x02\xff"),
                                         (None, b"")])
def test_user_setting_put_bodies(service_access, value, sent):
    core.user_setting("put", "u", "s", "k", value=value)
    assert service_access.account.requests[0]["body"] == sent


def test_user_setting_argument_errors(service_access):
    with pytest.raises(TypeError):
        core.user_setting("put", "u", "s", "k", value="text")
    with pytest.raises(ValueError):
        core.user_setting("put", "u", "s", "k", value=[256])
    with pytest.raises(ValueError) as op:
        core.user_setting("GET", "u", "s", "k")
    assert str(op.value) == 'unknown settings op "GET" — expected "get", "put", or "delete"'
    with pytest.raises(ValueError, match="holds CR, LF or NUL"):
        core.user_setting("get", "u", "s", "k", jwt="x\ny")
    core._set_service_credential(None, "t", "T", "single-user")
    with pytest.raises(ValueError) as no_key:
        core.user_setting("get", "u", "s", "k")
    assert str(no_key.value) == "handle has no API-key secret to compose an auth header from (mode=single-user)"
    core._clear_service_credential()
    with pytest.raises(RuntimeError):
        core.user_setting("nonsense", "u", "s", "k")
    assert service_access.account.requests == []


@pytest.mark.parametrize("field", ["user_id", "settings_key", "jwt"])
def test_user_setting_head_beyond_what_can_be_sent_is_refused_at_once(service_access, field):
    args = {"op": "get", "user_id": "u", "settings_scope": "s", "settings_key": "k", "jwt": "t"}
    args[field] = "x" * (1 << 20)
    # A ValueError, not the ConnectionError of an exhausted retry budget.
    with pytest.raises(ValueError) as refused:
        core.user_setting(**args)
    assert "request head" in str(refused.value) and len(str(refused.value)) < 1000
    assert service_access.account.requests == []


def test_redirect_whose_head_would_pass_the_limit_is_refused_at_once(service_access):
    # The first head fits; the redirect's longer path would take it past 1 MiB.
    server = RedirectServer("/api/user/u/settings/s/" + "y" * 60_000)
    try:
        core._test_set_pinned("prod", account_service_url=server.base + "/api")
        with pytest.raises(ValueError) as refused:
            core.user_setting("get", "u", "s", "k", "t" * 1_000_000)
        assert "request head" in str(refused.value) and len(str(refused.value)) < 1000
        assert server.accepted == 1
    finally:
        server.close()


def test_errors_name_a_bounded_excerpt_of_the_url(service_access):
    core._test_set_pinned("prod", account_service_url=f"http://127.0.0.1:{dead_port()}/api")
    with pytest.raises(ConnectionError) as failed:
        core.user_setting("get", "u" * 1_000_000, "s", "k")
    assert str(failed.value).startswith("AccountService unreachable: error sending request for http://127.0.0.1:")
    assert len(str(failed.value)) < 1000


# Spellings that URL parsers read apart: only the canonical one of each
# loopback address is plain-http loopback, whatever libcurl makes of the rest.
@pytest.mark.parametrize("host", ["127.1", "0x7f000001", "2130706433", "0177.0.0.1", "127.0.0.01", "127.000.000.001",
                                  "0x7f.0.0.1", "[0::1]", "[0:0:0:0:0:0:0:1]", "loc%61lhost",
                                  "%6c%6f%63%61%6c%68%6f%73%74"])
def test_test_build_client_takes_only_canonical_loopback_spellings(service_access, host):
    account, jwks = service_access.account, service_access.jwks
    account_port, jwks_port = account.base.rsplit(":", 1)[1], jwks.base.rsplit(":", 1)[1]
    core._test_set_pinned("prod", account_service_url=f"http://{host}:{account_port}/api",
                          jwks_url=f"http://{host}:{jwks_port}/.well-known/jwks.json")
    with pytest.raises(ValueError, match="only https URLs are allowed"):
        core.user_setting("get", "u", "s", "k")
    assert core.JwtVerifier().verify(service_access.signer.mint()) is None
    assert account.requests == [] and jwks.fetches == 0


def test_user_setting_retries_gateway_errors_and_broken_bodies(service_access):
    account = service_access.account
    account.script = [(503, b"", None), ("cut", b'{"partial": ', None), (200, b"whole", None)]
    start = time.monotonic()
    assert core.user_setting("get", "u", "s", "k")[:2] == (200, b"whole")
    assert len(account.requests) == 3
    assert time.monotonic() - start >= 3  # slept 1 and 2 seconds


def test_user_setting_unreachable(service_access):
    server = ResetServer()
    try:
        core._test_set_pinned("prod", account_service_url=server.base + "/api")
        with pytest.raises(ConnectionError) as failed:
            core.user_setting("get", "u", "s", "k")
        assert str(failed.value).startswith("AccountService unreachable: error sending request for http://127.0.0.1:")
        assert "test-api-key" not in str(failed.value)
        assert server.accepted == 4
    finally:
        server.close()


def test_ctrl_c_during_a_settings_attempt_or_the_sleep_after_it(interrupted):
    # The poll bound is 100 ms; the call would hold the interrupt for its whole
    # bound (up to 167 s) if its attempts and sleeps did not look.
    silent, sleeping, after = interrupted(SERVICES, """
    get = lambda: core.user_setting("get", "u", "s", "k")
    silent = SilentServer()
    services.point(account_service_url=silent.base + "/api")
    print(json.dumps(outcome(get, after=0.3)))
    services.point(account_service_url=services.account.base + "/api")
    # A 503 at once, then the 1 s sleep before the next attempt.
    services.account.script = [(503, b"", None)]
    print(json.dumps(outcome(get, after=0.4)))
    status = get()[0]
    print(json.dumps({"status": status, "requests": len(services.account.requests)}))
    finish()
    """, env=SERVICES_ENV)
    for found in (silent, sleeping):
        assert found["raised"] == "KeyboardInterrupt" and found["late"] < 0.5, found
    # No attempt after the interrupted sleep; the next call works.
    assert after == {"status": 200, "requests": 2}


def test_redirects_keep_credentials_on_their_origin(service_access):
    other = AccountServer()
    try:
        account = service_access.account
        account.script = [(307, b"", {"Location": "/api/user/u/settings/s/moved"}), (200, b"here", None),
                          (302, b"", {"Location": other.base + "/steal"})]
        assert core.user_setting("get", "u", "s", "k")[:2] == (200, b"here")
        assert [r["path"] for r in account.requests] == ["/api/user/u/settings/s/k", "/api/user/u/settings/s/moved"]
        assert account.requests[1]["headers"]["X-API-KEY"] == "test-api-key"
        status, _, headers = core.user_setting("get", "u", "s", "k")
        assert status == 302 and ("location", other.base + "/steal") in headers
        assert other.requests == []
    finally:
        other.close()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_forked_child_builds_its_own_connections(service_access):
    assert core.user_setting("get", "u", "s", "parent")[0] == 200
    pid = os.fork()
    if pid == 0:
        try:
            status = core.user_setting("get", "u", "s", "child")[0]
            os._exit(0 if status == 200 else 1)
        except BaseException:
            os._exit(2)
    _, code = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(code) == 0
    assert core.user_setting("get", "u", "s", "parent-again")[0] == 200
    assert [r["path"].rsplit("/", 1)[1] for r in service_access.account.requests] == ["parent", "child", "parent-again"]
