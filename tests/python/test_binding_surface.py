"""The Python-visible surface: signatures, docstrings and argument conversion errors."""

import inspect
import threading

import pytest

import _zelknative._core as core

R = core.AliasRegistry

# (callable, __text_signature__, first docstring line after the signature)
SURFACE = [
    (R.register, "($self, token, path, precedence, source, force=False)",
     "Register an alias mapping `<TOKEN>` → `path`."),
    (R.unregister, "($self, token, precedence, source)",
     "Unregister the entry at ``precedence`` for ``token`` written by ``source``."),
    (R.replace_source_aliases, "($self, precedence, source, entries)",
     "Atomically replace the slice written by ``source``: evict every entry"),
    (R.remove_aliases_from_sources, "($self, sources)",
     "Remove all aliases whose source tag matches any in the given list."),
    (R.remove_aliases_by_source_prefix, "($self, prefixes)",
     "Remove all aliases whose source tag starts with any of the given prefixes."),
    (R.clear, "($self)", "Remove every alias from the shared registry."),
    (R.expand_aliases, "($self, input, allow_unexpanded=True)",
     "Expand alias tokens at the start of the input string."),
    (R.apply_aliases, "($self, input)", "Replace the longest matching path prefix with its alias token."),
    (R.get, "($self, token)", "Look up the path for a token. Returns `None` if not registered."),
    (R.get_with_source, "($self, token)",
     "Look up `(path, source_tag)` for a token. Returns `None` if not registered."),
    (R.get_aliases, "($self)", "Return a flat dict of all aliases (`{token: path}`)."),
    (R.has_alias_prefix, "($self, input)",
     "Check whether the input starts with something that looks like a token."),
    (R.has_registered_alias_prefix, "($self, input)",
     "Check whether the input starts with a *registered* alias token."),
    (R.validate_path, "($self, path)",
     "Validate and normalize an alias target path. Returns the normalized"),
    (R.make_token, "($self, token)", 'Wrap a bare name into a full token: `"HOME"` → `"<HOME>"`.'),
    (R.bare_token, "($self, token)",
     "Parse a token string and return the bare name (without `<>` markers)."),
    (R.normalize_path, "(input)", "Normalize a path for alias storage. Static method."),
    (R, "()", "Thread-safe URL alias registry shared between Python and the native code."),
    (core.expand_alias_path, "($module, path, anchor=None)",
     "Expand an alias path as a config file writes it: ``$.`` anchors to ``anchor`` (the config"),
    (core._restore_all_process_state, "($module, snapshot)",
     "Restore every registered state from a previously taken snapshot."),
    (core._fingerprint_all_process_state, "($module)",
     "Per-registry content fingerprints as `{state_name: fingerprint}`."),
    (core._clear_all_process_state, "($module)", "Reset every registered state to empty."),
    (core._snapshot_all_process_state, "($module)", None),
    (core.config_precedence_ladder, "($module)", None),
]


@pytest.mark.parametrize("fn, text_signature, first_line", SURFACE, ids=lambda v: getattr(v, "__name__", None))
def test_signature_and_docstring(fn, text_signature, first_line):
    assert fn.__text_signature__ == text_signature
    # inspect reads the same parameters: `$self` is the receiver, `$module` is dropped
    params = [p.strip().split("=")[0] for p in text_signature.strip("()").split(",") if p.strip()]
    expected = [p.lstrip("$") for p in params if p != "$module"]
    assert list(inspect.signature(fn).parameters) == expected
    assert fn.__doc__
    if first_line is not None:
        assert fn.__doc__.splitlines()[0] == first_line


def test_bound_method_signature_drops_self():
    r = core.AliasRegistry()
    assert str(inspect.signature(r.register)) == "(token, path, precedence, source, force=False)"
    assert str(inspect.signature(r.expand_aliases)) == "(input, allow_unexpanded=True)"
    assert str(inspect.signature(core.expand_alias_path)) == "(path, anchor=None)"


def test_fingerprint_docstring_body():
    assert core._fingerprint_all_process_state.__doc__.splitlines()[1:] == [
        "",
        "The leak detector diffs two of these dicts; a changed entry names the",
        "registry whose state was not faithfully restored.",
    ]


def test_classes_live_in_the_module():
    for cls in (core.AliasRegistry, core.AliasIter, core._ProcessStateSnapshot):
        assert cls.__module__ == "_zelknative._core"


# (call, exception type, exact message)
CONVERSION_ERRORS = [
    (lambda r: r.register(1, "/p", 5, "s"), TypeError, "register() argument 'token' must be str, not int"),
    (lambda r: r.register("A", b"/p", 5, "s"), TypeError, "register() argument 'path' must be str, not bytes"),
    (lambda r: r.register("A", "/p", "5", "s"), TypeError,
     "register() argument 'precedence' must be int, not str"),
    (lambda r: r.register("A", "/p", 5.0, "s"), TypeError,
     "register() argument 'precedence' must be int, not float"),
    (lambda r: r.register("A", "/p", 5, None), TypeError, "register() argument 'source' must be str, not None"),
    (lambda r: r.register("A", "/p", -1, "s"), OverflowError,
     "register() argument 'precedence' must be between 0 and 4294967295"),
    (lambda r: r.register("A", "/p", 2**32, "s"), OverflowError,
     "register() argument 'precedence' must be between 0 and 4294967295"),
    (lambda r: r.register("A", "/p", 2**70, "s"), OverflowError,
     "register() argument 'precedence' must be between 0 and 4294967295"),
    (lambda r: r.register("A", "/p", 5, "s", force=1), TypeError,
     "register() argument 'force' must be bool, not int"),
    (lambda r: r.register("A", "/p", 5, "s", None), TypeError,
     "register() argument 'force' must be bool, not None"),
    (lambda r: r.expand_aliases("<A>", allow_unexpanded="yes"), TypeError,
     "expand_aliases() argument 'allow_unexpanded' must be bool, not str"),
    (lambda r: r.unregister("A", -5, "s"), OverflowError,
     "unregister() argument 'precedence' must be between 0 and 4294967295"),
    # Arity and keyword errors, worded like CPython's own.
    (lambda r: r.register("A", "/p", 5), TypeError, "register() missing required argument 'source' (pos 4)"),
    (lambda r: r.register("A", "/p", 5, "s", False, 1), TypeError,
     "register() takes at most 5 positional arguments (6 given)"),
    (lambda r: r.get("A", "B"), TypeError, "get() takes exactly 1 positional argument (2 given)"),
    (lambda r: r.register("A", "/p", 5, "s", forse=True), TypeError,
     "register() got an unexpected keyword argument 'forse'"),
    (lambda r: r.register("A", "/p", 5, "s", token="B"), TypeError,
     "argument for register() given by name ('token') and position (1)"),
    (lambda r: r.clear(1), TypeError, "AliasRegistry.clear() takes no arguments (1 given)"),
    (lambda r: core.AliasRegistry(1), TypeError, "AliasRegistry() takes no arguments (1 given)"),
    (lambda r: core.AliasRegistry(x=1), TypeError, "AliasRegistry() got an unexpected keyword argument 'x'"),
    # Sequence arguments refuse a bare str rather than splitting it into letters.
    (lambda r: r.remove_aliases_from_sources("s1"), TypeError,
     "remove_aliases_from_sources() argument 'sources' must be a sequence of str, not str"),
    (lambda r: r.remove_aliases_by_source_prefix({"s"}), TypeError,
     "remove_aliases_by_source_prefix() argument 'prefixes' must be a sequence of str, not set"),
    (lambda r: r.remove_aliases_from_sources(["a", 2]), TypeError,
     "remove_aliases_from_sources() argument 'sources' item 1 must be str, not int"),
    (lambda r: r.replace_source_aliases(4, "f", "A=/a"), TypeError,
     "replace_source_aliases() argument 'entries' must be a sequence of tuple[str, str], not str"),
    (lambda r: r.replace_source_aliases(4, "f", [("A", "/a", "x")]), TypeError,
     "replace_source_aliases() argument 'entries' item 0 must be tuple[str, str], not tuple"),
    (lambda r: r.replace_source_aliases(4, "f", [("A", 1)]), TypeError,
     "replace_source_aliases() argument 'entries' item 0[1] must be str, not int"),
    (lambda r: 1 in r, TypeError, "__contains__() argument 'token' must be str, not int"),
    (lambda r: core.expand_alias_path("x", anchor=3), TypeError,
     "expand_alias_path() argument 'anchor' must be str or None, not int"),
    (lambda r: core._restore_all_process_state(None), TypeError,
     "_restore_all_process_state() argument 'snapshot' must be _ProcessStateSnapshot, not None"),
    (lambda r: core._restore_all_process_state(snapshot=r), TypeError,
     "_restore_all_process_state() argument 'snapshot' must be _ProcessStateSnapshot, not AliasRegistry"),
]


@pytest.mark.parametrize("call, exc, message", CONVERSION_ERRORS, ids=[m for _, _, m in CONVERSION_ERRORS])
def test_conversion_errors(aliases, call, exc, message):
    before = aliases.get_aliases()
    with pytest.raises(exc) as info:
        call(aliases)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert aliases.get_aliases() == before  # nothing ran


def test_arguments_by_keyword_and_boundary_values(aliases):
    aliases.register(token="A", path="/p", precedence=0, source="s", force=True)
    aliases.register("B", "/q", 4294967295, "s")
    aliases.register("C", "/r", True, "s")  # a bool is an int, as in CPython
    assert [(t, p) for t, _, _, p in aliases] == [("<A>", 0), ("<C>", 1), ("<B>", 4294967295)]
    assert aliases.expand_aliases(input="<A>/x", allow_unexpanded=False) == "/p/x"
    assert core.expand_alias_path(path="s3://b/x", anchor=None) == "s3://b/x"


def test_native_classes_without_python_constructor():
    for cls in (core.AliasIter, core._ProcessStateSnapshot):
        with pytest.raises(TypeError):
            cls()


def test_text_arguments_with_unicode_round_trip(aliases):
    aliases.register("A", "/données/é", 5, "sourcé ✓")
    assert aliases.get_with_source("A") == ("/données/é", "sourcé ✓")


def test_lone_surrogate_is_refused_without_effect(aliases):
    with pytest.raises(UnicodeEncodeError):
        aliases.register("A", "/p\udc80", 5, "s")
    assert len(aliases) == 0


def test_snapshot_is_bound_to_its_thread(process_state):
    snapshot = core._snapshot_all_process_state()
    errors = []

    def use_elsewhere():
        try:
            core._restore_all_process_state(snapshot)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=use_elsewhere)
    t.start()
    t.join()
    assert errors == [
        "_ProcessStateSnapshot is bound to the thread that created it and cannot be used from another thread"
    ]
    core._restore_all_process_state(snapshot)  # still fine on its own thread
