"""Python behaviour of AliasRegistry, AliasIter and expand_alias_path.

The registry's own rules (tiers, winners, normalisation) are covered by the
native unit tests; these tests cover what the Python layer adds: the shared
handle, error classes and texts, result conversion, the protocols.
"""

import threading

import pytest

import _zelknative._core as core

INVALID_BAD = "invalid alias token: bad. Must be uppercase letters, digits, underscores, starting with a letter"


def test_handles_share_the_process_wide_table(aliases):
    other = core.AliasRegistry()
    assert other is not aliases
    aliases.register("A", "/p", 5, "s1")
    assert other.get("<A>") == "/p"
    assert repr(other) == "AliasRegistry(1 aliases)"


def test_register_conflict_and_force(aliases):
    assert aliases.register("A", "/p", 5, "s1") is None
    aliases.register("<A>", "/p", 5, "s1")  # same slot, same path: no-op
    with pytest.raises(ValueError) as info:
        aliases.register("A", "/q", 5, "s1")
    assert str(info.value) == (
        "cannot change alias <A>: already registered as /p, new path: /q. Use force=true to overwrite"
    )
    assert aliases.get("A") == "/p"
    assert aliases.register("A", "/q", 5, "s1", force=True) is None
    assert aliases.get("A") == "/q"
    assert len(aliases) == 1


# (method call, exception type, message): every AliasError that Python can see
ERRORS = [
    (lambda r: r.register("bad", "/p", 5, "s"), ValueError, INVALID_BAD),
    (lambda r: r.register("A", "   ", 5, "s"), ValueError, "alias path cannot be empty"),
    (lambda r: r.register("A", " /x/<B>/y ", 5, "s"), ValueError, "cannot nest aliases in path:  /x/<B>/y "),
    (lambda r: r.unregister("bad token", 5, "s"), KeyError,
     "invalid alias token: bad token. Must be uppercase letters, digits, underscores, starting with a letter"),
    (lambda r: r.unregister("A", 5, "nobody"), KeyError, "alias not registered: <A>"),
    (lambda r: r.unregister("A", 9, "s1"), KeyError, "alias not registered: <A>"),
    (lambda r: r.expand_aliases("/x/<A>"), ValueError, "alias token must be first in URL: /x/<A>"),
    (lambda r: r.expand_aliases("<NOPE>/x", False), ValueError, "cannot expand alias in: <NOPE>/x"),
    (lambda r: r.validate_path(""), ValueError, "alias path cannot be empty"),
    (lambda r: r.make_token("Home"), ValueError,
     "invalid alias token: Home. Must be uppercase letters, digits, underscores, starting with a letter"),
    (lambda r: r.bare_token("<HOME>/x"), ValueError,
     "invalid alias token: <HOME>/x. Must be uppercase letters, digits, underscores, starting with a letter"),
]


@pytest.mark.parametrize("call, exc, message", ERRORS, ids=[m for _, _, m in ERRORS])
def test_alias_errors_map_to_python_exceptions(aliases, call, exc, message):
    aliases.register("A", "/p", 5, "s1")
    with pytest.raises(exc) as info:
        call(aliases)
    assert type(info.value) is exc
    assert info.value.args == (message,)
    assert list(aliases) == [("<A>", "/p", "s1", 5)]


def test_unregister_returns_the_removed_path(aliases):
    aliases.register("A", "/low", 3, "s")
    aliases.register("A", "/high", 7, "s")
    assert aliases.unregister("<A>", 7, "s") == "/high"
    assert aliases.get("A") == "/low"


def test_readers_convert_results(aliases):
    assert aliases.get("A") is None
    assert aliases.get_with_source("A") is None
    assert aliases.get("not a token") is None
    aliases.register("B", "s3://b/x/", 3, "s1")
    aliases.register("A", "/low", 3, "s1")
    aliases.register("A", "/high", 7, "s2")
    assert aliases.get_with_source("A") == ("/high", "s2")
    got = aliases.get_aliases()
    assert type(got) is dict and list(got.items()) == [("<B>", "s3://b/x/"), ("<A>", "/high")]
    assert len(aliases) == 3
    assert repr(aliases) == "AliasRegistry(3 aliases)"
    assert ("A" in aliases, "<A>" in aliases, "a" in aliases, "<C>" in aliases) == (True, True, False, False)
    assert aliases.has_alias_prefix("<ANY>/x") is True
    assert aliases.has_registered_alias_prefix("<ANY>/x") is False
    assert aliases.has_registered_alias_prefix("<A>/x") is True
    assert aliases.apply_aliases("s3://b/x/y") == "<B>y"
    assert aliases.expand_aliases("<NOPE>/x") == "<NOPE>/x"
    assert aliases.expand_aliases("<B>data") == "s3://b/x/data"


def test_token_and_path_helpers(aliases):
    assert aliases.make_token("A_1") == "<A_1>"
    assert aliases.bare_token("<HOME>") == "HOME"
    assert aliases.validate_path(" s3://b/x/ ") == "s3://b/x/"
    assert aliases.validate_path("/x/<a>/y") == "/x/<a>/y"
    assert core.AliasRegistry.normalize_path(" c:\\data\\ ") == "C:/data/"
    assert aliases.normalize_path("s3://b//x/") == "s3://b/x/"
    # A text that is already normal comes back as it is; a str subclass as a str.
    text = "/data/projects/p1/"
    assert core.AliasRegistry.normalize_path(text) is text

    class Text(str):
        pass

    got = core.AliasRegistry.normalize_path(Text("/data/x"))
    assert type(got) is str and got == "/data/x"


def test_replace_source_aliases_returns_rejects(aliases):
    aliases.register("OLD", "/old", 2, "f.yaml")
    rejects = aliases.replace_source_aliases(4, "f.yaml", [("A", "/a"), ("bad", "/b"), ("C", "")])
    assert rejects == [("bad", INVALID_BAD), ("C", "alias path cannot be empty")]
    assert type(rejects) is list and all(type(r) is tuple for r in rejects)
    assert list(aliases) == [("<A>", "/a", "f.yaml", 4)]
    assert aliases.replace_source_aliases(4, "f.yaml", ()) == []
    assert len(aliases) == 0


def test_bulk_removal_and_clear(aliases):
    for i, source in enumerate(["cfg:a", "cfg:b", "api"]):
        aliases.register(f"T{i}", f"/p{i}", 5, source)
    assert aliases.remove_aliases_from_sources([]) is None
    assert len(aliases) == 3
    aliases.remove_aliases_by_source_prefix(("cfg:",))
    assert [t for t, *_ in aliases] == ["<T2>"]
    aliases.remove_aliases_from_sources(["api"])
    assert len(aliases) == 0
    aliases.register("A", "/a", 1, "s")
    assert aliases.clear() is None
    assert list(aliases) == [] and repr(aliases) == "AliasRegistry(0 aliases)"


def test_iteration_yields_a_snapshot(aliases):
    aliases.register("A", "/high", 7, "s")
    aliases.register("A", "/low", 3, "s")
    it = iter(aliases)
    assert type(it) is core.AliasIter and iter(it) is it
    aliases.register("B", "/b", 1, "s")  # not seen by the iterator taken before
    first = next(it)
    assert first == ("<A>", "/low", "s", 3) and type(first[3]) is int
    assert next(it) == ("<A>", "/high", "s", 7)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    assert [e[0] for e in aliases] == ["<B>", "<A>", "<A>"]


def test_one_iterator_shared_by_threads_yields_each_entry_once(aliases):
    aliases.replace_source_aliases(1, "s", [(f"T{i}", f"/p{i}") for i in range(500)])
    it = iter(aliases)
    seen = [[] for _ in range(4)]
    threads = [threading.Thread(target=lambda out: out.extend(it), args=(out,)) for out in seen]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    tokens = sorted(e[0] for out in seen for e in out)
    assert tokens == sorted(f"<T{i}>" for i in range(500))


EXPANSIONS = [
    ("s3://b/$HOME/~", None, "s3://b/$HOME/~"),
    ("$./data", "/p/q/c.yaml", "/p/q/data"),
    ("$..", "/p/q/c.yaml", "/p"),
    ("$./x", "s3://bucket/dir/c.yaml", "s3://bucket/dir/x"),
    ("$./x", None, "x"),
    ("$.", "c.yaml", "."),
    ("~/x", None, "/home/u/x"),
    ("${HOME}/x", None, "/home/u/x"),
    ("$ZELK_TEST_UNSET/x", None, "$ZELK_TEST_UNSET/x"),
    ("C:\\data\\x", None, "C:/data/x"),
    ("", None, ""),
]


@pytest.mark.parametrize("path, anchor, expected", EXPANSIONS)
def test_expand_alias_path(monkeypatch, path, anchor, expected):
    monkeypatch.setenv("HOME", "/home/u")
    monkeypatch.delenv("ZELK_TEST_UNSET", raising=False)
    assert core.expand_alias_path(path, anchor) == expected
