"""The module-level static-scope functions and the indexing constants."""

import pytest

import _zelknative._core as core


@pytest.fixture
def scopes(process_state):
    core._clear_all_process_state()


def test_register_identity_and_longest_prefix(scopes):
    assert core.register_scope("static", "s3://b/data/") is False
    assert core.register_scope("static", "s3://b/data") is True  # same identity, value replaced
    assert core.is_scope("static", "s3://b/data/x") is True
    assert core.is_scope("static", "s3://b/database") is False

    assert core.register_scope("static", "s3://b/data/raw/", False) is False
    assert core.is_scope("static", "s3://b/data/raw/y") is False
    assert core.is_scope("static", "s3://b/data/other") is True


def test_unregister_with_and_without_pins(scopes):
    core.register_scope("static", "s3://b/data/", True, 8, "API")
    core.register_scope("static", "s3://b/data/", True, 5, "cfg")
    assert core.unregister_scope("static", "s3://b/data/", source="API") == 1
    assert core.is_scope("static", "s3://b/data/x") is True
    assert core.unregister_scope("static", "s3://b/data/", precedence=4) == 0
    core.register_scope("static", "s3://b/data/", precedence=9, source="x")
    assert core.unregister_scope("static", "s3://b/data/") == 2
    assert core.is_scope("static", "s3://b/data/x") is False


@pytest.mark.parametrize("call, message", [
    (lambda: core.register_scope("Static", "s3://b/x/"), 'unknown scope axis "Static"; expected "static"'),
    (lambda: core.is_scope("st\"a\\t", "s3://b/x"), 'unknown scope axis "st\\"a\\\\t"; expected "static"'),
    (lambda: core.unregister_scope("", "/x"), 'unknown scope axis ""; expected "static"'),
    (lambda: core.register_scope("static", "s3://b/p/index.zelk.json"),
     "scope url names a reserved marker file (not a scope directory): s3://b/p/index.zelk.json"),
    (lambda: core.register_scope("static", "s3://"),
     'scope url is degenerate (no path segment to bound the scope): "s3://."'),
    (lambda: core.unregister_scope("static", "/"),
     'scope url is degenerate (no path segment to bound the scope): "/"'),
])
def test_refusals_change_nothing(scopes, call, message):
    before = core._fingerprint_all_process_state()
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
    assert core._fingerprint_all_process_state() == before


# Refused scope URLs holding a password or a signature, on every scheme: the
# refusal quotes them without it.
SCHEMES = ["s3", "gs", "abfs", "abfss", "https", "http", "memx"]
SECRET_SCOPES = [
    *[f"{s}://KEY:SECRET@b/p/index.zelk.json" for s in SCHEMES],
    *[f"{s}://:SECRET@b/index.zelk.json?sig=SECRET" for s in SCHEMES],
    *[f"{s}://.?X-Amz-Signature=SECRET" for s in SCHEMES],
    *[f"{s}://..?next=u:SECRET@h" for s in SCHEMES],
]


@pytest.mark.parametrize("call", [core.register_scope, core.unregister_scope])
@pytest.mark.parametrize("url", SECRET_SCOPES)
def test_refusals_name_no_password_or_signature(scopes, url, call):
    before = core._fingerprint_all_process_state()
    with pytest.raises(ValueError) as info:
        call("static", url)
    assert "SECRET" not in str(info.value) and "<redacted>" in str(info.value), str(info.value)
    assert core._fingerprint_all_process_state() == before


def test_argument_conversion(scopes):
    with pytest.raises(OverflowError):
        core.register_scope("static", "/x/", True, 2**32)
    with pytest.raises(TypeError):
        core.register_scope("static", "/x/", 1)
    with pytest.raises(TypeError):
        core.register_scope("static", "/x/", True, 8, None)


def test_constants():
    assert core.version() == "0.1.0"
    assert core.timestamp_marker_filename() == "index.zelk.json"
    names = core.config_filenames()
    assert names == ["default_aliases.zelk.yaml", "config.zelk.yaml"]
    assert core.config_filenames() is not names
