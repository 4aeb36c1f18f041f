"""Prefix operations, bucket roots and redirects on every cloud store.

Against the local servers of scripts/with-servers.sh (MinIO, moto, fake-gcs-server, Azurite),
and scripted loopback servers for answers those servers never give. Keys that no URL can name
are stored and listed by the test's own clients (cloud_emulators), never by the module.
"""

import asyncio
import json
import os
import re
import urllib.parse
import urllib.request
import uuid

import pytest

import _zelknative._core as core
from cloud_emulators import (
    Recorder,
    azure_endpoint,
    azure_put_raw,
    azure_request,
    gcs_endpoint,
    gcs_upload_raw,
    new_azure_container,
    new_gcs_bucket,
    s3_key_path,
    s3_request,
)

# A plain key, a folder marker, an empty segment and a "." segment.
ODD_KEYS = ["d/a", "d/sub/", "d//x", "d/./y"]


class S3Server:
    def __init__(self, endpoint, key_id, secret, bucket):
        self.endpoint, self.key_id, self.secret, self.bucket = endpoint, key_id, secret, bucket
        self.base = f"t-{uuid.uuid4().hex[:12]}"
        self.root = f"s3://{bucket}/{self.base}"

    def put(self, key, data):
        status, body = s3_request(self.endpoint, self.key_id, self.secret, "PUT",
                                  s3_key_path(self.bucket, f"{self.base}/{key}"), body=data)
        assert status == 200, body

    def keys(self):
        prefix = urllib.parse.quote(self.base + "/", safe="")
        status, body = s3_request(self.endpoint, self.key_id, self.secret, "GET", f"/{self.bucket}",
                                  f"encoding-type=url&list-type=2&prefix={prefix}")
        assert status == 200, body
        import xml.etree.ElementTree as ET

        ns = "{http://s3.amazonaws.com/doc/2006-03-01/}"
        keys = [urllib.parse.unquote_plus(k.text) for k in ET.fromstring(body).iter(ns + "Key")]
        return {k[len(self.base) + 1:] for k in keys}


class GcsServer:
    def __init__(self):
        self.bucket = new_gcs_bucket()
        self.root = f"gs://{self.bucket}"

    def put(self, key, data):
        gcs_upload_raw(self.bucket, key, data)

    def keys(self):
        with urllib.request.urlopen(f"{gcs_endpoint()}/storage/v1/b/{self.bucket}/o", timeout=10) as r:
            return {item["name"] for item in json.loads(r.read()).get("items", [])}


class AzureServer:
    def __init__(self):
        self.container = new_azure_container()
        self.root = f"abfs://{self.container}"

    def put(self, key, data):
        azure_put_raw(self.container, key, data)

    def keys(self):
        import xml.etree.ElementTree as ET

        status, _, body = azure_request("GET", "/" + self.container, {"restype": "container", "comp": "list"})
        assert status == 200, body
        return {n.text for n in ET.fromstring(body).iter("Name")}


def minio():
    if not os.environ.get("ZELK_TEST_S3_BUCKET"):
        pytest.skip("MinIO is not running")
    return S3Server(os.environ["AWS_ENDPOINT_URL"], os.environ["AWS_ACCESS_KEY_ID"],
                    os.environ["AWS_SECRET_ACCESS_KEY"], os.environ["ZELK_TEST_S3_BUCKET"])


def moto(monkeypatch):
    if not os.environ.get("ZELK_MOTO_ENDPOINT"):
        pytest.skip("moto is not running")
    monkeypatch.setenv("AWS_ENDPOINT_URL", os.environ["ZELK_MOTO_ENDPOINT"])
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", os.environ["ZELK_MOTO_ACCESS_KEY_ID"])
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", os.environ["ZELK_MOTO_SECRET_ACCESS_KEY"])
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    return S3Server(os.environ["ZELK_MOTO_ENDPOINT"], os.environ["ZELK_MOTO_ACCESS_KEY_ID"],
                    os.environ["ZELK_MOTO_SECRET_ACCESS_KEY"], os.environ["ZELK_MOTO_BUCKET"])


def gcs():
    if not gcs_endpoint():
        pytest.skip("fake-gcs-server is not running")
    return GcsServer()


def azure():
    if not azure_endpoint():
        pytest.skip("Azurite is not running")
    return AzureServer()


# MinIO refuses to store "d//x" and "d/./y"; the other servers hold all four.
@pytest.mark.parametrize("server, keys", [
    ("minio", ["d/a", "d/sub/"]),
    ("moto", ODD_KEYS),
    ("gcs", ODD_KEYS),
    ("azure", ODD_KEYS),
])
def test_a_prefix_of_odd_keys_is_copied_then_deleted_completely(cloud_reg, monkeypatch, server, keys):
    store = {"minio": minio, "gcs": gcs, "azure": azure}.get(server, lambda: moto(monkeypatch))()
    for key in keys:
        store.put(key, key.encode())
    store.put("dx", b"beside")
    assert cloud_reg.exists(f"{store.root}/d")

    cloud_reg.copy(f"{store.root}/d", f"{store.root}/e")
    copies = {"e" + k[1:] for k in keys}
    assert {k for k in store.keys() if k.startswith("e")} == copies
    assert cloud_reg.read_binary(f"{store.root}/e/a") == b"d/a"

    cloud_reg.delete(f"{store.root}/d")
    assert not cloud_reg.exists(f"{store.root}/d")
    cloud_reg.delete(f"{store.root}/e")
    assert not cloud_reg.exists(f"{store.root}/e")
    assert store.keys() == {"dx"}


# An object with keys under its name, one of them an object with a key under it too.
NESTED = ["d", "d/x", "d/y", "d/y/z"]


@pytest.mark.parametrize("server", ["minio", "moto", "gcs", "azure"])
def test_an_object_and_the_keys_under_it_are_copied_and_deleted_completely(cloud_reg, monkeypatch, server):
    store = {"minio": minio, "gcs": gcs, "azure": azure}.get(server, lambda: moto(monkeypatch))()
    for key in NESTED + ["dx"]:
        store.put(key, key.encode())
    # MinIO lists nothing under "d/" while the object "d" exists, so there a copy can
    # only take the object; a delete lists again once the object is gone.
    if server != "minio":
        cloud_reg.copy(f"{store.root}/d", f"{store.root}/e")
        assert {k for k in store.keys() if k.startswith("e")} == {"e" + k[1:] for k in NESTED}
        cloud_reg.delete(f"{store.root}/e")
    cloud_reg.delete(f"{store.root}/d")
    assert store.keys() == {"dx"}
    assert not cloud_reg.exists(f"{store.root}/d")


def s3_listing(keys):
    contents = "".join(
        f"<Contents><Key>{k}</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
        f"<Size>1</Size></Contents>" for k in keys)
    return (f'<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><IsTruncated>false</IsTruncated>'
            f"{contents}</ListBucketResult>").encode()


def gcs_listing(keys):
    return json.dumps({"items": [{"name": k, "size": "1", "updated": "2024-01-01T00:00:00Z"} for k in keys]}).encode()


def azure_listing(keys):
    blobs = "".join(
        f"<Blob><Name>{k}</Name><Properties><Content-Length>1</Content-Length>"
        f"<Last-Modified>Mon, 01 Jan 2024 00:00:00 GMT</Last-Modified></Properties></Blob>" for k in keys)
    return (f'<?xml version="1.0" encoding="utf-8"?><EnumerationResults><Blobs>{blobs}</Blobs>'
            f"<NextMarker/></EnumerationResults>").encode()


def refusing_server(listing, refused):
    """Lists d/a, d/b and d/c; every delete succeeds but that of `refused`."""

    def reply(method, path, headers, body):
        name = urllib.parse.unquote(path.split("?")[0])
        if method == "DELETE":
            if name.endswith(refused) or name.endswith(refused.replace("/", "%2F")):
                return 403, {}, b"<Error><Code>AccessDenied</Code></Error>"
            return 204, {}, b""
        if "prefix=" in path:
            return 200, {}, listing(["d/a", "d/b", "d/c"])
        return 404, {}, b""

    return Recorder(reply)


@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaited"])
@pytest.mark.parametrize("scheme, listing", [("s3", s3_listing), ("gs", gcs_listing), ("abfs", azure_listing)])
def test_a_delete_refused_for_one_key_fails_naming_it_and_what_it_removed(cloud_reg, scripted_env, scheme, listing,
                                                                        awaited):
    with refusing_server(listing, "d/b") as server:
        scripted_env(server.url)
        url = f"{scheme}://bkt/d"
        with pytest.raises(PermissionError, match="d/b") as refused:
            if awaited:
                async def delete():
                    await cloud_reg.delete_async(url, timeout=30)

                asyncio.run(delete())
            else:
                cloud_reg.delete(url)
        assert re.search(r"removed 1 key\b", str(refused.value)), refused.value
        deletes = [urllib.parse.unquote(p) for m, p, _, _ in server.requests if m == "DELETE"]
        assert deletes[0].endswith("d/a") and len(deletes) == 2


def hiding_server(listing):
    """An object d that hides d/a ... d/f until it is deleted (as MinIO lists nothing under d/
    beside d); every delete succeeds but that of d/f."""
    gone = []

    def reply(method, path, headers, body):
        name = urllib.parse.unquote(path.split("?")[0])
        if method == "DELETE":
            if name.endswith("d/f"):
                return 403, {}, b"<Error><Code>AccessDenied</Code></Error>"
            gone.append(name)
            return 204, {}, b""
        if "prefix=" in path:
            hidden = not any(g.endswith("/d") for g in gone)
            return 200, {}, listing([] if hidden else [f"d/{k}" for k in "abcdef"])
        if name.endswith("/d") and not gone:
            if method == "HEAD":
                return 200, {"Content-Length": "1", "Last-Modified": "Mon, 01 Jan 2024 00:00:00 GMT",
                             "ETag": '"e"'}, b""
            return 200, {"Content-Type": "application/json"}, json.dumps(
                {"name": "d", "size": "1", "updated": "2024-01-01T00:00:00Z"}).encode()
        return 404, {}, b""

    return Recorder(reply)


# The object d, then five keys below it, then a refused one: six are gone, and the error counts them all.
@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaited"])
@pytest.mark.parametrize("scheme, listing", [("s3", s3_listing), ("gs", gcs_listing), ("abfs", azure_listing)])
def test_a_failed_delete_counts_the_object_at_the_prefix_among_what_it_removed(cloud_reg, scripted_env, scheme,
                                                                              listing, awaited):
    with hiding_server(listing) as server:
        scripted_env(server.url)
        url = f"{scheme}://bkt/d"
        with pytest.raises(PermissionError, match="d/f") as refused:
            if awaited:
                async def delete():
                    await cloud_reg.delete_async(url, timeout=30)

                asyncio.run(delete())
            else:
                cloud_reg.delete(url)
        deletes = [urllib.parse.unquote(p) for m, p, _, _ in server.requests if m == "DELETE"]
        assert len(deletes) == 7 and deletes[0].endswith("/d")
        assert re.search(r'removed 6 keys \("d" and 5 below "d/"\)', str(refused.value)), refused.value


@pytest.mark.parametrize("scheme", ["gs", "abfs"])
def test_bucket_and_container_roots_behave_as_s3_roots(cloud_reg, scheme):
    store = gcs() if scheme == "gs" else azure()
    root = store.root
    assert not cloud_reg.exists(root) and cloud_reg.list_dir(root) == []
    cloud_reg.write_binary(f"{root}/only/x", b"1")
    assert cloud_reg.exists(root) and cloud_reg.stat(root).is_dir()
    assert [e.name for e in cloud_reg.list_dir(root)] == ["only"]
    with pytest.raises(OSError, match="bucket root names no object"):
        cloud_reg.read_binary(root)
    with pytest.raises(OSError, match="bucket root names no object"):
        cloud_reg.write_binary(root, b"x")
    # Deleting the root empties it, and leaves the bucket or container itself.
    cloud_reg.delete(root)
    assert store.keys() == set() and not cloud_reg.exists(root)
    cloud_reg.write_binary(f"{root}/again", b"2")
    assert cloud_reg.read_binary(f"{root}/again") == b"2"


@pytest.mark.parametrize("status", [301, 307])
@pytest.mark.parametrize("scheme", ["s3", "gs", "abfs"])
def test_a_redirect_is_an_error_and_is_not_followed(cloud_reg, scripted_env, scheme, status):
    with Recorder(lambda *a: (200, {}, b"elsewhere")) as target:
        with Recorder(lambda m, p, h, b: (status, {"Location": target.url + p}, b"")) as server:
            scripted_env(server.url)
            url = f"{scheme}://bkt/k"
            for call in (lambda: cloud_reg.read_binary(url), lambda: cloud_reg.write_binary(url, b"body"),
                         lambda: cloud_reg.delete(url)):
                with pytest.raises(OSError, match=str(status)):
                    call()
            assert server.requests
        assert target.requests == []


class LocalTree:
    def __init__(self, top):
        self.root = str(top)

    def put(self, key, data):
        path = os.path.join(self.root, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def keys(self):
        return {os.path.relpath(os.path.join(here, n), self.root) for here, _, names in os.walk(self.root)
                for n in names}


# Across schemes a copy reads the one object or file its source names: a prefix or a
# directory there is refused, in the class its read gave, before anything is written.
# (source, source's keys, its path to copy, destination, class, what the error says)
CROSS_SCHEME_COPIES = [
    ("minio", ["d/a", "d/b/c"], "d", "local", FileNotFoundError, "refused to copy the prefix {src} to {dst}: "
     "a prefix is copied only within its own scheme"),
    ("minio", ["d/a", "d/b/c"], "d", "gcs", FileNotFoundError, "refused to copy the prefix {src} to {dst}"),
    ("gcs", ["d/a", "d/b/c"], "d", "local", FileNotFoundError, "refused to copy the prefix {src} to {dst}"),
    ("gcs", ["d/a"], "", "local", OSError, "refused to copy the prefix {src} to {dst}"),
    ("local", ["d/a", "d/b/c"], "d", "minio", OSError, "refused to copy the directory {src} to {dst}: "
     "a directory is copied only within its own scheme"),
    # Nothing there: not found, as before.
    ("minio", ["d/a"], "missing", "local", FileNotFoundError, "not found"),
]


@pytest.mark.parametrize("awaited", [False, True], ids=["blocking", "awaited"])
@pytest.mark.parametrize("source, keys, path, dest, exc, text", CROSS_SCHEME_COPIES)
def test_a_prefix_or_directory_copied_across_schemes_is_refused_before_anything_is_written(
        cloud_reg, tmp_path, source, keys, path, dest, exc, text, awaited):
    stores = {"minio": minio, "gcs": gcs, "local": lambda: LocalTree(tmp_path / "tree")}
    src_store, dst_store = stores[source](), stores[dest]()
    for key in keys:
        src_store.put(key, key.encode())
    src = f"{src_store.root}/{path}" if path else src_store.root
    dst = f"{dst_store.root}/restore" if dest != "local" else str(tmp_path / "restore")
    with pytest.raises(OSError) as refused:
        if awaited:
            async def copy():
                await cloud_reg.copy_async(src, dst, timeout=30)

            asyncio.run(copy())
        else:
            cloud_reg.copy(src, dst)
    assert type(refused.value) is exc, refused.value
    assert text.format(src=src, dst=dst) in str(refused.value)
    assert not cloud_reg.exists(dst)
    assert src_store.keys() == set(keys)


def test_an_object_copied_across_schemes_is_that_object_alone(cloud_reg, tmp_path):
    store = minio()
    for key in NESTED:
        store.put(key, key.encode())
    cloud_reg.copy(f"{store.root}/d/y", str(tmp_path / "y"))
    assert os.listdir(tmp_path) == ["y"] and (tmp_path / "y").read_bytes() == b"d/y"
