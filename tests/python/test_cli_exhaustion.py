"""The command under an address-space limit: running out of memory, address
space or threads, wherever it happens (the planner, the builders' workers,
the command's own threads), is one line on standard error and status 1, with
nothing left behind."""

import os
import subprocess
import sys

import pytest

from conftest import write_keys

# (command, limit in kB): each ran out of memory or of threads under its
# limit, over the corpus below; some once ended in a traceback, one in an abort
# of a worker that ran out of memory.
CASES = [
    (("plan",), 60_000),
    (("plan",), 200_000),
    (("build", "--index", "dict", "--stream", "never"), 60_000),
    (("build", "--index", "dict", "--stream", "never"), 250_000),
    (("build", "--index", "compact", "--stream", "never"), 250_000),
    (("build", "--index", "perfect", "--stream", "always"), 150_000),
    (("build", "--index", "string", "--stream", "always"), 60_000),
]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Three million keys, 40 MB."""
    return write_keys(tmp_path_factory.mktemp("exhaustion") / "keys.txt", 3_000_000,
                      lambda i: f"{(i * 2654435761) % (1 << 32):08x}/{i % 977}")


def limited(limit, *args, cwd):
    shell = f"ulimit -v {limit}; exec \"$@\""
    return subprocess.run(["bash", "-c", shell, "bash", sys.executable, "-m", "quembrel", *args],
                          cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@pytest.mark.parametrize("command, limit", CASES)
def test_running_out_is_one_line(tmp_path, corpus, command, limit):
    if limited(limit, "--version", cwd=tmp_path).returncode != 0:
        pytest.skip("the interpreter does not start under this limit here")
    if limit > 60_000 and (os.cpu_count() or 1) < 2:
        pytest.skip("these run out of threads, which one processor does not start")
    (tmp_path / "keys.txt").symlink_to(corpus)
    targets = ["out.idx"] if command[0] == "build" else []
    done = limited(limit, command[0], "keys.txt", *targets, *command[1:], cwd=tmp_path)
    lines = done.stderr.decode(errors="replace").splitlines()
    assert done.returncode == 1, lines
    assert len(lines) == 1, lines
    assert lines[0] == "quembrel: out of memory" or lines[0].startswith("quembrel: cannot start a thread: "), lines
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keys.txt"]
