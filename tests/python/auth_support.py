"""Local stand-ins for the hosted services of service access, on 127.0.0.1.

- `JwksServer`: serves a mutable JWKS key list, counts fetches, can delay,
  hold, fail or redirect.
- `AccountServer`: plays back scripted answers (or a default one) and records
  every request.
- `dead_port`, `ResetServer`, `SilentServer`: a port that refuses, a server
  that resets every connection, one that accepts and never answers.
- `RsaSigner`: an RSA key that mints RS256 tokens, with its JWK.
- `LocalServices`: service access of this process pointed at a JWKS server
  and an account server of its own.
"""

import base64
import hashlib
import hmac
import json
import socket
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

AUDIENCE = "zelk-dashboard-prod"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64json(obj) -> str:
    return b64url(json.dumps(obj, separators=(",", ":")).encode())


class RsaSigner:
    """An RSA key pair; `mint` makes a token signed by it."""

    _cache: dict = {}

    def __init__(self, kid: str, bits: int = 2048):
        key = RsaSigner._cache.get((kid, bits))
        if key is None:
            key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
            RsaSigner._cache[(kid, bits)] = key
        self.kid = kid
        self.key = key

    @property
    def jwk(self) -> dict:
        numbers = self.key.public_key().public_numbers()
        n = numbers.n.to_bytes((numbers.n.bit_length() + 7) // 8, "big")
        e = numbers.e.to_bytes((numbers.e.bit_length() + 7) // 8, "big")
        return {"kty": "RSA", "kid": self.kid, "use": "sig", "alg": "RS256", "n": b64url(n), "e": b64url(e)}

    def public_pem(self) -> bytes:
        return self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
        )

    def sign(self, data: bytes, hash_alg=None) -> bytes:
        return self.key.sign(data, padding.PKCS1v15(), hash_alg or hashes.SHA256())

    def mint(self, claims=None, *, header=None, user="user-1", exp_in=3600, aud=AUDIENCE, alg="RS256") -> str:
        head = {"alg": alg, "typ": "JWT", "kid": self.kid}
        if header is not None:
            head = header
        body = {"aud": aud, "exp": int(time.time()) + exp_in, "zelk:user_id": user}
        if claims is not None:
            body = claims
        signing_input = f"{b64json(head)}.{b64json(body)}".encode()
        sig = self.sign(signing_input, hashes.SHA512() if alg == "RS512" else None)
        return f"{signing_input.decode()}.{b64url(sig)}"


def hmac_token(secret: bytes, time_text: str, signed_text: str | None = None) -> str:
    mac = hmac.new(secret, (signed_text if signed_text is not None else time_text).encode(), hashlib.sha256)
    return f"{time_text}.{mac.hexdigest()}"


class _Server:
    """A threading HTTP server on an ephemeral loopback port."""

    def __init__(self, handler_cls):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler_cls)
        self.httpd.daemon_threads = True
        self.httpd.owner = self
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class _Quiet(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


class _JwksHandler(_Quiet):
    def do_GET(self):
        server = self.server.owner
        with server.lock:
            server.fetches += 1
            delay, status, keys, redirect = server.delay, server.status, list(server.keys), server.redirect
            before = server.before
        if before is not None:
            before()
        if delay:
            time.sleep(delay)
        if redirect:
            self.send_response(302)
            self.send_header("Location", redirect)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = json.dumps({"keys": keys}).encode() if status == 200 else b"nope"
        if server.body is not None:
            body = server.body
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class JwksServer(_Server):
    def __init__(self):
        self.lock = threading.Lock()
        self.keys: list = []
        self.fetches = 0
        self.delay = 0.0
        self.status = 200
        self.body: bytes | None = None
        self.redirect: str | None = None
        # Called before each answer (on the request's own thread): a gate
        # that holds it.
        self.before = None
        super().__init__(_JwksHandler)

    @property
    def url(self) -> str:
        return f"{self.base}/.well-known/jwks.json"


class _AccountHandler(_Quiet):
    def _serve(self):
        server = self.server.owner
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with server.lock:
            server.requests.append(
                {"method": self.command, "path": self.path, "headers": dict(self.headers.items()), "body": body}
            )
            answer = server.script.pop(0) if server.script else server.default
            server.cv.notify_all()
        if callable(answer):
            answer = answer(self)
        if answer is None:
            return
        status, payload, headers = answer
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload).encode()
        if status == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return
        if status == "cut":
            # Promises more than it sends, then closes mid-body.
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload) * 2 + 10))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return
        if status == "hang":
            time.sleep(payload)
            status, payload = 200, b"{}"
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_PUT = do_DELETE = _serve


class AccountServer(_Server):
    """Answers from `script` (first in, first out), then `default`.

    An answer is (status, body, headers); status "reset" resets the
    connection, "cut" sends half of a promised body, ("hang", seconds, None)
    answers after a pause. A callable gets the handler and returns an answer.
    """

    def __init__(self):
        self.lock = threading.Lock()
        self.cv = threading.Condition(self.lock)
        self.requests: list = []
        self.script: list = []
        self.default = (200, {"fullName": "Ada Lovelace", "email": "ada@example.test"}, None)
        super().__init__(_AccountHandler)

    def wait_requests(self, n: int, timeout: float = 10.0) -> bool:
        with self.cv:
            return self.cv.wait_for(lambda: len(self.requests) >= n, timeout)


def dead_port() -> int:
    """A loopback port that nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class _SocketServer:
    def __init__(self, on_accept):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.held = []
        self._on_accept = on_accept
        self._stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def _run(self):
        self.sock.settimeout(0.1)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted += 1
            self._on_accept(self, conn)

    def close(self):
        self._stop = True
        self.thread.join()
        for c in self.held:
            c.close()
        self.sock.close()


class ResetServer(_SocketServer):
    """Resets every connection as soon as the request arrives."""

    def __init__(self):
        def reset(server, conn):
            try:
                conn.settimeout(2)
                conn.recv(65536)
            except OSError:
                pass
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()

        super().__init__(reset)


class SilentServer(_SocketServer):
    """Accepts connections and never answers."""

    def __init__(self):
        super().__init__(lambda server, conn: server.held.append(conn))


class RedirectServer(_SocketServer):
    """Reads each request's whole head, whatever its size, and answers a 307 to `location`."""

    def __init__(self, location: str):
        def answer(server, conn):
            try:
                conn.settimeout(5)
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(1 << 16)
                    if not chunk:
                        break
                    head += chunk
                conn.sendall(
                    f"HTTP/1.1 307 Temporary Redirect\r\nLocation: {location}\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n".encode()
                )
            except OSError:
                pass
            conn.close()

        super().__init__(answer)


class LocalServices:
    """Service access pointed at local servers: a JWKS server serving the key
    of `signer`, an account server and a service credential (API key
    "test-api-key", tenant "tenant-1"). Test builds only; `close()` puts the
    pinned values, credential and deployment settings back."""

    def __init__(self, core):
        self.core = core
        self.jwks, self.account = JwksServer(), AccountServer()
        self.signer = RsaSigner("key-1")
        self.jwks.keys.append(self.signer.jwk)
        self.previous = core._test_set_pinned("prod", jwks_url=self.jwks.url,
                                              account_service_url=self.account.base + "/api")
        core._set_service_credential("test-api-key", "tenant-1", "Tenant One", "test")
        core._set_saas_services_disabled(False)
        core._set_request_token_scheme("jwt")

    def point(self, **pinned):
        """Points the pinned values (jwks_url, account_service_url) elsewhere."""
        self.core._test_set_pinned("prod", **pinned)

    def close(self):
        core = self.core
        core._test_set_pinned("prod", **self.previous)
        core._clear_service_credential()
        core._set_saas_services_disabled(False)
        core._set_request_token_scheme("jwt")
        self.jwks.close()
        self.account.close()
