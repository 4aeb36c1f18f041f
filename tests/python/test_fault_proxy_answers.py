"""Answers that are not what a request asked for, through the fault proxy in
front of MinIO, fake-gcs-server, Azurite and a plain loopback HTTP server.

An answer sent unasked behind another on a kept-alive connection never passes
for a later request's; Content-Length lines that disagree, part of an object
(206) or, from a store, none of it (204) are never the object, while a plain
HTTP read takes every other 2xx; an answer far larger than its request takes
is refused without being taken in; one host may use a whole pool of
connections, and hosts that hold every request leave connections to a healthy
one; a signed URL's signature stays out of errors and logs; and a server that
only IPv6 reaches is found under the name localhost.
"""

import asyncio
import os
import time
import urllib.parse
import uuid

import pytest

import _zelknative._core as core
from cloud_emulators import Recorder, gcs_endpoint
from fault_proxy import FaultProxy, connections_to, descriptors, port_of, script_server, silent_listeners, wait_until
from proxied_stores import STORES, is_listing, is_write, object_get, point_at, proxied_store, upstream_of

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


async def drop_held(tasks, held):
    """Cancels the reads held by the proxies `held` and closes those."""
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    # The dropped reads end their connections before the proxies go.
    await asyncio.to_thread(wait_until, lambda: all(p.in_flight() == 0 for p in held), 10)
    for p in held:
        p.close()


# Reads of each held host: twelve for each of the eight transfer threads. Requests
# take the threads in turns, whoever sends them, so requests of other hosts sent
# meanwhile (a store's own, a retry after a refused or reset connection) shift a
# host's later reads to other threads. With eight a thread, two reads of another
# host after the fourth host's first twenty leave two threads with nine of its
# reads and two with seven, while the three hosts before fill the rest of every
# thread's pool: 62 start at once, not 64. Twelve leave every thread at least its
# share from the third host on (10, 8, 6, 5), and fewer than it before (32, 16),
# where all of them start.
HELD_READS = 12 * 8
# The fourth host's reads that take their threads before the store's own two.
FIRST_READS = 20


@pytest.mark.skipif(not gcs_endpoint(), reason="fake-gcs-server not running")
@pytest.mark.parametrize("held_hosts", [4, 6])
async def test_held_hosts_leave_connections_to_a_healthy_store(store, reg, monkeypatch, held_hosts):
    """Store endpoints that hold every request, each coming after the ones before
    took what they could: each gets its share of every transfer thread's pool (32)
    at once, also when another host's requests take threads among its own, and a
    store beside them is served at once, on every transfer thread."""
    url = f"{store.root}/obj"
    reg.write_binary(url, b"data")
    held = []
    tasks = []
    with descriptors(4096):
        try:
            for k in range(1, held_hosts + 1):
                # A bucket of its own behind each proxy: requests go nowhere else.
                proxy = FaultProxy(gcs_endpoint()).start()
                held.append(proxy)
                proxy.set(header_delay=120)
                monkeypatch.setenv("STORAGE_EMULATOR_HOST", proxy.url)
                bucket = f"held{k}-{uuid.uuid4().hex[:8]}"

                def held_reads(n):
                    return [asyncio.ensure_future(reg.read_binary_async(f"gs://{bucket}/obj", timeout=150))
                            for _ in range(n)]

                tasks += held_reads(FIRST_READS)
                if k == 4:
                    # Once those took their threads (at most three a thread, all below
                    # the share), two reads of the store take theirs, then the rest come.
                    assert await asyncio.to_thread(wait_until, lambda: proxy.in_flight() >= FIRST_READS, 30), (
                        k, proxy.in_flight())
                    assert await asyncio.gather(*[reg.read_binary_async(url, timeout=10) for _ in range(2)]) == [
                        b"data"] * 2
                tasks += held_reads(HELD_READS - FIRST_READS)
                share = 8 * min(HELD_READS // 8, 32 // k)
                # What the proxy saw tells reads waiting in the client from reads lost on the way.
                assert await asyncio.to_thread(wait_until, lambda: proxy.in_flight() >= share, 30), (
                    k, proxy.in_flight(), len(proxy.requests))
            started = time.monotonic()
            reads = [reg.read_binary_async(url, timeout=10) for _ in range(8)]
            assert await asyncio.gather(*reads) == [b"data"] * 8
            # Served at once, not after a held connection's stall limit (a minute);
            # the margin is for a loaded machine.
            assert time.monotonic() - started < 8
        finally:
            await drop_held(tasks, held)
            reg.reset_cloud_cache("gs")


def answer_every_get(method, path, headers, body):
    return (200, {}, b"data") if method == "GET" else (404, {}, b"")


@pytest.mark.parametrize("scheme", ["s3", "gs", "abfs"])
async def test_more_held_store_endpoints_than_the_ceiling_leave_a_healthy_one_its_connection(
        cloud_reg, scripted_env, scheme):
    """Two hundred endpoints that hold every read, one read of each on every transfer
    thread: more hosts than a thread's ceiling of 96 connections. A healthy endpoint
    beside them is still given a connection on each thread at once, not after a held
    one's stall limit (a minute)."""
    with descriptors(4096), silent_listeners(200) as held, Recorder(answer_every_get) as healthy:
        tasks = []
        try:
            for k, endpoint in enumerate(held):
                scripted_env(endpoint)
                url = f"{scheme}://held{k}/obj"
                # Builds the endpoint's client now, from this environment, without a request.
                cloud_reg.generate_self_authenticated_url(url, 60)
                tasks += [asyncio.ensure_future(cloud_reg.read_binary_async(url, timeout=120)) for _ in range(8)]
            ports = [port_of(u) for u in held]
            # Past the 768 connections that the ceilings of the eight threads allow.
            assert await asyncio.to_thread(wait_until, lambda: connections_to(*ports) >= 1000, 60), \
                connections_to(*ports)
            scripted_env(healthy.url)
            started = time.monotonic()
            reads = [cloud_reg.read_binary_async(f"{scheme}://healthy/obj", timeout=10) for _ in range(8)]
            assert await asyncio.gather(*reads) == [b"data"] * 8
            # At once; the margin is for a loaded machine.
            assert time.monotonic() - started < 3
        finally:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)


# ---- plain HTTP ---------------------------------------------------------------------

# Each path's own body; "/status/{code}..." answers with that status (204 with
# no body), "/slow..." after two seconds. Run in a process of its own.
SERVER = r"""
import http.server, sys, time

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"the body of " + self.path.encode()
        status = 200
        if self.path.startswith("/status/"):
            status = int(self.path.split("/")[2].split("?")[0])
        if self.path.startswith("/slow"):
            time.sleep(2)
        self.send_response(status)
        if status == 204:
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Room for every connection of a pool that opens at once.
    request_queue_size = 256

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


def test_http_part_of_an_object_is_never_the_object(reg, proxy):
    proxy.set(rewrite=lambda m, t, body: body[:5], rewrite_head=as_status(206, "Partial Content"))
    with pytest.raises(OSError, match="HTTP 206 Partial Content"):
        reg.read_binary(proxy.url + "/x")


# Every status from 200 to 299 is a success, 204's body empty; a 206 to a read
# that asked for no range is half an object, never the whole.
STATUSES = [(200, b"the body of /status/200"), (201, b"the body of /status/201"), (204, b""),
            (299, b"the body of /status/299"), (206, None), (404, None), (599, None)]


@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaited"])
def test_http_statuses_of_a_read(reg, server, awaited):
    async def read_async(url):
        return await reg.read_binary_async(url, timeout=30)

    for status, body in STATUSES:
        url = f"{server}/status/{status}"
        if body is None:
            with pytest.raises(OSError, match=f"HTTP {status} "):
                asyncio.run(read_async(url)) if awaited else reg.read_binary(url)
        else:
            assert (asyncio.run(read_async(url)) if awaited else reg.read_binary(url)) == body, status


async def test_http_many_reads_of_one_slow_host_use_the_whole_pool(reg, server):
    """With nothing else in the pool, 100 reads of a host that answers in two seconds
    are all served well inside their time-out."""
    reads = [reg.read_binary_async(f"{server}/slow/{i}", timeout=10) for i in range(100)]
    assert await asyncio.gather(*reads) == [f"the body of /slow/{i}".encode() for i in range(100)]


@pytest.mark.parametrize("held_hosts", [2, 4, 6])
async def test_http_held_hosts_leave_connections_to_a_healthy_one(reg, server, held_hosts):
    """Hosts that hold every request, each coming after the ones before took what
    they could: each gets its share of the pool of 64 at once, and a healthy host
    is served at once beside them."""
    held = [FaultProxy(server).start() for _ in range(held_hosts)]
    tasks = []
    try:
        for k, p in enumerate(held, start=1):
            p.set(header_delay=120)
            tasks += [asyncio.ensure_future(reg.read_binary_async(f"{p.url}/held", timeout=150))
                      for _ in range(64)]
            assert await asyncio.to_thread(wait_until, lambda: p.in_flight() >= 64 // k, 30), (k, p.in_flight())
        started = time.monotonic()
        assert await reg.read_binary_async(server + "/healthy", timeout=10) == b"the body of /healthy"
        # Served at once, not after a held connection's time-out (30 s); the
        # margin is for a loaded machine.
        assert time.monotonic() - started < 8
    finally:
        await drop_held(tasks, held)


async def test_http_more_held_hosts_than_the_ceiling_leave_a_healthy_one_its_connection(reg, server):
    """Two hundred hosts that hold every read, more than the 192 connections the pool
    opens for hosts below their share: a healthy host is still served at once, not
    after a held read's time-out (30 s)."""
    with descriptors(4096), silent_listeners(200) as held:
        tasks = [asyncio.ensure_future(reg.read_binary_async(f"{u}/held", timeout=60)) for u in held]
        try:
            ports = [port_of(u) for u in held]
            assert await asyncio.to_thread(wait_until, lambda: connections_to(*ports) >= 200, 15), \
                connections_to(*ports)
            started = time.monotonic()
            assert await reg.read_binary_async(server + "/healthy", timeout=10) == b"the body of /healthy"
            # At once; the margin is for a loaded machine.
            assert time.monotonic() - started < 3
        finally:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)


SIGNED = ("?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDSECRETKEYID%2F20240101%2Fus-east-1%2Fs3"
          "%2Faws4_request&X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"
          "&X-Amz-Security-Token=SESSIONSECRET&X-Amz-Signature=feedfacesignature")
SECRETS = ("AKIDSECRETKEYID", "SESSIONSECRET", "feedfacesignature")


def assert_no_secret(text):
    assert not any(s in text for s in SECRETS), text


@pytest.mark.parametrize("status", [403, 404])
def test_http_signed_url_refused_keeps_its_signature_out_of_errors_and_logs(reg, server, capture, status):
    url = f"{server}/status/{status}/key{SIGNED}"
    seen = capture("")
    core.set_log_filter({"zelk": "trace"})

    async def read_async():
        return await reg.read_binary_async(url, timeout=30)

    for read in (lambda: reg.read_binary(url), lambda: asyncio.run(read_async())):
        with pytest.raises(OSError) as raised:
            read()
        text = str(raised.value)
        assert_no_secret(text)
        assert f"HTTP {status} " in text
        # The rest of the URL stays as written.
        assert f"/status/{status}/key?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=<redacted>" in text, text
        assert "X-Amz-Expires=3600" in text and "X-Amz-Signature=<redacted>" in text, text
    # The module's own records of the URL and its failure: an indexer source
    # that follows the signed URL as its one configuration file. (Its skip
    # entries hold the URL as the caller gave it: data, not a message.)
    engine = core.IndexEngine()
    try:
        engine.add_source("file", url, ["configfile"], interval=3600)
        assert wait_until(lambda: engine.skipped_urls, 30)
    finally:
        engine.stop()
    assert core.flush_log(5)
    messages = [r.getMessage() for r in seen.records]
    assert any("X-Amz-Signature=<redacted>" in m for m in messages), messages
    for m in messages:
        assert_no_secret(m)


async def test_http_signed_url_timing_out_keeps_its_signature_out_of_the_error(reg, server):
    with pytest.raises(TimeoutError) as raised:
        await reg.read_binary_async(f"{server}/slow/key{SIGNED}", timeout=0.2)
    assert_no_secret(str(raised.value))
    assert "X-Amz-Signature=<redacted>" in str(raised.value)
