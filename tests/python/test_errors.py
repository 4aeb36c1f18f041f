"""Storage errors as Python exceptions, seen through the I/O API."""

import asyncio

import pytest

import _zelknative._core as core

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
