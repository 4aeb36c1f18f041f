"""UrlAdapterRegistry on gs:// and abfs:// URLs, against fake-gcs-server and Azurite on loopback.

The emulators come from scripts/with-servers.sh; without them these tests skip.
Every test gets a fresh bucket or container. The OAuth flows run against
token servers and recording servers of the test's own, through the
environment variables the stores read.
"""

import asyncio
import base64
import datetime
import hashlib
import hmac
import json
import logging
import os
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
import xml.etree.ElementTree as ET

import pytest

import _zelknative._core as core
from cloud_emulators import (
    Recorder,
    azure_endpoint,
    azure_put_raw,
    container_sas,
    gcs_endpoint,
    gcs_upload_raw,
    new_azure_container,
    new_gcs_bucket,
    token_reply,
)

needs_gcs = pytest.mark.skipif(not gcs_endpoint(), reason="fake-gcs-server not running")
needs_azure = pytest.mark.skipif(not azure_endpoint(), reason="Azurite not running")
GCS_AND_AZURE = [pytest.param("gs", marks=needs_gcs), pytest.param("abfs", marks=needs_azure)]


def new_root(scheme):
    return f"gs://{new_gcs_bucket()}" if scheme == "gs" else f"abfs://{new_azure_container()}"


@pytest.fixture(params=GCS_AND_AZURE)
def root(request, cloud_reg):
    return new_root(request.param)


# ---- objects ---------------------------------------------------------------------------


KEYS = ["plain.bin", "with space.txt", "a+b.txt", "per%cent.txt", "hash#tag.txt", "caf\u00e9/\u00fcber.json"]


def test_round_trips_sizes_and_encoded_keys(cloud_reg, root):
    for size in (0, 1, 8 * 1024 * 1024):
        data = os.urandom(size)
        url = f"{root}/sizes/{size}.bin"
        assert cloud_reg.write_binary(url, data) == url
        assert cloud_reg.read_binary(url) == data
        assert cloud_reg.file_size(url) == size
    for key in KEYS:
        url = f"{root}/keys/{key}"
        cloud_reg.write_binary(url, key.encode())
        assert cloud_reg.read_binary(url) == key.encode()
    names = {e.name for e in cloud_reg.list_dir(f"{root}/keys")}
    assert names == {"plain.bin", "with space.txt", "a+b.txt", "per%cent.txt", "hash#tag.txt", "caf\u00e9"}


def test_stat_and_exists_of_object_prefix_and_nothing(cloud_reg, root):
    cloud_reg.write_binary(f"{root}/obj.txt", b"12345")
    cloud_reg.write_binary(f"{root}/dir/sub/leaf", b"x")
    entry = cloud_reg.stat(f"{root}/obj.txt")
    assert (entry.name, entry.path, entry.is_dir(), entry.size) == ("obj.txt", f"{root}/obj.txt", False, 5)
    assert entry.mtime_secs > 0
    prefix = cloud_reg.stat(f"{root}/dir")
    assert (prefix.name, prefix.is_dir(), prefix.size, prefix.mtime_secs) == ("dir", True, 0, None)
    with pytest.raises(FileNotFoundError, match="no object or non-empty prefix at this location"):
        cloud_reg.stat(f"{root}/nothing")
    assert [cloud_reg.exists(f"{root}/{k}") for k in ("obj.txt", "dir", "dir/sub", "nothing", "dir/su")] == [
        True, True, True, False, False]
    assert cloud_reg.is_dir(f"{root}/dir") and not cloud_reg.is_dir(f"{root}/obj.txt")
    with pytest.raises(FileNotFoundError):
        cloud_reg.read_binary(f"{root}/nothing")


async def write_many(cloud_reg, urls):
    sem = asyncio.Semaphore(64)

    async def one(u):
        async with sem:
            await cloud_reg.write_binary_async(u, b"x")

    await asyncio.gather(*(one(u) for u in urls))


@pytest.mark.parametrize("scheme, count", [pytest.param("gs", 1001, marks=needs_gcs),
                                           pytest.param("abfs", 5001, marks=needs_azure)])
async def test_listing_delete_and_copy_past_one_page(cloud_reg, scheme, count):
    # One more object than the store's page holds (1000 for gs, 5000 for abfs).
    root = new_root(scheme)
    await write_many(cloud_reg, [f"{root}/many/k{i:05}" for i in range(count)])
    assert len(await cloud_reg.list_dir_async(f"{root}/many")) == count
    if scheme == "abfs":
        # Copy and delete walk the same paged listing; once is enough at this size.
        return
    await cloud_reg.copy_async(f"{root}/many", f"{root}/copied")
    assert len(await cloud_reg.list_dir_async(f"{root}/copied")) == count
    await cloud_reg.delete_async(f"{root}/many")
    assert not await cloud_reg.exists_async(f"{root}/many")
    assert await cloud_reg.exists_async(f"{root}/copied/k00000")


def test_prefix_delete_and_copy(cloud_reg, root):
    for key in ("data", "data/x/y.json", "data/z", "database"):
        cloud_reg.write_binary(f"{root}/{key}", key.encode())
    cloud_reg.copy(f"{root}/data", f"{root}/backup/")
    for key in ("backup", "backup/x/y.json", "backup/z"):
        assert cloud_reg.read_binary(f"{root}/{key}") == key.replace("backup", "data").encode()
    assert not cloud_reg.exists(f"{root}/backupbase")
    # Into its own subtree: each object once, and the copy ends.
    cloud_reg.copy(f"{root}/data", f"{root}/data/inner")
    assert sorted(e.name for e in cloud_reg.list_dir(f"{root}/data/inner")) == ["x", "z"]
    assert not cloud_reg.exists(f"{root}/data/inner/inner")
    cloud_reg.delete(f"{root}/data")
    assert not cloud_reg.exists(f"{root}/data") and not cloud_reg.exists(f"{root}/data/x/y.json")
    assert cloud_reg.read_binary(f"{root}/database") == b"database"
    with pytest.raises(FileNotFoundError):
        cloud_reg.delete(f"{root}/data")
    with pytest.raises(FileNotFoundError):
        cloud_reg.copy(f"{root}/missing", f"{root}/elsewhere")


def test_touch_creates_once_and_never_overwrites(cloud_reg, root):
    cloud_reg.touch(f"{root}/t")
    assert cloud_reg.read_binary(f"{root}/t") == b""
    cloud_reg.write_binary(f"{root}/t", b"content")
    cloud_reg.touch(f"{root}/t")
    assert cloud_reg.read_binary(f"{root}/t") == b"content"


def test_change_marker_tokens_follow_the_entity_tag(cloud_reg, root):
    url = f"{root}/table"
    cloud_reg.mark_changed(url)
    first = cloud_reg.change_token(url)
    assert first.startswith("etag:")
    assert cloud_reg.change_token(url) == first
    cloud_reg.mark_changed(url)
    assert cloud_reg.change_token(url) not in ("", first)


def test_writability_probe(cloud_reg, root):
    assert cloud_reg.is_writable(f"{root}/dir") is True
    assert not cloud_reg.exists(f"{root}/dir/.zelk-write-test")


def s3_store_built(cloud_reg, bucket):
    try:
        cloud_reg.exists(f"s3://{bucket}/probe")
        return True
    except OSError as e:
        if "no object store" in str(e):
            return False
        raise


def test_copies_across_containers_and_providers(cloud_reg, tmp_path):
    roots = []
    if gcs_endpoint():
        roots += [new_root("gs"), new_root("gs")]
    s3_bucket = os.environ.get("ZELK_TEST_S3_BUCKET")
    if s3_bucket and s3_store_built(cloud_reg, s3_bucket):
        roots.append(f"s3://{s3_bucket}/x{uuid.uuid4().hex[:8]}")
    if azure_endpoint():
        roots += [new_root("abfs"), new_root("abfs")]
    if len(roots) < 2:
        pytest.skip("needs two buckets")
    local = tmp_path / "src.bin"
    local.write_bytes(b"payload")
    cloud_reg.write_binary(f"{roots[0]}/tree/a", b"A")
    cloud_reg.write_binary(f"{roots[0]}/tree/b/c", b"C")
    cloud_reg.copy(str(local), f"{roots[0]}/obj")
    for src, dst in zip(roots, roots[1:]):
        cloud_reg.copy(f"{src}/obj", f"{dst}/obj")
        assert cloud_reg.read_binary(f"{dst}/obj") == b"payload"
        if src.split(":")[0] == dst.split(":")[0]:
            # A prefix copied into another bucket of the same scheme lands in that bucket.
            cloud_reg.copy(f"{src}/tree", f"{dst}/tree")
            assert cloud_reg.read_binary(f"{dst}/tree/b/c") == b"C"
        else:
            cloud_reg.copy(f"{src}/tree/b/c", f"{dst}/tree/b/c")
    # And back, from the last store to the first and to a local file.
    cloud_reg.copy(f"{roots[-1]}/obj", f"{roots[0]}/back")
    assert cloud_reg.read_binary(f"{roots[0]}/back") == b"payload"
    cloud_reg.delete(f"{roots[0]}/back")
    cloud_reg.copy(f"{roots[-1]}/obj", str(tmp_path / "back.bin"))
    assert (tmp_path / "back.bin").read_bytes() == b"payload"
    # The source bucket keeps only what was written to it.
    assert sorted(e.name for e in cloud_reg.list_dir(roots[0])) == ["obj", "tree"]


def test_unaddressable_listed_names_are_skipped_with_a_warning(cloud_reg):
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())

    handler = Keep()
    logging.getLogger("zelk.native.storage.registry").addHandler(handler)
    try:
        roots = []
        if gcs_endpoint():
            bucket = new_gcs_bucket()
            for name in ("w/ok", "w/a?b", "w/bad\x01name"):
                gcs_upload_raw(bucket, name, b"1")
            roots.append(f"gs://{bucket}")
        if azure_endpoint():
            container = new_azure_container()
            for name in ("w/ok", "w/a?b"):
                azure_put_raw(container, name, b"1")
            roots.append(f"abfs://{container}")
        if not roots:
            pytest.skip("no emulator")
        for root in roots:
            assert [e.name for e in cloud_reg.list_dir(f"{root}/w")] == ["ok"]
        core.flush_log()
        assert any("a?b" in m for m in seen)
        if gcs_endpoint():
            assert any("bad\\u{1}name" in m or "bad\\x01name" in m or "bad\\u0001name" in m for m in seen), seen
    finally:
        logging.getLogger("zelk.native.storage.registry").removeHandler(handler)


@pytest.mark.parametrize("url", ["gs://Bad_Bucket/x", "gs://ab/x", "abfs://a--b/x", "abfs://UPPER/x",
                                 "abfs://x.evil.example/y"])
def test_invalid_bucket_and_container_names_are_refused(cloud_reg, url):
    with pytest.raises(OSError, match="invalid (bucket|container) name"):
        cloud_reg.read_binary(url)


# ---- signed URLs and credentials ---------------------------------------------------------


@needs_azure
def test_azure_signed_url_is_checked_by_the_service(cloud_reg):
    root = new_root("abfs")
    cloud_reg.write_binary(f"{root}/dir/a b.json", b"signed")
    url = cloud_reg.generate_self_authenticated_url(f"{root}/dir/a b.json", 300)
    assert "sig=" in url and "sp=r" in url
    assert urllib.request.urlopen(url, timeout=10).read() == b"signed"
    tampered = url.replace("a%20b.json", "other.json")
    with pytest.raises(urllib.error.HTTPError) as info:
        urllib.request.urlopen(tampered, timeout=10)
    assert info.value.code == 403


@needs_azure
def test_azure_signed_url_expiry_is_bounded(cloud_reg):
    root = new_root("abfs")
    # Already due, or past what a timestamp holds (it would wrap into the past).
    for seconds in (0, 8_000_000_000, 2**64 - 1):
        with pytest.raises(OSError, match="a signed URL must expire"):
            cloud_reg.generate_self_authenticated_url(f"{root}/x", seconds)
    week = 7 * 24 * 3600
    url = cloud_reg.generate_self_authenticated_url(f"{root}/x", week)
    se = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["se"][0]
    expiry = datetime.datetime.strptime(se, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.UTC)
    assert abs((expiry - datetime.datetime.now(datetime.UTC)).total_seconds() - week) < 120


@needs_azure
def test_azure_wrong_key_is_permission_error_and_never_shown(cloud_reg, monkeypatch):
    root = new_root("abfs")
    cloud_reg.write_binary(f"{root}/x", b"1")
    wrong = base64.b64encode(os.urandom(64)).decode()
    monkeypatch.setenv("AZURE_STORAGE_ACCOUNT_KEY", wrong)
    cloud_reg.reset_cloud_cache("abfs")
    with pytest.raises(PermissionError) as info:
        cloud_reg.read_binary(f"{root}/x")
    assert wrong not in str(info.value) and wrong[:20] not in str(info.value)
    # Without the key, signing is not possible.
    monkeypatch.delenv("AZURE_STORAGE_ACCOUNT_KEY")
    monkeypatch.setenv("AZURE_STORAGE_SAS_TOKEN", "sv=2021-12-02&sig=bogus")
    cloud_reg.reset_cloud_cache("abfs")
    assert cloud_reg.generate_self_authenticated_url(f"{root}/x", 60) is None


@needs_azure
def test_azure_sas_token_and_connection_string(cloud_reg, monkeypatch):
    container = new_azure_container()
    account, key = os.environ["AZURE_STORAGE_ACCOUNT_NAME"], os.environ["AZURE_STORAGE_ACCOUNT_KEY"]
    sas = container_sas(container)
    for name in ("AZURE_STORAGE_ACCOUNT_KEY",):
        monkeypatch.delenv(name)
    monkeypatch.setenv("AZURE_STORAGE_SAS_TOKEN", sas)
    cloud_reg.reset_cloud_cache("abfs")
    cloud_reg.write_binary(f"abfs://{container}/s/a", b"via sas")
    cloud_reg.copy(f"abfs://{container}/s/a", f"abfs://{container}/s/b")
    assert cloud_reg.read_binary(f"abfs://{container}/s/b") == b"via sas"
    assert [e.name for e in cloud_reg.list_dir(f"abfs://{container}/s")] == ["a", "b"]
    with pytest.raises(FileNotFoundError) as info:
        cloud_reg.read_binary(f"abfs://{container}/s/missing")
    signature = urllib.parse.parse_qs(sas)["sig"][0]
    assert signature not in str(info.value) and "sig=" not in str(info.value)

    for name in ("AZURE_STORAGE_SAS_TOKEN", "AZURE_STORAGE_ACCOUNT_NAME", "AZURE_STORAGE_BLOB_ENDPOINT"):
        monkeypatch.delenv(name)
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING",
                       f"DefaultEndpointsProtocol=http;AccountName={account};AccountKey={key};"
                       f"BlobEndpoint={azure_endpoint()};")
    cloud_reg.reset_cloud_cache("abfs")
    assert cloud_reg.read_binary(f"abfss://{container}/s/a") == b"via sas"


@needs_azure
def test_azure_plain_http_needs_the_switch(cloud_reg, monkeypatch):
    monkeypatch.delenv("AZURE_STORAGE_ALLOW_HTTP")
    with pytest.raises(OSError, match="AZURE_STORAGE_ALLOW_HTTP"):
        cloud_reg.read_binary(f"abfs://{new_azure_container()}/x")


def make_rsa_key(tmp_path):
    key = tmp_path / "key.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(key)],
                   check=True, capture_output=True)
    pub = tmp_path / "pub.pem"
    subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-out", str(pub)], check=True, capture_output=True)
    return key.read_text(), pub


def rsa_verifies(pub, message: bytes, signature: bytes, tmp_path):
    (tmp_path / "msg").write_bytes(message)
    (tmp_path / "sig").write_bytes(signature)
    r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(pub), "-signature", str(tmp_path / "sig"),
                        str(tmp_path / "msg")], capture_output=True)
    return r.returncode == 0


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def gcs_object_reply(method, path, headers, body):
    meta = {"name": "x", "size": "3", "updated": "2026-01-02T03:04:05.5Z", "etag": "e1", "generation": "1"}
    return 200, {"Content-Type": "application/json"}, json.dumps(meta).encode()


needs_hooks = pytest.mark.skipif(not hasattr(core, "_test_set_pinned"), reason="needs a build with ZELK_TEST_HOOKS")


@pytest.fixture
def google_apis(monkeypatch, tmp_path):
    """The Google API hosts of a test build replaced by a recorder on loopback.

    No emulator and no application-default credentials file of the machine's
    own: the test names the credentials.
    """
    monkeypatch.delenv("STORAGE_EMULATOR_HOST", raising=False)
    monkeypatch.delenv("GOOGLE_APPLICATION_CREDENTIALS", raising=False)
    monkeypatch.setenv("CLOUDSDK_CONFIG", str(tmp_path / "no-sdk-config"))

    def use(recorder):
        monkeypatch.setenv("ZELK_TEST_HOOK_GOOGLE_APIS", recorder.url)

    yield use


def check_v4_url(url, bucket, key_path, email, expires):
    """The URL's form by the V4 rules; answers (string to sign, signature bytes)."""
    parts = urllib.parse.urlsplit(url)
    q = urllib.parse.parse_qs(parts.query)
    assert parts.path == f"/{bucket}/{key_path}"
    assert q["X-Goog-Algorithm"] == ["GOOG4-RSA-SHA256"] and q["X-Goog-Expires"] == [str(expires)]
    assert q["X-Goog-SignedHeaders"] == ["host"]
    date = q["X-Goog-Date"][0]
    scope = f"{date[:8]}/auto/storage/goog4_request"
    assert q["X-Goog-Credential"] == [f"{email}/{scope}"]
    canonical_query, signature = parts.query.split("&X-Goog-Signature=")
    assert list(urllib.parse.parse_qs(canonical_query)) == sorted(urllib.parse.parse_qs(canonical_query))
    canonical = "\n".join(["GET", parts.path, canonical_query, f"host:{parts.netloc}", "", "host", "UNSIGNED-PAYLOAD"])
    to_sign = "\n".join(["GOOG4-RSA-SHA256", date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    return to_sign, bytes.fromhex(signature)


def test_gcs_emulator_gets_no_token_and_the_key_still_signs(cloud_reg, monkeypatch, tmp_path):
    pem, pub = make_rsa_key(tmp_path)
    with Recorder(token_reply("sa-token")) as tokens, Recorder(gcs_object_reply) as store:
        key_file = tmp_path / "sa.json"
        key_file.write_text(json.dumps({"type": "service_account", "client_email": "sa@p.example",
                                        "private_key": pem, "private_key_id": "kid1",
                                        "token_uri": tokens.url + "/token"}))
        monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(key_file))
        monkeypatch.setenv("STORAGE_EMULATOR_HOST", store.url)
        cloud_reg.reset_cloud_cache("gs")
        entry = cloud_reg.stat("gs://bucket1/x")
        assert (entry.size, entry.mtime_secs) == (3, 1767323045.5)
        assert tokens.requests == [] and "authorization" not in store.requests[0][2]
        url = cloud_reg.generate_self_authenticated_url("gs://bucket1/dir/a b.json", 600)
        to_sign, signature = check_v4_url(url, "bucket1", "dir/a%20b.json", "sa@p.example", 600)
        assert rsa_verifies(pub, to_sign.encode(), signature, tmp_path)
        with pytest.raises(OSError, match="7 days"):
            cloud_reg.generate_self_authenticated_url("gs://bucket1/x", 8 * 24 * 3600)


@needs_hooks
def test_gcs_service_account_jwt_grant(cloud_reg, monkeypatch, tmp_path, google_apis):
    pem, pub = make_rsa_key(tmp_path)
    grants = []

    def check(method, path, headers, form):
        grants.append(form)
        return path == "/token" and form.get("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer"

    with Recorder(token_reply("sa-token", check)) as tokens, Recorder(gcs_object_reply) as store:
        key_file = tmp_path / "sa.json"
        key_file.write_text(json.dumps({"type": "service_account", "client_email": "sa@p.example",
                                        "private_key": pem, "private_key_id": "kid1",
                                        "token_uri": tokens.url + "/token"}))
        monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(key_file))
        google_apis(store)
        cloud_reg.reset_cloud_cache("gs")
        for _ in range(2):
            assert cloud_reg.stat("gs://bucket1/x").size == 3
        # One grant, cached for the second request; the token reached the store.
        assert len(grants) == 1
        assert [h["authorization"] for _, _, h, _ in store.requests] == ["Bearer sa-token"] * 2
        header, claims, sig = grants[0]["assertion"].split(".")
        assert json.loads(b64url_decode(header)) == {"alg": "RS256", "typ": "JWT", "kid": "kid1"}
        claims_json = json.loads(b64url_decode(claims))
        assert claims_json["iss"] == "sa@p.example" and claims_json["aud"] == tokens.url + "/token"
        assert claims_json["exp"] - claims_json["iat"] == 3600
        assert rsa_verifies(pub, f"{header}.{claims}".encode(), b64url_decode(sig), tmp_path)


def metadata_and_iam_reply(signed):
    """The metadata server of "sa@p.example" and an IAM signBlob that answers `signed` for every payload."""

    def reply(method, path, headers, body):
        if path.startswith("/computeMetadata/") and headers.get("metadata-flavor") != "Google":
            return 403, {}, b""
        if path == "/computeMetadata/v1/instance/service-accounts/default/token":
            return 200, {"Content-Type": "application/json"}, b'{"access_token":"md-token","expires_in":3600}'
        if path == "/computeMetadata/v1/instance/service-accounts/default/email":
            return 200, {}, b"sa@p.example"
        if method == "POST" and path == "/v1/projects/-/serviceAccounts/sa%40p.example:signBlob":
            return 200, {"Content-Type": "application/json"}, json.dumps(
                {"keyId": "k1", "signedBlob": base64.b64encode(signed).decode()}).encode()
        return 404, {}, b""

    return reply


@needs_hooks
def test_gcs_metadata_server_signs_through_sign_blob(cloud_reg, monkeypatch, google_apis):
    with Recorder(metadata_and_iam_reply(b"\x01\x02signed")) as apis:
        google_apis(apis)
        monkeypatch.setenv("GCE_METADATA_HOST", apis.url.removeprefix("http://"))
        cloud_reg.reset_cloud_cache("gs")
        url = cloud_reg.generate_self_authenticated_url("gs://bucket1/dir/a b.json", 600)
        to_sign, signature = check_v4_url(url, "bucket1", "dir/a%20b.json", "sa@p.example", 600)
        assert signature == b"\x01\x02signed"
        method, path, headers, body = apis.requests[-1]
        assert headers["authorization"] == "Bearer md-token"
        assert base64.b64decode(json.loads(body)["payload"]).decode() == to_sign


@needs_gcs
def test_gcs_signed_url_fetched_from_the_emulator(cloud_reg, monkeypatch, tmp_path):
    root = new_root("gs")
    cloud_reg.write_binary(f"{root}/s/a b", b"signed")
    assert cloud_reg.generate_self_authenticated_url(f"{root}/s/a b", 60) is None  # anonymous: no key
    pem, _ = make_rsa_key(tmp_path)
    with Recorder(token_reply("t")) as tokens:
        key_file = tmp_path / "sa.json"
        key_file.write_text(json.dumps({"type": "service_account", "client_email": "sa@p.example",
                                        "private_key": pem, "token_uri": tokens.url + "/token"}))
        monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(key_file))
        cloud_reg.reset_cloud_cache("gs")
        url = cloud_reg.generate_self_authenticated_url(f"{root}/s/a b", 60)
    assert url.startswith(gcs_endpoint())
    assert urllib.request.urlopen(url, timeout=10).read() == b"signed"


@needs_hooks
@pytest.mark.parametrize("found_by", ["GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG"])
def test_gcs_authorized_user_refresh(cloud_reg, monkeypatch, tmp_path, google_apis, found_by):
    def check(method, path, headers, form):
        return form == {"grant_type": "refresh_token", "client_id": "cid", "client_secret": "csecret",
                        "refresh_token": "rtok"}

    with Recorder(token_reply("user-token", check)) as tokens, Recorder(gcs_object_reply) as store:
        f = tmp_path / "sdk" / "application_default_credentials.json"
        f.parent.mkdir()
        f.write_text(json.dumps({"type": "authorized_user", "client_id": "cid", "client_secret": "csecret",
                                 "refresh_token": "rtok", "token_uri": tokens.url + "/token"}))
        if found_by == "CLOUDSDK_CONFIG":
            monkeypatch.setenv("CLOUDSDK_CONFIG", str(f.parent))
        else:
            monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(f))
        google_apis(store)
        cloud_reg.reset_cloud_cache("gs")
        assert cloud_reg.exists("gs://bucket1/x")
        assert store.requests[0][2]["authorization"] == "Bearer user-token"
        # A user's own credentials name no service account to sign for.
        with pytest.raises(OSError, match="service account"):
            cloud_reg.generate_self_authenticated_url("gs://bucket1/x", 60)


def test_gcs_unusable_key_file_is_refused_without_its_content(cloud_reg, monkeypatch, tmp_path):
    f = tmp_path / "bad.json"
    f.write_text('{"type": "service_account", "private_key": "SECRET-MATERIAL", ')
    monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(f))
    cloud_reg.reset_cloud_cache("gs")
    with pytest.raises(OSError) as info:
        cloud_reg.read_binary("gs://bucket1/x")
    assert "SECRET-MATERIAL" not in str(info.value) and "not a JSON object" in str(info.value)


DELEGATION_KEY = {"SignedOid": "oid-1", "SignedTid": "tid-1", "SignedStart": "2026-01-01T00:00:00Z",
                  "SignedExpiry": "2099-01-01T00:00:00Z", "SignedService": "b", "SignedVersion": "2021-12-02",
                  "Value": base64.b64encode(b"delegation-key-bytes").decode()}


def azure_head_reply(method, path, headers, body):
    if method == "POST" and path == "/acct1/?restype=service&comp=userdelegationkey":
        fields = "".join(f"<{k}>{v}</{k}>" for k, v in DELEGATION_KEY.items())
        return 200, {"Content-Type": "application/xml"}, f"<UserDelegationKey>{fields}</UserDelegationKey>".encode()
    return 200, {"Content-Length": "3", "Last-Modified": "Fri, 02 Jan 2026 03:04:05 GMT", "ETag": '"e"'}, b""


def user_delegation_signature(q, resource):
    """The signature of a user-delegation SAS, from its documented string-to-sign."""
    k = DELEGATION_KEY
    to_sign = "\n".join([q["sp"], q.get("st", ""), q["se"], resource, k["SignedOid"], k["SignedTid"],
                         k["SignedStart"], k["SignedExpiry"], k["SignedService"], k["SignedVersion"],
                         "", "", "", "", "", q["sv"], q["sr"], "", "", "", "", "", "", ""])
    return base64.b64encode(hmac.new(base64.b64decode(k["Value"]), to_sign.encode(), hashlib.sha256).digest()).decode()


AZURE_FLOWS = [
    ("client secret", {"AZURE_CLIENT_ID": "cid", "AZURE_CLIENT_SECRET": "csecret", "AZURE_TENANT_ID": "tenant1"},
     lambda m, p, h, f: p == "/tenant1/oauth2/v2.0/token" and f.get("client_secret") == "csecret"
     and f.get("grant_type") == "client_credentials" and f.get("scope") == "https://storage.azure.com/.default"),
    ("workload identity", {"AZURE_CLIENT_ID": "cid", "AZURE_TENANT_ID": "tenant1", "AZURE_FEDERATED_TOKEN_FILE": "@"},
     lambda m, p, h, f: p == "/tenant1/oauth2/v2.0/token" and f.get("client_assertion") == "federated-jwt"
     and f.get("client_assertion_type") == "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"),
    ("managed identity", {"IDENTITY_HEADER": "idh", "IDENTITY_ENDPOINT": "@msi"},
     lambda m, p, h, f: m == "GET" and h.get("x-identity-header") == "idh"
     and "resource=https%3A%2F%2Fstorage.azure.com" in p),
]


@pytest.mark.parametrize("name, env, check", AZURE_FLOWS, ids=[f[0] for f in AZURE_FLOWS])
def test_azure_bearer_token_flows(cloud_reg, monkeypatch, tmp_path, name, env, check):
    with Recorder(token_reply(f"tok-{name}", check)) as tokens, Recorder(azure_head_reply) as store:
        for var in ("AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_SAS_TOKEN", "AZURE_STORAGE_CONNECTION_STRING",
                    "AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE"):
            monkeypatch.delenv(var, raising=False)
        monkeypatch.setenv("AZURE_STORAGE_ACCOUNT_NAME", "acct1")
        monkeypatch.setenv("AZURE_STORAGE_BLOB_ENDPOINT", store.url + "/acct1")
        monkeypatch.setenv("AZURE_STORAGE_ALLOW_HTTP", "true")
        monkeypatch.setenv("AZURE_AUTHORITY_HOST", tokens.url)
        for var, value in env.items():
            if value == "@":
                (tmp_path / "fed").write_text("federated-jwt\n")
                value = str(tmp_path / "fed")
            elif value == "@msi":
                value = tokens.url + "/msi/token"
            monkeypatch.setenv(var, value)
        cloud_reg.reset_cloud_cache("abfs")
        assert cloud_reg.stat("abfs://cont1/x").size == 3
        assert cloud_reg.exists("abfs://cont1/x")
        assert [h.get("authorization") for _, _, h, _ in store.requests] == [f"Bearer tok-{name}"] * 2
        assert len(tokens.requests) == 1

        # Signed URLs are user-delegation SAS URLs, with a key asked for under the same token.
        url = cloud_reg.generate_self_authenticated_url("abfs://cont1/d/a b.json", 600)
        method, path, headers, body = store.requests[-1]
        assert (method, headers["authorization"]) == ("POST", f"Bearer tok-{name}")
        key_info = ET.fromstring(body)
        assert key_info.tag == "KeyInfo" and key_info.find("Expiry").text >= key_info.find("Start").text
        parts = urllib.parse.urlsplit(url)
        assert f"{parts.scheme}://{parts.netloc}{parts.path}" == f"{store.url}/acct1/cont1/d/a%20b.json"
        q = {k: v[0] for k, v in urllib.parse.parse_qs(parts.query).items()}
        assert (q["sr"], q["sp"], q["sv"], q["skoid"], q["sktid"]) == ("b", "r", "2021-12-02", "oid-1", "tid-1")
        expiry = datetime.datetime.strptime(q["se"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.UTC)
        assert 590 <= (expiry - datetime.datetime.now(datetime.UTC)).total_seconds() <= 610
        assert key_info.find("Expiry").text >= q["se"]
        assert q["sig"] == user_delegation_signature(q, "/blob/acct1/cont1/d/a b.json")
        # The key serves the next URL too.
        cloud_reg.generate_self_authenticated_url("abfs://cont1/d/other", 60)
        assert sum(1 for m, _, _, _ in store.requests if m == "POST") == 1


# ---- where secrets may go over plain http -------------------------------------------------


TOKEN_SETTINGS = ["token_uri", "service_account_impersonation_url", "AZURE_AUTHORITY_HOST", "IDENTITY_ENDPOINT"]


def point_token_setting(monkeypatch, tmp_path, setting, base, store):
    """Credentials whose token endpoint `setting` is `base` (an http origin); answers the scheme that reads them.

    The Azure flows send data requests to the recorder `store`.
    """
    for var in ("STORAGE_EMULATOR_HOST", "GOOGLE_APPLICATION_CREDENTIALS", "ZELK_TEST_HOOK_GOOGLE_APIS",
                "AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_SAS_TOKEN", "AZURE_STORAGE_CONNECTION_STRING",
                "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_TENANT_ID", "AZURE_FEDERATED_TOKEN_FILE",
                "AZURE_AUTHORITY_HOST", "IDENTITY_ENDPOINT", "IDENTITY_HEADER"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("CLOUDSDK_CONFIG", str(tmp_path / "no-sdk-config"))
    user = {"type": "authorized_user", "client_id": "cid", "client_secret": "csecret", "refresh_token": "rtok"}
    if setting in ("token_uri", "service_account_impersonation_url"):
        if setting == "token_uri":
            creds = {**user, "token_uri": base + "/token"}
        else:
            creds = {"type": "impersonated_service_account", "source_credentials": user,
                     "service_account_impersonation_url":
                         base + "/v1/projects/-/serviceAccounts/imp@p.example:generateAccessToken"}
        (tmp_path / "creds.json").write_text(json.dumps(creds))
        monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(tmp_path / "creds.json"))
        return "gs"
    monkeypatch.setenv("AZURE_STORAGE_ACCOUNT_NAME", "acct1")
    monkeypatch.setenv("AZURE_STORAGE_BLOB_ENDPOINT", store.url + "/acct1")
    monkeypatch.setenv("AZURE_STORAGE_ALLOW_HTTP", "true")
    if setting == "AZURE_AUTHORITY_HOST":
        for var, value in (("AZURE_CLIENT_ID", "cid"), ("AZURE_CLIENT_SECRET", "csecret"),
                           ("AZURE_TENANT_ID", "tenant1"), ("AZURE_AUTHORITY_HOST", base)):
            monkeypatch.setenv(var, value)
    else:
        monkeypatch.setenv("IDENTITY_ENDPOINT", base + "/msi/token")
        monkeypatch.setenv("IDENTITY_HEADER", "idh")
    return "abfs"


@pytest.mark.parametrize("setting", TOKEN_SETTINGS)
@pytest.mark.parametrize("host", ["127.0.0.08", "127.0.0.01", "127.000.000.001", "0127.0.0.1", "127.1"])
def test_other_spellings_of_loopback_are_refused_before_anything_is_sent(cloud_reg, monkeypatch, tmp_path,
                                                                         setting, host):
    # Resolvers and URL parsers read these apart (octal, shortened, or a name
    # for /etc/hosts and DNS): plain http carries no secret to them.
    with Recorder(token_reply("t")) as tokens, Recorder(azure_head_reply) as store:
        port = urllib.parse.urlsplit(tokens.url).port
        scheme = point_token_setting(monkeypatch, tmp_path, setting, f"http://{host}:{port}", store)
        cloud_reg.reset_cloud_cache(scheme)
        with pytest.raises(OSError) as refused:
            cloud_reg.stat(f"{scheme}://cont1/x")
        assert setting in str(refused.value) and "https address" in str(refused.value)
        assert tokens.requests == [] and store.requests == []


@pytest.mark.parametrize("setting", ["AZURE_AUTHORITY_HOST", "IDENTITY_ENDPOINT"])
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "LocalHost"])
def test_canonical_loopback_endpoints_get_the_secret_and_never_through_a_proxy(cloud_reg, monkeypatch, tmp_path,
                                                                              setting, host):
    with (Recorder(token_reply("tok")) as tokens, Recorder(azure_head_reply) as store,
          Recorder(lambda *_: (502, {}, b"")) as proxy):
        # The connection goes to the address the check approved, never to a
        # proxy of the environment, which would see the secret.
        for var in ("no_proxy", "NO_PROXY"):
            monkeypatch.delenv(var, raising=False)
        monkeypatch.setenv("http_proxy", proxy.url)
        port = urllib.parse.urlsplit(tokens.url).port
        scheme = point_token_setting(monkeypatch, tmp_path, setting, f"http://{host}:{port}", store)
        cloud_reg.reset_cloud_cache(scheme)
        assert cloud_reg.stat(f"{scheme}://cont1/x").size == 3
        assert len(tokens.requests) == 1 and proxy.requests == []
        assert store.requests[0][2]["authorization"] == "Bearer tok"


# ---- awaitable variants -----------------------------------------------------------------


@pytest.mark.parametrize("scheme", GCS_AND_AZURE)
async def test_awaitable_operations(cloud_reg, scheme):
    root = new_root(scheme)
    url = f"{root}/d/a.bin"
    assert await cloud_reg.write_binary_async(url, b"payload") == url
    assert await cloud_reg.read_binary_async(url) == b"payload"
    assert await cloud_reg.exists_async(url) and not await cloud_reg.exists_async(url + "x")
    assert (await cloud_reg.stat_async(f"{root}/d")).is_dir()
    await cloud_reg.copy_async(url, f"{root}/d/b.bin")
    assert sorted(e.name for e in await cloud_reg.list_dir_async(f"{root}/d")) == ["a.bin", "b.bin"]
    assert await cloud_reg.is_writable_async(url) is True
    signed = await cloud_reg.generate_self_authenticated_url_async(url, 60)
    assert (signed is not None) == (scheme == "abfs")
    await cloud_reg.delete_async(f"{root}/d")
    assert not await cloud_reg.exists_async(f"{root}/d")
    results = await asyncio.gather(*(cloud_reg.write_binary_async(f"{root}/m/{i}", b"%d" % i) for i in range(64)))
    assert len(results) == 64
    assert await asyncio.gather(*(cloud_reg.read_binary_async(f"{root}/m/{i}") for i in range(64))) == [
        b"%d" % i for i in range(64)]


# ---- one token fetch for all the requests that need one ----------------------------------


class TokenService:
    """A token endpoint and the objects it authorizes, on loopback, throttled as a busy service is.

    Counts the token requests and answers 429 past five within a second. A token answer
    carries `token` for `life` (the expires_in value as sent). Objects answer the token
    "tok" only (401 to any other), or, with `permission` False, refuse every token for lack
    of permission (403).
    """

    def __init__(self):
        self.lock = threading.Lock()
        self.token_requests = 0
        self.recent = []
        self.token, self.life = "tok", 3600
        self.permission = True
        self.recorder = Recorder(self.reply)

    def reply(self, method, path, headers, body):
        if "/token" in path:
            with self.lock:
                self.token_requests += 1
                now = time.monotonic()
                self.recent = [t for t in self.recent if now - t < 1.0]
                if len(self.recent) >= 5:
                    return 429, {}, b'{"error":"throttled"}'
                self.recent.append(now)
                answer = {"access_token": self.token, "expires_in": self.life}
            return 200, {"Content-Type": "application/json"}, json.dumps(answer).encode()
        if not self.permission:
            return 403, {"x-ms-error-code": "AuthorizationPermissionMismatch"}, b""
        if headers.get("authorization") != "Bearer tok":
            return 401, {"x-ms-error-code": "InvalidAuthenticationInfo"}, b""
        return 200, {"Content-Type": "application/octet-stream"}, b"data"


@pytest.fixture(params=["gs", "abfs"])
def token_service(request, cloud_reg, monkeypatch, google_apis):
    """A client of `gs` (metadata server) or `abfs` (managed identity) whose tokens come from a TokenService.

    Yields (service, URL of an object it serves).
    """
    service = TokenService()
    base = service.recorder.url
    if request.param == "gs":
        google_apis(service.recorder)
        monkeypatch.setenv("GCE_METADATA_HOST", base.removeprefix("http://"))
        url = "gs://bkt/x"
    else:
        for var in ("AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_SAS_TOKEN", "AZURE_STORAGE_CONNECTION_STRING",
                    "AZURE_CLIENT_SECRET", "AZURE_FEDERATED_TOKEN_FILE", "AZURE_CLIENT_ID", "AZURE_TENANT_ID"):
            monkeypatch.delenv(var, raising=False)
        monkeypatch.setenv("AZURE_STORAGE_ACCOUNT_NAME", "acct1")
        monkeypatch.setenv("AZURE_STORAGE_BLOB_ENDPOINT", base + "/acct1")
        monkeypatch.setenv("AZURE_STORAGE_ALLOW_HTTP", "true")
        monkeypatch.setenv("IDENTITY_ENDPOINT", base + "/msi/token")
        monkeypatch.setenv("IDENTITY_HEADER", "h")
        url = "abfs://cont1/x"
    cloud_reg.reset_cloud_cache(request.param)
    try:
        yield service, url
    finally:
        core._test_shift_token_clock(0)
        service.recorder.close()


@needs_hooks
async def test_awaited_reads_on_a_cold_or_expired_client_share_one_token_request(cloud_reg, token_service):
    service, url = token_service
    for shift in (0, 7200):  # cold, then with the held token expired
        core._test_shift_token_clock(shift)
        before = service.token_requests
        reads = await asyncio.gather(*(cloud_reg.read_binary_async(url, timeout=60) for _ in range(256)))
        assert reads == [b"data"] * 256
        assert service.token_requests - before == 1, shift


@needs_hooks
@pytest.mark.parametrize("life", ["5.0", "soon", "300s"])
def test_a_renewal_whose_life_cannot_be_read_keeps_the_held_token(cloud_reg, token_service, life):
    service, url = token_service
    assert cloud_reg.read_binary(url) == b"data"
    # Due for renewal; the service answers another token whose life cannot be read.
    core._test_shift_token_clock(3600 - 30)
    service.token, service.life = "other", life
    before = service.token_requests
    for _ in range(5):
        assert cloud_reg.read_binary(url) == b"data"
    assert service.token_requests - before == 1
    # The next try comes 20 s on; the held token still serves, and a readable answer replaces it.
    core._test_shift_token_clock(3600 - 5)
    service.token, service.life = "tok", 3600
    assert cloud_reg.read_binary(url) == b"data"
    assert service.token_requests - before == 2


@needs_hooks
def test_a_token_refused_as_not_authenticating_is_fetched_again_but_not_for_each_refusal(cloud_reg,
                                                                                        token_service):
    service, url = token_service
    service.token = "revoked"
    with pytest.raises(PermissionError):
        cloud_reg.read_binary(url)
    service.token = "tok"
    assert cloud_reg.read_binary(url) == b"data"
    assert service.token_requests == 2


@needs_hooks
async def test_reads_refused_for_lack_of_permission_make_one_token_request(cloud_reg, token_service):
    service, url = token_service
    service.permission = False

    async def read():
        with pytest.raises(PermissionError):
            await cloud_reg.read_binary_async(url, timeout=60)

    await asyncio.gather(*(read() for _ in range(1000)))
    assert service.token_requests == 1


@needs_hooks
@pytest.mark.parametrize("scheme", ["gs", "abfs"])
def test_ctrl_c_while_a_token_is_fetched_ends_the_wait_and_the_fetch_serves_the_next_call(interrupted, tmp_path,
                                                                                       scheme):
    # The token endpoint takes 1.5 s: the read waiting for it is interrupted at 0.3 s and raises at
    # once; the fetch goes on, and the same read made again takes its token without a second fetch.
    service = TokenService()
    slow = service.reply

    def reply(method, path, headers, body):
        if "/token" in path:
            time.sleep(1.5)
        return slow(method, path, headers, body)

    service.recorder.close()
    service.recorder = Recorder(reply)
    base = service.recorder.url
    if scheme == "gs":
        env = {"ZELK_TEST_HOOK_GOOGLE_APIS": base, "GCE_METADATA_HOST": base.removeprefix("http://"),
               "STORAGE_EMULATOR_HOST": None, "GOOGLE_APPLICATION_CREDENTIALS": None,
               "CLOUDSDK_CONFIG": str(tmp_path / "no-sdk-config")}
        url = "gs://bkt/x"
    else:
        env = {var: None for var in ("AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_SAS_TOKEN",
                                     "AZURE_STORAGE_CONNECTION_STRING", "AZURE_CLIENT_SECRET",
                                     "AZURE_FEDERATED_TOKEN_FILE", "AZURE_CLIENT_ID", "AZURE_TENANT_ID")}
        env.update({"AZURE_STORAGE_ACCOUNT_NAME": "acct1", "AZURE_STORAGE_BLOB_ENDPOINT": base + "/acct1",
                    "AZURE_STORAGE_ALLOW_HTTP": "true", "IDENTITY_ENDPOINT": base + "/msi/token",
                    "IDENTITY_HEADER": "h"})
        url = "abfs://cont1/x"
    try:
        found = interrupted("""
            import json, os
            import _zelknative._core as core
            from interrupt_support import finish, outcome, watchdog
            watchdog(60)
            io = core.UrlAdapterRegistry()
            found = outcome(lambda: io.read_binary(os.environ["T_URL"]), after=0.3)
            found["again"] = repr(io.read_binary(os.environ["T_URL"]))
            print(json.dumps(found))
            finish()
        """, env={**env, "T_URL": url})
    finally:
        service.recorder.close()
    assert [(f["raised"], f["again"]) for f in found] == [("KeyboardInterrupt", "b'data'")]
    assert found[0]["late"] < 0.5, found
    assert service.token_requests == 1
