"""Module initialisation: definition, registration order, the source-tree step."""

import textwrap

import pytest

import _zelknative._core as core

# Names this module registers so far, in import order; other subsystems slot
# their names in between, so only the relative order is checked.
REGISTERED_IN_ORDER = [
    "AliasRegistry",
    "AliasIter",
    "expand_alias_path",
    "declare_config_file",
    "ingest_config_content",
    "config_revision",
    "declared_config_urls",
    "known_config_url",
    "_ProcessStateSnapshot",
    "_snapshot_all_process_state",
    "_restore_all_process_state",
    "_fingerprint_all_process_state",
    "_clear_all_process_state",
    "DirEntry",
    "UrlAdapterRegistry",
    "IndexEngine",
    "register_indexer_table_type",
    "config_filenames",
    "version",
    "is_scope",
    "url_attributes",
    "register_scope",
    "unregister_scope",
    "timestamp_marker_filename",
    "scopes_affected",
    "config_precedence_ladder",
]


def test_module_docstring_and_name():
    assert core.__doc__ == "The native extension module exposed as `_zelknative._core`."
    assert core.__name__ == "_zelknative._core"


def test_registration_order():
    names = list(vars(core))
    positions = [names.index(n) for n in REGISTERED_IN_ORDER]
    assert positions == sorted(positions)
    assert names[-1] == "config_precedence_ladder"


def test_config_precedence_ladder():
    ladder = core.config_precedence_ladder()
    assert ladder == [
        ("DEFAULT", 0),
        ("MIXED", 1),
        ("INDEXER", 2),
        ("DATA_CONFIG_FILE", 3),
        ("PROJECT_ROOT_CONFIG_FILE", 4),
        ("USER_CONFIG_FILE", 5),
        ("ENVIRONMENT", 6),
        ("COMMAND_LINE", 7),
        ("API", 8),
    ]
    again = core.config_precedence_ladder()
    assert again == ladder and again is not ladder
    assert all(type(name) is str and type(value) is int for name, value in ladder)


def test_multi_phase_module_keeps_the_gil_setting(run_python):
    proc = run_python(
        "import sys\n"
        "before = sys._is_gil_enabled()\n"
        "import _zelknative._core as c\n"
        "print(before == sys._is_gil_enabled(), type(c).__name__)\n"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "module"]
    assert "RuntimeWarning" not in proc.stderr


@pytest.mark.parametrize("main_first", [False, True])
def test_every_subinterpreter_refuses_the_import(run_python, main_first):
    # A legacy subinterpreter shares the main interpreter's lock and passes CPython's own
    # check; the module's state is process-wide, so it refuses that one too.
    proc = run_python(textwrap.dedent(f"""
        import _interpreters, _testcapi
        if {main_first}:
            import _zelknative._core
        for kind in ("legacy", "isolated"):
            interp = _interpreters.create(_interpreters.new_config(kind))
            try:
                err = _interpreters.exec(interp, "import _zelknative._core")
                print(kind, err.type.__name__, "|", err.msg)
            finally:
                _interpreters.destroy(interp)
        print("shared", _testcapi.run_in_subinterp("import _zelknative._core"))
        import _zelknative._core as core
        print("main", type(core.UrlAdapterRegistry()).__name__)
    """))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == ("legacy ImportError | _zelknative._core cannot be imported in a subinterpreter: its state "
                        "is process-wide and bound to the main interpreter; import it in the main interpreter only")
    assert lines[1] == "isolated ImportError | module _zelknative._core does not support loading in subinterpreters"
    assert lines[2:] == ["shared -1", "main UrlAdapterRegistry"]
    assert "ImportError: _zelknative._core cannot be imported in a subinterpreter" in proc.stderr


def test_reimport_builds_a_fresh_module(run_python):
    # Multi-phase modules run their execution step again on re-import; the
    # classes of the old and the new module object must both keep working.
    proc = run_python(
        "import sys, importlib\n"
        "import _zelknative._core as old\n"
        "r_old = old.AliasRegistry()\n"
        "snap = old._snapshot_all_process_state()\n"
        "del sys.modules['_zelknative._core']\n"
        "new = importlib.import_module('_zelknative._core')\n"
        "assert new is not old\n"
        "r_new = new.AliasRegistry()\n"
        "r_new.register('A', '/a', 1, 's')\n"
        "print(r_old.get('A'), len(list(iter(r_old))), type(iter(r_new)).__name__)\n"
        "new._restore_all_process_state(snap)\n"
        "print(len(r_new))\n"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["/a", "1", "AliasIter", "0"]


SOURCE_TREE_CASES = {
    # no module named _zelk_auth_state anywhere
    "absent": "",
    # a real module two levels below a root holding `.dev`
    "present": "import sys; sys.path.insert(0, {pkg!r})",
    # a finder that raises inside find_spec
    "finder raises": textwrap.dedent(
        """
        import sys
        class Boom:
            def find_spec(self, name, path=None, target=None):
                if name == "_zelk_auth_state":
                    raise RuntimeError("boom")
        sys.meta_path.insert(0, Boom())
        """
    ),
    # a spec whose origin is not text
    "odd origin": textwrap.dedent(
        """
        import sys, importlib.machinery
        class Odd:
            def find_spec(self, name, path=None, target=None):
                if name == "_zelk_auth_state":
                    spec = importlib.machinery.ModuleSpec(name, None)
                    spec.origin = 42
                    return spec
        sys.meta_path.insert(0, Odd())
        """
    ),
}


@pytest.mark.parametrize("case", list(SOURCE_TREE_CASES))
def test_source_tree_step_never_fails_the_import(run_python, tmp_path, case):
    pkg = tmp_path / "root" / "pkg"
    pkg.mkdir(parents=True)
    (pkg / "_zelk_auth_state.py").write_text("")
    (tmp_path / "root" / ".dev").write_text("")
    setup = SOURCE_TREE_CASES[case].format(pkg=str(pkg))
    proc = run_python(setup + "\nimport _zelknative._core as c\nprint(c.config_precedence_ladder()[0])\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "('DEFAULT', 0)"
    assert proc.stderr == ""
