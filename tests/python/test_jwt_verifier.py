"""JwtVerifier: RS256 bearer tokens against the identity provider's JWKS document."""

import base64
import hashlib
import hmac
import json
import logging
import random
import threading
import time

import pytest

import _zelknative._core as core
from auth_support import AUDIENCE, RsaSigner, b64json, b64url, dead_port
from interrupt_support import SERVICES, SERVICES_ENV


def test_valid_token_answers_user_and_expiry_and_keys_are_cached(service_access):
    verifier = core.JwtVerifier()
    token = service_access.signer.mint(user="u-42", exp_in=600)
    user, expires_at = verifier.verify(token)
    assert user == "u-42"
    assert isinstance(expires_at, float) and abs(expires_at - (time.time() + 600)) < 5
    assert verifier.verify(service_access.signer.mint(user="u-43")) == ("u-43", pytest.approx(time.time() + 3600, abs=5))
    assert service_access.jwks.fetches == 1


@pytest.mark.parametrize(
    "exp_in, aud, ok",
    [
        (-30, AUDIENCE, True),  # within the 60-second leeway
        (-120, AUDIENCE, False),
        (600, [AUDIENCE, "other"], True),
        (600, ["other", "else"], False),
    ],
)
def test_leeway_and_audience_forms(service_access, exp_in, aud, ok):
    token = service_access.signer.mint(exp_in=exp_in, aud=aud)
    assert (core.JwtVerifier().verify(token) is not None) is ok


def _forge(signer: RsaSigner, head: dict, body: dict, sig: bytes) -> str:
    return f"{b64json(head)}.{b64json(body)}.{b64url(sig)}"


def _attacks(signer: RsaSigner):
    now = int(time.time())
    head = {"alg": "RS256", "typ": "JWT", "kid": signer.kid}
    body = {"aud": AUDIENCE, "exp": now + 600, "zelk:user_id": "mallory"}
    good = signer.mint(body)
    h, p, s = good.split(".")
    hs_input = f"{b64json(dict(head, alg='HS256'))}.{b64json(body)}".encode()
    hs_sig = hmac.new(signer.public_pem(), hs_input, hashlib.sha256).digest()
    std_b64 = base64.b64encode(base64.urlsafe_b64decode(s + "==")).decode()
    return {
        "alg_none": f"{b64json(dict(head, alg='none'))}.{b64json(body)}.",
        "hs256_with_public_key": f"{hs_input.decode()}.{b64url(hs_sig)}",
        "rs512_header": signer.mint(body, header=dict(head, alg="RS512"), alg="RS512"),
        "missing_kid": signer.mint(body, header={"alg": "RS256", "typ": "JWT"}),
        "unknown_kid": signer.mint(body, header=dict(head, kid="nobody")),
        "wrong_key": RsaSigner("other-key").mint(body, header=head),
        "expired_beyond_leeway": signer.mint(dict(body, exp=now - 61 - 5)),
        "exp_as_string": signer.mint(dict(body, exp=str(now + 600))),
        "exp_as_float": signer.mint(dict(body, exp=now + 600.5)),
        "exp_negative": signer.mint(dict(body, exp=-1)),
        "exp_missing": signer.mint({"aud": AUDIENCE, "zelk:user_id": "mallory"}),
        "audience_missing": signer.mint({"exp": now + 600, "zelk:user_id": "mallory"}),
        "audience_wrong": signer.mint(dict(body, aud="someone-else")),
        "audience_array_without_it": signer.mint(dict(body, aud=["a", "b"])),
        "user_id_missing": signer.mint({"aud": AUDIENCE, "exp": now + 600}),
        "user_id_empty": signer.mint(dict(body, **{"zelk:user_id": ""})),
        "user_id_not_text": signer.mint(dict(body, **{"zelk:user_id": 7})),
        "tampered_payload": f"{h}.{b64json(dict(body, **{'zelk:user_id': 'admin'}))}.{s}",
        "truncated_signature": f"{h}.{p}.{s[:-8]}",
        "padded_base64": f"{h}.{p}.{s}==",
        "non_url_base64": f"{h}.{p}.{std_b64}",
        "stray_bits_in_last_char": f"{h}.{p}.{s[:-1]}{'B' if s[-1] == 'A' else chr(ord(s[-1]) ^ 1)}",
        "two_segments": f"{h}.{p}",
        "four_segments": f"{good}.{s}",
        "empty": "",
        "one_mib": f"{h}.{'A' * (1 << 20)}.{s}",
        "header_not_json": f"{b64url(b'not json')}.{p}.{s}",
        "header_array": f"{b64url(b'[1,2]')}.{p}.{s}",
    }


ATTACKS = list(_attacks(RsaSigner("key-1")).keys())


@pytest.mark.parametrize("name", ATTACKS)
def test_attack_table_is_refused(service_access, name):
    token = _attacks(service_access.signer)[name]
    verifier = core.JwtVerifier()
    assert verifier.verify(token) is None
    # The same key still verifies a good token afterwards.
    assert verifier.verify(service_access.signer.mint()) is not None


def test_small_rsa_key_is_refused(service_access):
    weak = RsaSigner("weak", bits=1024)
    service_access.jwks.keys.append(weak.jwk)
    assert core.JwtVerifier().verify(weak.mint()) is None


def test_key_with_exponent_one_is_skipped_and_its_forgeries_refused(service_access):
    # Under e = 1 a signature is the padded digest itself: no private key needed.
    signer = service_access.signer
    n_bytes = signer.key.public_key().public_numbers().n.to_bytes(256, "big")
    forged_key = {"kty": "RSA", "kid": "e-one", "n": b64url(n_bytes), "e": b64url(b"\x01")}
    service_access.jwks.keys.insert(0, forged_key)
    head = {"alg": "RS256", "typ": "JWT", "kid": "e-one"}
    body = {"aud": AUDIENCE, "exp": int(time.time()) + 600, "zelk:user_id": "mallory"}
    signing_input = f"{b64json(head)}.{b64json(body)}".encode()
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(signing_input).digest()
    padded = b"\x00\x01" + b"\xff" * (256 - 3 - len(digest_info)) + b"\x00" + digest_info
    verifier = core.JwtVerifier()
    assert verifier.verify(f"{signing_input.decode()}.{b64url(padded)}") is None
    # The document's other keys stay usable.
    assert verifier.verify(signer.mint()) is not None
    assert service_access.jwks.fetches == 1


def _modulus_anyone_can_sign_under(kind):
    """(n, phi(n)) of a 2048-bit modulus that is a prime or a prime's square."""
    if kind == "prime":
        p = RsaSigner("prime-source", bits=4096).key.private_numbers().p  # 2048 bits
        return p, p - 1
    p = RsaSigner("square-source", bits=2048).key.private_numbers().p  # 1024 bits, top two set
    return p * p, p * (p - 1)


@pytest.mark.parametrize("kind", ["prime", "square"])
def test_key_failing_the_public_key_check_is_skipped_and_its_forgeries_refused(service_access, kind):
    # With n's factors known, the private exponent follows: anyone can sign.
    n, phi = _modulus_anyone_can_sign_under(kind)
    assert n.bit_length() >= 2048
    d = pow(65537, -1, phi)
    size = (n.bit_length() + 7) // 8
    forged_key = {"kty": "RSA", "kid": "weak-modulus", "n": b64url(n.to_bytes(size, "big")), "e": "AQAB"}
    service_access.jwks.keys.insert(0, forged_key)
    head = {"alg": "RS256", "typ": "JWT", "kid": "weak-modulus"}
    body = {"aud": AUDIENCE, "exp": int(time.time()) + 600, "zelk:user_id": "mallory"}
    signing_input = f"{b64json(head)}.{b64json(body)}".encode()
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(signing_input).digest()
    padded = b"\x00\x01" + b"\xff" * (size - 3 - len(digest_info)) + b"\x00" + digest_info
    signature = pow(int.from_bytes(padded, "big"), d, n).to_bytes(size, "big")
    assert pow(int.from_bytes(signature, "big"), 65537, n) == int.from_bytes(padded, "big")
    verifier = core.JwtVerifier()
    assert verifier.verify(f"{signing_input.decode()}.{b64url(signature)}") is None
    # The good key beside it stays usable.
    assert verifier.verify(service_access.signer.mint()) is not None
    assert service_access.jwks.fetches == 1


def test_fetch_at_most_once_a_minute_on_misses(service_access):
    jwks = service_access.jwks
    verifier = core.JwtVerifier()
    assert verifier.verify(RsaSigner("k2").mint()) is None  # fetch 1: no such key yet
    assert jwks.fetches == 1
    jwks.keys.append(RsaSigner("k2").jwk)
    assert verifier.verify(RsaSigner("k2").mint()) is None  # throttled: no request
    assert verifier.verify(RsaSigner("k3").mint(header={"alg": "RS256"})) is None  # no kid: no request
    assert jwks.fetches == 1
    core._test_advance_monotonic(61)
    assert verifier.verify(RsaSigner("k2").mint()) is not None
    assert jwks.fetches == 2
    # A cached key never needs the document again.
    core._test_advance_monotonic(120)
    assert verifier.verify(service_access.signer.mint()) is not None
    assert jwks.fetches == 2


def test_rotation_key_published_ahead_is_taken_in_by_any_later_fetch(service_access):
    # A key published before a fetch comes in with it, even when a forged kid
    # spent that fetch; a kid keeps the first key it was fetched with.
    jwks = service_access.jwks
    verifier = core.JwtVerifier()
    next_key = RsaSigner("key-2")
    jwks.keys.append(next_key.jwk)
    assert verifier.verify(RsaSigner("forged").mint()) is None
    assert jwks.fetches == 1
    assert verifier.verify(next_key.mint(user="after-rotation"))[0] == "after-rotation"
    impostor = RsaSigner("key-2-impostor")
    impostor.kid = "key-2"
    jwks.keys[-1] = impostor.jwk
    core._test_advance_monotonic(61)
    assert verifier.verify(RsaSigner("forged-again").mint()) is None
    assert jwks.fetches == 2
    assert verifier.verify(impostor.mint()) is None
    assert verifier.verify(next_key.mint()) is not None


def test_concurrent_misses_share_one_fetch(service_access):
    jwks = service_access.jwks
    jwks.delay = 0.3
    verifier = core.JwtVerifier()
    barrier = threading.Barrier(10)
    results = []

    def run():
        barrier.wait()
        results.append(verifier.verify(service_access.signer.mint()))

    threads = [threading.Thread(target=run) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert jwks.fetches == 1
    assert all(r is not None for r in results) and len(results) == 10


@pytest.mark.parametrize("status, body", [(500, None), (200, b"{\"keys\": 5}"), (200, b"<html>")])
def test_failed_or_unparsable_jwks_warns_and_refuses(service_access, status, body, capture_auth_logs):
    service_access.jwks.status = status
    service_access.jwks.body = body
    assert core.JwtVerifier().verify(service_access.signer.mint()) is None
    messages = capture_auth_logs("zelk_auth::jwt")
    assert any(m.startswith("downloading JWKS from http://127.0.0.1:") for m in messages)
    assert any(m.startswith("failed to fetch JWKS:" if status != 200 else "failed to parse JWKS response:")
               for m in messages)


def test_unreachable_jwks_refuses_quickly(service_access):
    core._test_set_pinned("prod", jwks_url=f"http://127.0.0.1:{dead_port()}/.well-known/jwks.json")
    start = time.monotonic()
    assert core.JwtVerifier().verify(service_access.signer.mint()) is None
    assert time.monotonic() - start < 8


def test_ctrl_c_during_a_key_fetch_of_its_own_or_of_another_thread(interrupted):
    # Its own fetch (answered after 1.5 s) was sent, so it spent the minute's
    # allowance and goes on without the call: the next call takes its keys
    # without another request. A fetch of another thread (3 s) goes on for
    # that thread, and its keys serve the next call without another fetch.
    own, theirs = interrupted(SERVICES, """
    token = services.signer.mint(user="u-1")
    verifier = core.JwtVerifier()
    services.jwks.delay = 1.5
    found = outcome(lambda: verifier.verify(token), after=0.3)
    services.jwks.delay = 0
    found["next"] = verifier.verify(token)[0]
    found["fetches"] = services.jwks.fetches
    print(json.dumps(found))

    verifier = core.JwtVerifier()
    services.jwks.delay = 3
    helper = []
    t = threading.Thread(target=lambda: helper.append(verifier.verify(token)[0]))
    t.start()
    while services.jwks.fetches == 1:
        time.sleep(0.005)
    found = outcome(lambda: verifier.verify(token), after=0.3)
    t.join()
    found["helper"], found["next"], found["fetches"] = helper[0], verifier.verify(token)[0], services.jwks.fetches
    print(json.dumps(found))
    finish()
    """, env=SERVICES_ENV)
    for found in (own, theirs):
        assert found["raised"] == "KeyboardInterrupt" and found["late"] < 0.5, found
    assert (own["next"], own["fetches"]) == ("u-1", 1)
    assert (theirs["helper"], theirs["next"], theirs["fetches"]) == ("u-1", "u-1", 2)


def test_interrupted_key_fetches_spend_the_minutes_allowance(interrupted):
    # Ten verifications of tokens naming kids the document lacks, each ended
    # after 0.3 s by a handler raising TimeoutError, against a key server
    # slower than that: the first sends the minute's request, the rest wait
    # for it or find the minute spent. One request in all, for the verifier
    # and for an ingress alike.
    found = interrupted(SERVICES, """
    import signal
    from auth_support import RsaSigner
    forger = RsaSigner("unknown-0")
    def forged(i):
        forger.kid = f"unknown-{i}"
        return forger.mint()
    def timeout(signum, frame):
        raise TimeoutError()
    verifier, ingress = core.JwtVerifier(), core.open_request_ingress()
    calls = {"JwtVerifier.verify": lambda t: repr(verifier.verify(t)),
             "RequestIngress.authorize": lambda t: ingress.authorize(t).reason}
    services.jwks.delay = 1.0
    previous = signal.signal(signal.SIGALRM, timeout)
    try:
        for name, call in calls.items():
            before, answers = services.jwks.fetches, []
            for i in range(10):
                token = forged(i)
                signal.setitimer(signal.ITIMER_REAL, 0.3)
                try:
                    answers.append(call(token))
                except TimeoutError:
                    answers.append("TimeoutError")
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
            print(json.dumps({"call": name, "requests": services.jwks.fetches - before, "answers": answers}))
    finally:
        signal.signal(signal.SIGALRM, previous)
    finish()
    """, env=SERVICES_ENV)
    assert [f["call"] for f in found] == ["JwtVerifier.verify", "RequestIngress.authorize"]
    for f in found:
        assert f["requests"] == 1, f
        assert f["answers"][0] == "TimeoutError", f
        assert set(f["answers"]) <= {"TimeoutError", "None", "jwt_verification_failed"}, f


def test_a_handler_calling_back_in_during_its_own_key_fetch(interrupted):
    # A handler run 0.3 s into the main thread's fetch (answered after 1.5 s)
    # verifies on the same verifier: a token that would wait for that fetch
    # is refused at once with the nested RuntimeError, one whose key is known
    # is answered; the main thread's call then gets its right answer, from
    # its one request.
    (found,) = interrupted(SERVICES, """
    import signal
    from auth_support import RsaSigner
    verifier = core.JwtVerifier()
    warm = services.signer.mint(user="warm")
    verifier.verify(warm)
    core._test_advance_monotonic(61)
    fresh, other = RsaSigner("key-2"), RsaSigner("key-3")
    services.jwks.keys.append(fresh.jwk)
    token, unknown = fresh.mint(user="u-1"), other.mint()
    services.jwks.delay = 1.5
    seen = []
    def handler(signum, frame):
        for name, call in (("unknown kid", lambda: verifier.verify(unknown)),
                           ("the same token", lambda: verifier.verify(token)),
                           ("a known kid", lambda: verifier.verify(warm)[0])):
            start = time.monotonic()
            try:
                result = repr(call())
            except Exception as e:
                result = f"{type(e).__name__}: {e}"
            seen.append({"call": name, "result": result, "took": time.monotonic() - start})
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        answer = verifier.verify(token)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    print(json.dumps({"answer": answer[0], "seen": seen, "fetches": services.jwks.fetches}))
    finish()
    """, env=SERVICES_ENV)
    assert (found["answer"], found["fetches"]) == ("u-1", 2), found
    assert [s["call"] for s in found["seen"]] == ["unknown kid", "the same token", "a known kid"], found
    for s in found["seen"]:
        assert s["took"] < 1, s
    refused = "RuntimeError: Cannot call synchronous `verify` while another synchronous zelk-native operation"
    assert [s["result"].startswith(refused) for s in found["seen"]] == [True, True, False], found
    assert found["seen"][2]["result"] == "'warm'", found


def test_jwks_redirect_followed_on_the_same_scheme(service_access):
    from auth_support import JwksServer

    real = service_access.jwks
    front = JwksServer()
    try:
        front.redirect = real.url
        core._test_set_pinned("prod", jwks_url=front.url)
        assert core.JwtVerifier().verify(service_access.signer.mint()) is not None
        assert (front.fetches, real.fetches) == (1, 1)
    finally:
        front.close()


@pytest.mark.parametrize("fillers, ok", [(99, True), (100, False)])
def test_jwks_key_count_is_capped(service_access, capture_auth_logs, fillers, ok):
    jwks = service_access.jwks
    jwks.keys[:0] = [{"kid": f"filler-{i}", "kty": "RSA"} for i in range(fillers)]
    assert (core.JwtVerifier().verify(service_access.signer.mint()) is not None) is ok
    refusal = f"failed to parse JWKS response: the document holds {fillers + 1} keys, more than 100"
    assert (refusal in capture_auth_logs("zelk_auth::jwt")) is not ok


def _odd_modulus(bits: int, rng: random.Random) -> int:
    """An odd number of `bits` bits without a factor below 1,000: the public-key
    check takes it for a product of two large primes."""
    small = [p for p in range(3, 1000, 2) if all(p % q for q in range(3, int(p**0.5) + 1, 2))]
    while True:
        n = rng.getrandbits(bits) | (1 << (bits - 1)) | 1
        if all(n % p for p in small):
            return n


def test_jwks_of_large_moduli_is_taken_in_at_once(service_access):
    # Moduli over 8,192 bits are refused unchecked, and no key is checked
    # before a token names it.
    rng = random.Random(32)
    service_access.jwks.keys[:0] = [
        {"kty": "RSA", "kid": f"big-{i}", "n": b64url(_odd_modulus(16384, rng).to_bytes(2048, "big")), "e": "AQAB"}
        for i in range(20)
    ]
    verifier = core.JwtVerifier()
    start = time.monotonic()
    assert verifier.verify(service_access.signer.mint()) is not None
    assert verifier.verify(RsaSigner("big-3").mint()) is None
    assert time.monotonic() - start < 5
    assert service_access.jwks.fetches == 1


def test_refetch_does_not_hold_verifications_of_cached_keys(service_access):
    jwks = service_access.jwks
    verifier = core.JwtVerifier()
    token = service_access.signer.mint()
    assert verifier.verify(token) is not None
    core._test_advance_monotonic(61)
    jwks.delay = 3
    unknown = RsaSigner("k-new").mint()
    miss = threading.Thread(target=verifier.verify, args=(unknown,))
    miss.start()
    deadline = time.monotonic() + 10
    while jwks.fetches < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert jwks.fetches == 2
    for _ in range(5):
        assert verifier.verify(token) is not None
    assert miss.is_alive(), "a verification of a cached key waited for the refetch"
    miss.join()
    # The refetch took in nothing it already had, and throttles the next miss.
    assert verifier.verify(token) is not None
    assert verifier.verify(RsaSigner("k-other").mint()) is None
    assert jwks.fetches == 2


def test_jwks_document_over_one_mib_is_refused(service_access, capture_auth_logs):
    jwks = service_access.jwks
    jwks.body = json.dumps({"keys": jwks.keys, "padding": "x" * (1 << 20)}).encode()
    assert core.JwtVerifier().verify(service_access.signer.mint()) is None
    assert ("failed to parse JWKS response: the document is larger than 1048576 bytes"
            in capture_auth_logs("zelk_auth::jwt"))


def test_jwks_time_limit_covers_every_redirect_hop(service_access):
    from auth_support import JwksServer

    real = service_access.jwks
    # Five hops of 2 seconds each: every hop alone is well inside the limit.
    hops = [JwksServer() for _ in range(5)]
    try:
        for hop, following in zip(hops, hops[1:] + [real]):
            hop.delay, hop.redirect = 2.0, following.url
        core._test_set_pinned("prod", jwks_url=hops[0].url)
        start = time.monotonic()
        assert core.JwtVerifier().verify(service_access.signer.mint()) is None
        assert time.monotonic() - start < 12
        assert real.fetches == 0
    finally:
        for hop in hops:
            hop.close()


def test_constructor_accepts_only_pinned_values(service_access):
    dev = core.resolve_pinned("jwks_url", core.DEV_JWKS_URL)
    assert dev == core.DEV_JWKS_URL
    core.JwtVerifier(jwks_url=core.DEV_JWKS_URL, audience=core.PROD_IDENTITY_SERVICE_CLIENT)
    with pytest.raises(ValueError, match=r'^refusing JWKS URL "http://evil.test/jwks.json" — release builds'):
        core.JwtVerifier(jwks_url="http://evil.test/jwks.json")
    with pytest.raises(ValueError, match=r"^refusing JWT audience"):
        core.JwtVerifier(audience="someone")
    with pytest.raises(TypeError):
        core.JwtVerifier(jwks_url=5)


TLS_SCRIPT = r"""
import http.server, json, os, ssl, sys, threading
import _zelknative._core as core
sys.path.insert(0, {support!r})
from auth_support import RsaSigner

signer = RsaSigner("key-1")
hits = []
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        hits.append(self.path)
        body = json.dumps({{"keys": [signer.jwk]}}).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain({cert!r}, {key!r})
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
url = "https://127.0.0.1:%d/.well-known/jwks.json" % httpd.server_address[1]

# The system store (through SSL_CERT_FILE) trusts the server ...
import urllib.request
assert urllib.request.urlopen(url, context=ssl.create_default_context()).status == 200
hits.clear()
# ... service access does not.
core._test_set_pinned("prod", jwks_url=url)
print(core.JwtVerifier().verify(signer.mint()), hits)
"""


def test_tls_trusts_only_the_compiled_in_roots(tmp_path, run_python):
    if not hasattr(core, "_test_set_pinned"):
        pytest.skip("needs a build with ZELK_TEST_HOOKS")
    import datetime
    import ipaddress
    import os

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(key, hashes.SHA256())
    )
    cert_path, key_path = tmp_path / "cert.pem", tmp_path / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    support = os.path.dirname(os.path.abspath(__file__))
    proc = run_python(
        TLS_SCRIPT.format(support=support, cert=str(cert_path), key=str(key_path)),
        env={"SSL_CERT_FILE": str(cert_path), "SSL_CERT_DIR": str(tmp_path), "CURL_CA_BUNDLE": str(cert_path),
             "ZELK_RUNTIME_CONFIG": None},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "None []"
