"""The configuration YAML reader against ruamel.yaml's YAML 1.2 safe load, on generated documents.

Both read the same text; both give the same JSON tree or both refuse. Where the
configuration format decides differently from a general YAML 1.2 reader, the
rule is stated in `expected()`:

- plain scalars are typed by the YAML 1.2 core schema alone: what the peer
  also types (timestamps, 0b binary, underscored numbers) is text;
- a mapping key is the text it is written as (the key of `1: x` is "1", of
  `~: x` is "~"), as JSON has no other keys; a key that is not a scalar, and an
  entry without a key (`: x`, which YAML 1.2 reads as a null key), are refused;
  an explicit empty key (`? `) is the empty text;
- infinities and not-a-number have no JSON form: such a document is refused;
- an integer past the 64-bit ranges becomes the nearest double; past the
  double range it is refused;
- anchor names are letters, digits, "-" and "_" to this reader; YAML 1.2 also
  allows other printable characters: documents using such names are not compared;
- a tagged empty node in a flow collection (`[!, x]`) is an empty text; the
  peer drops it, so such documents are compared by `test_tagged_empty_nodes`;
- a ":" standing alone (`[:]`, `a: :`) or just before a flow indicator or "?"
  (`{a: 1:}`) is refused; the peer reads it as text;
- a block scalar header followed at once by "#" (`|#`) starts a comment; the
  peer refuses it;
- U+0085, U+2028 and U+2029 break lines for this reader, as in YAML 1.1, and
  are plain characters to YAML 1.2: documents holding them raw are not compared;
- where merged (`<<`) entries stand in their mapping's key order is the
  reader's own; documents with merges are compared without key order.
"""

import json
import math
import re

import pytest
from hypothesis import assume, event, example, given
from hypothesis import strategies as st
from ruamel.yaml import YAML
from ruamel.yaml.nodes import MappingNode, ScalarNode, SequenceNode

import _zelknative._core as core

pytestmark = pytest.mark.skipif(not hasattr(core, "_test_parse_yaml"), reason="needs a build with ZELK_TEST_HOOKS")

def _reader():
    # A new reader each time: one left in the middle of a failed document
    # would carry its state into the next.
    reader = YAML(typ="safe", pure=True)
    reader.version = (1, 2)
    return reader


MERGE = "tag:yaml.org,2002:merge"


class Refused(Exception):
    pass


def ours(text):
    try:
        return json.loads(core._test_parse_yaml(text))
    except ValueError as e:
        raise Refused(str(e)) from None


# The YAML 1.2 core schema's plain scalars; the peer also types timestamps,
# binary and underscored numbers, which the configuration format reads as text.
CORE = [
    ("null", re.compile(r"null|Null|NULL|~|")),
    ("bool", re.compile(r"true|True|TRUE|false|False|FALSE")),
    ("int", re.compile(r"[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+")),
    ("float", re.compile(r"[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN)")),
]


def written_tag(text, node):
    """The tag written before a node ("!" is the non-specific one), or None."""
    m = re.match(r"(?:&[^\s,\[\]{}]*\s+)?(![^\s,\[\]{}]*)", text[node.start_mark.index:])
    return m.group(1) if m else None


# The peer drops a tagged empty node that a flow indicator ends (`[!, x]`).
TAGGED_EMPTY_IN_FLOW = re.compile(r"![^\s,\[\]{}]*\s*[,\]}]")
# A ":" standing alone ([:], `a: :`) or followed by a flow indicator or "?"
# inside a plain scalar (`{a: 1:}`, `{1:?: x}`): this reader refuses it, the
# peer reads text.
LONE_COLON = re.compile(r"(^|[\s\[{,]):($|[\s,\]}])|:[,?\[\]{}]", re.M)
# A block scalar header with "#" straight after it (`|#`): this reader takes
# the "#" as a comment, the peer refuses it.
BLOCK_HEADER_COMMENT = re.compile(r"[|>][-+0-9]*#")
ANCHOR = re.compile(r"[A-Za-z0-9_-]+")
ODD_ANCHOR = re.compile(r"(^|[\s\[{,])[&*][^\s,\[\]{}]*[^A-Za-z0-9_\-\s,\[\]{}]", re.M)


def retag(text, node, is_key=False):
    """Applies the configuration format's typing to a composed node tree, in place."""
    anchor = getattr(node, "anchor", None)
    if anchor is not None and not ANCHOR.fullmatch(str(getattr(anchor, "value", anchor))):
        assume(False)
    if isinstance(node, ScalarNode):
        tag = written_tag(text, node)
        if node.tag == MERGE or (tag is not None and tag != "!"):
            return
        if is_key or tag == "!":
            node.tag = "tag:yaml.org,2002:str"
        elif node.style is None and node.tag.startswith("tag:yaml.org,2002:"):
            node.tag = next((f"tag:yaml.org,2002:{name}" for name, rx in CORE if rx.fullmatch(node.value)),
                            "tag:yaml.org,2002:str")
    elif isinstance(node, MappingNode):
        for k, v in node.value:
            if not isinstance(k, ScalarNode):
                raise Refused("a mapping key is not a scalar")
            if k.value == "" and k.style is None and not text[:k.start_mark.index].rstrip().endswith("?"):
                raise Refused("an entry without a key")
            retag(text, k, True)
            retag(text, v)
    elif isinstance(node, SequenceNode):
        for v in node.value:
            retag(text, v)


def peer(text):
    try:
        reader = _reader()
        node = reader.compose(text)
        if node is None:
            return None
        retag(text, node)
        return reader.constructor.construct_document(node)
    except Refused:
        raise
    except Exception as e:  # noqa: BLE001 - every refusal of the peer counts as one
        raise Refused(repr(e)) from None


def expected(value):
    """The peer's value under the configuration format's rules (module docstring)."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            out[key_text(k)] = expected(v)
        return out
    if isinstance(value, list):
        return [expected(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        raise Refused("no JSON form")
    if isinstance(value, int) and not isinstance(value, bool) and not -(2**63) <= value < 2**64:
        try:
            return float(value)
        except OverflowError:
            raise Refused("past the range of a double") from None
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    raise Refused(f"no JSON form for {type(value).__name__}")


def key_text(k):
    if isinstance(k, str):
        return k
    raise Refused(f"key {k!r} is not text")


def typed(value):
    """A comparable form that tells 1 from 1.0 and True from 1."""
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [typed(v) for v in value]
    return (type(value).__name__, value)


def check(text):
    try:
        want = expected(peer(text))
    except Refused:
        want = Refused
    try:
        got = ours(text)
    except Refused as e:
        assert want is Refused, f"refused what the peer reads as {want!r}: {e}"
        return "both refuse"
    assert want is not Refused, f"read what the peer refuses as {got!r}"
    assert typed(got) == typed(want)
    if "<<" not in text:
        assert json.dumps(got) == json.dumps(want), "key order differs"
    return "both read"


# ---- generated documents ----------------------------------------------------------------

# Plain scalars whose YAML 1.2 type is the point, beside generated text.
TRICKY = ["yes", "no", "on", "off", "y", "n", "True", "TRUE", "tRue", "false", "null", "Null", "NULL", "~", "",
          "0", "-0", "+1", "010", "0o17", "0O17", "0x1F", "0X1f", "0b101", "1_000", "1e3", "1E-3", "1.5e+3",
          ".5", "-.5", "5.", "+.5e1", ".inf", "-.Inf", ".NAN", ".nan", "2001-12-14", "12:30:45", "1:20",
          "9223372036854775807", "-9223372036854775808", "18446744073709551615", "18446744073709551616",
          "0.1", "1e400", "s3://bucket/key", "$./data", "<TOKEN>/x", "a # b", "a#b", "-", "- a", "? x",
          "!", "%x", "@x", "`x", "'quoted'", "\"dq\""]

# Mostly text that stays a plain scalar, sometimes any of YAML's indicators.
safe_text = st.text(alphabet="ab1 .-_/", min_size=1, max_size=8).map(str.strip).filter(bool)
hostile_text = st.text(alphabet="ab1 .-_/:#~$<>!'\"\\%@,[]{}&*?|", min_size=0, max_size=8)
plain = st.one_of(st.sampled_from(TRICKY), safe_text, safe_text, safe_text, hostile_text)
any_text = st.text(st.characters(codec="utf-8", exclude_categories=("Cs",)), max_size=10)


def quoted(text, style):
    if style == "double":
        return json.dumps(text, ensure_ascii=False)
    return "'" + text.replace("'", "''") + "'"


scalar = st.one_of(
    plain.map(lambda t: t),
    st.tuples(any_text, st.sampled_from(["double", "single"])).map(lambda p: quoted(*p)),
    st.integers(min_value=-(2**70), max_value=2**70).map(str),
    st.floats(allow_nan=False, allow_infinity=False).map(repr),
)

names = st.sampled_from(["aliases", "static", "scope", "scope.static", "scope_x", "DATA", "RAW", "x", "y"])
keys = st.one_of(names, names, plain, st.tuples(any_text, st.just("double")).map(lambda p: quoted(*p)))


@st.composite
def node(draw, depth=0):
    """(kind, payload): a YAML node to render; kinds scalar, map, seq."""
    if depth >= 3 or draw(st.integers(0, 2)) == 0:
        return ("scalar", draw(scalar))
    if draw(st.booleans()):
        return ("map", draw(st.lists(st.tuples(keys, node(depth + 1)), max_size=4, unique_by=lambda kv: kv[0])))
    return ("seq", draw(st.lists(node(depth + 1), max_size=4)))


def render(n, indent, flow):
    kind, payload = n
    if kind == "scalar":
        return payload
    if kind == "map":
        if flow or not payload:
            return "{" + ", ".join(f"{k}: {render(v, 0, True)}" for k, v in payload) + "}"
        pad = " " * indent
        return "\n" + "".join(f"{pad}{k}:{block_value(v, indent + 2)}\n" for k, v in payload).rstrip("\n")
    if flow or not payload:
        return "[" + ", ".join(render(v, 0, True) for v in payload) + "]"
    pad = " " * indent
    return "\n" + "".join(f"{pad}-{block_value(v, indent + 2)}\n" for v in payload).rstrip("\n")


def block_value(v, indent):
    text = render(v, indent, False)
    return text if text.startswith("\n") else " " + text


@st.composite
def documents(draw):
    """A top-level mapping in the shape of a configuration file, in block or flow style."""
    aliases = draw(st.one_of(st.none(), st.lists(st.tuples(keys, st.one_of(
        st.just(("scalar", "s3://bucket/raw")), st.just(("scalar", "$./data")), node(2))), max_size=4)))
    entries = []
    if aliases is not None:
        entries.append(("aliases", ("map", aliases)))
    entries += draw(st.lists(st.tuples(keys, node(1)), max_size=4, unique_by=lambda kv: kv[0]))
    flow = draw(st.booleans())
    return render(("map", entries), 0, flow).lstrip("\n") + "\n"


@given(documents())
@example("aliases:\n  DATA: $./data\n  RAW: s3://bucket/raw\nstatic: true\n")
@example("a: 1\na: 2\n")  # a repeated key: both refuse
@example("a: 1\n---\nb: 2\n")  # two documents: both refuse
@example("")  # empty: null from both
@example(": yes\n")
@example("aliases:\n  - ?\n")
@example("aliases: !\n")  # the non-specific tag makes a scalar text
@example("a: ! 12\nb: &x ! true\n")
@example("aliases: yes\nstatic: -10514694765924473856\n")  # past 64 bits: the nearest double
@example("a: 0x" + "f" * 20 + "1\nb: 0o" + "7" * 30 + "1\nc: 9" + "1" * 30 + "\n")
@example("a: 1" + "0" * 400 + "\n")  # past the double range: refused
def test_generated_documents_read_alike(text):
    assume(not any(c in text for c in "\x85\u2028\u2029"))
    assume(not TAGGED_EMPTY_IN_FLOW.search(text))
    assume(not LONE_COLON.search(text) and not BLOCK_HEADER_COMMENT.search(text))
    assume(not ODD_ANCHOR.search(text))
    event(check(text))


MERGES = [
    "base: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n",
    "a: &a {x: 1}\nb: &b {y: 2}\nm:\n  <<: [*a, *b]\n  z: 3\n",
    "a: &a {x: 1}\nb: &b {x: 2}\nm:\n  <<: [*a, *b]\n",
    "m:\n  <<: {x: 1}\n",
    "m:\n  <<: 1\n",
    "m:\n  <<: [1, 2]\n",
    "a: &a [1]\nm:\n  <<: *a\n",
]


@pytest.mark.parametrize("text", MERGES)
def test_merge_keys_read_alike(text):
    check(text)


def test_tagged_empty_nodes():
    assert ours("{aliases: [!, yes]}\n") == {"aliases": ["", "yes"]}
    assert ours("{a: !, b: 1}\n") == {"a": "", "b": 1}


def test_a_tagged_merge_source_is_refused():
    # The peer merges it; a merge source here is an untagged mapping or a list of them.
    assert peer("m:\n  <<: !!map {x: 1}\n") == {"m": {"x": 1}}
    with pytest.raises(Refused):
        ours("m:\n  <<: !!map {x: 1}\n")
