"""The process-state functions: snapshot, restore, fingerprint and clear of every registry."""

import struct

import pytest

import _zelknative._core as core

ALIASES = "zelk_aliases::AliasRegistry"


def test_snapshot_restore_round_trip(aliases):
    aliases.register("A", "/a", 5, "s1")
    snapshot = core._snapshot_all_process_state()
    assert type(snapshot) is core._ProcessStateSnapshot
    after_snapshot = core._fingerprint_all_process_state()

    aliases.register("B", "/b", 3, "s2")
    aliases.unregister("A", 5, "s1")
    assert core._fingerprint_all_process_state() != after_snapshot

    for _ in range(2):  # one snapshot restores any number of times
        assert core._restore_all_process_state(snapshot) is None
        assert list(aliases) == [("<A>", "/a", "s1", 5)]
        assert core._fingerprint_all_process_state() == after_snapshot
        aliases.clear()


def test_fingerprints_are_per_registry_ints(process_state):
    prints = core._fingerprint_all_process_state()
    assert type(prints) is dict
    assert set(prints) == {
        ALIASES,
        "zelk_io::IoRegistry",
        "zelk_storage::static_scopes",
        "zelk_native::strict_sync_context",
        "zelk_indexing::ConfigSet",
    }
    assert all(type(k) is str and type(v) is int and 0 <= v < 2**64 for k, v in prints.items())


def test_fingerprint_tracks_content_and_empty_tiers(aliases):
    empty = core._fingerprint_all_process_state()[ALIASES]
    aliases.register("A", "/a", 5, "s")
    with_entry = core._fingerprint_all_process_state()[ALIASES]
    aliases.unregister("A", 5, "s")
    empty_tier = core._fingerprint_all_process_state()[ALIASES]
    assert len({empty, with_entry, empty_tier}) == 3  # the emptied tier still counts
    aliases.clear()
    assert core._fingerprint_all_process_state()[ALIASES] == empty


def _alias_stream(tiers):
    out = struct.pack("<Q", len(tiers))
    for tier, entries in tiers:
        out += struct.pack("<IQ", tier, len(entries))
        for fields in entries:
            out += b"".join(f.encode() + b"\xff" for f in fields)
    return out


def test_fingerprint_equals_across_processes_and_matches_siphash(aliases, run_python):
    aliases.register("A", "/a", 5, "s1")
    aliases.register("B", "s3://b/x", 3, "s2")
    here = core._fingerprint_all_process_state()[ALIASES]

    other = run_python(
        "import _zelknative._core as c\n"
        "r = c.AliasRegistry()\n"
        "r.register('A', '/a', 5, 's1')\n"
        "r.register('B', 's3://b/x', 3, 's2')\n"
        "print(c._fingerprint_all_process_state()['zelk_aliases::AliasRegistry'])\n"
    )
    assert other.returncode == 0, other.stderr
    assert int(other.stdout) == here

    # CPython's hash(bytes) with PYTHONHASHSEED=0 is SipHash-1-3 with zero keys.
    stream = _alias_stream([(3, [("<B>", "s3://b/x", "s2")]), (5, [("<A>", "/a", "s1")])])
    oracle = run_python(f"print(hash({stream!r}) & (2**64 - 1))", env={"PYTHONHASHSEED": "0"})
    assert oracle.returncode == 0, oracle.stderr
    assert int(oracle.stdout) == here


def test_clear_empties_every_registry(aliases):
    aliases.register("A", "/a", 5, "s")
    assert core._clear_all_process_state() is None
    assert len(aliases) == 0
    cleared = core._fingerprint_all_process_state()
    core._clear_all_process_state()
    assert core._fingerprint_all_process_state() == cleared


@pytest.mark.parametrize("bad", [None, object(), {"zelk_aliases::AliasRegistry": 0}])
def test_restore_refuses_anything_but_a_snapshot(aliases, bad):
    aliases.register("A", "/a", 5, "s")
    with pytest.raises(TypeError):
        core._restore_all_process_state(bad)
    assert list(aliases) == [("<A>", "/a", "s", 5)]
