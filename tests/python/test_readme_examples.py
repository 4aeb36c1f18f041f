"""The README's Python examples run as written, each in a fresh interpreter."""

import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"


def examples() -> list:
    """(section heading, code) of every ```python block, in README order."""
    found, heading, block = [], "top", None
    for line in README.read_text(encoding="utf-8").splitlines():
        if block is not None:
            if line.strip() == "```":
                found.append((heading, "\n".join(block) + "\n"))
                block = None
            else:
                block.append(line)
        elif line.strip() == "```python":
            block = []
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    assert block is None, f"unclosed code block under {heading!r}"
    return found


EXAMPLES = examples()


def test_the_readme_has_examples_to_run():
    assert EXAMPLES


@pytest.mark.parametrize(
    "code", [code for _, code in EXAMPLES], ids=[re.sub(r"\W+", "-", h).strip("-") for h, _ in EXAMPLES]
)
def test_readme_example_runs(code, run_python, tmp_path):
    # The examples make their directories with `tempfile`: here under the test's own.
    result = run_python(code, env={"TMPDIR": str(tmp_path)}, cwd=str(tmp_path))
    assert result.returncode == 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
