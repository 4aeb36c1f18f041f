"""Python timings for the corpus of bench/url_parse.cpp, in ns per call.

Two figures: posixpath.normpath alone (in CPython 3.13 a C function, so this
is the floor of any Python-side normalisation), and the whole parse + render
of a location text written in plain Python with posixpath.normpath doing the
path step (what the same work costs when done in Python).

Run: .venv/bin/python bench/url_parse_py.py
"""

import posixpath
import re
import timeit

# Keep in step with kCorpus in bench/url_parse.cpp.
CORPUS = [
    "/Users/me/projects/demo/datasets/train/tables/t1/object.zelk.json",
    "/tmp/x/../y/./z/",
    "//server/share/dir/file.txt",
    "runs/run-0042/metrics/../object.zelk.json",
    "./a/b/c",
    "../../shared/config.zelk.yaml",
    "C:\\Users\\me\\data\\..\\runs\\r1",
    "c:/x/y/",
    "<DATA>/projects/p1/runs/../datasets/d1",
    "<HOME>/cfg/config.zelk.yaml",
    "s3://my-bucket/projects/p1/datasets/d1/tables/t/object.zelk.json",
    "s3://bucket/a//b/./c/",
    "gs://bucket/key/with/depth/index.zelk.json",
    "abfss://container/path/to/blob",
    "https://example.test:8443/api/v1/objects?id=42&sig=abc%2Fdef&expires=1700000000",
    "http://host/a/b/../c?x=1",
]

_ALIAS = re.compile(r"^<[A-Z][A-Z0-9_]*>")
_WINDOWS = re.compile(r"^/?[a-zA-Z]:[\\/]?")
_BUILTIN = {"file", "http", "https", "s3", "gs", "abfs", "abfss", "api", "relative", "alias"}


def _looks_absolute(t: str) -> bool:
    return t.startswith("/") or t.startswith("\\\\") or (len(t) >= 2 and t[0].isascii() and t[0].isalpha() and t[1] == ":")


def parse_render(text: str) -> str:
    if not text:
        return ""
    t = text.strip().replace("\\", "/")
    scheme_text, sep, rest = t.partition("://")
    if not sep:
        scheme_text, rest = "", t
    if scheme_text:
        scheme = scheme_text.lower()
    elif _ALIAS.match(rest):
        scheme = "alias"
    elif "://" not in rest and not _looks_absolute(rest):
        scheme = "relative"
    else:
        scheme = "file"
    path, q, query = rest.partition("?")
    if scheme == "file" and _WINDOWS.match(path) and not path.startswith("//"):
        path = path[1:] if path.startswith("/") else path
        path = path[0].upper() + path[1:]
    path = posixpath.normpath(path)
    if scheme in ("file", "alias"):
        out = path
    elif scheme == "relative":
        out = path if path.startswith(".") else "./" + path
    else:
        out = f"{scheme}://{path}"
    return f"{out}?{query}" if query else out


def _time(fn) -> float:
    corpus = CORPUS

    def once() -> None:
        for text in corpus:
            fn(text)

    number = 20000
    best = min(timeit.repeat(once, number=number, repeat=5))
    return best / (number * len(corpus)) * 1e9


def run() -> None:
    print(f"posixpath.normpath         : {_time(posixpath.normpath):7.1f} ns/call")
    print(f"parse + render in Python   : {_time(parse_render):7.1f} ns/call")


if __name__ == "__main__":
    run()
