"""`AliasRegistry.normalize_path` against `posixpath.normpath` on generated absolute paths.

For an absolute local path, normalisation is POSIX normalisation, then: one
trailing "/" is kept when the input had one, and a path that normalises to
the root alone ("/", "//") is left as it was given (trimmed, backslashes as
"/"). Relative paths are only trimmed, so they are not compared here.
"""

import posixpath

from hypothesis import example, given
from hypothesis import strategies as st

import _zelknative._core as core

components = st.one_of(st.sampled_from(["", ".", "..", "...", "a", "b", "x.y", "-", "_", ".hidden", "caf\u00e9",
                                        "with space", "\u65e5\u672c"]),
                       st.text(alphabet="abc.-_ \u00e9", min_size=1, max_size=5))


@st.composite
def absolute_paths(draw):
    lead = draw(st.sampled_from(["/", "//", "///", "\\", "\\\\"]))
    parts = draw(st.lists(components, max_size=8))
    sep = draw(st.sampled_from(["/", "\\"]))
    tail = draw(st.sampled_from(["", "/", "//", "\\"]))
    pad = draw(st.sampled_from(["", " ", "\t", " \n"]))
    return pad + lead + sep.join(parts) + tail + pad


def expected(text):
    t = text.strip().replace("\\", "/")
    c = posixpath.normpath(t).rstrip("/")
    if not c:
        return t
    return c + "/" if t.endswith("/") else c


@given(absolute_paths())
@example("/a/./b/../c/")
@example("//srv/share/../x")
@example("/..")
@example("/a/..")
@example(" \\data\\x\\ ")
def test_absolute_paths_normalise_as_posix_does(path):
    assert core.AliasRegistry.normalize_path(path) == expected(path)
