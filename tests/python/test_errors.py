"""Storage errors as Python exceptions, seen through the I/O API."""

import asyncio

import pytest

import _zelknative._core as core
from cloud_emulators import Recorder
from secret_urls import ANSWERS, ANSWERS_AWAITED, AWAITED, BLOCKING, SIGNED, USER_PARTS, Quoting, outcome

pytestmark = pytest.mark.skipif(not hasattr(core, "UrlAdapterRegistry"),
                                reason="needs the I/O API")


@pytest.fixture
def reg(process_state):
    return core.UrlAdapterRegistry()


class Mem:
    def __init__(self, raises=None, result=None):
        self.raises = raises
        self.result = result

    def schemes(self):
        return ["mem"]

    def read_binary(self, url):
        if self.raises:
            raise self.raises
        return self.result

    def write_binary(self, url, data):
        raise NotImplementedError("mem is read-only today")


def test_missing_local_file_blocking_and_awaitable(reg, tmp_path):
    path = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError) as blocking:
        reg.read_binary(path)
    assert str(blocking.value).startswith("file read_binary failed: ")
    assert blocking.value.args == (str(blocking.value),)

    async def main():
        with pytest.raises(FileNotFoundError) as awaited:
            await reg.read_binary_async(path)
        return str(awaited.value)

    assert asyncio.run(main()) == str(blocking.value)


@pytest.mark.parametrize("raised, expected", [
    (FileNotFoundError("gone"), FileNotFoundError),
    (PermissionError("no"), PermissionError),
    (ValueError("odd"), OSError),
])
def test_adapter_exceptions_get_the_failed_framing(reg, raised, expected):
    reg.register(Mem(raises=raised))
    with pytest.raises(expected) as e:
        reg.read_binary("mem://k")
    assert type(e.value) is expected
    assert str(e.value).startswith("mem read_binary failed: ")


def test_adapter_refusal_is_its_own_words(reg):
    reg.register(Mem())
    with pytest.raises(NotImplementedError) as e:
        reg.write_binary("mem://k", b"x")
    assert str(e.value) == "mem is read-only today"


def test_wrong_result_type_has_no_framing(reg):
    reg.register(Mem(result="not bytes"))
    with pytest.raises(TypeError) as wrong:
        reg.read_binary("mem://k")
    assert "failed:" not in str(wrong.value)


# A child that runs out of descriptors: first before any call of the module, then after every
# store has served it once. Every store, blocking and awaited, raises an OSError whose errno is
# EMFILE and whose text names the limit; with descriptors free again, the same calls work.
AT_THE_LIMIT = r"""
import asyncio, json, os, resource
import _zelknative._core as core

reg = core.UrlAdapterRegistry()
urls = json.loads(os.environ["ZELK_TEST_URLS"])
loop = asyncio.new_event_loop()  # a loop needs descriptors of its own

async def awaited(url):
    return await reg.read_binary_async(url, timeout=30)

def calls(phase):
    for name, url in urls.items():
        for mode in ("blocking", "awaited"):
            try:
                got = reg.read_binary(url) if mode == "blocking" else loop.run_until_complete(awaited(url))
                out = {"ok": got.decode()}
            except Exception as e:
                out = {"type": type(e).__name__, "errno": getattr(e, "errno", None), "text": str(e)}
            print(json.dumps(dict(out, phase=phase, store=name, mode=mode)), flush=True)

def fill():
    taken = []
    try:
        while True:
            taken.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        return taken

resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
for phase in ("cold", "free", "warm"):
    taken = fill() if phase != "free" else []
    calls(phase)
    for fd in taken:
        os.close(fd)
"""


def test_every_store_at_the_descriptor_limit_raises_the_oserror_of_the_limit(run_python, tmp_path):
    import errno
    import json

    from cloud_emulators import Recorder

    local = tmp_path / "f"
    local.write_bytes(b"data")
    with Recorder(lambda method, path, headers, body: (200, {"ETag": '"e"'}, b"data")) as server:
        base = server.url
        env = {"AWS_ENDPOINT_URL": base, "AWS_ACCESS_KEY_ID": "AKIDTEST", "AWS_SECRET_ACCESS_KEY": "s",
               "AWS_ALLOW_HTTP": "true", "AWS_SESSION_TOKEN": None, "STORAGE_EMULATOR_HOST": base,
               "GOOGLE_APPLICATION_CREDENTIALS": None, "AZURE_STORAGE_CONNECTION_STRING": None,
               "AZURE_STORAGE_BLOB_ENDPOINT": base + "/acct", "AZURE_STORAGE_ACCOUNT_NAME": "acct",
               "AZURE_STORAGE_ACCOUNT_KEY": "a2V5", "AZURE_STORAGE_ALLOW_HTTP": "true",
               "ZELK_TEST_URLS": json.dumps({"file": str(local), "http": base + "/x", "s3": "s3://bkt/x",
                                             "gs": "gs://bkt/x", "abfs": "abfs://cont/x"})}
        proc = run_python(AT_THE_LIMIT, env=env)
    assert proc.returncode == 0, proc.stderr
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    assert {(r["phase"], r["store"], r["mode"]) for r in results} == {
        (phase, store, mode) for phase in ("cold", "free", "warm") for store in ("file", "http", "s3", "gs", "abfs")
        for mode in ("blocking", "awaited")}, proc.stdout
    for r in results:
        where = f"{r['store']} {r['mode']} ({r['phase']})"
        if r["phase"] == "free":
            assert r.get("ok") == "data", where + f": {r}"
        else:
            assert (r.get("type"), r.get("errno")) == ("OSError", errno.EMFILE), where + f": {r}"
            assert "RLIMIT_NOFILE, is 256" in r["text"], where + f": {r['text']}"

# ---- no exception carries a password or a signature ---------------------------------


@pytest.fixture(scope="module")
def recorder():
    """A loopback server that refuses everything and records it, for the module's tests."""
    with Recorder(lambda method, path, headers, body: (403, {}, b"denied")) as server:
        yield server


@pytest.fixture
def stores_at_recorder(cloud_reg, scripted_env, recorder):
    """Every cloud store pointed at `recorder`, with its record emptied."""
    recorder.requests.clear()
    scripted_env(recorder.url)
    return recorder


@pytest.fixture
def beside(tmp_path):
    other = tmp_path / "local.bin"
    other.write_bytes(b"local")
    return str(other)


@pytest.mark.parametrize("name", [*BLOCKING, *AWAITED])
@pytest.mark.parametrize("url", USER_PARTS)
def test_a_user_part_in_a_bucket_segment_is_refused_before_anything_is_sent(
        cloud_reg, stores_at_recorder, beside, url, name):
    error = outcome({**BLOCKING, **AWAITED}, name, cloud_reg, url, beside)
    assert type(error) is OSError, repr(error)
    text = str(error)
    noun = "bucket" if url.startswith(("s3", "gs")) else "container"
    assert f"invalid {noun} name" in text and "a store takes no credentials from a URL" in text, text
    assert "SECRET" not in text and ":<redacted>@" in text, text
    assert stores_at_recorder.requests == []


@pytest.mark.parametrize("name", [*ANSWERS, *ANSWERS_AWAITED])
@pytest.mark.parametrize("url", USER_PARTS)
def test_what_is_answered_for_a_user_part_is_answered_without_a_request(
        cloud_reg, stores_at_recorder, beside, url, name):
    answered = outcome({**ANSWERS, **ANSWERS_AWAITED}, name, cloud_reg, url, beside)
    assert answered is (None if name == "make_dirs" else False)
    assert stores_at_recorder.requests == []


@pytest.fixture
def quoting(reg):
    reg.register(Quoting())
    return reg


@pytest.mark.parametrize("name", [*BLOCKING, *AWAITED, *ANSWERS, *ANSWERS_AWAITED])
@pytest.mark.parametrize("url", SIGNED)
def test_no_exception_names_a_password_or_a_signature(quoting, recorder, beside, url, name):
    target = url.format(host=recorder.url.removeprefix("http://"))
    result = outcome({**BLOCKING, **AWAITED, **ANSWERS, **ANSWERS_AWAITED}, name, quoting, target, beside)
    if isinstance(result, Exception):
        assert "SECRET" not in str(result), (type(result), str(result))


def test_a_text_without_a_secret_stays_as_written(quoting):
    # "@", ":", "&" and "=" in a path segment name no user and no parameter.
    url = "memx://h/a:b@c&d=e/user@host"
    with pytest.raises(FileNotFoundError) as info:
        quoting.read_binary(url)
    assert str(info.value) == f"memx read_binary failed: I/O error: FileNotFoundError: no object at {url}"


@pytest.mark.parametrize("url", [*USER_PARTS, "memx://user:SECRET@h/k?sig=SECRET"])
def test_a_static_scope_refusal_names_no_password_or_signature(quoting, stores_at_recorder, beside, url):
    core.register_scope("static", url.rsplit("/", 1)[0])
    for name in ("write_binary", "delete", "touch", "copy onto", "write_binary_async",
                 "delete_async", "copy_async onto"):
        refused = outcome({**BLOCKING, **AWAITED}, name, quoting, url, beside)
        assert isinstance(refused, PermissionError), (name, repr(refused))
        assert "SECRET" not in str(refused) and ":<redacted>@" in str(refused), (name, str(refused))
    assert stores_at_recorder.requests == []
