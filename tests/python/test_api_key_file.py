"""The API-key files: candidates, reading with its warnings, and atomic
owner-only writes that no planted file or link can intercept."""

import json
import os
import socket
import stat

import pytest

import _zelknative._core as core


@pytest.fixture
def key_dir(tmp_path, monkeypatch):
    root = tmp_path / "cfg"
    monkeypatch.setenv("ZELK_DEFAULT_ROOT_DIR", str(root))
    monkeypatch.delenv("ZELK_API_KEY_FILE", raising=False)
    monkeypatch.setenv("ZELK_RUNTIME_CONFIG", "prod")
    return root


@pytest.mark.parametrize(
    "env, key_file, expected",
    [
        ("prod", None, ["{root}/zelk_api_key"]),
        ("dev", None, ["{root}/api_key_dev.txt", "{root}/zelk_api_key"]),
        ("dev", "", ["{root}/api_key_dev.txt", "{root}/zelk_api_key"]),
        ("dev", "/elsewhere/key", ["/elsewhere/key"]),
    ],
)
def test_candidates(key_dir, monkeypatch, env, key_file, expected):
    monkeypatch.setenv("ZELK_RUNTIME_CONFIG", env)
    if key_file is not None:
        monkeypatch.setenv("ZELK_API_KEY_FILE", key_file)
    wanted = [e.format(root=key_dir) for e in expected]
    assert core.api_key_read_candidates() == wanted
    assert core.api_key_write_path() == wanted[0]
    assert core.default_api_key_path() == f"{key_dir}/zelk_api_key"


def test_platform_directory_without_override(monkeypatch, tmp_path):
    monkeypatch.delenv("ZELK_DEFAULT_ROOT_DIR", raising=False)
    monkeypatch.delenv("XDG_CONFIG_HOME", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert core.default_api_key_path().startswith(str(tmp_path) + "/")
    assert core.default_api_key_path().endswith("/ZELK/zelk_api_key")


def test_round_trip_and_white_space(key_dir):
    assert core.api_key_file_exists() is False
    assert core.read_api_key_from_default_file() is None
    core.write_api_key_to_default_file("sk-123")
    path = key_dir / "zelk_api_key"
    assert path.read_bytes() == b"sk-123"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert sorted(os.listdir(key_dir)) == ["zelk_api_key"]  # no temporary file left
    assert core.api_key_file_exists() is True
    assert core.read_api_key_from_default_file() == "sk-123"
    path.write_text("  sk-456 \n")
    assert core.read_api_key_from_default_file() == "sk-456"
    path.write_text("\n")
    assert core.read_api_key_from_default_file() == ""


def test_write_is_owner_only_whatever_the_umask(key_dir):
    old = os.umask(0)
    try:
        core.write_api_key_to_default_file("k", path=str(key_dir / "sub" / "k.txt"))
    finally:
        os.umask(old)
    assert stat.S_IMODE((key_dir / "sub" / "k.txt").stat().st_mode) == 0o600


def test_planted_links_and_files_never_receive_the_key(key_dir, tmp_path):
    key_dir.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("original")
    target = key_dir / "zelk_api_key"
    # Every temporary name this process could use next is taken by a link to
    # the victim or by a loose file.
    for counter in range(64):
        tmp = f"{target}.{os.getpid()}.{counter}.tmp"
        if counter % 2:
            os.symlink(victim, tmp)
        else:
            with open(tmp, "w") as f:
                f.write("")
            os.chmod(tmp, 0o666)
    with pytest.raises(OSError) as failed:
        core.write_api_key_to_default_file("secret-key")
    assert str(failed.value).startswith(f"secret file I/O failed for {target}.{os.getpid()}.")
    assert "secret-key" not in str(failed.value)
    assert victim.read_text() == "original"
    for name in os.listdir(key_dir):
        path = key_dir / name
        assert path.is_symlink() or path.read_text() == ""


def test_a_link_at_the_target_is_replaced_not_followed(key_dir, tmp_path):
    key_dir.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("original")
    os.symlink(victim, key_dir / "zelk_api_key")
    core.write_api_key_to_default_file("new-key")
    assert victim.read_text() == "original"
    assert not (key_dir / "zelk_api_key").is_symlink()
    assert core.read_api_key_from_default_file() == "new-key"


def test_loose_mode_warns_once_per_path(key_dir, capture_auth_logs):
    loose = key_dir / "zelk_api_key"
    key_dir.mkdir()
    loose.write_text("k1")
    os.chmod(loose, 0o644)
    tight = key_dir / "tight"
    tight.write_text("k2")
    os.chmod(tight, 0o600)
    assert core.read_api_key_from_default_file() == "k1"
    assert core.read_api_key_from_default_file() == "k1"
    assert core.read_api_key_from_default_file(str(tight)) == "k2"
    warnings = [m for m in capture_auth_logs("zelk.native.auth") if m.startswith("Credential file")]
    assert warnings == [
        f"Credential file {loose} has mode 644, which grants access beyond its owner. ZELK writes this file as 600; "
        f"restore that with `chmod 600 {loose}`."
    ]


FALLBACK = """
import logging
import _zelknative._core as core
got = []
class H(logging.Handler):
    def emit(self, r): got.append(r.getMessage())
logging.getLogger("zelk.native.auth").addHandler(H())
print(core.read_api_key_from_default_file(), core.read_api_key_from_default_file())
core.flush_log(5)
print(len(got)); print(got[0])
"""


def test_dev_falls_back_to_the_generic_file_and_warns_once(tmp_path, run_python):
    (tmp_path / "zelk_api_key").write_text("generic")
    os.chmod(tmp_path / "zelk_api_key", 0o600)
    proc = run_python(FALLBACK, env={"ZELK_DEFAULT_ROOT_DIR": str(tmp_path), "ZELK_RUNTIME_CONFIG": "dev",
                                     "ZELK_API_KEY_FILE": None})
    assert proc.returncode == 0, proc.stderr
    keys, count, message = proc.stdout.splitlines()
    assert (keys, count) == ("generic generic", "1")
    preferred = tmp_path / "api_key_dev.txt"
    assert message == (
        f"API key read from {tmp_path / 'zelk_api_key'} because {preferred} does not exist. That key was stored for a "
        f"different service environment than the one now selected, so validation may reject it; authenticate again "
        f"to write {preferred}."
    )


def test_unreadable_candidate_stops_the_search(key_dir, monkeypatch):
    monkeypatch.setenv("ZELK_RUNTIME_CONFIG", "dev")
    (key_dir / "api_key_dev.txt").mkdir(parents=True)
    (key_dir / "zelk_api_key").write_text("generic")
    with pytest.raises(OSError) as failed:
        core.read_api_key_from_default_file()
    assert str(failed.value).startswith(f"secret file I/O failed for {key_dir}/api_key_dev.txt: ")
    (key_dir / "bad").write_bytes(b"\xff\xfe")
    with pytest.raises(OSError, match="secret file I/O failed for"):
        core.read_api_key_from_default_file(str(key_dir / "bad"))


SPECIAL_READS = """
import json, os, resource
import _zelknative._core as core
# Should a read not stop at its cap, it fails here instead of taking the machine.
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
out = {}
for path in json.loads(os.environ["CASES"]):
    os.environ["ZELK_API_KEY_FILE"] = path
    try:
        key = core.read_api_key_from_default_file()
        got = "key of %d bytes" % len(key)
    except OSError as e:
        got = str(e)
    out[path] = [core.api_key_file_exists(), got]
print(json.dumps(out))
"""


def test_special_or_huge_key_files_are_refused_without_blocking(tmp_path, run_python):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "fifo-link").symlink_to(fifo)
    huge = tmp_path / "huge"
    with open(huge, "wb") as f:
        f.truncate(64 << 20)
    largest = tmp_path / "largest"
    largest.write_bytes(b"k" * (64 << 10))
    cases = {
        str(fifo): [False, f"secret file I/O failed for {fifo}: not a regular file"],
        str(tmp_path / "fifo-link"): [False, f"secret file I/O failed for {tmp_path / 'fifo-link'}: not a regular file"],
        "/dev/zero": [False, "secret file I/O failed for /dev/zero: not a regular file"],
        str(huge): [True, f"secret file I/O failed for {huge}: larger than 65536 bytes"],
        str(largest): [True, "key of 65536 bytes"],
    }
    proc = run_python(SPECIAL_READS, env={"CASES": json.dumps(list(cases)), "ZELK_DEFAULT_ROOT_DIR": str(tmp_path)})
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == cases


def test_write_never_replaces_a_special_file(key_dir, tmp_path, monkeypatch):
    key_dir.mkdir()
    targets = {}
    targets["fifo"] = key_dir / "fifo"
    os.mkfifo(targets["fifo"])
    targets["socket"] = key_dir / "socket"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(targets["socket"]))
    targets["directory"] = key_dir / "directory"
    targets["directory"].mkdir()
    targets["link to a device"] = key_dir / "null-link"
    targets["link to a device"].symlink_to("/dev/null")
    targets["link to a fifo"] = key_dir / "fifo-link"
    targets["link to a fifo"].symlink_to(targets["fifo"])
    before = {name: os.lstat(path) for name, path in targets.items()}
    for name, path in targets.items():
        monkeypatch.setenv("ZELK_API_KEY_FILE", str(path))
        with pytest.raises(OSError) as refused:
            core.write_api_key_to_default_file("secret-key")
        assert str(refused.value) == f"secret file I/O failed for {path}: not a regular file", name
        after = os.lstat(path)
        assert (after.st_ino, after.st_mode) == (before[name].st_ino, before[name].st_mode), name
    assert sorted(os.listdir(key_dir)) == ["directory", "fifo", "fifo-link", "null-link", "socket"]
    # A regular file, or a link to one, is still replaced.
    regular = tmp_path / "regular"
    regular.write_text("old")
    (key_dir / "link").symlink_to(regular)
    for path in (regular, key_dir / "link"):
        core.write_api_key_to_default_file("new-key", path=str(path))
        assert path.is_file() and not path.is_symlink() and path.read_text() == "new-key"
        assert stat.S_IMODE(path.stat().st_mode) == 0o600


NO_DIR = """
import _zelknative._core as core
for fn in (core.api_key_read_candidates, core.default_api_key_path, core.api_key_write_path,
           core.api_key_file_exists, core.read_api_key_from_default_file):
    try:
        fn()
    except RuntimeError as e:
        print(e)
try:
    core.write_api_key_to_default_file("k")
except RuntimeError as e:
    print(e)
"""


def test_no_configuration_directory(run_python, tmp_path):
    proc = run_python(NO_DIR, env={"HOME": None, "XDG_CONFIG_HOME": None, "ZELK_DEFAULT_ROOT_DIR": None,
                                   "ZELK_API_KEY_FILE": str(tmp_path / "key")})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "platform exposes no user config directory — cannot resolve default secret-store path"] * 6
    assert not (tmp_path / "key").exists()
