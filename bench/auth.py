"""Bearer-token verification: `JwtVerifier.verify` of an RS256 token with a
cached key, and a cached `RequestIngress.authorize`, against PyJWT (with the
`cryptography` back end) verifying the same tokens with the same key, in
microseconds per call (best of several rounds). Then key-document fetches
that each bring 100 new keys (the most one document may hold) into one
verifier's growing cache: the time of a fetch stays flat as the cache grows.

The JWKS document and the tenant binding come from a loopback server that
this script starts; pointing service access at it needs a build with the test
hooks (`make bench` installs one).

Run: PYTHONPATH=<dir holding _zelknative> .venv/bin/python bench/auth.py
"""

import base64
import json
import threading
import time
import timeit
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt as pyjwt
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import _zelknative._core as core

NUMBER = 2000
ROUNDS = 7
FETCHES = 100


def best_us(fn, number=NUMBER) -> float:
    return min(timeit.repeat(fn, number=number, repeat=ROUNDS)) / number * 1e6


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def main() -> None:
    if not hasattr(core, "_test_set_pinned"):
        print("auth: skipped (needs a build with ZELK_TEST_HOOKS to serve the keys from loopback)")
        return
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    numbers = key.public_key().public_numbers()
    jwk = {"kty": "RSA", "kid": "bench", "n": b64(numbers.n.to_bytes(256, "big")),
           "e": b64(numbers.e.to_bytes(3, "big"))}
    served = {"jwks": {"keys": [jwk]}}

    class Services(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            data = json.dumps(served["jwks"] if "jwks" in self.path else {"fullName": "B", "email": "b@x.test"}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Services)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    previous = core._test_set_pinned("prod", jwks_url=base + "/jwks.json", account_service_url=base + "/api")
    core._set_service_credential("bench-key", "tenant", "Tenant", "bench")
    try:
        audience = core.PROD_IDENTITY_SERVICE_CLIENT
        claims = {"aud": audience, "exp": int(time.time()) + 3600, "zelk:user_id": "bench-user"}
        token = pyjwt.encode(claims, key, algorithm="RS256", headers={"kid": "bench"})
        public = key.public_key()

        verifier = core.JwtVerifier()
        assert verifier.verify(token)[0] == "bench-user"
        assert pyjwt.decode(token, public, algorithms=["RS256"], audience=audience)["zelk:user_id"] == "bench-user"
        ingress = core.open_request_ingress()
        assert ingress.authorize(token).identity.user_id == "bench-user"

        native_us = best_us(lambda: verifier.verify(token))
        pyjwt_us = best_us(lambda: pyjwt.decode(token, public, algorithms=["RS256"], audience=audience))
        cached_us = best_us(lambda: ingress.authorize(token), number=50000)

        grower = core.JwtVerifier()
        fetch_ms = []
        for batch in range(FETCHES):
            served["jwks"] = {"keys": [dict(jwk, kid=f"b{batch}-{i}") for i in range(100)]}
            fresh = pyjwt.encode(claims, key, algorithm="RS256", headers={"kid": f"b{batch}-99"})
            core._test_advance_monotonic(61)  # past the minute between fetches
            start = time.perf_counter()
            assert grower.verify(fresh)[0] == "bench-user"
            fetch_ms.append((time.perf_counter() - start) * 1e3)
    finally:
        core._clear_service_credential()
        core._test_set_pinned("prod", **previous)
        server.shutdown()
        server.server_close()
    print(f"RS256 verify       PyJWT + cryptography   {pyjwt_us:8.2f} us")
    print(f"RS256 verify       JwtVerifier.verify     {native_us:8.2f} us   ({pyjwt_us / native_us:.2f}x faster)")
    print(f"authorize, cached  RequestIngress         {cached_us:8.2f} us   ({pyjwt_us / cached_us:.0f}x faster than "
          f"a PyJWT verify)")
    first, last = sorted(fetch_ms[:10])[5], sorted(fetch_ms[-10:])[5]
    print(f"JWKS fetch of 100 new keys: {first:.2f} ms into a cache under 1,000 keys, {last:.2f} ms into one of "
          f"{100 * FETCHES:,} (medians of 10 fetches)")


if __name__ == "__main__":
    main()
