"""IndexEngine: where its roots, notifications and lookups lead.

A root is one place for the life of its source, whatever `os.chdir` follows:
a relative root is taken against the directory of `add_source`, rows carry
absolute URLs, and a notification, a retry or a lookup names a place in any
spelling the I/O calls take for it. A root that the I/O calls would refuse is
refused before anything is read or written.
"""

import os

import pytest

import _zelknative._core as core
from test_index_engine import engine, first_cycle, make_tree, rescan, wait_for, write_object  # noqa: F401

pytestmark = pytest.mark.usefixtures("process_state")


def tree_of(base):
    """Every path below `base`, with the content of each file."""
    out = {}
    for d, dirs, files in os.walk(base):
        for name in dirs:
            out[os.path.join(d, name)] = None
        for name in files:
            with open(os.path.join(d, name), "rb") as f:
                out[os.path.join(d, name)] = f.read()
    return out


# ---- relative roots ---------------------------------------------------------------------------


def two_level_site(base, name):
    """A directory `name` with a root configuration file and one project of its
    own, and below it a root `proj` with a configuration file and a project.
    Answers the directory, its rows and its configuration files."""
    d = base / name
    make_tree(str(d), projects=(f"{name}1",), tables=("t1",), runs=())
    make_tree(str(d / "proj"), projects=(f"{name}2",), tables=(), runs=("r1",))
    (d / "config.zelk.yaml").write_text(f"aliases:\n  IX{name.upper()}: /data/{name}\n")
    (d / "proj" / "config.zelk.yaml").write_text(f"aliases:\n  IX{name.upper()}P: /data/{name}/proj\n")
    rows = {str(d / f"{name}1" / "datasets" / "ds" / "tables" / "t1"), str(d / "proj" / f"{name}2" / "runs" / "r1")}
    configs = [str(d / "config.zelk.yaml"), str(d / "proj" / "config.zelk.yaml")]
    return d, rows, configs


def indexed(engine):
    return {r["url"] for r in engine.list_tables() + engine.list_runs()}


def test_relative_roots_of_two_directories_stay_where_they_were_added(tmp_path, engine, monkeypatch):
    a, rows_a, configs_a = two_level_site(tmp_path, "a")
    b, rows_b, configs_b = two_level_site(tmp_path, "b")
    elsewhere = tmp_path / "elsewhere"
    make_tree(str(elsewhere), projects=("x",))
    for d in (a, b):
        monkeypatch.chdir(d)
        for root in (".", "proj"):
            engine.add_source("project", root, ["table", "run"])
    first_cycle(engine)
    assert sorted(s["root_url"] for s in engine.source_status()) == sorted(map(str, [a, a / "proj", b, b / "proj"]))
    monkeypatch.chdir(elsewhere)
    rescan(engine)
    assert indexed(engine) == rows_a | rows_b
    assert engine.get_removed_urls() == []
    reg = core.AliasRegistry()
    assert [reg.get(f"<{token}>") for token in ("IXA", "IXAP", "IXB", "IXBP")] == [
        "/data/a", "/data/a/proj", "/data/b", "/data/b/proj"]
    for url in configs_a + configs_b:
        assert core.known_config_url(url) == url


ROOT_SPELLINGS = {
    "absolute": lambda base: f"{base}/root",
    "relative": lambda base: "root",
    "dot": lambda base: "./root",
    "file-relative": lambda base: "file://root",
}


@pytest.mark.parametrize("notified", sorted(ROOT_SPELLINGS))
@pytest.mark.parametrize("added", sorted(ROOT_SPELLINGS))
def test_a_notification_in_any_spelling_of_the_place_reaches_its_source(tmp_path, engine, monkeypatch, added, notified):
    monkeypatch.chdir(tmp_path)
    make_tree(str(tmp_path / "root"))
    # The root carries its change marker (written by add_source): it is polled
    # hourly, so only the notification can bring the new run in.
    engine.add_source("project", ROOT_SPELLINGS[added](tmp_path), ["run"], interval=3600)
    first_cycle(engine)
    r2 = tmp_path / "root" / "p1" / "runs" / "r2"
    write_object(str(r2), {"type": "Run"})
    engine.notify_change(ROOT_SPELLINGS[notified](tmp_path) + "/p1/runs/r2", "write")
    wait_for(lambda: engine.get_by_url(str(r2)) is not None, what="the notified run")
    assert indexed(engine) == {str(tmp_path / "root" / "p1" / "runs" / r) for r in ("r1", "r2")}


def test_lookups_and_retries_take_any_spelling_of_the_place(tmp_path, engine, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_tree(str(tmp_path / "root"))
    bad = tmp_path / "root" / "p1" / "runs" / "bad"
    write_object(str(bad), "{not json")
    engine.add_source("project", "root", ["table", "run"])
    first_cycle(engine)
    run = tmp_path / "root" / "p1" / "runs" / "r1"
    for spelling in (str(run), "root/p1/runs/r1", "./root/p1/runs/r1", "file://root/p1/runs/r1"):
        assert engine.get_by_url(spelling) == {"type": "Run", "status": 1, "metrics": {"m": 1}}, spelling
    skip = str(bad / "object.zelk.json")
    assert [s["url"] for s in engine.skipped_urls if s["reason"] == "MalformedContent"] == [skip]
    assert engine.retry("root/p1/runs/bad/object.zelk.json") is True
    assert not [s for s in engine.skipped_urls if s["url"] == skip]
    rescan(engine)
    assert [s["url"] for s in engine.skipped_urls if s["reason"] == "MalformedContent"] == [skip]
    assert engine.retry_under("./root/p1") == 1
    assert not [s for s in engine.skipped_urls if s["url"] == skip]


# ---- roots the I/O calls refuse ---------------------------------------------------------------


def refused_site(base):
    """Directories and files whose names a query would cut short, each beside the
    place the cut text names (with a configuration file that must not publish)."""
    for name in ("exp", "exp?v2"):
        make_tree(str(base / name))
        (base / name / "config.zelk.yaml").write_text("aliases:\n  IXCUT: /data/cut\n")
    for name in ("team.yaml", "team?v2.yaml"):
        (base / name).write_text("aliases:\n  IXCUT: /data/cut\n")


REFUSED_ROOTS = {
    "local query": ("project", lambda b: f"{b}/exp?v2"),
    "local query, single_dir": ("single_dir", lambda b: f"{b}/exp?v2/p1/runs"),
    "file:// query": ("project", lambda b: f"file://{b}/exp?v2"),
    "relative query": ("project", lambda b: "exp?v2"),
    "file source query": ("file", lambda b: f"{b}/team?v2.yaml"),
    "s3 query": ("project", lambda b: "s3://ixbucket/p?versionId=3"),
    "gs query": ("single_dir", lambda b: "gs://ixbucket/p?generation=3"),
    "abfs query": ("project", lambda b: "abfs://ixcontainer/p?snapshot=3"),
    "NUL byte": ("project", lambda b: f"{b}/landing\0x"),
    "NUL byte, file source": ("file", lambda b: f"{b}/landing\0x.yaml"),
    "empty": ("project", lambda b: ""),
    "empty, file source": ("file", lambda b: ""),
}


@pytest.mark.parametrize("case", sorted(REFUSED_ROOTS))
def test_a_root_the_io_calls_refuse_is_refused_before_anything_is_touched(tmp_path, engine, monkeypatch, cloud_reg,
                                                                          scripted_env, case):
    # The cloud clients lead to a closed loopback port: a root that were not
    # refused would fail there instead of reaching any store.
    scripted_env("http://127.0.0.1:9")
    base = tmp_path / "base"
    base.mkdir()
    refused_site(base)
    monkeypatch.chdir(base)
    configs = engine.list_configs()
    # A static scope over the place a NUL byte would cut the root at, declared
    # before anything exists there.
    core.register_scope("static", str(base / "landing"))
    before = tree_of(tmp_path)
    layout, root = REFUSED_ROOTS[case]
    with pytest.raises(ValueError):
        engine.add_source(layout, root(base), ["table", "run"])
    assert engine.source_count() == 0
    assert tree_of(tmp_path) == before
    assert core.AliasRegistry().get("<IXCUT>") is None
    assert engine.list_configs() == configs and engine.skipped_urls == []


@pytest.mark.parametrize("layout", ["project", "single_dir", "file"])
@pytest.mark.parametrize("root", ["proj", ".", "./proj", "file://proj"])
def test_a_relative_root_from_a_removed_working_directory_is_refused(tmp_path, engine, monkeypatch, layout, root):
    # The same names beside it, which the kernel would not reach from there.
    make_tree(str(tmp_path / "proj"))
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    os.rmdir(gone)
    before = tree_of(tmp_path)
    with pytest.raises(ValueError, match="working directory"):
        engine.add_source(layout, root, ["run"])
    assert engine.source_count() == 0
    assert tree_of(tmp_path) == before


@pytest.mark.parametrize("name", ["exp#v2", "exp%3Fv2", "exp;v2", "exp@v2", "exp:v2"])
def test_names_the_io_calls_take_are_roots_as_written(tmp_path, engine, name):
    # Only what the I/O calls refuse is refused: these names are directories
    # like any other.
    make_tree(str(tmp_path / name))
    engine.add_source("project", str(tmp_path / name), ["run"])
    first_cycle(engine)
    assert indexed(engine) == {str(tmp_path / name / "p1" / "runs" / "r1")}
    assert os.path.exists(tmp_path / name / "index.zelk.json")


# ---- a root whose name ends in a blank ----------------------------------------------------------


def test_a_root_whose_name_ends_in_a_blank_is_that_directory_throughout(tmp_path, engine):
    root = f"{tmp_path}/proj /"
    make_tree(f"{tmp_path}/proj ")
    engine.add_source("project", root, ["run"], interval=0.05)
    # The marker is seeded in that directory, and no other is made.
    assert os.path.isfile(f"{tmp_path}/proj /index.zelk.json")
    assert sorted(os.listdir(tmp_path)) == ["proj "]
    first_cycle(engine)
    assert indexed(engine) == {f"{tmp_path}/proj /p1/runs/r1"}
    # A notification of a place below it is routed to it.
    write_object(f"{tmp_path}/proj /p1/runs/r2", {"type": "Run"})
    engine.notify_change(f"{tmp_path}/proj /p1/runs/r2", "write")
    wait_for(lambda: engine.get_by_url(f"{tmp_path}/proj /p1/runs/r2") is not None, what="the notified run")
    # Its polls read the marker in that directory: a change marked at the root
    # is seen, and nothing is seen before it is marked.
    write_object(f"{tmp_path}/proj /p1/runs/r3", {"type": "Run"})
    before = max(s["completed_cycles"] for s in engine.source_status())
    core.UrlAdapterRegistry().mark_changed(root)
    wait_for(lambda: engine.get_by_url(f"{tmp_path}/proj /p1/runs/r3") is not None, what="the marked run")
    assert max(s["completed_cycles"] for s in engine.source_status()) > before
    assert sorted(os.listdir(tmp_path)) == ["proj "]


def test_a_file_source_of_a_relative_path_reads_that_file_after_chdir(tmp_path, engine, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    (tmp_path / "a" / "my.yaml").write_text("aliases:\n  IXFILE: /data/a\n")
    (tmp_path / "b" / "my.yaml").write_text("aliases:\n  IXFILE: /data/b\n")
    monkeypatch.chdir(tmp_path / "a")
    engine.add_source("file", "my.yaml", [], interval=0.05)
    first_cycle(engine)
    monkeypatch.chdir(tmp_path / "b")
    rescan(engine)
    assert core.AliasRegistry().get("<IXFILE>") == "/data/a"
    assert core.known_config_url(str(tmp_path / "a" / "my.yaml")) == str(tmp_path / "a" / "my.yaml")
    assert engine.get_by_url("../a/my.yaml") == {"aliases": {"IXFILE": "/data/a"}}
    assert engine.get_by_url("my.yaml") is None
