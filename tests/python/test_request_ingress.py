"""RequestIngress: bearer tokens authorized with tenant binding, the decision
cache, shared lookups, HMAC tokens and single-user deployments."""

import os
import signal
import threading
import time
import urllib.parse

import pytest

import _zelknative._core as core
from auth_support import ResetServer, SilentServer, dead_port, hmac_token
from interrupt_support import SERVICES, SERVICES_ENV

BINDING_PATH = "/api/user/{}/info?authorization_context=object_service_dashboard_request"


def test_authorize_binds_the_user_and_caches_the_decision(service_access):
    ingress = core.open_request_ingress()
    token = service_access.signer.mint(user="u-1")
    result = ingress.authorize(token)
    assert (result.reason, result.skew, result.unavailable) == (None, None, False)
    who = result.identity
    assert (who.source, who.user_id, who.tenant_id, who.tenant_name) == ("verified", "u-1", "tenant-1", "Tenant One")
    assert (who.user_full_name, who.user_email, who.is_expired) == ("Ada Lovelace", "ada@example.test", False)
    assert who.expires_at == pytest.approx(time.time() + 3600, abs=5)
    assert result.identity is not who and result.identity.user_id == who.user_id

    (request,) = service_access.account.requests
    assert request["method"] == "GET"
    assert request["path"] == BINDING_PATH.format("u-1")
    assert request["headers"]["X-API-KEY"] == "test-api-key+" + token

    assert ingress.authorize(token).identity.user_email == "ada@example.test"
    assert len(service_access.account.requests) == 1
    assert service_access.jwks.fetches == 1


def test_twenty_threads_share_one_verification_and_lookup(service_access):
    service_access.account.default = ("hang", 0.3, None)
    ingress = core.open_request_ingress()
    token = service_access.signer.mint(user="u-20")
    barrier = threading.Barrier(20)
    results = []

    def run():
        barrier.wait()
        results.append(ingress.authorize(token))

    threads = [threading.Thread(target=run) for _ in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(service_access.account.requests) == 1
    assert service_access.jwks.fetches == 1
    assert {r.identity.user_id for r in results} == {"u-20"} and len(results) == 20


@pytest.mark.parametrize(
    "answers, reason, unavailable, requests",
    [
        ([(401, b"", None)], "tenant_binding_rejected", False, 1),
        ([(404, b"", None)], "tenant_binding_rejected", False, 1),
        ([(302, b"", {"Location": "/elsewhere"})], "tenant_binding_rejected", False, 1),
        ([(200, b"not json", None)], "tenant_binding_rejected", False, 1),
        ([(503, b"", None), (503, b"", None)], "tenant_binding_unavailable", True, 2),
        ([(503, b"", None), (200, {"email": "e@x.test"}, None)], None, False, 2),
        ([("reset", b"", None), (200, {}, None)], None, False, 2),
        ([("cut", b"{\"fullName\": \"x\"}", None), ("cut", b"{}", None)], "tenant_binding_unavailable", True, 2),
    ],
)
def test_binding_answers(service_access, answers, reason, unavailable, requests):
    service_access.account.script = list(answers)
    result = core.open_request_ingress().authorize(service_access.signer.mint())
    assert (result.reason, result.unavailable) == (reason, unavailable)
    assert len(service_access.account.requests) == requests


def test_binding_body_cap(service_access):
    exact = b'"' + b"x" * (1048576 - 2) + b'"'
    service_access.account.script = [(200, exact, None), (200, exact + b" ", None)]
    ingress = core.open_request_ingress()
    assert ingress.authorize(service_access.signer.mint(user="a")).identity.user_full_name == ""
    assert ingress.authorize(service_access.signer.mint(user="b")).reason == "tenant_binding_rejected"


def test_unreachable_binding_is_not_cached(service_access, capture_auth_logs):
    service_access.account.close()
    core._test_set_pinned("prod", account_service_url=f"http://127.0.0.1:{dead_port()}/api")
    ingress = core.open_request_ingress()
    token = service_access.signer.mint()
    assert ingress.authorize(token).reason == "tenant_binding_unavailable"
    messages = capture_auth_logs("zelk.native.auth")
    first = [m for m in messages if m.startswith("tenant binding transport failure")]
    assert len(first) == 2
    assert " phase=request attempt=1 transport_kind=connect io_kind=connection refused os_code=111" in first[0]
    # The next request tries again.
    restarted = type(service_access.account)()
    try:
        core._test_set_pinned("prod", account_service_url=restarted.base + "/api")
        ingress2 = core.open_request_ingress()
        assert ingress2.authorize(token).identity is not None
        assert ingress.authorize(token).identity is None  # its record still points at the dead port
    finally:
        restarted.close()


def test_reset_connections_end_unavailable(service_access):
    server = ResetServer()
    try:
        core._test_set_pinned("prod", account_service_url=server.base + "/api")
        assert core.open_request_ingress().authorize(service_access.signer.mint()).unavailable
        assert server.accepted == 2
    finally:
        server.close()


def test_waiters_give_up_at_the_pending_deadline(service_access):
    silent = SilentServer()
    try:
        core._test_set_pinned("prod", account_service_url=silent.base + "/api")
        ingress = core.open_request_ingress()
        token = service_access.signer.mint()
        owner = []
        t = threading.Thread(target=lambda: owner.append(ingress.authorize(token)))
        t.start()
        deadline = time.monotonic() + 5
        while silent.accepted == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        waiter = []
        w = threading.Thread(target=lambda: waiter.append(ingress.authorize(token)))
        w.start()
        time.sleep(0.1)
        core._test_advance_monotonic(26)
        w.join(5)
        assert not w.is_alive()
        assert waiter[0].reason == "tenant_binding_unavailable" and waiter[0].unavailable
        # The owner's connection ends; by the advanced clock its budget is spent.
        for conn in silent.held:
            conn.close()
        t.join(10)
        assert owner[0].unavailable
    finally:
        silent.close()


def test_ctrl_c_during_authorize_against_a_silent_binding(interrupted):
    # The binding's first request is answered after 30 s, the next at once:
    # the interrupted decision is not kept, and the next call decides afresh.
    found, after = interrupted(SERVICES, """
    ingress = core.open_request_ingress()
    token = services.signer.mint(user="u-1")
    services.account.script = [("hang", 30, None)]
    print(json.dumps(outcome(lambda: ingress.authorize(token), after=0.3)))
    user = ingress.authorize(token).identity.user_id
    print(json.dumps({"user": user, "requests": len(services.account.requests)}))
    finish()
    """, env=SERVICES_ENV)
    assert found["raised"] == "KeyboardInterrupt" and found["late"] < 0.5, found
    assert after == {"user": "u-1", "requests": 2}


def test_ctrl_c_while_another_thread_fetches_the_keys_or_decides_the_token(interrupted):
    # Another thread's key fetch (3 s) or binding decision (3 s) is under way
    # when the main thread's call comes to wait for it: the interrupt ends
    # that wait alone. The other thread gets its answer, and what it fetched
    # or decided serves the main thread's next call without another request.
    found = interrupted(SERVICES, """
    def under_way(call, helper_call, counter):
        helper = []
        before = counter()
        t = threading.Thread(target=lambda: helper.append(helper_call()))
        t.start()
        deadline = time.monotonic() + 10
        while counter() == before and time.monotonic() < deadline:
            time.sleep(0.005)
        found = outcome(call, after=0.3)
        t.join()
        found["helper"] = helper[0]
        found["next"] = call()
        found["requests"] = counter() - before
        print(json.dumps(found))

    def user(answer):
        return answer.identity.user_id if hasattr(answer, "identity") else answer.user_id
    fetches = lambda: services.jwks.fetches
    decisions = lambda: len(services.account.requests)
    token, other = services.signer.mint(user="u-1"), services.signer.mint(user="u-2")

    services.jwks.delay = 3
    ingress = core.open_request_ingress()
    under_way(lambda: user(ingress.verify(token)), lambda: user(ingress.verify(token)), fetches)
    ingress = core.open_request_ingress()
    # Its own token, so that it waits for the keys rather than the decision.
    under_way(lambda: user(ingress.authorize(other)), lambda: user(ingress.authorize(token)), fetches)
    services.jwks.delay = 0

    services.account.script = [("hang", 3, None)]
    ingress = core.open_request_ingress()
    under_way(lambda: user(ingress.authorize(token)), lambda: user(ingress.authorize(token)), decisions)
    finish()
    """, env=SERVICES_ENV)
    assert [(f["helper"], f["next"]) for f in found] == [("u-1", "u-1"), ("u-1", "u-2"), ("u-1", "u-1")]
    for f in found:
        assert f["raised"] == "KeyboardInterrupt" and f["late"] < 0.5, f
        assert f["requests"] == 1, f


def test_a_handler_calling_back_in_during_its_own_key_fetch_or_binding_decision(interrupted):
    # The main thread's authorize is fetching the keys (answered after
    # 1.5 s), or, with the keys known, deciding the binding (answered after
    # 1.5 s), when a handler run 0.3 s in calls the same ingress: a call that
    # would wait for that work is refused at once with the nested
    # RuntimeError, and one that needs none of it is answered. The main
    # thread's call then gets its right answer from one request of each.
    found = interrupted(SERVICES, """
    import signal
    def in_handler(ingress, token, during):
        seen = []
        def handler(signum, frame):
            for name, call in (("verify", lambda: ingress.verify(token).user_id),
                               ("authorize", lambda: ingress.authorize(token).identity.user_id)):
                start = time.monotonic()
                try:
                    result = repr(call())
                except Exception as e:
                    result = f"{type(e).__name__}: {e}"
                seen.append({"call": name, "result": result, "took": time.monotonic() - start})
        fetches, decisions = services.jwks.fetches, len(services.account.requests)
        previous = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            answer = ingress.authorize(token).identity.user_id
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        print(json.dumps({"during": during, "answer": answer, "seen": seen,
                          "fetches": services.jwks.fetches - fetches,
                          "decisions": len(services.account.requests) - decisions}))

    services.jwks.delay = 1.5
    in_handler(core.open_request_ingress(), services.signer.mint(user="u-1"), "key fetch")
    services.jwks.delay = 0
    ingress = core.open_request_ingress()
    ingress.verify(services.signer.mint(user="warm"))
    services.account.script = [("hang", 1.5, None)]
    in_handler(ingress, services.signer.mint(user="u-2"), "binding decision")
    finish()
    """, env=SERVICES_ENV)
    refused = "RuntimeError: Cannot call synchronous `{}` while another synchronous zelk-native operation"
    fetch, decision = found
    assert (fetch["during"], fetch["answer"], fetch["fetches"], fetch["decisions"]) == ("key fetch", "u-1", 1, 1)
    assert [s["result"].startswith(refused.format(s["call"])) for s in fetch["seen"]] == [True, True], fetch
    assert (decision["during"], decision["answer"], decision["fetches"], decision["decisions"]) == (
        "binding decision", "u-2", 0, 1)
    assert decision["seen"][0]["result"] == "'u-2'", decision
    assert decision["seen"][1]["result"].startswith(refused.format("authorize")), decision
    for f in found:
        for seen in f["seen"]:
            assert seen["took"] < 1, f


@pytest.mark.parametrize(
    "user_id, sent",
    [
        ("../admin", "..%2Fadmin"),
        ("u?authorization_context=other#", "u%3Fauthorization_context%3Dother%23"),
        ("a b/c", "a%20b%2Fc"),
        ("ü", "%C3%BC"),
        (".", None),
        ("..", None),
    ],
)
def test_user_id_is_one_path_segment(service_access, user_id, sent):
    result = core.open_request_ingress().authorize(service_access.signer.mint(user=user_id))
    if sent is None:
        assert result.reason == "tenant_binding_rejected"
        assert service_access.account.requests == []
    else:
        assert result.identity.user_id == user_id
        (request,) = service_access.account.requests
        assert request["path"] == BINDING_PATH.format(sent)
        assert urllib.parse.unquote(request["path"].split("/")[3]) == user_id


def test_expired_token_within_leeway_is_refused_as_expired(service_access):
    ingress = core.open_request_ingress()
    assert ingress.authorize(service_access.signer.mint(exp_in=-10)).reason == "jwt_expired"
    assert ingress.authorize(service_access.signer.mint(exp_in=-100)).reason == "jwt_verification_failed"
    assert ingress.authorize("garbage").reason == "jwt_verification_failed"
    assert service_access.account.requests == []


def test_credential_without_api_key(service_access):
    core._set_service_credential(None, "tenant-1", "Tenant One", "single-user")
    ingress = core.open_request_ingress()
    assert ingress.secured is False
    assert ingress.authorize(service_access.signer.mint()).reason == "tenant_binding_rejected"
    assert service_access.account.requests == []


def test_services_disabled_single_user(service_access):
    core._set_saas_services_disabled(True)
    ingress = core.open_request_ingress()
    assert repr(ingress) == "RequestIngress(tenant=tenant-1, secured=false)"
    who = ingress.authorize("").identity
    assert (who.source, who.user_id, who.tenant_id, who.tenant_name, who.expires_at) == (
        "single_user", "disabled_saas_services_test_user", "disabled_saas_services_test_tenant", "Tenant One", 0.0)
    ctx = ingress.single_user_context("me", "mine")
    assert (ctx.source, ctx.user_id, ctx.tenant_id, ctx.tenant_name) == ("single_user", "me", "mine", "")
    core._set_saas_services_disabled(False)
    assert repr(core.open_request_ingress()) == "RequestIngress(tenant=tenant-1, secured=true)"
    with pytest.raises(ValueError, match="^single-user request contexts are only available when SaaS services"):
        ingress.single_user_context("me", "mine")
    assert service_access.account.requests == []


def test_ingress_needs_a_credential_and_pinned_values(service_access):
    with pytest.raises(ValueError, match="^refusing JWKS URL"):
        core.open_request_ingress(jwks_url="https://evil.test/jwks.json")
    core._clear_service_credential()
    with pytest.raises(RuntimeError, match="no service credential"):
        core.open_request_ingress()


SECRET = b"operator-secret"


@pytest.fixture
def hmac_ingress(service_access):
    core._set_request_token_scheme("hmac")
    return core.open_request_ingress(auth_secret=SECRET.decode())


def test_hmac_needs_a_secret(service_access):
    core._set_request_token_scheme("hmac")
    with pytest.raises(ValueError, match="non-empty auth_secret"):
        core.open_request_ingress()
    with pytest.raises(ValueError, match="^refusing JWT audience"):
        core.open_request_ingress(auth_secret="s", audience="x")
    with pytest.raises(ValueError):
        core._set_request_token_scheme("HMAC")


def test_hmac_valid_token(hmac_ingress):
    now = str(int(time.time()))
    who = hmac_ingress.authorize(hmac_token(SECRET, now)).identity
    assert (who.source, who.user_id, who.tenant_id, who.tenant_name) == ("shared", "dashboard", "tenant-1", "Tenant One")
    assert hmac_ingress.verify(hmac_token(SECRET, now)).tenant_name == ""
    assert hmac_ingress.verify(hmac_token(b"other", now)) is None
    # Upper-case hex is the same signature.
    t, sig = hmac_token(SECRET, now).split(".")
    assert hmac_ingress.authorize(f"{t}.{sig.upper()}").identity is not None


def test_hmac_skew_is_decided_before_the_signature(hmac_ingress):
    then = int(time.time()) - 301
    for token in (hmac_token(SECRET, str(then)), f"{then}.zz"):
        result = hmac_ingress.authorize(token)
        server, token_time, diff, allowed = result.skew
        assert (token_time, allowed, result.identity, result.reason) == (float(then), 300.0, None, None)
        assert diff == pytest.approx(server - token_time) and diff > 300


def test_hmac_time_text_is_signed_as_received(hmac_ingress):
    now = str(int(time.time()))
    assert hmac_ingress.authorize(hmac_token(SECRET, "+" + now, signed_text="+" + now)).identity is not None
    assert hmac_ingress.authorize(hmac_token(SECRET, "+" + now, signed_text=now)).reason == "hmac_signature_mismatch"
    assert hmac_ingress.authorize(hmac_token(SECRET, "0" + now, signed_text=now)).reason == "hmac_signature_mismatch"


@pytest.mark.parametrize(
    "make",
    [
        lambda now, sig: now + sig,  # no "."
        lambda now, sig: f"{now}.{sig[:-2]}",  # 31 bytes
        lambda now, sig: f"{now}.{sig}00",  # 33 bytes
        lambda now, sig: f"{now}.{sig[:-1]}",  # odd length
        lambda now, sig: f"{now}.{sig[:-1]}g",  # not hex
        lambda now, sig: f"{now}.",
        lambda now, sig: f".{sig}",
        lambda now, sig: f"{now}x.{sig}",
        lambda now, sig: f"{now}.0.{sig}",
        lambda now, sig: f"++{now}.{sig}",
        lambda now, sig: f" {now}.{sig}",
        lambda now, sig: f"99999999999999999999.{sig}",  # beyond 64 bits
        lambda now, sig: "",
    ],
)
def test_hmac_malformed_tokens(hmac_ingress, make):
    now = str(int(time.time()))
    sig = hmac_token(SECRET, now).split(".")[1]
    assert hmac_ingress.authorize(make(now, sig)).reason == "hmac_signature_mismatch"


def test_no_secret_reaches_logs_or_errors(service_access, capture_auth_logs):
    token = service_access.signer.mint()
    signature = token.rsplit(".", 1)[1]
    server = ResetServer()
    texts = []
    try:
        core._test_set_pinned("prod", account_service_url=server.base + "/api")
        assert core.open_request_ingress().authorize(token).unavailable
        with pytest.raises(ValueError) as bad_header:
            core.user_setting("get", "u", "s", "k", jwt="a\r\nX-Injected: 1")
        texts.append(str(bad_header.value))
    finally:
        server.close()
    texts += capture_auth_logs()
    assert texts
    for text in texts:
        for secret in ("test-api-key", token, signature, "X-Injected"):
            assert secret not in text


def _run_in_child(call, within):
    """Forks; the child calls `_reset_after_fork()` and then `call()`, and ends
    with 0 when `call()` answered True. Answers the child's exit code, or
    "killed" when it was still running after `within` seconds."""
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            core._reset_after_fork()
            code = 0 if call() else 1
        finally:
            os._exit(code)
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "killed"


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("api, under_way", [
    ("JwtVerifier.verify", "key document fetch"),
    ("RequestIngress.authorize", "key document fetch"),
    ("RequestIngress.authorize", "tenant binding"),
])
def test_forked_child_decides_what_its_parent_had_under_way(service_access, api, under_way):
    """A thread's key-document fetch, or its tenant-binding decision, is under
    way when the process forks: the child decides the same token itself,
    within the fetch's time limit, and correctly."""
    jwks, account = service_access.jwks, service_access.account
    checker = core.JwtVerifier() if api == "JwtVerifier.verify" else core.open_request_ingress()
    token = service_access.signer.mint(user="u-7")

    def decided():
        if api == "JwtVerifier.verify":
            answer = checker.verify(token)
            return answer and answer[0]
        identity = checker.authorize(token).identity
        return identity and (identity.user_id, identity.user_full_name)

    full = "u-7" if api == "JwtVerifier.verify" else ("u-7", "Ada Lovelace")
    # The parent's thread is held at its first request; the child's are
    # answered at once (the held binding then answers "{}": no full name).
    if under_way == "key document fetch":
        jwks.delay = 3.0
    else:
        account.script = [("hang", 3.0, None)]
    parent = []
    thread = threading.Thread(target=lambda: parent.append(decided()))
    thread.start()
    held = (lambda: jwks.fetches >= 1) if under_way == "key document fetch" else (lambda: len(account.requests) >= 1)
    deadline = time.monotonic() + 10
    while not held() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert held()
    jwks.delay = 0.0
    try:
        assert _run_in_child(lambda: decided() == full, within=8.0) == 0
    finally:
        thread.join()
    assert parent == [full if under_way == "key document fetch" else ("u-7", "")]
