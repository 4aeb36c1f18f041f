"""A short walk through what `_zelknative._core` offers."""

import _zelknative._core as core


def main() -> None:
    print(core.__doc__)


if __name__ == "__main__":
    main()
