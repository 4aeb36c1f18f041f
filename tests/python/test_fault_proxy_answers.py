"""Answers that are not what a request asked for, through the fault proxy in
front of MinIO, fake-gcs-server, Azurite and a plain loopback HTTP server.

An answer sent unasked behind another on a kept-alive connection never passes
for a later request's; Content-Length lines that disagree, part of an object
(206) or none of it (204) are never the object; an answer far larger than
its request takes is refused without being taken in; hosts that hold every
request leave connections to a healthy one; and a server that only IPv6
reaches is found under the name localhost.
"""

import asyncio
import os
import time
import urllib.parse

import pytest

import _zelknative._core as core
from cloud_emulators import azure_endpoint, gcs_endpoint
from fault_proxy import FaultProxy, script_server, wait_until
from proxied_stores import S3_BUCKET, STORES, is_listing, is_write, object_get, point_at, proxied_store, upstream_of

UNASKED = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nunasked"
HUGE = 96 << 20


@pytest.fixture(params=STORES)
def store(request, process_state, monkeypatch):
    with proxied_store(request.param, monkeypatch) as s:
        yield s


@pytest.fixture
def reg(process_state):
    return core.UrlAdapterRegistry()


# The headers by which a store checks a whole object's body: a server's
# answer to part of an object carries none of them.
WHOLE_OBJECT_SUMS = ("x-amz-checksum-crc32c", "x-goog-hash", "content-md5", "etag")


def as_status(status, reason):
    def rewrite(first, headers):
        kept = [(k, v) for k, v in headers if k.lower() not in WHOLE_OBJECT_SUMS]
        if status == 204:
            kept = [(k, v) for k, v in kept if k.lower() not in ("content-length", "transfer-encoding")]
        else:
            kept.append(("Content-Range", "bytes 0-99/1000"))
        return f"HTTP/1.1 {status} {reason}", kept
    return rewrite


# ---- the stores ---------------------------------------------------------------------


@pytest.mark.parametrize("delay", [0.0, 0.2], ids=["at-once", "later"])
def test_an_unasked_answer_never_passes_for_another_request(store, reg, delay):
    objects = {f"{store.root}/o{i}": os.urandom(1000 + i) for i in range(16)}
    for url, data in objects.items():
        reg.write_binary(url, data)
    first = f"{store.root}/o0"

    def one_unasked_answer():
        sent = store.proxy.extras_sent
        store.proxy.set(extra_answer=UNASKED, extra_delay=delay, only=object_get, times=1)
        assert reg.read_binary(first) == objects[first]
        # It is on the connection before the next request goes.
        assert wait_until(lambda: store.proxy.extras_sent > sent)
        time.sleep(0.05)

    one_unasked_answer()
    store.proxy.set()
    for url, data in objects.items():
        assert reg.read_binary(url) == data
    one_unasked_answer()
    store.proxy.set(status=403, only=is_write)
    for i in range(16):
        with pytest.raises(OSError):
            reg.write_binary(f"{store.root}/w{i}", b"refused")


@pytest.mark.parametrize("status, reason", [(206, "Partial Content"), (204, "No Content")])
def test_part_of_an_object_or_none_is_never_the_object(store, reg, status, reason):
    url = f"{store.root}/whole"
    data = os.urandom(1000)
    reg.write_binary(url, data)
    store.proxy.set(rewrite=lambda m, t, body: body[:100], rewrite_head=as_status(status, reason), only=object_get)
    with pytest.raises(OSError, match=str(status)):
        reg.read_binary(url)
    store.proxy.set()
    assert reg.read_binary(url) == data


def test_a_listing_page_past_the_cap_is_refused_without_taking_it_in(store, reg):
    reg.write_binary(f"{store.root}/d/a", b"a")
    assert reg.list_dir(f"{store.root}/d")
    store.proxy.set(rewrite=lambda m, t, body: b"x" * HUGE, only=is_listing)
    before = store.proxy.sent_down
    with pytest.raises(OSError):
        reg.list_dir(f"{store.root}/d")
    # Refused at its announced length: what got out is what the sockets hold.
    assert store.proxy.sent_down - before < HUGE // 4


def test_a_root_configuration_past_the_cap_is_refused_without_taking_it_in(store, reg):
    reg.write_binary(f"{store.root}/p1/placeholder", b"x")
    store.proxy.set(answer=lambda m, t, body: b"k: v\n" * (HUGE // 5),
                    only=lambda m, t: m == "GET" and "config.zelk.yaml" in urllib.parse.unquote(t))
    engine = core.IndexEngine()
    try:
        engine.add_source("project", store.root, ["table", "run", "configfile"], interval=3600)
        assert wait_until(lambda: any(s["url"].endswith("config.zelk.yaml") for s in engine.skipped_urls), 30)
        skipped = [s for s in engine.skipped_urls if s["url"].endswith("config.zelk.yaml")]
        assert {s["reason"] for s in skipped} == {"MalformedContent"}
        assert store.proxy.sent_down < HUGE // 4
    finally:
        engine.stop()


@pytest.mark.parametrize("scheme", STORES)
def test_a_store_on_ipv6_loopback_is_reached_as_localhost(scheme, reg, monkeypatch):
    with FaultProxy(upstream_of(scheme), listen="::1") as proxy:
        root = point_at(scheme, monkeypatch, f"http://localhost:{proxy.port}")
        reg.reset_cloud_cache(scheme)
        try:
            reg.write_binary(f"{root}/d/six", b"over ::1")
            assert reg.read_binary(f"{root}/d/six") == b"over ::1"
            assert [e.name for e in reg.list_dir(f"{root}/d")] == ["six"]
            assert proxy.requests
        finally:
            reg.reset_cloud_cache(scheme)


@pytest.mark.skipif(not (S3_BUCKET and gcs_endpoint() and azure_endpoint()), reason="needs all three local servers")
async def test_two_held_stores_leave_connections_to_a_healthy_one(reg, monkeypatch):
    held = [FaultProxy(upstream_of(s)).start() for s in ("s3", "gs")]
    healthy = FaultProxy(upstream_of("abfs")).start()
    tasks = []
    try:
        roots = [point_at(s, monkeypatch, p.url) for s, p in zip(("s3", "gs", "abfs"), held + [healthy])]
        for s in ("s3", "gs", "abfs"):
            reg.reset_cloud_cache(s)
        for root in roots:
            reg.write_binary(f"{root}/obj", b"data")
        for proxy in held:
            proxy.set(header_delay=120)
        # More than any one host may hold: the rest wait for its connections.
        tasks = [asyncio.ensure_future(reg.read_binary_async(f"{root}/obj", timeout=150))
                 for root in roots[:2] for _ in range(128)]
        assert await asyncio.to_thread(wait_until, lambda: all(p.in_flight() >= 64 for p in held), 30)
        for _ in range(8):  # one on each of the stores' transfer threads
            assert await reg.read_binary_async(f"{roots[2]}/obj", timeout=10) == b"data"
    finally:
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        for p in held + [healthy]:
            p.close()
        for s in ("s3", "gs", "abfs"):
            reg.reset_cloud_cache(s)


# ---- plain HTTP ---------------------------------------------------------------------

# Each path's own body; run in a process of its own.
SERVER = r"""
import http.server, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"the body of " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass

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


def test_http_an_unasked_answer_never_passes_for_another_request(reg, proxy):
    # Later than the answer before it: curl itself drops a connection whose
    # answer came with more bytes behind it in one read.
    proxy.set(extra_answer=UNASKED, extra_delay=0.2, times=1)
    assert reg.read_binary(proxy.url + "/first") == b"the body of /first"
    assert wait_until(lambda: proxy.extras_sent == 1)
    time.sleep(0.05)
    for i in range(16):
        assert reg.read_binary(f"{proxy.url}/o{i}") == f"the body of /o{i}".encode()


def two_lengths(first, headers):
    n = int(next(v for k, v in headers if k.lower() == "content-length"))
    return first, headers + [("Content-Length", str(n - 7))]


def test_http_content_length_lines_that_disagree_are_an_error(reg, proxy):
    proxy.set(rewrite_head=two_lengths)
    with pytest.raises(OSError, match="Content-Length"):
        reg.read_binary(proxy.url + "/x")


@pytest.mark.parametrize("status, reason", [(206, "Partial Content"), (204, "No Content")])
def test_http_part_of_an_object_or_none_is_never_the_object(reg, proxy, status, reason):
    proxy.set(rewrite=lambda m, t, body: body[:5], rewrite_head=as_status(status, reason))
    with pytest.raises(OSError, match=f"HTTP {status}"):
        reg.read_binary(proxy.url + "/x")


@pytest.mark.parametrize("held_hosts", [2, 3])
async def test_http_held_hosts_leave_connections_to_a_healthy_one(reg, server, held_hosts):
    held = [FaultProxy(server).start() for _ in range(held_hosts)]
    tasks = []
    try:
        for p in held:
            p.set(header_delay=120)
        tasks = [asyncio.ensure_future(reg.read_binary_async(f"{p.url}/held", timeout=150))
                 for p in held for _ in range(40)]
        assert await asyncio.to_thread(wait_until, lambda: all(p.in_flight() >= 16 for p in held), 30)
        assert await reg.read_binary_async(server + "/healthy", timeout=10) == b"the body of /healthy"
    finally:
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        for p in held:
            p.close()
