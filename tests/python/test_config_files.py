"""The configuration-file functions: declaring and ingesting files, their aliases and static markers."""

import json
import logging
import os

import pytest

import _zelknative._core as core

CONFIG_SET = "zelk_indexing::ConfigSet"


@pytest.fixture
def warnings(capture):
    """The WARN messages logged on "zelk.native.indexing" since the last call."""
    handler = capture("zelk.native.indexing")

    def take():
        core.flush_log()
        out = [r.getMessage() for r in handler.records if r.levelno == logging.WARNING]
        handler.records.clear()
        return out

    return take


@pytest.fixture
def cfg(process_state, tmp_path):
    """An emptied configuration set and alias table; the path of a config.zelk.yaml in tmp_path."""
    core._clear_all_process_state()
    return str(tmp_path / "proj" / "config.zelk.yaml")


def entries_of(source):
    return [(token, path, tier) for token, path, src, tier in core.AliasRegistry() if src == source]


def test_declare_publishes_aliases_at_the_tier_and_moves_the_revision_only_on_change(cfg):
    start = core.config_revision()
    content = "aliases:\n  DATA: $./data\n  RAW: s3://bucket/raw\n"
    assert core.declare_config_file(cfg, 5, content) == cfg
    assert core.config_revision() == start + 1
    assert entries_of(cfg) == [("<DATA>", os.path.dirname(cfg) + "/data", 5), ("<RAW>", "s3://bucket/raw", 5)]
    assert core.AliasRegistry().get_with_source("RAW") == ("s3://bucket/raw", cfg)
    assert core.declared_config_urls() == [cfg]

    core.declare_config_file(cfg, 5, content)
    assert core.config_revision() == start + 1

    # A later declaration without RAW withdraws it.
    core.declare_config_file(cfg, 5, "aliases:\n  DATA: $./data\n")
    assert core.config_revision() == start + 2
    assert core.AliasRegistry().get("RAW") is None
    assert [t for t, _, _ in entries_of(cfg)] == ["<DATA>"]


def test_redeclaring_at_another_tier_warns_and_republishes(cfg, warnings):
    core.declare_config_file(cfg, 5, "aliases: {A: /a}\n")
    rev = core.config_revision()
    warnings()
    core.declare_config_file(cfg, 7, "aliases: {A: /a}\n")
    assert core.config_revision() == rev + 1
    assert entries_of(cfg) == [("<A>", "/a", 7)]
    assert warnings() == [
        f"config file loaded again at a different tier; the latest load wins url={cfg} from=5 to=7"]


def test_bad_content_is_logged_and_keeps_what_was_published(cfg, warnings):
    core.declare_config_file(cfg, 5, "aliases: {A: /a}\n")
    rev = core.config_revision()
    warnings()
    for bad, message in [
        ("aliases: {A: /a}\n---\nb: 1\n", "invalid YAML in config file; ignoring"),
        ("- a\n- b\n", "config file is not a mapping; ignoring"),
        ("aliases: [A]\n", "aliases must be a mapping; retaining previous config"),
        ("a: '\udcff'\n", "invalid YAML in config file; ignoring"),
    ]:
        assert core.declare_config_file(cfg, 5, bad) == cfg
        (logged,) = warnings()
        assert logged.startswith(f"{message} url={cfg}")
    assert core.config_revision() == rev
    assert entries_of(cfg) == [("<A>", "/a", 5)]


def test_ingest_publishes_at_three_and_only_a_deliberate_withdrawal_withdraws(cfg, warnings):
    url = "s3://bucket/team/config.zelk.yaml"
    rev = core.config_revision()
    assert core.ingest_config_content(url, "aliases: {TEAM: $./shared}\n") is None
    assert core.config_revision() == rev + 1
    assert entries_of(url) == [("<TEAM>", "s3://bucket/team/shared", 3)]
    assert core.known_config_url(f"  {url} ") == url
    assert core.declared_config_urls() == []

    core.ingest_config_content(url, "aliases: {TEAM: $./shared}\n")
    assert core.config_revision() == rev + 1
    core.ingest_config_content(url, "[1, 2]\n")
    assert warnings() == [f"config file is not a mapping; ignoring url={url}"]
    assert core.config_revision() == rev + 1

    # Empty content is a file met half-written: what it published stays.
    core.ingest_config_content(url, "")
    assert core.config_revision() == rev + 1
    assert entries_of(url) == [("<TEAM>", "s3://bucket/team/shared", 3)]
    core.ingest_config_content(url, "aliases: {}\n")
    assert core.config_revision() == rev + 2
    assert entries_of(url) == []

    # A declared file keeps its tier when its content is ingested.
    core.declare_config_file(cfg, 6, "aliases: {A: /a}\n")
    core.ingest_config_content(cfg, "aliases: {A: /b}\n")
    assert entries_of(cfg) == [("<A>", "/b", 6)]


def test_relative_paths_resolve_against_the_working_directory(cfg, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    url = core.declare_config_file("conf/user.yaml", 5, "aliases: {}\n")
    assert url == str(tmp_path / "conf" / "user.yaml")
    assert core.known_config_url("  conf/user.yaml\n") == url
    assert core.known_config_url("conf/other.yaml") is None


def test_static_marker_makes_a_scope_that_refuses_writes(cfg, tmp_path):
    proj = os.path.dirname(cfg)
    os.makedirs(proj)
    core.declare_config_file(cfg, 5, "static: true\n")
    assert core.is_scope("static", proj + "/data/x") is True
    assert core.is_scope("static", str(tmp_path / "other")) is False

    reg = core.UrlAdapterRegistry()
    target = proj + "/data.txt"
    with pytest.raises(PermissionError) as info:
        reg.write_binary(target, b"x")
    assert str(info.value).startswith(
        f"write_binary to {target} is refused: the destination is inside the static scope {proj}/, "
        f"declared by {cfg}. ")
    assert str(info.value).endswith(f"or stop declaring {proj}/ static.")
    assert not os.path.exists(target)

    # A config.zelk.yaml below carves an exception out; dropping the marker ends it.
    sub = proj + "/scratch/config.zelk.yaml"
    core.ingest_config_content(sub, "static: false\n")
    assert core.is_scope("static", proj + "/scratch/x") is False
    core.declare_config_file(cfg, 5, "aliases: {}\n")
    assert core.is_scope("static", proj + "/data/x") is False
    reg.write_binary(target, b"x")


def test_process_state_covers_the_configuration_set(cfg):
    core.declare_config_file(cfg, 5, "aliases: {A: /a}\nstatic: true\n")
    snapshot = core._snapshot_all_process_state()
    prints = core._fingerprint_all_process_state()
    assert CONFIG_SET in prints

    core.declare_config_file(cfg, 6, "aliases: {B: /b}\n")
    other = cfg.replace("proj", "other")
    core.declare_config_file(other, 5, "aliases: {}\n")
    assert core._fingerprint_all_process_state()[CONFIG_SET] != prints[CONFIG_SET]

    rev = core.config_revision()
    core._restore_all_process_state(snapshot)
    assert core._fingerprint_all_process_state() == prints
    assert core.declared_config_urls() == [cfg]
    assert core.config_revision() == rev + 1
    assert entries_of(cfg) == [("<A>", "/a", 5)]
    assert core.is_scope("static", os.path.dirname(cfg) + "/x") is True

    core._clear_all_process_state()
    assert core.declared_config_urls() == []
    assert core.known_config_url(cfg) is None
    assert core.config_revision() == rev + 2


@pytest.mark.parametrize("call, exc, message", [
    (lambda: core.declare_config_file("a.yaml", -1, ""), OverflowError,
     "declare_config_file() argument 'tier' must be between 0 and 4294967295"),
    (lambda: core.declare_config_file("a.yaml", 2**32, ""), OverflowError,
     "declare_config_file() argument 'tier' must be between 0 and 4294967295"),
    (lambda: core.declare_config_file("a.yaml", 5, b"x"), TypeError,
     "declare_config_file() argument 'content' must be str, not bytes"),
    (lambda: core.ingest_config_content(None, ""), TypeError,
     "ingest_config_content() argument 'url' must be str, not None"),
    (lambda: core.known_config_url(3), TypeError, "known_config_url() argument 'path' must be str, not int"),
])
def test_argument_errors(cfg, call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_signatures_and_docstrings(cfg):
    for fn, signature in [
        (core.declare_config_file, "(path, tier, content)"),
        (core.ingest_config_content, "(url, content)"),
        (core.config_revision, "()"),
        (core.declared_config_urls, "()"),
        (core.known_config_url, "(path)"),
        (core.config_filenames, "()"),
    ]:
        assert fn.__text_signature__ == "($module" + ("" if signature == "()" else ", " + signature[1:-1]) + ")"
    assert core.config_revision.__doc__ == (
        "Revision of the process's config content and rows; advances after the aliases it covers are live.")
    assert core.declare_config_file(path="x.yaml", tier=5, content="") == os.path.join(os.getcwd(), "x.yaml")


# A host that watches its configuration file and declares what it reads, while
# a program rewrites the file in place: the marker on the first line.
HOST_FILE = "static: true\naliases:\n  DATA: $./other\n  RAW: s3://bucket/raw\n"


def whole_document(text):
    """Whether a text cut short is a document of its own (a cut at a line's end or
    inside a last value): a mapping with no null value, text alias paths and a
    boolean marker. The host owns such a declaration."""
    try:
        doc = json.loads(core._test_parse_yaml(text))
    except ValueError:
        return False
    if not isinstance(doc, dict) or not doc or any(v is None for v in doc.values()):
        return False
    aliases = doc.get("aliases", {})
    return isinstance(aliases, dict) and all(isinstance(p, str) for p in aliases.values()) and \
        isinstance(doc.get("static", True), bool)


@pytest.mark.parametrize("how", ["declare", "ingest"])
def test_a_host_declaring_a_file_rewritten_in_place_keeps_its_static_scope(cfg, how):
    # The writer truncates the file and pauses, then writes it in two halves
    # split at every byte; the host reads and declares it at each step. No
    # write lands in the directory at any step, and an alias goes only where
    # the host declared a text that is a document of its own.
    proj = os.path.dirname(cfg)
    os.makedirs(proj)
    target = os.path.join(proj, "landed.bin")
    reg = core.UrlAdapterRegistry()
    aliases = core.AliasRegistry()

    def host_reads():
        with open(cfg) as f:
            text = f.read()
        if how == "declare":
            core.declare_config_file(cfg, 5, text)
        else:
            core.ingest_config_content(cfg, text)
        with pytest.raises(PermissionError):
            reg.write_binary(target, b"x")
        assert not os.path.exists(target)
        if not whole_document(text):
            assert aliases.get("<DATA>") == os.path.join(proj, "other"), repr(text)
            assert aliases.get("<RAW>") == "s3://bucket/raw", repr(text)

    with open(cfg, "w") as f:
        f.write(HOST_FILE)
    host_reads()
    for cut in range(len(HOST_FILE) + 1):
        with open(cfg, "w") as f:
            host_reads()
            f.write(HOST_FILE[:cut])
            f.flush()
            host_reads()
            f.write(HOST_FILE[cut:])
        host_reads()


@pytest.mark.parametrize("text", ["", "# rewritten\n", "aliases:\n", "static:\n", "static: tru", "scope:\n  static: t",
                                  "static: true\naliases:\n  DATA:"])
def test_content_left_unread_keeps_what_the_file_published(cfg, warnings, text):
    core.declare_config_file(cfg, 5, HOST_FILE)
    proj = os.path.dirname(cfg)
    core.declare_config_file(cfg, 5, text)
    assert core.is_scope("static", proj + "/x") is True
    assert sorted(entries_of(cfg)) == [("<DATA>", proj + "/other", 5), ("<RAW>", "s3://bucket/raw", 5)]
    # A deliberate withdrawal is one: `static: false`, `aliases: {}`.
    core.declare_config_file(cfg, 5, "static: false\naliases: {}\n")
    assert core.is_scope("static", proj + "/x") is False and entries_of(cfg) == []
