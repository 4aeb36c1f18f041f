import _zelknative._core as core


def test_module_docstring_and_name():
    assert core.__doc__ == "The native extension module exposed as `_zelknative._core`."
    assert core.__name__ == "_zelknative._core"
