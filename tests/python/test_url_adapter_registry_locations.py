"""UrlAdapterRegistry: what a call acts on is the one location its checks saw.

Every spelling a call may be given (a query, a fragment, the empty path, "file://" with a
relative path, the drive-letter forms, an alias, a working directory removed under the
call) either reaches exactly the location that the static-scope check, the writability
cache and the probe key, or is refused with ValueError before anything is touched. On
local files, on each store of scripts/with-servers.sh and on a Python adapter's scheme.
"""

import logging
import os

import pytest

import _zelknative._core as core
from test_url_adapter_registry import STATIC_WRITES, awaited, fresh_scheme
from test_url_adapter_registry_cloud_prefixes import azure, gcs, minio
from test_url_adapter_registry_static_scopes import ABOVE, counted


def tree(root):
    """Every directory and file under `root`, a file with its content."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames:
            out[os.path.relpath(os.path.join(dirpath, name), root)] = None
        for name in filenames:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


class PathStore:
    """An adapter whose store, like the built-in ones, acts on a URL's path and drops its
    query: a delete takes the key and everything below it."""

    def __init__(self, scheme):
        self.scheme = scheme
        self.files = {}
        self.calls = []

    def schemes(self):
        return [self.scheme]

    @staticmethod
    def key(url):
        return url.split("?", 1)[0]

    def write_binary(self, url, data):
        self.calls.append(("write_binary", url))
        self.files[self.key(url)] = bytes(data)

    def touch(self, url):
        self.calls.append(("touch", url))
        self.files.setdefault(self.key(url), b"")

    def make_dirs(self, url, exist_ok):
        self.calls.append(("make_dirs", url))

    def delete(self, url):
        self.calls.append(("delete", url))
        k = self.key(url)
        for name in [n for n in self.files if n == k or n.startswith(k + "/")]:
            del self.files[name]

    def copy(self, source, dest):
        self.calls.append(("copy", source, dest))
        self.files[self.key(dest)] = self.files[self.key(source)]

    def is_writable(self, url):
        self.calls.append(("is_writable", url))
        return True

    def mark_changed(self, url):
        self.calls.append(("mark_changed", url))
        self.files[self.key(url) + "/index.zelk.json"] = b"{}"


# The objects of every place: a static scope p/frozen, a file beside it to copy from.
OBJECTS = {"p/frozen/in.txt": b"in", "p/frozen/sub/deep.txt": b"deep", "p/out.txt": b"out"}


class Place:
    """Where a case runs: `root` is its URL text; `snapshot()` is everything there;
    `touched()` the calls that reached an adapter."""

    def __init__(self, kind, root, snapshot, touched=lambda: []):
        self.kind, self.root, self.snapshot, self.touched = kind, root, snapshot, touched


@pytest.fixture
def place(request, cloud_reg, tmp_path, monkeypatch):
    kind = request.param
    if kind == "local":
        for key, data in OBJECTS.items():
            (tmp_path / key).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / key).write_bytes(data)
        monkeypatch.chdir(tmp_path)
        made = Place(kind, str(tmp_path), lambda: tree(tmp_path))
    elif kind == "adapter":
        store = PathStore(fresh_scheme())
        cloud_reg.register(store)
        root = f"{store.scheme}://b"
        store.files.update({f"{root}/{key}": data for key, data in OBJECTS.items()})
        made = Place(kind, root, lambda: dict(store.files), lambda: store.calls)
    else:
        store = {"minio": minio, "gcs": gcs, "azure": azure}[kind]()
        for key, data in OBJECTS.items():
            store.put(key, data)
        made = Place(kind, store.root,
                     lambda: {k: cloud_reg.read_binary(f"{store.root}/{k}") for k in store.keys()})
    core.register_scope("static", f"{made.root}/p/frozen", True, 8, "src")
    return made


CLOUDS = ["minio", "gcs", "azure"]
EVERY_PLACE = ["local", *CLOUDS, "adapter"]

# A spelling of the target inside the static scope, and where it applies: a query is
# refused where the store would drop it and held by the scope on an adapter's scheme,
# whose store may drop it too; a fragment is part of the name everywhere.
SPELLINGS = {
    "query": (lambda root, rel: f"{root}/p/frozen/{rel}".rstrip("/") + "?versionId=3", EVERY_PLACE),
    # "frozen#x" would be a sibling of the scope; "frozen/#x" is inside it.
    "fragment": (lambda root, rel: f"{root}/p/frozen/{rel}#x", EVERY_PLACE),
    "file:// relative": (lambda root, rel: f"file://p/frozen/{rel}".rstrip("/"), ["local"]),
    "FILE:// relative": (lambda root, rel: f"FILE://p/frozen/{rel}".rstrip("/"), ["local"]),
    # A signed link pasted into an alias: <RAW>/x.csv puts "/x.csv" into the query.
    "alias with a query": (lambda root, rel: f"<RAW>/{rel}".rstrip("/"), ["adapter"]),
}
CASES = [(spelling, kind) for spelling, (_, kinds) in SPELLINGS.items() for kind in kinds]


@pytest.mark.parametrize("op", STATIC_WRITES)
@pytest.mark.parametrize("spelling, place", CASES, indirect=["place"])
def test_every_spelling_of_a_target_in_a_static_scope_leaves_it_whole(cloud_reg, place, spelling, op):
    if spelling == "alias with a query":
        core.AliasRegistry().register("<RAW>", f"{place.root}/p/frozen?sv=1&sig=abc", 8, "test")
    write, held = STATIC_WRITES[op]
    at = lambda rel: SPELLINGS[spelling][0](place.root, rel)
    before = place.snapshot()
    if spelling == "query" and place.kind != "adapter":
        # A store that acts on the path alone: refused before anything is looked at.
        with pytest.raises(ValueError, match=r"carries a query \(the text after \"\?\"\)"):
            write(cloud_reg, at, f"{place.root}/p/out.txt")
    elif held is PermissionError:
        with pytest.raises(PermissionError, match=f"inside the static scope {place.root}/p/frozen/"):
            write(cloud_reg, at, f"{place.root}/p/out.txt")
    else:
        assert write(cloud_reg, at, f"{place.root}/p/out.txt") is held
    assert place.snapshot() == before
    assert place.touched() == []


# A delete or copy aimed above the scope with a query (ABOVE), which a store acting on
# the path would take as the scope's parent (or the whole bucket).
@pytest.mark.parametrize("op", ABOVE)
@pytest.mark.parametrize("place", EVERY_PLACE, indirect=True)
def test_a_query_above_a_static_scope_reaches_nothing(cloud_reg, place, op):
    before = place.snapshot()
    for target in [f"{place.root}/p?versionId=3", f"{place.root}/p/?x", f"{place.root}?x"]:
        if place.kind == "adapter":
            with pytest.raises(PermissionError, match="lies below it"):
                ABOVE[op](cloud_reg, target, f"{place.root}/p/out.txt")
        else:
            with pytest.raises(ValueError, match="carries a query"):
                ABOVE[op](cloud_reg, target, f"{place.root}/p/out.txt")
        assert place.snapshot() == before, target
    assert place.touched() == []


# A delete or copy whose path climbs out of the buckets, which an adapter's store may take
# as its root: every bucket, the scope's among them, lies below it.
@pytest.mark.parametrize("op", ABOVE)
@pytest.mark.parametrize("place", ["adapter"], indirect=True)
def test_a_path_above_the_buckets_reaches_nothing(cloud_reg, place, op):
    scheme = place.root.split("://")[0]
    before = place.snapshot()
    for target in [f"{scheme}://", f"{scheme}://.", f"{place.root}/..", f"{place.root}/p/../..",
                   f"{scheme}://..", f"{scheme}://../b"]:
        with pytest.raises(PermissionError, match=f"the static scope {place.root}/p/frozen/.* lies below it"):
            ABOVE[op](cloud_reg, target, f"{place.root}/p/out.txt")
        assert place.snapshot() == before, target
    assert place.touched() == []


# The writes' side of the same: a path that climbs out of its bucket and back into the
# scope names no place below any scope, yet a store that takes it lands inside one.
CLIMBING_WRITES = {
    "write_binary": lambda reg, url, source: reg.write_binary(url, b"x"),
    "write_string": lambda reg, url, source: reg.write_string(url, "x"),
    "touch": lambda reg, url, source: reg.touch(url),
    "make_dirs": lambda reg, url, source: reg.make_dirs(url, True),
    "copy": lambda reg, url, source: reg.copy(source, url),
    "write_binary_async": lambda reg, url, source: awaited(lambda: reg.write_binary_async(url, b"x")),
}


@pytest.mark.parametrize("op", CLIMBING_WRITES)
@pytest.mark.parametrize("place", ["adapter"], indirect=True)
def test_a_write_climbing_out_of_the_buckets_reaches_nothing(cloud_reg, place, op):
    scheme, bucket = place.root.split("://")
    before = place.snapshot()
    for target in [f"{scheme}://../{bucket}/p/frozen/new.txt", f"{place.root}/../../{bucket}/p/frozen/new.txt"]:
        with pytest.raises(PermissionError, match=f"the static scope {place.root}/p/frozen/.* lies below it"):
            CLIMBING_WRITES[op](cloud_reg, target, f"{place.root}/p/out.txt")
        assert place.snapshot() == before, target
    assert place.touched() == []


@pytest.mark.parametrize("awaitable", [False, True])
@pytest.mark.parametrize("place", CLOUDS, indirect=True)
def test_a_writability_question_with_a_query_leaves_the_object_and_its_prefix_whole(cloud_reg, place, awaitable):
    url = f"{place.root}/p/out.txt?versionId=3"
    before = place.snapshot()
    with pytest.raises(ValueError, match="carries a query"):
        awaited(lambda: cloud_reg.is_writable_async(url)) if awaitable else cloud_reg.is_writable(url)
    assert place.snapshot() == before


# ---- the empty path ------------------------------------------------------------------

# Every call that writes, with the empty text in the place it names.
EMPTY = {
    "write_binary": lambda reg: reg.write_binary("", b"x"),
    "write_string": lambda reg: reg.write_string("", "x"),
    "touch": lambda reg: reg.touch(""),
    "make_dirs": lambda reg: reg.make_dirs("", True),
    "delete": lambda reg: reg.delete(""),
    "copy source": lambda reg: reg.copy("", "copied"),
    "copy dest": lambda reg: reg.copy("sub", ""),
    "mark_changed": lambda reg: reg.mark_changed(""),
    "is_writable": lambda reg: reg.is_writable(""),
    "write_binary_async": lambda reg: awaited(lambda: reg.write_binary_async("", b"x")),
    "delete_async": lambda reg: awaited(lambda: reg.delete_async("")),
    "copy_async source": lambda reg: awaited(lambda: reg.copy_async("", "copied")),
    "copy_async dest": lambda reg: awaited(lambda: reg.copy_async("sub", "")),
    "is_writable_async": lambda reg: awaited(lambda: reg.is_writable_async("")),
}


@pytest.mark.parametrize("op", EMPTY)
def test_the_empty_path_names_nothing_to_change(cloud_reg, tmp_path, monkeypatch, op):
    work = tmp_path / "home"
    (work / "sub").mkdir(parents=True)
    (work / "sub" / "f").write_bytes(b"f")
    (work / "keep.txt").write_bytes(b"keep")
    monkeypatch.chdir(work)
    before, mtime = tree(tmp_path), os.stat(work).st_mtime_ns
    # As an unset setting reaches it: io.delete(os.environ.get("OUT_DIR", "")).
    with pytest.raises(ValueError, match="the empty path names no location"):
        EMPTY[op](cloud_reg)
    assert tree(tmp_path) == before
    assert os.stat(work).st_mtime_ns == mtime


# ---- a working directory removed under the call ------------------------------------------

# Every call that writes, declares or asks whether it may write, with a relative path that
# the kernel still resolves from a removed directory into the static `frozen` beside it.
def from_removed(call):
    """A call of STATIC_WRITES on ../frozen, made from a removed directory."""
    return lambda reg: call(reg, lambda rel: f"../frozen/{rel}".rstrip("/"), "../out.txt")


DEAD_DIRECTORY = {
    **{op: from_removed(call) for op, (call, _) in STATIC_WRITES.items()},
    "copy source": lambda reg: reg.copy("../frozen/in.txt", "/dev/null/x"),
    "copy_async source": lambda reg: awaited(lambda: reg.copy_async("../frozen/in.txt", "/dev/null/x")),
    "file:// write": lambda reg: reg.write_binary("file://../frozen/new.txt", b"x"),
    "drive-letter write": lambda reg: reg.write_binary("C:/new.txt", b"x"),
    "register_scope": lambda reg: core.register_scope("static", "../frozen/open", False, 9, "src"),
    "declare_config_file": lambda reg: core.declare_config_file("../frozen/config.zelk.yaml", 4, "static: false\n"),
    "ingest_config_content": lambda reg: core.ingest_config_content("../frozen/config.zelk.yaml", "static: false\n"),
}


@pytest.mark.parametrize("op", DEAD_DIRECTORY)
def test_a_relative_path_from_a_removed_directory_is_refused(cloud_reg, tmp_path, monkeypatch, op):
    frozen = tmp_path / "frozen"
    frozen.mkdir()
    (frozen / "in.txt").write_bytes(b"in")
    (tmp_path / "out.txt").write_bytes(b"out")
    core.register_scope("static", str(frozen), True, 8, "src")
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    os.rmdir(gone)  # as another program would
    before, mtime = tree(tmp_path), os.stat(frozen).st_mtime_ns
    state = core._fingerprint_all_process_state()
    with pytest.raises(ValueError, match="is taken against the working directory, which cannot be read"):
        DEAD_DIRECTORY[op](cloud_reg)
    assert tree(tmp_path) == before
    assert os.stat(frozen).st_mtime_ns == mtime
    assert core._fingerprint_all_process_state() == state
    # The scope still holds.
    assert core.is_scope("static", str(frozen / "in.txt"))


# ---- spellings the file system takes against the working directory -----------------------


@pytest.fixture
def two_dirs(tmp_path, monkeypatch, aliases):
    """`a` and `b`, each with C:/frozen/in.txt, frozen/in.txt (its content "in-a" or "in-b")
    and out.txt; in `b` both frozen directories are static. <DRIVE> leads to "C:/frozen".
    The test starts in `a`."""
    for name in ("a", "b"):
        for frozen in ("C:/frozen", "frozen"):
            (tmp_path / name / frozen).mkdir(parents=True)
            (tmp_path / name / frozen / "in.txt").write_bytes(f"in-{name}".encode())
        (tmp_path / name / "out.txt").write_bytes(name.encode())
    core.register_scope("static", str(tmp_path / "b" / "C:" / "frozen"), True, 8, "src")
    core.register_scope("static", str(tmp_path / "b" / "frozen"), True, 8, "src")
    aliases.register("<DRIVE>", "C:/frozen", 8, "test")
    monkeypatch.chdir(tmp_path / "a")
    return tmp_path / "a", tmp_path / "b"


# Spellings of a/C:/frozen (or a/frozen) as the file system reads them in `a`.
RELATIVE_SPELLINGS = {
    "C:/": lambda rel: f"C:/frozen/{rel}",
    "c:/": lambda rel: f"c:/frozen/{rel}",
    "C:\\": lambda rel: f"C:\\frozen\\{rel}",
    "/C:/": lambda rel: f"/C:/frozen/{rel}",
    "file:///c:/": lambda rel: f"file:///c:/frozen/{rel}",
    "FILE:///C:/": lambda rel: f"FILE:///C:/frozen/{rel}",
    "<DRIVE>": lambda rel: f"<DRIVE>/{rel}",
    "file://": lambda rel: f"file://frozen/{rel}",
    "File://": lambda rel: f"File://frozen/{rel}",
}


def frozen_of(d, spelling):
    return d / ("frozen" if spelling in ("file://", "File://") else "C:/frozen")


# Each awaitable that writes, with the spelled path in `a` (try `i`); what `a` (its frozen
# directory `f`) must show once it is awaited in `b`; and what it counts under "file".
AWAITED = {
    "write_binary_async": (lambda reg, u, a, i: reg.write_binary_async(u(f"new{i}.txt"), b"x"),
                           lambda a, f, i, answer: (f / f"new{i}.txt").read_bytes() == b"x",
                           {"write": 1}),
    "delete_async": (lambda reg, u, a, i: reg.delete_async(u("in.txt")),
                     lambda a, f, i, answer: not (f / "in.txt").exists(),
                     {"delete": 1}),
    "copy_async to": (lambda reg, u, a, i: reg.copy_async(f"{a}/out.txt", u(f"copy{i}.txt")),
                      lambda a, f, i, answer: (f / f"copy{i}.txt").read_bytes() == b"a",
                      {"copy": 1}),
    "copy_async from": (lambda reg, u, a, i: reg.copy_async(u("in.txt"), f"{a}/copy{i}.txt"),
                        lambda a, f, i, answer: (a / f"copy{i}.txt").read_bytes() == b"in-a",
                        {"copy": 1}),
    # A new container on each try, so the probe is written and removed beside the path.
    "is_writable_async": (lambda reg, u, a, i: reg.is_writable_async(u(f"new{i}/x")),
                          lambda a, f, i, answer: answer is True,
                          {"is_writable": 1, "write": 1, "delete": 1}),
}


# Enough tries that an operation which takes the directory when the loop reaches it is
# caught: the change of directory almost always comes first.
TRIES = 10


@pytest.mark.parametrize("op", AWAITED)
@pytest.mark.parametrize("spelling", RELATIVE_SPELLINGS)
async def test_an_awaitable_spelled_relatively_acts_in_the_directory_of_its_call(cloud_reg, two_dirs, spelling, op):
    a, b = two_dirs
    call, done_in_a, counts = AWAITED[op]
    u = RELATIVE_SPELLINGS[spelling]
    b_frozen = frozen_of(b, spelling)
    os.utime(b_frozen, ns=(10**18, 10**18))
    b_before = tree(b)
    for i in range(TRIES):
        (frozen_of(a, spelling) / "in.txt").write_bytes(b"in-a")
        os.chdir(a)
        before = cloud_reg.stats()
        pending = call(cloud_reg, u, a, i)
        os.chdir(b)
        answer = await pending
        assert done_in_a(a, frozen_of(a, spelling), i, answer), (i, answer)
        assert counted(before, cloud_reg.stats()) == {"file": counts}, i
        # Nothing of b's static scope was touched, not even for a moment.
        assert tree(b) == b_before, i
        assert os.stat(b_frozen).st_mtime_ns == 10**18


@pytest.mark.parametrize("op", STATIC_WRITES)
@pytest.mark.parametrize("spelling", RELATIVE_SPELLINGS)
def test_a_relatively_spelled_call_is_held_by_a_scope_where_it_is_made(cloud_reg, two_dirs, spelling, op):
    a, b = two_dirs
    os.chdir(b)
    write, held = STATIC_WRITES[op]
    before = tree(b)
    if held is PermissionError:
        with pytest.raises(PermissionError, match=f"inside the static scope {frozen_of(b, spelling)}/"):
            write(cloud_reg, lambda rel: RELATIVE_SPELLINGS[spelling](rel).rstrip("/\\"), "out.txt")
    else:
        assert write(cloud_reg, lambda rel: RELATIVE_SPELLINGS[spelling](rel).rstrip("/\\"), "out.txt") is held
    assert tree(b) == before


def test_one_drive_letter_text_declared_from_two_directories_is_two_files(process_state, tmp_path, monkeypatch):
    core._clear_all_process_state()
    for name, alias in (("a", "A"), ("b", "B")):
        (tmp_path / name).mkdir()
        monkeypatch.chdir(tmp_path / name)
        url = core.declare_config_file("C:/cfg/config.zelk.yaml", 4, f"aliases:\n  {alias}: /{name}\n")
        assert url == f"{tmp_path}/{name}/C:/cfg/config.zelk.yaml"
    assert core.declared_config_urls() == [f"{tmp_path}/{n}/C:/cfg/config.zelk.yaml" for n in "ab"]
    # Declaring the second file withdrew nothing of the first.
    assert core.AliasRegistry().get("A") == "/a"
    assert core.AliasRegistry().get("B") == "/b"
    assert core.known_config_url("c:\\cfg\\config.zelk.yaml") == f"{tmp_path}/b/C:/cfg/config.zelk.yaml"


# ---- a signed link pasted into an alias --------------------------------------------------

SIGNED = {
    "s3": "s3://b/raw?X-Amz-Signature=SECRETSIG&X-Amz-Credential=SECRETKEY",
    "gs": "gs://b/raw?X-Goog-Signature=SECRETSIG",
    "abfs": "abfs://c/raw?sv=2024-01-01&sig=SECRETSIG",
}


@pytest.mark.parametrize("scheme", SIGNED)
def test_an_alias_to_a_signed_link_is_refused_where_it_is_registered(process_state, aliases, scheme):
    with pytest.raises(ValueError) as info:
        aliases.register("<RAW>", SIGNED[scheme], 8, "test")
    assert "carries a query" in str(info.value)
    assert "SECRET" not in str(info.value)
    assert aliases.get("RAW") is None


def test_an_alias_to_a_signed_link_in_a_configuration_file_is_refused(process_state, tmp_path, capture):
    core._clear_all_process_state()
    logged = capture("zelk.native.indexing")
    cfg = str(tmp_path / "config.zelk.yaml")
    content = "aliases:\n" + "".join(f"  RAW_{s.upper()}: {u}\n" for s, u in SIGNED.items()) + "  OK: s3://b/raw\n"
    core.declare_config_file(cfg, 4, content)
    names = {token for token, _, _, _ in core.AliasRegistry()}
    assert names == {"<OK>"}
    core.flush_log()
    warned = [r.getMessage() for r in logged.records if r.levelno == logging.WARNING]
    assert len(warned) == 3, warned
    assert all("carries a query" in w and "SECRET" not in w for w in warned), warned
    # Nor is a file declared at a signed link.
    with pytest.raises(ValueError) as info:
        core.declare_config_file(SIGNED["abfs"] + "/config.zelk.yaml", 4, "static: true\n")
    assert "SECRET" not in str(info.value)
    assert cfg in core.declared_config_urls() and len(core.declared_config_urls()) == 1


# ---- alias errors say no secret ------------------------------------------------------------


def test_alias_errors_leave_out_signatures_and_passwords(process_state, aliases):
    signed = "https://h/raw?X-Amz-Signature=SECRETSIG"
    password = "https://user:SECRETPW@h/raw"
    aliases.register("<A>", signed, 8, "test")
    aliases.register("<B>", "/b", 8, "test")
    refused = [
        lambda: aliases.register("<A>", password, 8, "test"),
        lambda: aliases.register("<C>", f"{password}/<B>", 8, "test"),
        lambda: aliases.expand_aliases(f"{signed}/<B>/x"),
        lambda: aliases.expand_aliases(f"<NOPE>/{password}", False),
        lambda: core.register_scope("static", f"<NOPE>/{password}"),
    ]
    for call in refused:
        with pytest.raises(ValueError) as info:
            call()
        assert "SECRET" not in str(info.value) and "<redacted>" in str(info.value), str(info.value)


# ---- directory names the URL model could misread ---------------------------------------------

# Legal directory names holding a query or fragment mark, percent signs, separators, or white
# space at one end: a location keeps each whole, wherever it stands in the location.
ODD_NAMES = {
    "?": "exports?v2",
    "#": "exp#v2",
    "%": "exp%v2",
    "%3F": "exp%3Fv2",
    ";": "exp;v2",
    "@": "exp@v2",
    ":": "exp:v2",
    "trailing blank": "settled ",
    "leading blank": " lead",
    "tab": "tab\t",
    "newline": "nl\n",
    "U+00A0": "nbsp\u00a0",
}


def held_inside(call):
    return lambda reg, at, above, out: call(reg, at, out)


def held_above(call):
    return lambda reg, at, above, out: call(reg, above, out)


# Every call that changes a place or asks whether it may, with `at(rel)` a place in a static
# directory (`at("")` the directory itself), `above` the directory that holds it and `out` a
# file outside; then what it answers when the directory holds it back.
HELD = {
    **{op: (held_inside(call), held) for op, (call, held) in STATIC_WRITES.items()},
    "is_writable of the directory": (lambda reg, at, above, out: reg.is_writable(at("")), False),
    "is_writable_async of the directory": (
        lambda reg, at, above, out: awaited(lambda: reg.is_writable_async(at(""))), False),
    **{f"{op} above": (held_above(call), PermissionError) for op, call in ABOVE.items()},
}


def outcome(call):
    """What a call answers, or the class of the refusal it raises."""
    try:
        return call()
    except (PermissionError, ValueError) as error:
        return type(error)


# Where the static directory lies in the directory W of the odd name: below it ("frozen") or W
# itself; and how it is declared, from W as the working directory (a relative "." bounds no
# scope, so W itself is declared by register_scope as an absolute path).
DECLARED = {
    ("below", "register_scope"): lambda w: core.register_scope("static", "frozen", True, 8, "src"),
    ("below", "config.zelk.yaml"): lambda w: core.declare_config_file("frozen/config.zelk.yaml", 4, "static: true\n"),
    ("itself", "register_scope"): lambda w: core.register_scope("static", f"{w}/", True, 8, "src"),
    ("itself", "config.zelk.yaml"): lambda w: core.declare_config_file("config.zelk.yaml", 4, "static: true\n"),
}


def local_spelling(layout, spelling, base, w):
    """(working directory, at, above, out) of the calls: from W itself with relative paths, or
    from `base` with absolute ones. A trailing "/" keeps a name's last blank a part of it."""
    if layout == "below":
        if spelling == "from the directory":
            return w, lambda rel: f"frozen/{rel}" if rel else "frozen", ".", "out.txt"
        return base, lambda rel: f"{w}/frozen/{rel}", f"{w}/", f"{w}/out.txt"
    if spelling == "from the directory":
        return w, lambda rel: rel or ".", "..", "../out.txt"
    return base, lambda rel: f"{w}/{rel}", f"{base}/", f"{base}/out.txt"


ODD_LOCAL_CASES = [
    (name, layout, declared, spelling)
    for name in ODD_NAMES
    for layout, declared in DECLARED
    # A local path with "?" is refused where it is given: only a configuration file inside
    # declares such a directory itself.
    if not (name == "?" and (layout, declared) == ("itself", "register_scope"))
    for spelling in ["from the directory", "absolute"]
]


@pytest.mark.parametrize("name, layout, declared, spelling", ODD_LOCAL_CASES)
def test_a_static_directory_under_an_odd_name_refuses_every_change(cloud_reg, tmp_path, monkeypatch, name, layout,
                                                                   declared, spelling):
    odd = ODD_NAMES[name]
    base = tmp_path / "base"
    w = base / odd
    static = w / "frozen" if layout == "below" else w
    (static / "sub").mkdir(parents=True)
    (static / "in.txt").write_bytes(b"in")
    (static / "sub" / "deep.txt").write_bytes(b"deep")
    (w / "out.txt").write_bytes(b"out")
    (base / "out.txt").write_bytes(b"out")
    monkeypatch.chdir(w)
    DECLARED[layout, declared](str(w))
    # The scope is the static directory, and nothing beside or above it.
    inside, beside = ("frozen/x", "out.txt") if layout == "below" else ("x", "../out.txt")
    assert core.is_scope("static", inside)
    assert not core.is_scope("static", beside)
    cwd, at, above, out = local_spelling(layout, spelling, str(base), str(w))
    monkeypatch.chdir(cwd)
    before, mtime = tree(tmp_path), os.stat(static).st_mtime_ns
    for op, (call, held) in HELD.items():
        # An absolute local path with "?" carries a query, which a local path takes none of;
        # the directory above W itself does not hold the name.
        names_w = layout == "below" or not op.endswith(" above")
        expected = ValueError if spelling == "absolute" and "?" in odd and names_w else held
        assert outcome(lambda: call(cloud_reg, at, above, out)) is expected, op
        assert tree(tmp_path) == before, op
        assert os.stat(static).st_mtime_ns == mtime, op


ODD_OBJECT_CASES = [
    (name, layout, declared)
    for name in ODD_NAMES
    for layout, declared in DECLARED
    # "…/exports?v2/config.zelk.yaml" names the object "exports" with a query: another file.
    if not (name == "?" and declared == "config.zelk.yaml")
]


def declare_object_scope(declared, static):
    if declared == "register_scope":
        core.register_scope("static", f"{static}/", True, 8, "src")
    else:
        core.declare_config_file(f"{static}/config.zelk.yaml", 4, "static: true\n")


@pytest.mark.parametrize("name, layout, declared", ODD_OBJECT_CASES)
def test_a_static_prefix_under_an_odd_name_on_an_adapter_scheme_refuses_every_change(cloud_reg, name, layout,
                                                                                     declared):
    store = PathStore(fresh_scheme())
    cloud_reg.register(store)
    root = f"{store.scheme}://b"
    w = f"{root}/{ODD_NAMES[name]}"
    static = f"{w}/frozen" if layout == "below" else w
    store.files.update({f"{static}/in.txt": b"in", f"{static}/sub/deep.txt": b"deep", f"{w}/out.txt": b"out",
                        f"{root}/out.txt": b"out"})
    declare_object_scope(declared, static)
    assert core.is_scope("static", f"{static}/x")
    above = f"{w}/" if layout == "below" else f"{root}/"
    before = dict(store.files)
    for op, (call, held) in HELD.items():
        assert outcome(lambda: call(cloud_reg, lambda rel: f"{static}/{rel}", above, f"{root}/out.txt")) is held, op
        assert store.files == before, op
    assert store.calls == []


@pytest.mark.parametrize("layout, declared", DECLARED)
@pytest.mark.parametrize("server", CLOUDS)
def test_a_static_prefix_ending_in_a_blank_refuses_every_change_on_every_cloud(cloud_reg, server, layout, declared):
    store = {"minio": minio, "gcs": gcs, "azure": azure}[server]()
    w = "settled "
    static = f"{w}/frozen" if layout == "below" else w
    for key, data in {f"{static}/in.txt": b"in", f"{static}/sub/deep.txt": b"deep", "out.txt": b"out"}.items():
        store.put(key, data)
    snapshot = lambda: {k: cloud_reg.read_binary(f"{store.root}/{k}") for k in store.keys()}
    declare_object_scope(declared, f"{store.root}/{static}")
    above = f"{store.root}/{w}/" if layout == "below" else f"{store.root}/"
    before = snapshot()
    for op, (call, held) in HELD.items():
        at = lambda rel: f"{store.root}/{static}/{rel}"
        assert outcome(lambda: call(cloud_reg, at, above, f"{store.root}/out.txt")) is held, op
        assert snapshot() == before, op


# ---- the root of an adapter's scheme ------------------------------------------------------------

SCHEME_ROOTS = ["{scheme}:///", "{scheme}:////", "{scheme}:///..", "{upper}:///", "{scheme}:///./"]


@pytest.mark.parametrize("op", [*CLIMBING_WRITES, "is_writable"])
@pytest.mark.parametrize("place", ["adapter"], indirect=True)
def test_a_write_at_the_root_of_an_adapter_scheme_reaches_nothing(cloud_reg, place, op):
    scheme = place.root.split("://")[0]
    before = place.snapshot()
    for spelled in SCHEME_ROOTS:
        target = spelled.format(scheme=scheme, upper=scheme.upper())
        if op == "is_writable":
            assert cloud_reg.is_writable(target) is False, target
        else:
            with pytest.raises(PermissionError, match=f"the static scope {place.root}/p/frozen/.* lies below it"):
                CLIMBING_WRITES[op](cloud_reg, target, f"{place.root}/p/out.txt")
        assert place.snapshot() == before, target
    assert place.touched() == []
    # Without a static scope in the scheme the root is the adapter's to take.
    core.unregister_scope("static", f"{place.root}/p/frozen")
    if op == "is_writable":
        assert cloud_reg.is_writable(f"{scheme}:///") is True
        assert place.touched() == [("is_writable", f"{scheme}:///")]


# ---- file://localhost ----------------------------------------------------------------------------

# RFC 8089 spellings of an absolute path; any case of the host.
LOCALHOST = ["file://localhost{path}", "file://LOCALHOST{path}", "FILE://LocalHost{path}"]


@pytest.mark.parametrize("spelled", LOCALHOST)
def test_file_localhost_names_the_absolute_path_after_the_host(cloud_reg, tmp_path, monkeypatch, spelled):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    target = tmp_path / "x.txt"
    url = spelled.format(path=target)
    cloud_reg.write_binary(url, b"x")
    assert target.read_bytes() == b"x"
    assert cloud_reg.read_binary(url) == b"x"
    assert os.listdir(work) == []
    # A static scope declared as a plain path holds for the same place so spelled.
    frozen = tmp_path / "frozen"
    frozen.mkdir()
    core.register_scope("static", str(frozen), True, 8, "src")
    for op, (call, held) in STATIC_WRITES.items():
        at = lambda rel: spelled.format(path=f"{frozen}/{rel}".rstrip("/"))
        assert outcome(lambda: call(cloud_reg, at, url)) is held, op
    assert os.listdir(frozen) == []
    assert os.listdir(work) == []


# Other file:// texts keep their reading: a host that is not localhost is a relative directory.
@pytest.mark.parametrize("text, lands", [
    ("file://localhostx/a.txt", "localhostx/a.txt"),
    ("file://local/a.txt", "local/a.txt"),
    ("file://host/localhost/a.txt", "host/localhost/a.txt"),
])
def test_other_file_urls_keep_their_reading(cloud_reg, tmp_path, monkeypatch, text, lands):
    monkeypatch.chdir(tmp_path)
    cloud_reg.write_binary(text, b"x")
    assert (tmp_path / lands).read_bytes() == b"x"


# ---- a configuration file named with a version query ------------------------------------------

# On an adapter's scheme a query reaches the store: it names a version of the file, whose name
# is still config.zelk.yaml, so its marker holds for its directory.
@pytest.mark.parametrize("declare", [
    lambda url: core.declare_config_file(url, 4, "static: true\n"),
    lambda url: core.ingest_config_content(url, "static: true\n"),
])
def test_a_configuration_file_named_with_a_version_query_keeps_its_marker(cloud_reg, declare):
    store = PathStore(fresh_scheme())
    cloud_reg.register(store)
    root = f"{store.scheme}://b"
    declare(f"{root}/d/config.zelk.yaml?versionId=3")
    assert core.url_attributes(f"{root}/d/x")["declared"]["static"]["scope"] == f"{root}/d/"
    assert not core.is_scope("static", f"{root}/x")
    for op, (call, held) in STATIC_WRITES.items():
        assert outcome(lambda: call(cloud_reg, lambda rel: f"{root}/d/{rel}", f"{root}/out.txt")) is held, op
    assert store.calls == []
