"""A standard output whose reader has gone: the console's command ends quietly
with 141, as SIGPIPE ends a filter; a program's _cli reports it."""

import subprocess
import sys

import pytest

from processes import start_program


@pytest.fixture(scope="module")
def big_blob(tmp_path_factory):
    """A blob whose dump is far larger than a pipe holds."""
    directory = tmp_path_factory.mktemp("reader_gone")
    keys = directory / "keys.txt"
    keys.write_text("".join(f"{(i * 2654435761) % (1 << 32):x}\n" for i in range(300_000)))
    blob = directory / "big.idx"
    subprocess.run([sys.executable, "-m", "quembrel", "build", str(keys), str(blob), "--index", "dict"],
                   check=True, capture_output=True)
    return blob


def test_console_into_head_ends_quietly(big_blob):
    command = f"set -o pipefail; '{sys.executable}' -m quembrel dump '{big_blob}' | head -1"
    done = subprocess.run(["bash", "-c", command], capture_output=True)
    assert (done.returncode, done.stderr) == (141, b"")
    assert done.stdout.count(b"\n") == 1
    assert sorted(p.name for p in big_blob.parent.iterdir()) == ["big.idx", "keys.txt"]


def test_program_keeps_the_write_error(big_blob):
    program = (
        "import os, sys\n"
        "from quembrel import _core\n"
        "r, w = os.pipe()\n"
        "os.close(r)\n"
        "os.dup2(w, 1)\n"
        "print(_core._cli(['dump', sys.argv[1]]), file=sys.stderr)\n"
    )
    p = start_program(program, str(big_blob))
    _, err = p.communicate()
    assert p.returncode == 0
    assert err == b"quembrel: Broken pipe (os error 32)\n1\n"
