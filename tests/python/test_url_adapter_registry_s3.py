"""UrlAdapterRegistry on s3:// URLs against the local S3 server (scripts/servers/minio.sh).

Every test works under its own random prefix of the test buckets, so tests never see each
other's objects.
"""

import asyncio
import os
import urllib.error
import urllib.request
import uuid

import pytest

import _zelknative._core as core

BUCKET = os.environ.get("ZELK_TEST_S3_BUCKET")
BUCKET2 = os.environ.get("ZELK_TEST_S3_BUCKET2")
DOTTED = os.environ.get("ZELK_TEST_S3_DOTTED_BUCKET")

pytestmark = pytest.mark.skipif(not BUCKET, reason="the local S3 server is not running (scripts/with-servers.sh)")


@pytest.fixture
def reg(process_state):
    return core.UrlAdapterRegistry()


@pytest.fixture
def base():
    return f"s3://{BUCKET}/t-{uuid.uuid4().hex[:12]}"


def names(entries):
    return sorted(e.name for e in entries)


@pytest.mark.parametrize("size", [0, 1, 8 * 1024 * 1024])
def test_round_trips(reg, base, size):
    data = os.urandom(size)
    url = f"{base}/blob"
    assert reg.write_binary(url, data) == url
    assert reg.read_binary(url) == data
    entry = reg.stat(url)
    assert (entry.name, entry.size, entry.is_dir()) == ("blob", size, False)
    assert entry.mtime_secs > 0
    assert reg.file_size(url) == size


@pytest.mark.parametrize("name", ["a b.txt", "plus+sign", "50%", "%41", "hash#tag", "caf\u00e9 \u65e5\u672c", "q~_-.x"])
def test_keys_that_need_encoding(reg, base, name):
    url = f"{base}/d/{name}"
    reg.write_binary(url, name.encode())
    assert reg.read_binary(url) == name.encode()
    assert reg.exists(url)
    [entry] = reg.list_dir(f"{base}/d")
    assert (entry.name, entry.path) == (name, url)
    assert reg.stat(url).name == name
    # The listed path is a URL that reaches the same object.
    assert reg.read_binary(entry.path) == name.encode()
    assert urllib.request.urlopen(reg.generate_self_authenticated_url(url, 60)).read() == name.encode()


def test_stat_and_exists_of_object_prefix_and_nothing(reg, base):
    reg.write_binary(f"{base}/dir/sub/x", b"12345")
    assert reg.exists(f"{base}/dir/sub/x")
    assert reg.exists(f"{base}/dir")
    assert not reg.exists(f"{base}/nothing")
    prefix = reg.stat(f"{base}/dir")
    assert (prefix.name, prefix.is_dir(), prefix.size) == ("dir", True, 0)
    assert reg.is_dir(f"{base}/dir") and not reg.is_dir(f"{base}/dir/sub/x")
    with pytest.raises(FileNotFoundError, match="no object or non-empty prefix at this location"):
        reg.stat(f"{base}/nothing")
    with pytest.raises(FileNotFoundError):
        reg.read_binary(f"{base}/nothing")
    assert reg.list_dir(f"{base}/nothing") == []


async def test_listing_copy_and_delete_past_one_page(reg, base):
    count = 1100
    await asyncio.gather(*(reg.write_binary_async(f"{base}/many/k{i:05}", b"x") for i in range(count)))
    listed = await reg.list_dir_async(f"{base}/many")
    assert names(listed) == [f"k{i:05}" for i in range(count)]
    # Into its own sub-prefix: ends, and copies each object exactly once.
    await reg.copy_async(f"{base}/many", f"{base}/many/again")
    again = await reg.list_dir_async(f"{base}/many/again")
    assert len(again) == count and not any(e.is_dir() for e in again)
    await reg.delete_async(f"{base}/many")
    assert not await reg.exists_async(f"{base}/many")


def test_prefix_copy_and_delete(reg, base):
    # (An object "src" beside keys under "src/" is left out: MinIO hides such keys in listings.)
    for key in ["src/a", "src/b/c", "srcx", "one"]:
        reg.write_binary(f"{base}/{key}", key.encode())
    reg.copy(f"{base}/src", f"{base}/dst/")
    assert reg.read_binary(f"{base}/dst/a") == b"src/a"
    assert reg.read_binary(f"{base}/dst/b/c") == b"src/b/c"
    assert not reg.exists(f"{base}/dstx")
    reg.copy(f"{base}/one", f"{base}/two")
    assert reg.read_binary(f"{base}/two") == b"one"
    reg.delete(f"{base}/src")
    assert names(reg.list_dir(base)) == ["dst", "one", "srcx", "two"]
    with pytest.raises(FileNotFoundError, match="no object or prefix matched"):
        reg.delete(f"{base}/src")
    with pytest.raises(FileNotFoundError, match="no object or prefix matched"):
        reg.copy(f"{base}/src", f"{base}/elsewhere")


def test_bucket_root(reg, base):
    # The bucket's own URL is a prefix: it lists, and deleting it empties the bucket
    # but never deletes the bucket itself.
    reg.write_binary(f"{base}/x", b"1")
    root = f"s3://{BUCKET2}"
    reg.write_binary(f"{root}/only/x", b"1")
    assert reg.stat(root).is_dir()
    with pytest.raises(OSError, match="bucket root names no object"):
        reg.read_binary(root)
    with pytest.raises(OSError, match="bucket root names no object"):
        reg.write_binary(root, b"<CreateBucketConfiguration/>")
    reg.delete(root)
    assert reg.list_dir(root) == []
    reg.write_binary(f"{root}/again", b"2")
    assert reg.read_binary(f"{root}/again") == b"2"


def test_copy_across_buckets_and_schemes(reg, base, tmp_path):
    other = base.replace(f"s3://{BUCKET}/", f"s3://{BUCKET2}/")
    reg.write_binary(f"{base}/p/q", b"payload")
    reg.copy(f"{base}/p", f"{other}/r")
    # The objects land in the destination bucket, not in the source.
    assert reg.read_binary(f"{other}/r/q") == b"payload"
    assert not reg.exists(f"{base}/r")

    local = tmp_path / "from-s3.bin"
    reg.copy(f"{base}/p/q", str(local))
    assert local.read_bytes() == b"payload"
    (tmp_path / "up.txt").write_bytes(b"up")
    reg.copy(str(tmp_path / "up.txt"), f"{base}/up.txt")
    assert reg.read_binary(f"{base}/up.txt") == b"up"

    if DOTTED:
        dotted = f"s3://{DOTTED}/{base.rsplit('/', 1)[1]}/z"
        reg.copy(f"{base}/p/q", dotted)
        assert reg.read_binary(dotted) == b"payload"
        reg.delete(dotted)


def test_presigned_url_and_its_tampered_forms(reg, base):
    reg.write_binary(f"{base}/signed.json", b"{}")
    url = reg.generate_self_authenticated_url(f"{base}/signed.json", 300)
    assert "X-Amz-Signature=" in url
    assert urllib.request.urlopen(url).read() == b"{}"
    tampered = [
        url.replace("signed.json", "other.json"),
        url.replace("X-Amz-Expires=300", "X-Amz-Expires=301"),
        url[:-1] + ("0" if url[-1] != "0" else "1"),
    ]
    for bad in tampered:
        with pytest.raises(urllib.error.HTTPError) as err:
            urllib.request.urlopen(bad)
        assert err.value.code == 403
    # The bucket root would be a listing URL.
    with pytest.raises(OSError, match="bucket root cannot be signed"):
        reg.generate_self_authenticated_url(f"s3://{BUCKET}", 60)


def test_touch_creates_once_and_never_overwrites(reg, base):
    url = f"{base}/touched"
    reg.touch(url)
    assert reg.read_binary(url) == b""
    reg.write_binary(url, b"content")
    reg.touch(url)
    assert reg.read_binary(url) == b"content"
    assert reg.is_writable(f"{base}/anything")


def test_change_marker_on_s3(reg, base):
    first = reg.change_token(base)
    assert first.startswith("fresh:")
    reg.mark_changed(base)
    token = reg.change_token(base)
    assert token.startswith("etag:")
    assert reg.change_token(base) == token
    reg.mark_changed(base)
    assert reg.change_token(base) != token


@pytest.fixture
def restore_s3_env():
    saved = {k: os.environ.get(k) for k in ("AWS_SECRET_ACCESS_KEY", "AWS_ALLOW_HTTP")}
    yield
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v
    core.UrlAdapterRegistry().reset_cloud_cache("s3")


def test_wrong_secret_is_a_permission_error(reg, base, restore_s3_env):
    reg.write_binary(f"{base}/k", b"v")
    secret = os.environ["AWS_SECRET_ACCESS_KEY"]
    os.environ["AWS_SECRET_ACCESS_KEY"] = "wrong-" + secret
    # The cached client keeps its credentials until the cache is reset.
    assert reg.read_binary(f"{base}/k") == b"v"
    reg.reset_cloud_cache("s3")
    with pytest.raises(PermissionError) as err:
        reg.read_binary(f"{base}/k")
    assert secret not in str(err.value)
    with pytest.raises(PermissionError):
        reg.write_binary(f"{base}/k2", b"v")
    assert not reg.is_writable(f"{base}/k2")


def test_plain_http_needs_allow_http(reg, base, restore_s3_env):
    del os.environ["AWS_ALLOW_HTTP"]
    reg.reset_cloud_cache("s3")
    with pytest.raises(OSError, match="AWS_ALLOW_HTTP=true"):
        reg.read_binary(f"{base}/k")


def test_an_empty_aws_endpoint_leaves_the_endpoint_to_aws_endpoint_url(reg, base, monkeypatch):
    # Set but empty, as CI templates often leave it: AWS_ENDPOINT_URL (the local server) decides.
    monkeypatch.setenv("AWS_ENDPOINT", "")
    reg.reset_cloud_cache("s3")
    try:
        reg.write_binary(f"{base}/k", b"local")
        assert reg.read_binary(f"{base}/k") == b"local"
    finally:
        monkeypatch.undo()
        reg.reset_cloud_cache("s3")


async def test_awaitable_variants_share_one_loop(reg, base):
    urls = [f"{base}/aw/{i}" for i in range(32)]
    await asyncio.gather(*(reg.write_binary_async(u, u.encode()) for u in urls))
    got = await asyncio.gather(*(reg.read_binary_async(u) for u in urls))
    assert got == [u.encode() for u in urls]
    assert await reg.exists_async(urls[0])
    entry = await reg.stat_async(urls[0])
    assert entry.size == len(urls[0])
    assert len(await reg.list_dir_async(f"{base}/aw")) == 32
    await reg.copy_async(urls[0], f"{base}/copied")
    assert await reg.read_binary_async(f"{base}/copied") == urls[0].encode()
    signed = await reg.generate_self_authenticated_url_async(urls[1], 60)
    assert await asyncio.to_thread(lambda: urllib.request.urlopen(signed).read()) == urls[1].encode()
    assert await reg.is_writable_async(base)
    await reg.delete_async(f"{base}/aw")
    assert not await reg.exists_async(f"{base}/aw")


@pytest.mark.skipif(not os.environ.get("ZELK_MOTO_ENDPOINT"), reason="the moto server is not running")
def test_object_beside_keys_under_it(reg, monkeypatch):
    # MinIO hides keys under "d/" once an object "d" exists; moto keeps both, as S3 does.
    monkeypatch.setenv("AWS_ENDPOINT_URL", os.environ["ZELK_MOTO_ENDPOINT"])
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", os.environ["ZELK_MOTO_ACCESS_KEY_ID"])
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", os.environ["ZELK_MOTO_SECRET_ACCESS_KEY"])
    monkeypatch.delenv("AWS_SESSION_TOKEN", raising=False)
    reg.reset_cloud_cache("s3")
    try:
        base = f"s3://{os.environ['ZELK_MOTO_BUCKET']}/t-{uuid.uuid4().hex[:12]}"
        for key in ["d", "d/x", "d/y/z", "dx"]:
            reg.write_binary(f"{base}/{key}", key.encode())
        assert [(e.name, e.is_dir()) for e in reg.list_dir(f"{base}/d")] == [("x", False), ("y", True)]
        assert reg.stat(f"{base}/d").size == 1 and not reg.stat(f"{base}/d").is_dir()
        assert reg.is_dir(f"{base}/d")
        reg.copy(f"{base}/d", f"{base}/e")
        assert [reg.read_binary(f"{base}/e/{k}") for k in ["x", "y/z"]] == [b"d/x", b"d/y/z"]
        assert reg.read_binary(f"{base}/e") == b"d"
        reg.delete(f"{base}/d")
        assert names(reg.list_dir(base)) == ["dx", "e", "e"]
    finally:
        reg.reset_cloud_cache("s3")
