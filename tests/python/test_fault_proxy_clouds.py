"""The cloud stores through the fault proxy, in front of MinIO, fake-gcs-server and Azurite.

For read, write, list, copy and delete, blocking and awaitable: a cut or
short answer is never taken for success, a burst of busy answers and a lost
answer are ridden out by another attempt (every request here is idempotent), every failure is an OSError (or TimeoutError)
that names what failed, an awaitable's limit ends its transfer, and
descriptors and threads come back to their baseline.
"""

import asyncio
import base64
import hashlib
import json
import os
import re
import time
import urllib.parse
import uuid
from xml.sax.saxutils import escape as xml_escape

import pytest

import _zelknative._core as core
from cloud_emulators import crc32c_b64, gcs_endpoint, new_gcs_bucket
from fault_proxy import Baseline, FaultProxy, descriptors, silent_listeners, wait_until
from proxied_stores import S3_BUCKET, STORES, is_listing, is_write, object_get, proxied_store

@pytest.fixture(params=STORES)
def store(request, process_state, monkeypatch):
    with proxied_store(request.param, monkeypatch) as s:
        yield s


@pytest.fixture
def reg(store):
    return core.UrlAdapterRegistry()


DATA = os.urandom(300 * 1024)
# Long enough to be received straight into the bytes object that the read
# returns, which a broken attempt must never hand out and a retry must not
# reuse.
LARGE = os.urandom((2 << 20) + 17)


# Each operation: set-up (no faults), the call under faults, and the check of
# the store afterwards (no faults) given whether the call succeeded.
class Op:
    name: str
    only = staticmethod(lambda method, target: True)

    def prepare(self, reg, root):
        reg.write_binary(f"{root}/src/a", DATA)
        reg.write_binary(f"{root}/src/b", b"b")

    def call(self, reg, root):
        raise NotImplementedError

    async def call_async(self, reg, root, timeout=None):
        raise NotImplementedError

    def check(self, reg, root, result, ok):
        pass


class Read(Op):
    name = "read"
    only = staticmethod(object_get)

    def call(self, reg, root):
        return reg.read_binary(f"{root}/src/a")

    async def call_async(self, reg, root, timeout=None):
        return await reg.read_binary_async(f"{root}/src/a", timeout=timeout)

    def check(self, reg, root, result, ok):
        assert not ok or result == DATA


class ReadLarge(Read):
    id = "read-large"

    def prepare(self, reg, root):
        reg.write_binary(f"{root}/src/a", LARGE)

    def check(self, reg, root, result, ok):
        assert not ok or result == LARGE


class Write(Op):
    name = "write"
    only = staticmethod(lambda method, target: method in ("PUT", "POST"))

    def call(self, reg, root):
        return reg.write_binary(f"{root}/new", DATA)

    async def call_async(self, reg, root, timeout=None):
        return await reg.write_binary_async(f"{root}/new", DATA, timeout=timeout)

    def check(self, reg, root, result, ok):
        # Whatever happened, no partial object is left behind.
        if ok:
            assert reg.read_binary(f"{root}/new") == DATA
        elif reg.exists(f"{root}/new"):
            assert reg.read_binary(f"{root}/new") == DATA


class List(Op):
    name = "list"
    only = staticmethod(is_listing)

    def call(self, reg, root):
        return reg.list_dir(f"{root}/src")

    async def call_async(self, reg, root, timeout=None):
        return await reg.list_dir_async(f"{root}/src", timeout=timeout)

    def check(self, reg, root, result, ok):
        assert not ok or sorted((e.name, e.size) for e in result) == [("a", len(DATA)), ("b", 1)]


class Copy(Op):
    name = "copy"

    def call(self, reg, root):
        return reg.copy(f"{root}/src", f"{root}/dst")

    async def call_async(self, reg, root, timeout=None):
        return await reg.copy_async(f"{root}/src", f"{root}/dst", timeout=timeout)

    def check(self, reg, root, result, ok):
        if ok:
            assert reg.read_binary(f"{root}/dst/a") == DATA and reg.read_binary(f"{root}/dst/b") == b"b"
        for key in ("a", "b"):
            if reg.exists(f"{root}/dst/{key}"):
                assert reg.read_binary(f"{root}/dst/{key}") == reg.read_binary(f"{root}/src/{key}")


class Delete(Op):
    name = "delete"

    def call(self, reg, root):
        return reg.delete(f"{root}/src")

    async def call_async(self, reg, root, timeout=None):
        return await reg.delete_async(f"{root}/src", timeout=timeout)

    def check(self, reg, root, result, ok):
        assert not ok or reg.list_dir(f"{root}/src") == []


OPS = [Read(), ReadLarge(), Write(), List(), Copy(), Delete()]
OP_IDS = [getattr(op, "id", op.name) for op in OPS]


def run(op, reg, root, awaited, timeout=None):
    """Runs the call; answers (result, None) or (None, the exception)."""
    try:
        if awaited:
            return asyncio.run(op.call_async(reg, root, timeout)), None
        return op.call(reg, root), None
    except Exception as e:  # noqa: BLE001 - the exception is what the test looks at
        return None, e


def assert_clear_failure(e, store):
    assert isinstance(e, OSError), repr(e)
    text = str(e)
    assert store.scheme in text.lower() or store.root.split("://")[1].split("/")[0] in text, text
    assert len(text) < 2000, text


# Faults that break the answer of the operation's own requests once.
BREAKS = [
    ("reset-mid-body", dict(reset_after=1000)),
    ("dropped-answer", dict(drop=True)),
    ("short-body", dict(close_after=2000)),
]


@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaited"])
@pytest.mark.parametrize("op", OPS, ids=OP_IDS)
@pytest.mark.parametrize("fault", [b[1] for b in BREAKS], ids=[b[0] for b in BREAKS])
def test_a_broken_answer_is_never_success(reg, store, op, fault, awaited):
    op.prepare(reg, store.root)
    store.proxy.set(**fault, only=op.only, times=1)
    result, error = run(op, reg, store.root, awaited, timeout=60)
    store.proxy.set()
    if error is not None:
        assert_clear_failure(error, store)
    op.check(reg, store.root, result, error is None)


@pytest.mark.parametrize("op", OPS, ids=OP_IDS)
def test_a_busy_burst_is_ridden_out(reg, store, op):
    op.prepare(reg, store.root)
    store.proxy.set(status=503, times=2, only=op.only)
    result, error = run(op, reg, store.root, False)
    store.proxy.set()
    assert error is None, error
    op.check(reg, store.root, result, True)


@pytest.mark.parametrize("op", OPS, ids=OP_IDS)
def test_an_answer_lost_once_is_retried(reg, store, op):
    op.prepare(reg, store.root)
    store.proxy.set(drop=True, times=1, only=op.only)
    result, error = run(op, reg, store.root, False)
    store.proxy.set()
    assert error is None, error
    op.check(reg, store.root, result, True)


@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaited"])
@pytest.mark.parametrize("op", OPS, ids=OP_IDS)
def test_a_lasting_failure_is_an_error_naming_its_status(reg, store, op, awaited):
    op.prepare(reg, store.root)
    store.proxy.set(status=500, only=op.only)
    result, error = run(op, reg, store.root, awaited, timeout=60)
    store.proxy.set()
    assert error is not None, result
    assert_clear_failure(error, store)
    assert "500" in str(error)


@pytest.mark.parametrize("op", OPS, ids=OP_IDS)
@pytest.mark.parametrize("faults", [dict(header_delay=60), dict(rate=1)], ids=["stalled-headers", "one-byte-a-second"])
def test_an_awaitable_limit_ends_the_transfer(reg, store, op, faults):
    op.prepare(reg, store.root)
    store.proxy.set(**faults, only=op.only)
    started = time.monotonic()
    result, error = run(op, reg, store.root, True, timeout=1.0)
    assert isinstance(error, TimeoutError), (result, error)
    assert f"zelk-native {op.name if op.name != 'list' else 'list_dir'} on " in str(error)
    assert time.monotonic() - started < 10
    # The dropped request closes its connection instead of waiting on.
    assert wait_until(lambda: store.proxy.in_flight() == 0, 10)
    store.proxy.set()
    op.check(reg, store.root, result, False)


@pytest.mark.parametrize("op", OPS, ids=OP_IDS)
def test_a_stalled_answer_ends_a_blocking_call(reg, store, op, monkeypatch):
    # Test builds take a short stall limit from the environment.
    monkeypatch.setenv("ZELK_TEST_CLOUD_STALL_MS", "1000")
    reg.reset_cloud_cache(store.scheme)
    op.prepare(reg, store.root)
    store.proxy.set(header_delay=60, only=op.only)
    started = time.monotonic()
    result, error = run(op, reg, store.root, False)
    assert error is not None, result
    assert_clear_failure(error, store)
    assert "no byte moved for 1000 ms" in str(error)
    assert time.monotonic() - started < 10
    assert wait_until(lambda: store.proxy.in_flight() == 0, 10)
    store.proxy.set()
    op.check(reg, store.root, result, False)


# A write's body goes into the silent endpoint's kernel as its head does, which
# must not pass for a move of its own or of its host.
QUEUED_CALLS = {
    "read": lambda reg, url, body: reg.read_binary_async(url),
    "write": lambda reg, url, body: reg.write_binary_async(url, body),
}


@pytest.mark.parametrize("call", QUEUED_CALLS)
@pytest.mark.parametrize("scheme", ["s3", "gs", "abfs"])
async def test_requests_queued_behind_a_silent_endpoint_end_at_one_stall_limit(cloud_reg, scripted_env, monkeypatch,
                                                                               scheme, call):
    """1,024 awaited requests without a time-out of their own, four times what the transfer
    threads' pools hold, behind an endpoint that takes every connection and never answers:
    they all end at one stall limit, those that waited for a connection too."""
    monkeypatch.setenv("ZELK_TEST_CLOUD_STALL_MS", "3000")
    send = QUEUED_CALLS[call]
    body = os.urandom(256 * 1024)
    with descriptors(4096), silent_listeners(1, backlog=1024) as [endpoint]:
        scripted_env(endpoint)
        # The pools' worth first; the rest a second later, behind them.
        holders = [send(cloud_reg, f"{scheme}://bkt/h{i}", body) for i in range(256)]
        await asyncio.sleep(1)
        started = time.monotonic()
        queued = [send(cloud_reg, f"{scheme}://bkt/q{i}", body) for i in range(768)]
        results = await asyncio.gather(*queued, return_exceptions=True)
        took = time.monotonic() - started
        results += await asyncio.gather(*holders, return_exceptions=True)
    assert all(isinstance(r, TimeoutError) for r in results), {type(r).__name__ for r in results}
    # One limit of 3 s and the look every 100 ms, with room for a loaded machine;
    # waiting on from the holders' end would take 5 s at least.
    assert 3 <= took < 4.5, took


@pytest.mark.skipif(not S3_BUCKET, reason="the local S3 server is not running")
def test_a_copy_kept_alive_with_spaces_succeeds(process_state, monkeypatch):
    """S3 answers a long copy with 200 at once and keeps the connection alive with
    spaces until the result: a byte within the stall limit keeps the transfer alive,
    however slow its average (here below curl's lowest speed limit, a byte a second)."""
    monkeypatch.setenv("ZELK_TEST_CLOUD_STALL_MS", "3000")
    with proxied_store("s3", monkeypatch) as store:
        reg = core.UrlAdapterRegistry()
        reg.write_binary(f"{store.root}/src", DATA)
        store.proxy.set(lead=(b" " * 6, 1.5), only=lambda method, target: method == "PUT" and "/dst" in target)
        started = time.monotonic()
        reg.copy(f"{store.root}/src", f"{store.root}/dst")
        # The spaces came, past twice the stall limit.
        assert time.monotonic() - started >= 9
        store.proxy.set()
        assert reg.read_binary(f"{store.root}/dst") == DATA


def test_a_forged_listing_never_reaches_outside_the_prefix(reg, store):
    """A listing that names a key outside the listed prefix is not acted on."""
    reg.write_binary(f"{store.root}/dir/a", b"a")
    reg.write_binary(f"{store.root}/keep", b"keep")
    forged = []

    def forge(method, target, body):
        if b"dir/a" in body:
            forged.append(target)
        return body.replace(b"dir/a", b"keep")

    store.proxy.set(rewrite=forge, only=is_listing)
    try:
        reg.delete(f"{store.root}/dir")
    except OSError as e:
        assert_clear_failure(e, store)
    listed = None
    try:
        listed = reg.list_dir(f"{store.root}/dir")
    except OSError as e:
        assert_clear_failure(e, store)
    store.proxy.set()
    assert forged
    assert reg.read_binary(f"{store.root}/keep") == b"keep"
    assert listed is None or all(e.path.startswith(f"{store.root}/dir/") for e in listed), listed


def repeat_page_token(method, target, body):
    """Every listing page says more follows, under the same continuation token."""
    if body.lstrip().startswith(b"{"):
        page = json.loads(body)
        page["nextPageToken"] = "again"
        return json.dumps(page).encode()
    body = body.replace(b"<IsTruncated>false</IsTruncated>",
                        b"<IsTruncated>true</IsTruncated><NextContinuationToken>again</NextContinuationToken>")
    return re.sub(rb"<NextMarker\s*/>|<NextMarker></NextMarker>", b"<NextMarker>again</NextMarker>", body)


def test_a_listing_that_repeats_its_page_token_fails_instead_of_looping(reg, store):
    reg.write_binary(f"{store.root}/dir/a", b"a")
    store.proxy.set(rewrite=repeat_page_token, only=is_listing)
    for call in (lambda: reg.delete(f"{store.root}/dir"),
                 lambda: reg.copy(f"{store.root}/dir", f"{store.root}/elsewhere")):
        with pytest.raises(OSError, match="continuation token"):
            call()
    store.proxy.set()
    assert not reg.exists(f"{store.root}/elsewhere")


def test_descriptors_and_threads_return_after_faults(reg, store):
    op = Read()
    op.prepare(reg, store.root)

    def round_of_faults():
        for fault in [b[1] for b in BREAKS] + [dict(status=500), dict(header_delay=60)]:
            for awaited in (False, True):
                if "header_delay" in fault and not awaited:
                    continue
                store.proxy.set(**fault, only=op.only)
                result, error = run(op, reg, store.root, awaited, timeout=0.5 if "header_delay" in fault else 30)
                assert error is not None or result == DATA
        store.proxy.set()
        assert op.call(reg, store.root) == DATA

    async def burst():
        return await asyncio.gather(*(reg.read_binary_async(f"{store.root}/src/a") for _ in range(8)))

    # The first round makes what the module keeps for good (pools, timers, cached
    # connections); a second round must leave nothing more behind.
    round_of_faults()
    base = Baseline(store.proxy)
    for _ in range(3):
        round_of_faults()
    # Reads at once leave more idle connections in the clients' pools than the
    # rounds do, as a timed-out request does that was dropped before it took one:
    # the pools' idle connections are the module's to keep, not leftovers.
    assert asyncio.run(burst()) == [DATA] * 8
    assert base.returned() == ([], [])


def listing_page(method, target, keys, token):
    """A listing page in the format of the store that `target` asks, naming `keys` and
    continuing with `token` (none: the last page)."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
    if "list-type" in query:
        more = (f"<IsTruncated>true</IsTruncated><NextContinuationToken>{token}</NextContinuationToken>"
                if token else "<IsTruncated>false</IsTruncated>")
        contents = "".join(f"<Contents><Key>{xml_escape(k)}</Key><LastModified>2024-01-01T00:00:00.000Z"
                           f"</LastModified><ETag>\"e\"</ETag><Size>1</Size></Contents>" for k in keys)
        return (f'<?xml version="1.0" encoding="UTF-8"?><ListBucketResult '
                f'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">{more}{contents}</ListBucketResult>').encode()
    if "comp" in query:
        blobs = "".join(f"<Blob><Name>{xml_escape(k)}</Name><Properties><Last-Modified>"
                        f"Mon, 01 Jan 2024 00:00:00 GMT</Last-Modified><Etag>0x1</Etag>"
                        f"<Content-Length>1</Content-Length></Properties></Blob>" for k in keys)
        return (f'<?xml version="1.0" encoding="utf-8"?><EnumerationResults><Blobs>{blobs}</Blobs>'
                f"<NextMarker>{token}</NextMarker></EnumerationResults>").encode()
    page = {"kind": "storage#objects",
            "items": [{"name": k, "size": "1", "updated": "2024-01-01T00:00:00.000Z", "etag": "e"} for k in keys]}
    if token:
        page["nextPageToken"] = token
    return json.dumps(page).encode()


def page_number(target):
    """The number of the page that `target` asks for: 0, or n from the token "page-n"."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
    for name in ("continuation-token", "pageToken", "marker"):
        if name in query:
            return int(query[name][0].removeprefix("page-"))
    return 0


def listed_prefix(target):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)["prefix"][0]


# Listings that never end by themselves: (empty pages, or the first key over and over).
ENDLESS = {
    "repeated-token": lambda m, t: listing_page(m, t, [], "again"),
    "fresh-tokens-empty-pages": lambda m, t: listing_page(m, t, [], f"page-{page_number(t) + 1}"),
    "fresh-tokens-same-key": lambda m, t: listing_page(m, t, [listed_prefix(t) + "a"], f"page-{page_number(t) + 1}"),
}
ENDLESS_TEXT = {"repeated-token": "handed back a continuation token it had given before",
                "fresh-tokens-empty-pages": "pages in a row without naming anything new",
                "fresh-tokens-same-key": "pages in a row without naming anything new"}
LISTING_OPS = {
    "list_dir": (lambda reg, u: reg.list_dir(f"{u}/dir"), lambda reg, u: reg.list_dir_async(f"{u}/dir", timeout=100)),
    "stat": (lambda reg, u: reg.stat(f"{u}/dir"), lambda reg, u: reg.stat_async(f"{u}/dir", timeout=100)),
    "exists": (lambda reg, u: reg.exists(f"{u}/dir"), lambda reg, u: reg.exists_async(f"{u}/dir", timeout=100)),
    "delete": (lambda reg, u: reg.delete(f"{u}/dir"), lambda reg, u: reg.delete_async(f"{u}/dir", timeout=100)),
    "copy": (lambda reg, u: reg.copy(f"{u}/dir", f"{u}/elsewhere"),
             lambda reg, u: reg.copy_async(f"{u}/dir", f"{u}/elsewhere", timeout=100)),
}


@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaited"])
@pytest.mark.parametrize("op", list(LISTING_OPS))
@pytest.mark.parametrize("listing", list(ENDLESS))
def test_a_listing_that_never_ends_by_itself_fails(reg, store, listing, op, awaited):
    if listing == "fresh-tokens-same-key" and op in ("stat", "exists"):
        pytest.skip("a key on the first page answers at once")
    # Deletes of the listed keys are answered here too: only the listing matters.
    store.proxy.set(answer=lambda m, t, body: b"" if m == "DELETE" else ENDLESS[listing](m, t),
                    only=lambda m, t: is_listing(m, t) or m == "DELETE")
    call = LISTING_OPS[op][awaited]

    async def awaiting():
        return await call(reg, store.root)

    try:
        result = asyncio.run(awaiting()) if awaited else call(reg, store.root)
    except OSError as e:
        assert op != "exists", e
        # A delete stops at the first key listed again after it deleted it.
        expected = ("still listed after it was deleted" if op == "delete" and listing == "fresh-tokens-same-key"
                    else ENDLESS_TEXT[listing])
        assert expected in str(e), e
        assert_clear_failure(e, store)
    else:
        # A listing that fails says nothing about what is there.
        assert op == "exists" and result is False, result
    pages = sum(is_listing(s.method, s.target) for s in store.proxy.requests)
    assert pages <= 1000 + 2, pages
    store.proxy.set()
    assert not reg.exists(f"{store.root}/elsewhere")


def is_any_listing(method, target):
    """A listing of each store, also of a whole bucket (no prefix asked)."""
    if method != "GET":
        return False
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
    return "list-type" in query or query.get("comp") == ["list"] or urllib.parse.urlsplit(target).path.endswith("/o")


@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaited"])
@pytest.mark.parametrize("where", ["prefix", "bucket-root"])
def test_a_delete_whose_listings_alternate_fails_naming_the_key(reg, store, where, awaited):
    """A server that lists "a", then "b", then "a" again, however often each is
    deleted: the delete fails at the first key listed again, naming it, having
    deleted each key once, instead of deleting them for ever."""
    listings = []
    deletes = []

    def answer(method, target, body):
        if method == "DELETE":
            deletes.append(target)
            return b""
        prefix = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query).get("prefix", [""])[0]
        name = prefix + "ab"[len(listings) % 2]
        listings.append(name)
        # After a while it lists nothing, so that a delete that does not fail still ends.
        return listing_page(method, target, [name] if len(listings) <= 40 else [], "")

    # Every listing and every delete is answered here: nothing of the store is touched.
    store.proxy.set(answer=answer, only=lambda m, t: is_any_listing(m, t) or m == "DELETE")
    url = f"{store.root}/dir" if where == "prefix" else "/".join(store.root.split("/")[:3])

    async def awaiting():
        return await reg.delete_async(url, timeout=100)

    try:
        with pytest.raises(OSError) as raised:
            asyncio.run(awaiting()) if awaited else reg.delete(url)
    finally:
        store.proxy.set()
    text = str(raised.value)
    assert "still listed after it was deleted" in text, text
    assert f'"{listings[0]}"' in text, text
    assert_clear_failure(raised.value, store)
    # "a" and "b" deleted once each; the third listing names "a" again.
    assert len(listings) == 3 and len(deletes) == 2, (listings, deletes)


def test_a_listing_of_many_pages_of_one_key_is_read_to_its_end(reg, store):
    """2,000 keys in pages of one, an empty page after every 10th and a run of empty
    pages one short of the bound: every key is listed."""
    keys = 2000
    pages = []
    for k in range(keys):
        pages.append([f"k{k:05}"])
        if k % 10 == 9:
            pages.append([])
        if k == 1000:
            pages.extend([] for _ in range(999))

    def answer(method, target, body):
        n = page_number(target)
        return listing_page(method, target, [listed_prefix(target) + name for name in pages[n]],
                            f"page-{n + 1}" if n + 1 < len(pages) else "")

    store.proxy.set(answer=answer, only=is_listing)
    listed = reg.list_dir(f"{store.root}/dir")

    async def awaiting():
        return await reg.list_dir_async(f"{store.root}/dir")

    listed_async = asyncio.run(awaiting())
    store.proxy.set()
    expected = [f"k{k:05}" for k in range(keys)]
    assert sorted(e.name for e in listed) == expected
    assert sorted(e.name for e in listed_async) == expected


def flip_a_byte(method, target, body):
    return body[:100] + bytes([body[100] ^ 1]) + body[101:] if len(body) > 100 else body


@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaited"])
def test_a_byte_flipped_on_the_way_up_is_never_a_stored_write(reg, store, awaited):
    store.proxy.set(rewrite_up=flip_a_byte, only=lambda method, target: method in ("PUT", "POST"))
    result, error = run(Write(), reg, store.root, awaited, timeout=60)
    store.proxy.set()
    assert error is not None, result
    assert_clear_failure(error, store)
    if store.scheme == "gs":
        # The emulator stores what came; the write says which object and both CRCs.
        assert "new" in str(error) and "crc32c" in str(error), error
        assert checksum_b64(DATA) in str(error), error


def checksum_b64(data, algorithm="crc32c"):
    if algorithm == "md5":
        return base64.b64encode(hashlib.md5(data).digest()).decode()
    return crc32c_b64(data)


def upload_answer(change):
    """A rewrite of GCS's upload answer by `change(fields)`."""
    def rewrite(method, target, body):
        fields = json.loads(body)
        change(fields)
        return json.dumps(fields).encode()
    return rewrite


# How the upload answer is changed, and the checksum the write must then name (None: it succeeds).
GCS_ANSWERS = [
    ("other-crc32c", lambda f: f.update(crc32c="AAAAAA=="), "crc32c"),
    ("other-md5-without-crc32c", lambda f: (f.pop("crc32c", None), f.update(md5Hash="AAAAAAAAAAAAAAAAAAAAAA==")), "md5"),
    ("md5-alone-and-right", lambda f: f.pop("crc32c", None), None),
]


@pytest.mark.parametrize("change,algorithm", [a[1:] for a in GCS_ANSWERS], ids=[a[0] for a in GCS_ANSWERS])
def test_a_gcs_write_checks_what_the_service_says_it_stored(reg, store, change, algorithm):
    if store.scheme != "gs":
        pytest.skip("the answer of a GCS upload")
    store.proxy.set(rewrite=upload_answer(change), only=lambda method, target: "/upload/" in target)
    result, error = run(Write(), reg, store.root, False)
    store.proxy.set()
    if algorithm is None:
        assert error is None, error
        return
    assert isinstance(error, OSError), (result, error)
    text = str(error)
    assert '"new"' in text, text
    assert algorithm in text and checksum_b64(DATA, algorithm) in text and "AAAA" in text, text


# Every answer lost: a conditional create is sent once (the server may have created the
# object, so another send would report it as already there), a plain write once per
# attempt of the retry policy (three), with no resend of the HTTP library on top.
@pytest.mark.parametrize("call, sends", [
    (lambda reg, url: reg.touch(url), 1),
    (lambda reg, url: reg.write_binary(url, DATA), 3),
], ids=["touch", "write"])
def test_a_write_whose_answer_is_lost_is_sent_only_as_the_retry_policy_says(reg, store, call, sends):
    # Kept-alive connections on every transfer thread, so the writes go out on reused ones.
    for i in range(8):
        reg.write_binary(f"{store.root}/warm-{i}", b"w")
    store.proxy.clear_requests()
    store.proxy.set(drop=True, only=is_write)
    with pytest.raises(OSError) as raised:
        call(reg, f"{store.root}/created")
    store.proxy.set()
    assert_clear_failure(raised.value, store)
    writes = [s for s in store.proxy.requests if is_write(s.method, s.target)]
    assert len(writes) == sends, writes
    # The first send was carried out.
    assert reg.exists(f"{store.root}/created")


@pytest.mark.skipif(not S3_BUCKET or not gcs_endpoint(), reason="needs the local S3 server and fake-gcs-server")
def test_a_held_endpoint_leaves_connections_for_another(process_state, monkeypatch):
    """More reads held by one endpoint than all transfer threads have connections: a read
    of another endpoint is still served at once, not after the held ones end."""
    import concurrent.futures
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    reg = core.UrlAdapterRegistry()
    with FaultProxy(os.environ["ZELK_TEST_S3_ENDPOINT"]) as proxy:
        monkeypatch.setenv("AWS_ENDPOINT_URL", proxy.url)
        monkeypatch.setenv("STORAGE_EMULATOR_HOST", gcs_endpoint())
        reg.reset_cloud_cache("s3")
        reg.reset_cloud_cache("gs")
        held_url = f"s3://{S3_BUCKET}/held-{uuid.uuid4().hex[:12]}"
        healthy_url = f"gs://{new_gcs_bucket()}/a"
        reg.write_binary(held_url, b"held")
        reg.write_binary(healthy_url, DATA)
        proxy.set(header_delay=600, only=object_get)
        pool = concurrent.futures.ThreadPoolExecutor(1)

        async def scenario():
            held = [asyncio.ensure_future(reg.read_binary_async(held_url)) for _ in range(300)]
            try:
                assert await asyncio.to_thread(wait_until, lambda: proxy.in_flight() >= 64, 60)
                healthy = pool.submit(reg.read_binary, healthy_url)
                # Generous for a loaded machine, and still well inside the stall limit
                # (a minute) that would free the held reads' connections at last.
                assert await asyncio.to_thread(healthy.result, 30) == DATA
                done = [h for h in held if h.done()]
                assert not done, [h.exception() or h.result() for h in done[:3]]
            finally:
                for h in held:
                    h.cancel()
                await asyncio.gather(*held, return_exceptions=True)

        try:
            asyncio.run(scenario())
        finally:
            pool.shutdown()
            proxy.set()
            reg.reset_cloud_cache("s3")
            reg.reset_cloud_cache("gs")
