"""IndexEngine listings and lookups against json.loads, on generated object documents.

The engine keeps each document as the text it read and answers from that text;
the answers must be what the parsed document gives. The documents are written
as text so that they hold what a tree cannot show: repeated keys (the last
value counts, in the place of the first), escapes, surrogate pairs, a byte
order mark, whitespace, and integers past the 64-bit ranges, which the engine
reads as the nearest float (json.loads is told the same below).
"""

import json
import os
import tempfile
import time

import pytest
from hypothesis import given
from hypothesis import strategies as st

import _zelknative._core as core

pytestmark = pytest.mark.usefixtures("process_state")

# Member names the rows read, and a few others, so that repeats are common.
NAMES = ["created", "last_modified", "description", "status", "metrics", "constants", "row_count",
         "input_tables", "input_table_urls", "input_table_url", "row_cache_url", "x", "é", ""]
TABLE_TYPES = {"Table": "Table", "PaCMAPTable": "PacmapTable", "UMAPTable": "UmapTable", "MyTableThing": "MyTableThing"}


def as_number(token):
    value = int(token)
    return value if -2**63 <= value < 2**64 else float(token)


def loads(text):
    return json.loads(text.removeprefix("\ufeff"), parse_int=as_number)


text_values = st.text(st.characters(exclude_categories=("Cs",)), max_size=12) | st.sampled_from(
    ["2025-01-01T00:00:00Z", "file:///p/datasets/d/tables/t", "x" * 40])
number_tokens = st.one_of(
    st.integers(-2**70, 2**70).map(str),
    st.floats(allow_nan=False, allow_infinity=False).map(repr),
    st.sampled_from(["-0", "-0.0", "1E2", "1e-2", "0.5e+1", "9223372036854775807", "9223372036854775808",
                     "-9223372036854775809", "18446744073709551615", "18446744073709551616"]))
space = st.sampled_from(["", " ", "\n\t ", "\r\n"])


@st.composite
def string_token(draw, values=text_values):
    return json.dumps(draw(values), ensure_ascii=draw(st.booleans()))


def render(draw, value):
    kind, body = value
    if kind == "token":
        return body
    if kind == "array":
        return "[" + ",".join(draw(space) + render(draw, v) + draw(space) for v in body) + "]"
    return "{" + ",".join(draw(space) + draw(string_token(st.just(k))) + draw(space) + ":" + draw(space)
                          + render(draw, v) for k, v in body) + draw(space) + "}"


values = st.recursive(
    st.one_of(st.sampled_from(["null", "true", "false"]), number_tokens, string_token()).map(lambda t: ("token", t)),
    lambda inner: st.lists(inner, max_size=4).map(lambda vs: ("array", vs))
    | st.lists(st.tuples(st.sampled_from(NAMES), inner), max_size=4).map(lambda ms: ("object", ms)),
    max_leaves=12)


@st.composite
def documents(draw):
    """(type name, JSON text) of an object document whose last "type" is that name."""
    type_name = draw(st.sampled_from(["Run", *TABLE_TYPES]))
    members = draw(st.lists(st.tuples(st.sampled_from(NAMES), values), max_size=8))
    at = draw(st.integers(0, len(members)))
    members.insert(at, ("type", ("token", json.dumps(type_name))))
    if draw(st.booleans()):
        members.insert(draw(st.integers(0, at)), ("type", draw(values)))
    text = draw(space) + render(draw, ("object", members)) + draw(space)
    return type_name, ("\ufeff" if draw(st.integers(0, 9)) == 0 else "") + text


def string_or(doc, key, default=None):
    value = doc.get(key)
    return value if isinstance(value, str) else default


def expected_run(url, doc):
    status = doc.get("status")
    number = isinstance(status, (int, float)) and not isinstance(status, bool)
    return {"url": url, "created": string_or(doc, "created"), "last_modified": string_or(doc, "last_modified"),
            "description": string_or(doc, "description", ""), "project_name": "p", "is_url_writable": False,
            "status": float(status) if number else None, "metrics": doc.get("metrics"),
            "constants": doc.get("constants"), "source_index": None}


def expected_table(url, doc, type_name):
    count = doc.get("row_count")
    if isinstance(doc.get("input_tables"), list):
        inputs = [v for v in doc["input_tables"] if isinstance(v, str)]
    elif isinstance(doc.get("input_table_urls"), list):
        inputs = [v for v in doc["input_table_urls"] if isinstance(v, str)]
    else:
        inputs = [doc["input_table_url"]] if isinstance(doc.get("input_table_url"), str) else []
    whole = isinstance(count, int) and not isinstance(count, bool) and -2**63 <= count < 2**63
    return {"url": url, "created": string_or(doc, "created"), "row_count": count if whole else None,
            "project_name": "p", "dataset_name": "d", "input_table_urls": inputs,
            "description": string_or(doc, "description", ""), "is_url_writable": False,
            "object_type": TABLE_TYPES[type_name], "row_cache_url": string_or(doc, "row_cache_url", ""),
            "source_index": None}


@given(st.lists(documents(), min_size=1, max_size=6))
def test_rows_and_documents_are_those_of_the_parsed_text(docs):
    with tempfile.TemporaryDirectory() as root:
        runs, tables, parsed = {}, {}, {}
        for i, (type_name, text) in enumerate(docs):
            d = os.path.join(root, "p", "runs", f"r{i}") if type_name == "Run" else \
                os.path.join(root, "p", "datasets", "d", "tables", f"t{i}")
            os.makedirs(d)
            with open(os.path.join(d, "object.zelk.json"), "w", encoding="utf-8") as f:
                f.write(text)
            parsed[d] = loads(text)
            if type_name == "Run":
                runs[d] = expected_run(d, parsed[d])
            else:
                tables[d] = expected_table(d, parsed[d], type_name)
        engine = core.IndexEngine()
        try:
            sid = engine.add_source("project", root, ["table", "run"], interval=3600)
            while not engine.source_status()[0]["completed_cycles"]:
                time.sleep(0.001)
            for rows, expected in ((engine.list_runs(), runs), (engine.list_tables(), tables)):
                # repr tells 1 from 1.0 and True, -0.0 from 0.0, and shows key order.
                assert sorted(repr(r) for r in rows) == sorted(repr(e | {"source_index": sid}) for e in expected.values())
            for url, doc in parsed.items():
                assert repr(engine.get_by_url(url)) == repr(doc)
        finally:
            engine.stop()
