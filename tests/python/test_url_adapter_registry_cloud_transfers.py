"""Transfers of the cloud stores through the fault-injecting proxy, against MinIO,
fake-gcs-server and Azurite on loopback: no total time-out on a transfer that
keeps moving, a stall limit on one that stops, retries of 429 answers, whole-body
checksums both ways, and a bounded connection cache.

The stall and connect limits come from ZELK_TEST_CLOUD_STALL_MS and
ZELK_TEST_CLOUD_CONNECT_MS, which only the test build reads.
"""

import asyncio
import os
import socket
import urllib.parse
import urllib.request
import uuid

import pytest

import _zelknative._core as core
from cloud_emulators import Recorder, azure_endpoint, gcs_endpoint, new_azure_container, new_gcs_bucket
from fault_proxy import FaultProxy

S3_BUCKET = os.environ.get("ZELK_TEST_S3_BUCKET")
needs_s3 = pytest.mark.skipif(not S3_BUCKET, reason="MinIO not running")
needs_gcs = pytest.mark.skipif(not gcs_endpoint(), reason="fake-gcs-server not running")
needs_azure = pytest.mark.skipif(not azure_endpoint(), reason="Azurite not running")
STORES = [pytest.param("s3", marks=needs_s3), pytest.param("gs", marks=needs_gcs),
          pytest.param("abfs", marks=needs_azure)]
# Each store's own endpoint variable, and what its value looks like behind the proxy.
ENDPOINT = {"s3": "AWS_ENDPOINT_URL", "gs": "STORAGE_EMULATOR_HOST", "abfs": "AZURE_STORAGE_BLOB_ENDPOINT"}

STALL_MS = 800


def new_root(scheme):
    if scheme == "s3":
        return f"s3://{S3_BUCKET}/transfers-{uuid.uuid4().hex[:8]}"
    return f"gs://{new_gcs_bucket()}" if scheme == "gs" else f"abfs://{new_azure_container()}"


@pytest.fixture
def proxied(cloud_reg, monkeypatch, request):
    """(root URL, proxy): the store of the parameter reached only through the proxy."""
    scheme = request.param
    root = new_root(scheme)
    upstream = os.environ[ENDPOINT[scheme]]
    with FaultProxy(upstream, rcvbuf=16384) as proxy:
        path = upstream.split("//", 1)[1].partition("/")[2]
        monkeypatch.setenv(ENDPOINT[scheme], proxy.url + ("/" + path if path else ""))
        monkeypatch.setenv("ZELK_TEST_CLOUD_STALL_MS", str(STALL_MS))
        monkeypatch.setenv("ZELK_TEST_CLOUD_CONNECT_MS", str(STALL_MS))
        cloud_reg.reset_cloud_cache(scheme)
        yield root, proxy


# ---- time limits ------------------------------------------------------------------------


@pytest.mark.parametrize("proxied", STORES, indirect=True)
def test_a_slow_steady_transfer_outlasts_every_limit(cloud_reg, proxied):
    # 1 MiB at 256 KiB/s: four seconds each way, five times the shrunk stall
    # and connect limits, and never a pause as long as either.
    root, proxy = proxied
    data = os.urandom(1024 * 1024)
    url = f"{root}/zelk-slow.bin"
    proxy.set(rate=256 * 1024)
    cloud_reg.write_binary(url, data)
    assert cloud_reg.read_binary(url) == data


@pytest.mark.parametrize("proxied", STORES, indirect=True)
@pytest.mark.parametrize("direction", ["read", "write"])
def test_a_transfer_that_stops_moving_times_out_and_says_how_far_it_came(cloud_reg, proxied, direction):
    root, proxy = proxied
    url = f"{root}/zelk-stuck.bin"
    data = os.urandom(4 * 1024 * 1024)
    if direction == "read":
        cloud_reg.write_binary(url, data)
        # One byte of the body, then nothing more (the connection stays open).
        proxy.set(rate_down=1e-6, only=lambda method, target: method == "GET" and "zelk-" in target)
        with pytest.raises(TimeoutError, match=f"no byte moved for {STALL_MS} ms.*1 response body bytes received"):
            cloud_reg.read_binary(url)
    else:
        proxy.set(rate_up=1e-6)
        with pytest.raises(TimeoutError, match=f"no byte moved for {STALL_MS} ms.* of {len(data)} request body"):
            cloud_reg.write_binary(url, data)


@pytest.mark.parametrize("proxied", [pytest.param("s3", marks=needs_s3)], indirect=True)
async def test_the_awaitable_timeout_still_bounds_a_moving_transfer(cloud_reg, proxied):
    root, proxy = proxied
    url = f"{root}/zelk-bounded.bin"
    cloud_reg.write_binary(url, b"x" * (512 * 1024))
    proxy.set(rate_down=64 * 1024)
    with pytest.raises(TimeoutError):
        await cloud_reg.read_binary_async(url, timeout=1.0)


# ---- retries ------------------------------------------------------------------------------


@pytest.mark.parametrize("proxied", STORES, indirect=True)
def test_too_many_requests_is_ridden_out_like_a_busy_server(cloud_reg, proxied):
    root, proxy = proxied
    url = f"{root}/zelk-busy.txt"
    proxy.set(status=429, times=2, only=lambda method, target: "zelk-" in target)
    cloud_reg.write_binary(url, b"after two refusals")
    proxy.set(status=429, times=2, only=lambda method, target: "zelk-" in target)
    assert cloud_reg.read_binary(url) == b"after two refusals"


# ---- checksums ----------------------------------------------------------------------------


@pytest.mark.parametrize("proxied", STORES, indirect=True)
@pytest.mark.parametrize("size", [100_000, 3 << 20], ids=["small", "into-bytes"])
def test_a_body_cut_short_with_consistent_framing_fails(cloud_reg, proxied, size):
    # 3 MiB bodies are received straight into the returned bytes object, and their
    # checksum is computed on the way in.
    root, proxy = proxied
    url = f"{root}/zelk-cut.bin"
    data = os.urandom(size)
    cloud_reg.write_binary(url, data)
    proxy.set(rewrite=lambda method, target, body: body[:-1000],
              only=lambda method, target: method == "GET" and "zelk-" in target)
    with pytest.raises(OSError, match="does not match the object's (crc32c|md5) checksum"):
        cloud_reg.read_binary(url)

    async def awaited():
        return await cloud_reg.read_binary_async(url)

    with pytest.raises(OSError, match="does not match the object's (crc32c|md5) checksum"):
        asyncio.run(awaited())
    proxy.set()
    assert cloud_reg.read_binary(url) == data
    assert asyncio.run(awaited()) == data


# fake-gcs-server stores an upload without checking its x-goog-hash.
@pytest.mark.parametrize("proxied", [pytest.param("s3", marks=needs_s3), pytest.param("abfs", marks=needs_azure)],
                         indirect=True)
def test_writes_carry_a_checksum_the_server_checks(cloud_reg, proxied):
    # The proxy damages one byte of the body on its way up; the request's own
    # checksum is what makes the server refuse it.
    root, proxy = proxied
    url = f"{root}/zelk-damaged.bin"
    data = b"checked " * 1000
    seen = {}

    def damage(method, target, body):
        seen["body"] = body
        return body[:10] + bytes([body[10] ^ 1]) + body[11:]

    proxy.set(rewrite_up=damage, only=lambda method, target: method in ("PUT", "POST") and "zelk-" in target)
    with pytest.raises(OSError):
        cloud_reg.write_binary(url, data)
    assert seen["body"] == data
    proxy.set()
    assert not cloud_reg.exists(url)
    cloud_reg.write_binary(url, data)
    assert cloud_reg.read_binary(url) == data


# ---- answers in their protocol's shape -----------------------------------------------------


def listing(method, target):
    return method == "GET" and ("prefix=" in target or "comp=list" in target)


# What each store's answer is replaced with, and which requests: a body that
# is well-formed but not the answer the protocol gives.
MISSHAPEN = [
    pytest.param("gs", "list", b'{"kind": "storage#object", "name": "d/x"}', marks=needs_gcs, id="gs-listing"),
    pytest.param("gs", "write", b"stored", marks=needs_gcs, id="gs-upload"),
    pytest.param("gs", "write", b'{"name": "another"}', marks=needs_gcs, id="gs-upload-other-object"),
    pytest.param("abfs", "list", b"<?xml version='1.0'?><Error><Code>Busy</Code></Error>", marks=needs_azure,
                 id="abfs-listing"),
    pytest.param("abfs", "copy", b"", marks=needs_azure, id="abfs-copy"),
    pytest.param("abfs", "write", b"", marks=needs_azure, id="abfs-put"),
]


@pytest.mark.parametrize("proxied, op, body", MISSHAPEN, indirect=["proxied"])
def test_an_answer_without_its_protocol_shape_is_an_error(cloud_reg, proxied, op, body):
    # The proxy answers in the server's place with 200 and a body (no
    # headers of the store's own, such as x-ms-copy-status).
    root, proxy = proxied
    cloud_reg.write_binary(f"{root}/d/x", b"x")
    if op == "list":
        proxy.set(answer=lambda *_: body, only=listing)
        with pytest.raises(OSError):
            cloud_reg.list_dir(f"{root}/d")
        with pytest.raises(OSError):
            cloud_reg.is_dir(f"{root}/d")
    elif op == "write":
        proxy.set(answer=lambda *_: body, only=lambda method, target: method in ("PUT", "POST"))
        with pytest.raises(OSError):
            cloud_reg.write_binary(f"{root}/d/new", b"payload")
    else:
        proxy.set(answer=lambda *_: body, only=lambda method, target: method == "PUT" and target.endswith("/d/y"))
        with pytest.raises(OSError, match="x-ms-copy-status"):
            cloud_reg.copy(f"{root}/d/x", f"{root}/d/y")
    proxy.set()
    assert [e.name for e in cloud_reg.list_dir(f"{root}/d")] == ["x"]


# ---- proxies of the environment -------------------------------------------------------------


@pytest.fixture
def env_proxy(monkeypatch):
    """A recorder that `on()` puts in every proxy variable curl reads for plain http
    (no exemption): it answers every request itself, so a request it took would
    seem to succeed. (The tests' own set-up requests, urllib's, would take it too.)"""
    with Recorder(lambda *_: (200, {}, b"")) as proxy:
        def on():
            for var in ("no_proxy", "NO_PROXY"):
                monkeypatch.delenv(var, raising=False)
            for var in ("http_proxy", "ALL_PROXY", "all_proxy"):
                monkeypatch.setenv(var, proxy.url)

        proxy.on = on
        yield proxy


@pytest.mark.parametrize("scheme", STORES)
def test_stores_on_a_loopback_endpoint_never_go_through_a_proxy(cloud_reg, env_proxy, scheme):
    # Their requests carry signatures, keys and tokens in plain http: they
    # go to the endpoint's address itself, and what they write is stored.
    root = new_root(scheme)
    env_proxy.on()
    url = f"{root}/pinned/a.bin"
    data = os.urandom(4096)
    cloud_reg.write_binary(url, data)
    assert cloud_reg.read_binary(url) == data
    assert [e.name for e in cloud_reg.list_dir(f"{root}/pinned")] == ["a.bin"]
    cloud_reg.copy(url, f"{root}/pinned/b.bin")
    assert cloud_reg.read_binary(f"{root}/pinned/b.bin") == data
    assert env_proxy.requests == []


@pytest.mark.parametrize("scheme", [pytest.param("s3", marks=needs_s3), pytest.param("abfs", marks=needs_azure)])
@pytest.mark.parametrize("host", ["127.1", "127.0.0.01", "loopback.example"])
def test_signed_stores_refuse_plain_http_to_other_hosts(cloud_reg, env_proxy, monkeypatch, scheme, host):
    # Another spelling of loopback is read apart by resolvers and proxies:
    # the store is not built, and nothing is sent anywhere.
    upstream = os.environ[ENDPOINT[scheme]]
    parts = urllib.parse.urlsplit(upstream)
    monkeypatch.setenv(ENDPOINT[scheme], f"http://{host}:{parts.port}{parts.path}")
    env_proxy.on()
    cloud_reg.reset_cloud_cache(scheme)
    with pytest.raises(OSError, match="carry credentials"):
        cloud_reg.write_binary(f"{scheme}://zelk-nowhere/x", b"x")
    assert env_proxy.requests == []


# ---- connections ----------------------------------------------------------------------------


def open_sockets():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


@needs_s3
async def test_idle_connections_after_a_burst_stay_bounded(cloud_reg):
    root = new_root("s3")
    urls = [f"{root}/burst/{i}" for i in range(40)]
    await asyncio.gather(*(cloud_reg.write_binary_async(u, b"x" * 1000) for u in urls))
    before = open_sockets()
    await asyncio.gather(*(cloud_reg.read_binary_async(urls[i % len(urls)]) for i in range(1200)))
    after = open_sockets()
    # The transfer threads keep at most 64 idle connections in all.
    assert after - before <= 64, (before, after)
