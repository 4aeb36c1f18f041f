"""UrlAdapterRegistry and static scopes: a settled scope keeps its content however it is reached.

A delete or copy aimed at a location above a scope, an awaitable whose relative path
outlives a change of directory, a scope or configuration file declared through an
alias, the other spelling of an Azure URL, and the writability probe beside a scope.
Cloud cases run against the local servers of scripts/with-servers.sh.
"""

import asyncio
import os
import re

import pytest

import _zelknative._core as core
from cloud_emulators import Recorder
from test_url_adapter_registry import STATIC_WRITES
from test_url_adapter_registry_cloud_prefixes import azure, gcs, minio


@pytest.fixture
def reg(process_state):
    return core.UrlAdapterRegistry()


def tree(root):
    """Every file under `root` with its content."""
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def awaited(make):
    async def call():
        return await make()

    return asyncio.run(call())


def counted(before, after):
    """What `stats()` counted between two of its answers: {scheme: {operation: count}}."""
    out = {}
    for scheme in set(before) | set(after):
        for name in set(before.get(scheme, {})) | set(after.get(scheme, {})):
            n = after.get(scheme, {}).get(name, 0) - before.get(scheme, {}).get(name, 0)
            if n:
                out.setdefault(scheme, {})[name] = n
    return out


# ---- a delete or copy above a static scope --------------------------------------------

# Each reaches the whole tree at `target`; `source` is a tree to copy from.
ABOVE = {
    "delete": lambda reg, target, source: reg.delete(target),
    "copy": lambda reg, target, source: reg.copy(source, target),
    "delete_async": lambda reg, target, source: awaited(lambda: reg.delete_async(target)),
    "copy_async": lambda reg, target, source: awaited(lambda: reg.copy_async(source, target)),
}


@pytest.mark.parametrize("op", ABOVE)
def test_a_delete_or_copy_above_a_local_static_scope_is_refused(reg, tmp_path, op):
    p = tmp_path / "p"
    (p / "frozen" / "open").mkdir(parents=True)
    (p / "frozen" / "a").write_bytes(b"settled")
    (p / "other").write_bytes(b"other")
    (tmp_path / "src" / "frozen").mkdir(parents=True)
    (tmp_path / "src" / "frozen" / "a").write_bytes(b"replaced")
    call = ABOVE[op]
    core.register_scope("static", str(p / "frozen"), True, 8, "src")
    # A carve-out further down leaves the rest of the scope settled.
    core.register_scope("static", str(p / "frozen" / "open"), False, 8, "src")
    before = tree(tmp_path)
    for target in [str(p), str(tmp_path), f"/{p}", f"file://{p}"]:
        with pytest.raises(PermissionError) as info:
            call(reg, target, str(tmp_path / "src"))
        assert f"the static scope {p}/frozen/, declared by src, lies below it" in str(info.value)
        assert tree(tmp_path) == before
    # Once every scope below is carved out, the call goes through.
    core.register_scope("static", str(p / "frozen"), False, 9, "carve")
    call(reg, str(p), str(tmp_path / "src"))
    if op.startswith("delete"):
        assert not p.exists()
    else:
        assert (p / "frozen" / "a").read_bytes() == b"replaced"


@pytest.mark.parametrize("op", ABOVE)
@pytest.mark.parametrize("server", ["minio", "gcs", "azure"])
def test_a_delete_or_copy_above_a_cloud_static_scope_is_refused(cloud_reg, server, op):
    store = {"minio": minio, "gcs": gcs, "azure": azure}[server]()
    keys = {"p/frozen/a": b"settled", "p/other": b"other", "src/frozen/a": b"replaced"}
    for key, data in keys.items():
        store.put(key, data)
    core.register_scope("static", f"{store.root}/p/frozen", True, 8, "src")
    call = ABOVE[op]
    for target in [f"{store.root}/p", f"{store.root}/p/"]:
        with pytest.raises(PermissionError, match="lies below it"):
            call(cloud_reg, target, f"{store.root}/src")
        assert store.keys() == set(keys)
    core.register_scope("static", f"{store.root}/p/frozen", False, 9, "carve")
    call(cloud_reg, f"{store.root}/p", f"{store.root}/src")
    if op.startswith("delete"):
        assert store.keys() == {"src/frozen/a"}
    else:
        assert cloud_reg.read_binary(f"{store.root}/p/frozen/a") == b"replaced"


# ---- relative paths are taken where the call was made -------------------------------------


@pytest.fixture
def two_dirs(tmp_path, monkeypatch):
    """`a` and `b`, each with frozen/in.txt and out.txt; b/frozen is static. The test starts in `a`."""
    for name in ("a", "b"):
        (tmp_path / name / "frozen").mkdir(parents=True)
        (tmp_path / name / "frozen" / "in.txt").write_bytes(b"in")
        (tmp_path / name / "out.txt").write_bytes(name.encode())
    core.register_scope("static", str(tmp_path / "b" / "frozen"), True, 8, "src")
    monkeypatch.chdir(tmp_path / "a")
    return tmp_path / "a", tmp_path / "b"


# Each awaitable that writes, called in `a` with a relative path (the try's number
# in `i`), what `a` must show once it is awaited (the answer keeps the path as it was
# written), and what it counts, all under "relative".
AWAITABLE_WRITES = {
    "write_binary_async": (lambda reg, i: reg.write_binary_async(f"frozen/new{i}.txt", b"x"),
                           lambda a, i, answer: (a / "frozen" / f"new{i}.txt").read_bytes() == b"x"
                           and answer == f"./frozen/new{i}.txt",
                           {"write": 1}),
    "delete_async": (lambda reg, i: reg.delete_async("frozen/in.txt"),
                     lambda a, i, answer: not (a / "frozen" / "in.txt").exists(),
                     {"delete": 1}),
    "copy_async": (lambda reg, i: reg.copy_async("out.txt", f"frozen/copy{i}.txt"),
                   lambda a, i, answer: (a / "frozen" / f"copy{i}.txt").read_bytes() == b"a",
                   {"copy": 1}),
    # A new container on each try, so no cached answer is given; the probe is
    # written and removed beside the path as written.
    "is_writable_async": (lambda reg, i: reg.is_writable_async(f"frozen/new{i}/x"),
                          lambda a, i, answer: answer is True,
                          {"is_writable": 1, "write": 1, "delete": 1}),
}

# Enough tries that an operation which takes the directory when the runtime reaches it
# is caught: the change of directory almost always comes first.
TRIES = 20


@pytest.mark.parametrize("op", AWAITABLE_WRITES)
async def test_an_awaitable_uses_the_directory_of_its_call(reg, two_dirs, op):
    a, b = two_dirs
    call, done_in_a, counts = AWAITABLE_WRITES[op]
    b_frozen = b / "frozen"
    os.utime(b_frozen, ns=(10**18, 10**18))
    for i in range(TRIES):
        (a / "frozen" / "in.txt").write_bytes(b"in")
        os.chdir(a)
        before = reg.stats()
        pending = call(reg, i)
        os.chdir(b)
        answer = await pending
        assert done_in_a(a, i, answer), (i, answer)
        assert counted(before, reg.stats()) == {"relative": counts}, i
        # Nothing of b's static scope was touched, not even for a moment.
        assert sorted(os.listdir(b_frozen)) == ["in.txt"]
        assert os.stat(b_frozen).st_mtime_ns == 10**18
        assert (b_frozen / "in.txt").read_bytes() == b"in"


# A directory nothing can be created in, whoever the process runs as.
UNWRITABLE = "/proc"


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs /proc")
@pytest.mark.parametrize("awaitable", [False, True])
async def test_is_writable_of_a_relative_path_answers_for_the_current_directory(reg, tmp_path, monkeypatch,
                                                                                awaitable):
    async def ask(url):
        return await reg.is_writable_async(url) if awaitable else reg.is_writable(url)

    # A directory of that name in both places, so the search finds one in each.
    (tmp_path / "self").mkdir()
    for where, expected in [(tmp_path, True), (UNWRITABLE, False), (tmp_path, True), (UNWRITABLE, False)]:
        monkeypatch.chdir(where)
        assert await ask("self/x") is expected, where
        assert await ask("./self/x") is expected, where
    assert sorted(os.listdir(tmp_path)) == ["self"]
    assert sorted(os.listdir(tmp_path / "self")) == []


@pytest.mark.parametrize("url", ["missing/x", "./missing/deeper/x", "x"])
@pytest.mark.parametrize("awaitable", [False, True])
async def test_is_writable_of_a_relative_path_whose_first_component_is_missing_is_false(reg, two_dirs, url,
                                                                                        awaitable):
    # The search for the nearest existing directory walks the path as written and
    # ends at the empty path: it never climbs above the directory of the call.
    a, b = two_dirs
    # In `b` the search would find a directory, and `b` is where an awaitable is awaited.
    (b / "missing" / "deeper").mkdir(parents=True)
    (b / "x").mkdir()
    os.utime(a, ns=(10**18, 10**18))
    before = reg.stats()
    if awaitable:
        pending = reg.is_writable_async(url)
        os.chdir(b)
        answer = await pending
    else:
        answer = reg.is_writable(url)
    assert answer is False
    # No probe was written anywhere.
    assert counted(before, reg.stats()) == {"relative": {"is_writable": 1}}
    assert os.stat(a).st_mtime_ns == 10**18
    assert sorted(os.listdir(b)) == ["frozen", "missing", "out.txt", "x"]
    # That false says nothing of the directory of the call, which is writable: it is
    # not kept for the directory's other paths.
    assert reg.is_writable(str(a / "y")) is True


# ---- a relative path keeps the form it was written in -----------------------------------

# Each blocking call with a relative path in `a`: its answer, given in the form the
# path was written in, and what it counts, all under "relative".
RELATIVE_CALLS = {
    "write_binary": (lambda reg: reg.write_binary("c.txt", b"x"), "./c.txt", {"write": 1}),
    "write_string": (lambda reg: reg.write_string("./d/c.txt", "x"), "./d/c.txt", {"write": 1}),
    "touch": (lambda reg: reg.touch("t.txt"), None, {"touch": 1}),
    "make_dirs": (lambda reg: reg.make_dirs("m/n", False), None, {"make_dirs": 1}),
    "delete": (lambda reg: reg.delete("out.txt"), None, {"delete": 1}),
    "copy": (lambda reg: reg.copy("out.txt", "c.txt"), None, {"copy": 1}),
    "is_writable": (lambda reg: reg.is_writable("frozen/x"), True, {"is_writable": 1, "write": 1, "delete": 1}),
}


@pytest.mark.parametrize("op", RELATIVE_CALLS)
def test_a_relative_path_answers_and_counts_as_written(reg, two_dirs, op):
    call, answer, counts = RELATIVE_CALLS[op]
    before = reg.stats()
    assert call(reg) == answer
    assert counted(before, reg.stats()) == {"relative": counts}


# Copies between the `file` spelling (absolute) and the `relative` one of places in `a`:
# two schemes, so the source is read whole and written, and a directory source is
# refused once the read failed. Then the error's text, or None, and what the copy counts.
CROSS_SPELLING_COPIES = [
    ("{a}/frozen", "copied", "a directory is copied only within its own scheme", {"file": {"copy": 1, "read": 1}}),
    ("frozen", "{a}/copied", "a directory is copied only within its own scheme", {"relative": {"copy": 1, "read": 1}}),
    ("{a}/out.txt", "copied", None, {"file": {"copy": 1, "read": 1}, "relative": {"write": 1}}),
    ("out.txt", "{a}/copied", None, {"relative": {"copy": 1, "read": 1}, "file": {"write": 1}}),
]


@pytest.mark.parametrize("source, dest, fails, counts", CROSS_SPELLING_COPIES)
@pytest.mark.parametrize("awaitable", [False, True])
async def test_a_copy_between_file_and_relative_spellings_reads_then_writes(reg, two_dirs, awaitable, source, dest,
                                                                            fails, counts):
    a, b = two_dirs
    source, dest = source.format(a=a), dest.format(a=a)
    # `b` holds the same names: an awaitable, awaited there, still copies in `a`.
    b_before = tree(b)

    async def copy():
        if not awaitable:
            return reg.copy(source, dest)
        pending = reg.copy_async(source, dest)
        os.chdir(b)
        return await pending

    before = reg.stats()
    if fails:
        with pytest.raises(OSError, match=fails):
            await copy()
        assert not (a / "copied").exists()
    else:
        assert await copy() is None
        assert (a / "copied").read_bytes() == b"a"
    assert counted(before, reg.stats()) == counts
    assert tree(b) == b_before


@pytest.mark.parametrize("url, named", [(".", "."), ("./", "."), ("sub/..", "."), ("..", "..")])
@pytest.mark.parametrize("awaitable", [False, True])
async def test_a_delete_of_the_current_or_parent_directory_is_refused(reg, tmp_path, monkeypatch, url, named,
                                                                      awaitable):
    work = tmp_path / "work"
    (work / "sub").mkdir(parents=True)
    (work / "sub" / "f").write_bytes(b"f")
    monkeypatch.chdir(work)
    before = tree(tmp_path)
    with pytest.raises(OSError, match=f"refusing to remove the whole tree at {re.escape(named)}: it is a root or "
                                      "a relative step"):
        if awaitable:
            await reg.delete_async(url)
        else:
            reg.delete(url)
    assert tree(tmp_path) == before


# ---- the writability probe beside a scope ---------------------------------------------


@pytest.mark.parametrize("awaitable", [False, True])
def test_the_probe_writes_nothing_into_a_static_directory_above_a_carve_out(reg, tmp_path, awaitable):
    frozen = tmp_path / "frozen"
    frozen.mkdir()
    (frozen / "in.txt").write_bytes(b"in")
    core.register_scope("static", str(frozen), True, 8, "src")
    # The carve-out does not exist yet: the nearest existing directory is the static one.
    core.register_scope("static", str(frozen / "open"), False, 8, "src")
    os.utime(frozen, ns=(10**18, 10**18))
    url = str(frozen / "open" / "new" / "x")
    answer = awaited(lambda: reg.is_writable_async(url)) if awaitable else reg.is_writable(url)
    # A write there would create frozen/open, which this process may do.
    assert answer is True
    assert sorted(os.listdir(frozen)) == ["in.txt"]
    assert os.stat(frozen).st_mtime_ns == 10**18
    reg.write_binary(url, b"x")
    assert (frozen / "open" / "new" / "x").read_bytes() == b"x"


# ---- scopes declared through an alias --------------------------------------------------

DECLARE_THROUGH = {
    "register_scope": lambda at: core.register_scope("static", at("frozen"), True, 8, "src"),
    "declare_config_file": lambda at: core.declare_config_file(at("frozen/config.zelk.yaml"), 4, "static: true\n"),
    "ingest_config_content": lambda at: core.ingest_config_content(at("frozen/config.zelk.yaml"), "static: true\n"),
}


@pytest.mark.parametrize("written", ["alias", "path"])
@pytest.mark.parametrize("declared", DECLARE_THROUGH)
@pytest.mark.parametrize("op", STATIC_WRITES)
def test_a_scope_declared_through_an_alias_holds_for_every_write(reg, aliases, tmp_path, declared, written, op):
    root = str(tmp_path)
    aliases.register("<DATA>", root, 8, "test")
    frozen = tmp_path / "frozen"
    frozen.mkdir()
    (frozen / "in.txt").write_bytes(b"in")
    (tmp_path / "out.txt").write_bytes(b"out")
    DECLARE_THROUGH[declared](lambda rel: f"<DATA>/{rel}")
    prefix = "<DATA>" if written == "alias" else root
    at = lambda name: f"{prefix}/frozen/{name}".rstrip("/")
    assert core.is_scope("static", at("x"))
    call, held = STATIC_WRITES[op]
    if held is PermissionError:
        with pytest.raises(PermissionError, match=f"is inside the static scope {root}/frozen/"):
            call(reg, at, f"{prefix}/out.txt")
    else:
        assert call(reg, at, f"{prefix}/out.txt") is held
    assert sorted(os.listdir(frozen)) == ["in.txt"]
    assert (frozen / "in.txt").read_bytes() == b"in"


def test_a_declaration_through_an_alias_names_where_it_lies(reg, aliases, tmp_path):
    aliases.register("<DATA>", str(tmp_path), 8, "test")
    core.register_scope("static", "<DATA>/frozen", True, 8, "src")
    url = core.declare_config_file("<DATA>/cfg/config.zelk.yaml", 4, "static: true\n")
    assert url == f"{tmp_path}/cfg/config.zelk.yaml"
    assert core.url_attributes(f"{tmp_path}/frozen/x")["declared"]["static"]["scope"] == f"{tmp_path}/frozen/"
    assert core.url_attributes("<DATA>/cfg/x")["declared"]["static"]["scope"] == f"{tmp_path}/cfg/"
    assert core.known_config_url("<DATA>/cfg/config.zelk.yaml") == url
    # Withdrawn by the same spelling; the alias moving afterwards does not move the scope.
    assert core.unregister_scope("static", "<DATA>/frozen") == 1
    core.register_scope("static", "<DATA>/frozen", True, 8, "src")
    aliases.register("<DATA>", str(tmp_path / "elsewhere"), 9, "test")
    assert core.is_scope("static", f"{tmp_path}/frozen/x")
    assert not core.is_scope("static", "<DATA>/frozen/x")


@pytest.mark.parametrize("declare", [
    lambda: core.register_scope("static", "<NOPE>/frozen", True, 8, "src"),
    lambda: core.declare_config_file("<NOPE>/frozen/config.zelk.yaml", 4, "static: true\n"),
    lambda: core.ingest_config_content("<NOPE>/frozen/config.zelk.yaml", "static: true\n"),
])
def test_a_declaration_through_an_unknown_alias_is_refused(reg, aliases, declare):
    before = core._fingerprint_all_process_state()
    with pytest.raises(ValueError, match=r"<NOPE>/frozen.*the alias <NOPE> is not registered"):
        declare()
    assert core._fingerprint_all_process_state() == before


# ---- abfs and abfss name the same blob ---------------------------------------------------


@pytest.fixture(scope="module")
def recorder():
    with Recorder(lambda method, path, headers, body: (500, {}, b"")) as server:
        yield server


@pytest.fixture
def azure_recorder(recorder, monkeypatch, cloud_reg):
    """Every Azure client pointed at a loopback server that records what reaches it."""
    recorder.requests.clear()
    for name, value in {"AZURE_STORAGE_BLOB_ENDPOINT": recorder.url + "/acct",
                        "AZURE_STORAGE_ACCOUNT_NAME": "acct", "AZURE_STORAGE_ACCOUNT_KEY": "a2V5",
                        "AZURE_STORAGE_ALLOW_HTTP": "true"}.items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("AZURE_STORAGE_CONNECTION_STRING", raising=False)
    return recorder


@pytest.mark.parametrize("declared, written", [("abfs", "abfss"), ("abfss", "abfs"), ("ABFSS", "abfs")])
@pytest.mark.parametrize("op", STATIC_WRITES)
def test_a_scope_in_one_azure_spelling_holds_for_the_other(cloud_reg, azure_recorder, declared, written, op):
    core.register_scope("static", f"{declared}://c/frozen", True, 8, "src")
    u = lambda name: f"{written}://c/frozen/{name}".rstrip("/")
    assert core.is_scope("static", u("k"))
    call, held = STATIC_WRITES[op]
    if held is PermissionError:
        with pytest.raises(PermissionError, match="is inside the static scope"):
            call(cloud_reg, u, f"{written}://c/open/k")
    else:
        assert call(cloud_reg, u, f"{written}://c/open/k") is held
    assert azure_recorder.requests == []
