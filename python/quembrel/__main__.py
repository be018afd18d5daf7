"""The `quembrel` command: `python -m quembrel ...` or the installed script."""

import sys

from ._core import _cli


def main() -> int:
    return _cli(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
