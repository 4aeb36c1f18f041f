"""`DirEntry`: construction, read-only fields, times and repr."""

import datetime
import math

import pytest

import _zelknative._core as core

UTC = datetime.timezone.utc
MIN_UTC = datetime.datetime.min.replace(tzinfo=UTC)


def test_defaults_and_missing_time():
    e = core.DirEntry("a.txt", "/d/a.txt", False)
    assert (e.name, e.path, e.size, e.mtime_secs) == ("a.txt", "/d/a.txt", 0, None)
    assert e.is_dir() is False and e.is_file() is True
    with pytest.raises(AttributeError, match="^mtime is unavailable for this entry$"):
        e.mtime()
    assert e.mtime_datetime() == MIN_UTC
    assert e.mtime_datetime().tzinfo is UTC


def test_keywords_and_directory():
    e = core.DirEntry(name="d", path="s3://b/d", is_dir=True, size=2**64 - 1, mtime_secs=3)
    assert e.is_dir() is True and e.is_file() is False
    assert e.size == 2**64 - 1
    assert e.mtime_secs == 3.0 and isinstance(e.mtime_secs, float)


@pytest.mark.parametrize(
    "secs, expected",
    [
        (0.0, datetime.datetime(1970, 1, 1, tzinfo=UTC)),
        (1.5, datetime.datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=UTC)),
        (1704067200, datetime.datetime(2024, 1, 1, tzinfo=UTC)),
    ],
)
def test_mtime_is_aware_utc(secs, expected):
    e = core.DirEntry("n", "p", False, mtime_secs=secs)
    assert e.mtime() == expected and e.mtime().tzinfo is UTC
    assert e.mtime_datetime() == expected


def test_mtime_out_of_datetime_range_passes_through():
    e = core.DirEntry("n", "p", False, mtime_secs=1e300)
    with pytest.raises((OverflowError, ValueError, OSError)):
        e.mtime()


# Times that no datetime holds. An entry takes them as given (adapters build
# entries from their own stat, and a listing keeps any time below 2^63
# seconds); `mtime()` raises, and `mtime_datetime()` sorts them as no time.
UNSHOWABLE = [1e20, -1e18, math.nan, math.inf, -math.inf, 2.0**62, 253402300800.0, -62135596801.0]


@pytest.mark.parametrize("secs", UNSHOWABLE)
def test_a_time_no_datetime_holds_sorts_as_no_time(secs):
    e = core.DirEntry("n", "p", False, mtime_secs=secs)
    assert e.mtime_secs == secs or (math.isnan(secs) and math.isnan(e.mtime_secs))
    with pytest.raises((OverflowError, ValueError, OSError)):
        e.mtime()
    assert e.mtime_datetime() == MIN_UTC and e.mtime_datetime().tzinfo is UTC
    timed = core.DirEntry("t", "p", False, mtime_secs=0.0)
    untimed = core.DirEntry("u", "p", False)
    assert [x.name for x in sorted([timed, e, untimed], key=core.DirEntry.mtime_datetime)] == ["n", "u", "t"]


@pytest.mark.parametrize(
    "kwargs, exc, fragment",
    [
        (dict(name=1, path="p", is_dir=False), TypeError, "'name' must be str"),
        (dict(name="n", path=b"p", is_dir=False), TypeError, "'path' must be str"),
        (dict(name="n", path="p", is_dir=1), TypeError, "'is_dir' must be bool"),
        (dict(name="n", path="p", is_dir=False, size=-1), OverflowError, "'size'"),
        (dict(name="n", path="p", is_dir=False, size=2**64), OverflowError, "'size'"),
        (dict(name="n", path="p", is_dir=False, size=1.0), TypeError, "'size'"),
        (dict(name="n", path="p", is_dir=False, mtime_secs="1"), TypeError, "'mtime_secs'"),
        (dict(name="n", path="p"), TypeError, "is_dir"),
    ],
)
def test_argument_errors_name_the_parameter(kwargs, exc, fragment):
    with pytest.raises(exc, match=fragment.replace("(", r"\(")):
        core.DirEntry(**kwargs)


@pytest.mark.parametrize("field", ["name", "path", "size", "mtime_secs"])
def test_fields_are_read_only(field):
    e = core.DirEntry("n", "p", False, 1, 2.0)
    with pytest.raises(AttributeError):
        setattr(e, field, getattr(e, field))


@pytest.mark.parametrize(
    "name, path, is_dir, size, expected",
    [
        ("a.txt", "/x/a.txt", False, 12, 'DirEntry(name="a.txt", path="/x/a.txt", is_dir=false, size=12)'),
        ('q"uote', "/p", False, 0, 'DirEntry(name="q\\"uote", path="/p", is_dir=false, size=0)'),
        ("d", "s3://b/d", True, 0, 'DirEntry(name="d", path="s3://b/d", is_dir=true, size=0)'),
        ("t\tr\rn\n0\0b\\", "p", False, 0,
         'DirEntry(name="t\\tr\\rn\\n0\\0b\\\\", path="p", is_dir=false, size=0)'),
        ("bell\x07del\x7f", "p", False, 0, 'DirEntry(name="bell\\u{7}del\\u{7f}", path="p", is_dir=false, size=0)'),
        ("caf\u00e9 \u65e5", "p", False, 0, 'DirEntry(name="caf\u00e9 \u65e5", path="p", is_dir=false, size=0)'),
    ],
)
def test_repr(name, path, is_dir, size, expected):
    assert repr(core.DirEntry(name, path, is_dir, size, 5.0)) == expected
