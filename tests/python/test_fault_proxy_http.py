"""HTTP reads through the fault proxy in front of a plain loopback HTTP server.

A cut, short or refused body is never returned as data, every failure is an
OSError or TimeoutError with a text naming the URL, an awaitable's time limit
ends the transfer itself, and descriptors and threads come back to where they
were.
"""

import asyncio
import time

import pytest

import _zelknative._core as core
from fault_proxy import Baseline, FaultProxy, script_server, wait_until

BODY = bytes(range(256)) * 1024  # 256 KiB: many reads and writes on each side
# Long enough to be received straight into the bytes object that the read returns.
LARGE = bytes(range(256)) * 5 * 1024

# The server runs in a process of its own, so that this process's descriptors
# and threads are the module's (and the proxy's, which it names).
SERVER = r"""
import http.server, sys
BODY = bytes(range(256)) * 1024
LARGE = bytes(range(256)) * 5 * 1024

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(BODY), 65536):
                part = BODY[i:i + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        body = LARGE if self.path == "/large" else BODY
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the proxy cuts connections on purpose

srv = Server(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
"""


@pytest.fixture(scope="module")
def server():
    with script_server(SERVER) as url:
        yield url


@pytest.fixture
def proxy(server):
    with FaultProxy(server) as p:
        yield p


@pytest.fixture
def reg(process_state):
    return core.UrlAdapterRegistry()


# (faults, text the failure carries); the HTTP store retries nothing, so each
# fault reaches the caller once.
FAILURES = [
    (dict(reset_after=1000), "http read_binary failed"),
    (dict(reset_after=0), "http read_binary failed"),
    (dict(drop=True), "http read_binary failed"),
    (dict(close_after=len(BODY) - 1), "http read_binary failed"),
    (dict(close_after=70000), "http read_binary failed"),
    (dict(status=503, times=1), "HTTP 503"),
    (dict(status=500), "HTTP 500"),
]


@pytest.mark.parametrize("path", ["/plain", "/chunked", "/large"])
@pytest.mark.parametrize("faults, text", FAILURES)
def test_a_cut_or_refused_body_is_never_data(reg, proxy, path, faults, text):
    url = proxy.url + path
    body = LARGE if path == "/large" else BODY
    assert reg.read_binary(url) == body
    proxy.set(**faults)
    with pytest.raises(OSError) as info:
        reg.read_binary(url)
    assert text in str(info.value) and url in str(info.value)
    proxy.set()
    assert reg.read_binary(url) == body


@pytest.mark.parametrize("path", ["/plain", "/large"])
@pytest.mark.parametrize("faults, text", FAILURES)
async def test_a_cut_or_refused_body_is_never_data_awaited(reg, proxy, path, faults, text):
    url = proxy.url + path
    proxy.set(**faults)
    with pytest.raises(OSError) as info:
        await reg.read_binary_async(url, timeout=20)
    assert text in str(info.value) and url in str(info.value)
    assert not isinstance(info.value, TimeoutError)


@pytest.mark.parametrize("faults", [dict(header_delay=0.5), dict(rate_down=256 * 1024)],
                         ids=["late-headers", "slow-body"])
def test_slow_but_moving_answers_arrive_whole(reg, proxy, faults):
    proxy.set(**faults)
    assert reg.read_binary(proxy.url + "/plain") == BODY


@pytest.mark.parametrize("faults", [dict(header_delay=30), dict(rate_down=1)], ids=["stalled-headers", "one-byte-a-second"])
async def test_the_time_limit_ends_the_transfer(reg, proxy, faults):
    url = proxy.url + "/plain"
    assert await reg.read_binary_async(url) == BODY
    proxy.set(**faults)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"zelk-native read on .*/plain exceeded 0\.500s timeout"):
        await reg.read_binary_async(url, timeout=0.5)
    assert time.monotonic() - started < 5
    # The dropped transfer lets go of its connection rather than reading on.
    assert await asyncio.to_thread(wait_until, lambda: proxy.in_flight() == 0, 10)


def test_descriptors_and_threads_return_after_faults(reg, proxy):
    # Sync, with a loop per awaited call: a helper thread of the test's own
    # (asyncio.to_thread) would stay and count as the module's.
    url = proxy.url + "/plain"

    async def awaited(timeout):
        return await reg.read_binary_async(url, timeout=timeout)

    def round_of_faults():
        for faults in [f for f, _ in FAILURES] + [dict(header_delay=30)]:
            proxy.set(**faults)
            with pytest.raises(OSError):
                asyncio.run(awaited(0.3))
            if "header_delay" not in faults:
                proxy.set(**faults)
                with pytest.raises(OSError):
                    reg.read_binary(url)
        proxy.set()
        assert reg.read_binary(url) == BODY

    # The first round makes what the module keeps for good (pools, timers, cached
    # connections); later rounds must leave nothing more behind.
    round_of_faults()
    base = Baseline(proxy)
    for _ in range(3):
        round_of_faults()
    assert base.returned() == ([], [])


def test_closing_the_proxy_while_clients_connect_leaves_no_transport_to_fail_later(monkeypatch):
    # Connections accepted as the proxy closes must be closed with it, not
    # found half-made by a finaliser in some later test.
    import gc
    import socket
    import sys
    import threading

    failed = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: failed.append(repr(u.exc_value)))
    upstream = socket.socket()
    upstream.bind(("127.0.0.1", 0))
    upstream.listen(64)
    try:
        for _ in range(10):  # each round closes the proxy under four connecting threads
            proxy = FaultProxy(f"http://127.0.0.1:{upstream.getsockname()[1]}").start()
            stop = threading.Event()

            def connecting():
                while not stop.is_set():
                    try:
                        socket.create_connection(("127.0.0.1", proxy.port), timeout=1).close()
                    except OSError:
                        pass

            threads = [threading.Thread(target=connecting) for _ in range(4)]
            for t in threads:
                t.start()
            time.sleep(0.005)
            proxy.close()
            stop.set()
            for t in threads:
                t.join()
            gc.collect()
    finally:
        upstream.close()
    assert failed == []
