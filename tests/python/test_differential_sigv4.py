"""S3 request signatures against botocore's SigV4, on generated keys, prefixes and operations.

The S3 store talks to a loopback server that records every request; botocore
signs the same method, path, query and signed headers at the same instant,
and both signatures must be equal. Presigned URLs are compared the same way.
botocore is given the request in the canonical form a server rebuilds (path
and query decoded and encoded again), so the comparison is of the signature,
not of how either side spells its URL.
"""

import datetime
import urllib.parse
from unittest import mock

import botocore.auth
import pytest
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from hypothesis import example, given
from hypothesis import strategies as st

import _zelknative._core as core
from cloud_emulators import Recorder

BUCKET = "zelk-diff"
KEY_ID, SECRET, REGION = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "eu-west-3"

LISTING = (b'<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>zelk-diff</Name>'
           b"<KeyCount>0</KeyCount><IsTruncated>false</IsTruncated></ListBucketResult>")


def reply(method, path, headers, body):
    query = urllib.parse.urlsplit(path).query
    if method == "HEAD":
        return 200, {"Content-Length": "1", "ETag": '"e"', "Last-Modified": "Mon, 14 Dec 2026 10:00:00 GMT"}, b""
    if method == "GET" and "list-type" in query:
        return 200, {"Content-Type": "application/xml"}, LISTING
    if method == "GET":
        return 200, {"ETag": '"e"', "Last-Modified": "Mon, 14 Dec 2026 10:00:00 GMT"}, b"x"
    if method == "DELETE":
        return 204, {}, b""
    return 200, {"ETag": '"e"'}, b""


@pytest.fixture(scope="module")
def recorder():
    with Recorder(reply) as r:
        yield r


@pytest.fixture
def reg(recorder, process_state):
    patch = pytest.MonkeyPatch()
    for name, value in (("AWS_ENDPOINT_URL", recorder.url), ("AWS_ACCESS_KEY_ID", KEY_ID),
                        ("AWS_SECRET_ACCESS_KEY", SECRET), ("AWS_REGION", REGION), ("AWS_ALLOW_HTTP", "true")):
        patch.setenv(name, value)
    patch.delenv("AWS_SESSION_TOKEN", raising=False)
    registry = core.UrlAdapterRegistry()
    registry.reset_cloud_cache("s3")
    yield registry
    registry.reset_cloud_cache("s3")
    patch.undo()


def canonical_url(host, path_and_query):
    parts = urllib.parse.urlsplit(path_and_query)
    path = urllib.parse.quote(urllib.parse.unquote(parts.path), safe="/-_.~")
    pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    query = "&".join(f"{urllib.parse.quote(k, safe='-_.~')}={urllib.parse.quote(v, safe='-_.~')}" for k, v in pairs)
    return f"http://{host}{path}" + (f"?{query}" if query else "")


def at(stamp):
    when = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ")
    return mock.patch.object(botocore.auth, "get_current_datetime", lambda *a, **k: when)


def botocore_header_signature(method, path, headers, body):
    auth_header = headers["authorization"]
    fields = dict(p.strip().split("=", 1) for p in auth_header.split(" ", 1)[1].split(","))
    signed = fields["SignedHeaders"].split(";")
    request = AWSRequest(method=method, url=canonical_url(headers["host"], path), data=body,
                         headers={name: headers[name] for name in signed})
    with at(headers["x-amz-date"]):
        botocore.auth.S3SigV4Auth(Credentials(KEY_ID, SECRET), "s3", REGION).add_auth(request)
    theirs = dict(p.strip().split("=", 1) for p in request.headers["Authorization"].split(" ", 1)[1].split(","))
    return fields, theirs


keys = st.text(st.characters(codec="utf-8", exclude_categories=("Cs", "Cc"), exclude_characters="/\\?"),
               min_size=1, max_size=12).filter(lambda k: k.strip() not in ("", ".", ".."))
paths = st.lists(keys, min_size=1, max_size=3).map("/".join)
OPS = ["read", "stat", "write", "list", "exists"]


def call(reg, op, url, data):
    if op == "read":
        reg.read_binary(url)
    elif op == "stat":
        reg.stat(url)
    elif op == "write":
        reg.write_binary(url, data)
    elif op == "list":
        reg.list_dir(url)
    else:
        reg.exists(url)


@given(key=paths, op=st.sampled_from(OPS), data=st.binary(max_size=64))
@example(key="a b/c+d%20e", op="write", data=b"")
@example(key="caf\u00e9/\u65e5\u672c~x", op="list", data=b"")
@example(key="q=1&x;y,z", op="read", data=b"")
def test_request_signatures_match_botocore(reg, recorder, key, op, data):
    recorder.requests.clear()
    try:
        call(reg, op, f"s3://{BUCKET}/{key}", data)
    except OSError:
        pass  # the answer does not matter here, only how the request was signed
    for method, path, headers, body in recorder.requests:
        ours, theirs = botocore_header_signature(method, path, headers, body)
        assert ours["Credential"] == theirs["Credential"]
        assert ours["Signature"] == theirs["Signature"], (method, path)


@given(key=paths, expires=st.integers(1, 7 * 24 * 3600))
@example(key="a b/c+d%20e", expires=300)
def test_presigned_urls_match_botocore(reg, recorder, key, expires):
    url = reg.generate_self_authenticated_url(f"s3://{BUCKET}/{key}", expires)
    parts = urllib.parse.urlsplit(url)
    ours = dict(urllib.parse.parse_qsl(parts.query))
    assert ours["X-Amz-Expires"] == str(expires)
    request = AWSRequest(method="GET", url=canonical_url(parts.netloc, parts.path), headers={"host": parts.netloc})
    with at(ours["X-Amz-Date"]):
        botocore.auth.S3SigV4QueryAuth(Credentials(KEY_ID, SECRET), "s3", REGION, expires=expires).add_auth(request)
    theirs = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(request.url).query))
    for name in ("X-Amz-Credential", "X-Amz-SignedHeaders", "X-Amz-Signature"):
        assert ours[name] == theirs[name], name
