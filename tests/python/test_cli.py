"""The `quembrel` command driven from a real shell, and the function inspect."""

import os
import pathlib
import stat
import subprocess
import sys

import pytest

from quembrel import _core

from conftest import words

KINDS = ("dict", "string", "compact", "closed", "perfect")
NAMES = {
    "dict": "DictIndex",
    "string": "StringIndex",
    "compact": "CompactHashIndex",
    "closed": "ClosedHashIndex",
    "perfect": "PerfectHashIndex",
}


def quembrel(*args, stdin=None, cwd=None, shell_tail=""):
    """Runs the installed command's module in a fresh interpreter; (status, stdout, stderr)."""
    if shell_tail:
        cmd = " ".join([f"'{sys.executable}'", "-m", "quembrel", *(f"'{a}'" for a in args)]) + " " + shell_tail
        p = subprocess.run(["bash", "-c", cmd], input=stdin, capture_output=True, cwd=cwd)
    else:
        p = subprocess.run([sys.executable, "-m", "quembrel", *args], input=stdin, capture_output=True, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


@pytest.fixture(scope="module")
def keys():
    return [w for w in words(3000, seed=7) if w]


@pytest.fixture
def keys_file(tmp_path, keys):
    path = tmp_path / "keys.txt"
    path.write_text("\n".join(keys) + "\n", encoding="utf-8")
    return path


def leftovers(directory, keep):
    return sorted(p.name for p in directory.iterdir() if p.name not in keep)


def test_usage_and_version():
    status, out, err = quembrel("help")
    assert (status, err) == (0, b"")
    text = out.decode()
    assert text.count("\n") == 59
    assert text.startswith("quembrel 4.5.2 — price, build and inspect string↔id indexes\n\nusage:\n")
    assert quembrel("-V") == (0, b"quembrel 4.5.2\n", b"")
    status, out, err = quembrel("build", "k")
    assert (status, out) == (2, b"")
    assert err == b"quembrel: expected `quembrel build <keys-file> <out-blob> [options]`\n\n" + text.encode() + b"\n"


def test_cli_arguments():
    with pytest.raises(TypeError):
        _core._cli("inspect")
    with pytest.raises(TypeError) as info:
        _core._cli(["inspect", 3])
    assert "while processing 'args'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("kind", KINDS)
def test_streamed_in_memory_and_python_builds_agree(tmp_path, keys, keys_file, kind):
    streamed, held = tmp_path / "s.idx", tmp_path / "m.idx"
    s = quembrel("build", str(keys_file), str(streamed), "--index", kind, "--stream", "always")
    m = quembrel("build", str(keys_file), str(held), "--index", kind, "--stream", "never")
    assert s[0] == m[0] == 0, (s, m)
    blob = streamed.read_bytes()
    assert blob == held.read_bytes()
    assert s[2] == f"wrote {streamed}: {NAMES[kind]} over {len(keys)} keys, {len(blob)} bytes ({len(blob) / len(keys):.2f} B/key)\n".encode()
    python_build = {
        "dict": lambda k: _core.DictIndex(k),
        "compact": lambda k: _core.CompactHashIndex(k),
        "closed": lambda k: _core.ClosedHashIndex(k),
        "perfect": lambda k: _core.PerfectHashIndex(k),
        "string": lambda k: _core.StringIndex(k),
    }
    if kind in python_build:
        saved = tmp_path / "py.idx"
        python_build[kind](list(reversed(keys)) + keys[:10]).save(str(saved))
        assert saved.read_bytes() == blob
    assert leftovers(tmp_path, {"keys.txt", "s.idx", "m.idx", "py.idx"}) == []
    assert _core.inspect(blob)["keys"] == len(keys)


@pytest.mark.parametrize("stream", ["always", "never"])
def test_notes_count_distinct_keys_and_empty_lines(tmp_path, stream):
    (tmp_path / "k").write_bytes(b"b\n\na\r\n\nb\n")
    for kind in KINDS:
        out = tmp_path / f"o.{kind}"
        status, _, err = quembrel("build", str(tmp_path / "k"), str(out), "--index", kind, "--stream", stream)
        size = out.stat().st_size
        assert status == 0
        assert err == (
            f"{tmp_path / 'k'}: 2 empty lines skipped\n"
            f"wrote {out}: {NAMES[kind]} over 2 keys, {size} bytes ({size / 2:.2f} B/key)\n"
        ).encode()
    (tmp_path / "e").write_bytes(b"")
    status, _, err = quembrel("build", str(tmp_path / "e"), str(tmp_path / "e.idx"), "--index", "closed", "--stream", stream)
    size = (tmp_path / "e.idx").stat().st_size
    assert (status, err) == (0, f"wrote {tmp_path / 'e.idx'}: ClosedHashIndex over 0 keys, {size} bytes ({size:.2f} B/key)\n".encode())


REPEAT_BASE = [w for w in words(400, seed=11) if w]
# Two keys of one hash pair: only their bytes tell them apart, and the
# in-memory build gives the slot to the byte-smaller one.
PAIR_A = "\x81Y\u046d38\ueb02\u2848\uc3e0"
PAIR_B = "\u0488b\u027c\x12\U000cdf63)\x98\u5d38"


def among_repeat_base(extra, step=70):
    out = list(REPEAT_BASE)
    for i, k in enumerate(extra):
        out.insert(i * step, k)
    return out


@pytest.mark.parametrize(
    "lines",
    [
        REPEAT_BASE[:5] + [REPEAT_BASE[5], REPEAT_BASE[5]] + REPEAT_BASE[6:],
        [REPEAT_BASE[-1]] + REPEAT_BASE + [REPEAT_BASE[0]],
        ["same"] * 2000,
        REPEAT_BASE + REPEAT_BASE[::-1],
        among_repeat_base([PAIR_B, PAIR_A, "x", PAIR_A, PAIR_B, "x"]),
        [PAIR_B, PAIR_A] + REPEAT_BASE,
    ],
    ids=["adjacent", "far-apart", "one-key", "every-key-twice", "repeats-in-a-shared-hash", "shared-hash-no-repeat"],
)
def test_streamed_perfect_build_equals_the_in_memory_build(tmp_path, lines):
    keys_file = tmp_path / "keys.txt"
    keys_file.write_text("\n".join(lines) + "\n", encoding="utf-8")
    streamed, held = tmp_path / "s.idx", tmp_path / "m.idx"
    s = quembrel("build", str(keys_file), str(streamed), "--index", "perfect", "--stream", "always")
    m = quembrel("build", str(keys_file), str(held), "--index", "perfect", "--stream", "never")
    assert s[0] == m[0] == 0, (s, m)
    blob = streamed.read_bytes()
    assert blob == held.read_bytes()
    size = len(blob)
    n = len(set(lines))
    assert s[2] == f"wrote {streamed}: PerfectHashIndex over {n} keys, {size} bytes ({size / n:.2f} B/key)\n".encode()
    assert leftovers(tmp_path, {"keys.txt", "s.idx", "m.idx"}) == []


@pytest.mark.parametrize("stream", ["always", "never"])
def test_failed_build_leaves_the_target_and_no_files(tmp_path, stream):
    (tmp_path / "k").write_bytes(b"a\nb\n\xc3\x28\n")
    (tmp_path / "out").write_bytes(b"old")
    for kind in KINDS:
        status, out, err = quembrel("build", str(tmp_path / "k"), str(tmp_path / "out"), "--index", kind, "--stream", stream)
        assert (status, out) == (1, b"")
        assert err == f"quembrel: {tmp_path / 'k'}:3: stream did not contain valid UTF-8\n".encode()
    assert (tmp_path / "out").read_bytes() == b"old"
    assert leftovers(tmp_path, {"k", "out"}) == []
    status, _, err = quembrel("build", str(tmp_path / "k"), str(tmp_path / "no" / "out"), "--index", "perfect", "--stream", "never")
    assert status == 1 and err.startswith(b"quembrel: ")


def test_a_keys_file_that_fails_reads_alike_on_every_road(tmp_path):
    bad = tmp_path / "bad"
    bad.write_bytes(b"a\n\n\xc3\x28\nb\n")
    missing = tmp_path / "missing"
    out = tmp_path / "out"
    failures = [
        (bad, f"{bad}:3: stream did not contain valid UTF-8"),
        (missing, f"{missing}: No such file or directory (os error 2)"),
        # A regular file whose every read fails.
        ("/proc/self/mem", "/proc/self/mem:1: Input/output error (os error 5)"),
    ]
    for keys, text in failures:
        roads = [
            ["plan", str(keys)],  # the planner over the file
            ["build", str(keys), str(out)],  # the planner, then an in-memory build
            ["build", str(keys), str(out), "--stream", "always"],
            ["build", str(keys), str(out), "--index", "dict", "--stream", "never"],
            ["build", str(keys), str(out), "--index", "perfect", "--stream", "always"],
        ]
        for args in roads:
            assert quembrel(*args) == (1, b"", f"quembrel: {text}\n".encode()), args
    assert leftovers(tmp_path, {"bad"}) == []


@pytest.mark.parametrize("stream", ["always", "never"])
def test_replaced_file_keeps_its_permission_bits(tmp_path, keys_file, stream):
    out = tmp_path / "out"
    out.write_bytes(b"old")
    out.chmod(0o640)
    assert quembrel("build", str(keys_file), str(out), "--index", "string", "--stream", stream)[0] == 0
    assert stat.S_IMODE(out.stat().st_mode) == 0o640
    assert out.read_bytes().startswith(b"BIX4")


def test_standard_input_and_a_named_pipe(tmp_path, keys):
    data = ("\n".join(keys) + "\n\n").encode()
    status, _, err = quembrel("build", "-", str(tmp_path / "a"), "--index", "dict", "--stream", "always", stdin=data)
    assert status == 0 and err.startswith(b"-: 1 empty lines skipped\nwrote ")
    # A named pipe never streams: it is read once, into memory.
    (tmp_path / "src").write_bytes(data)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    status, _, err = quembrel(
        "build", str(fifo), str(tmp_path / "b"), "--index", "dict", "--stream", "always",
        shell_tail=f"& cat '{tmp_path / 'src'}' > '{fifo}'; wait $!",
    )
    assert status == 0, err
    assert (tmp_path / "a").read_bytes() == (tmp_path / "b").read_bytes()


def test_inspect_from_python_and_the_command(tmp_path, keys):
    blobs = {
        "PerfectHashIndex": _core.PerfectHashIndex(keys).to_bytes(),
        "CompactHashIndex": _core.CompactHashIndex(keys).to_bytes(),
        "ClosedHashIndex": _core.ClosedHashIndex(keys).to_bytes(),
        "DictIndex": _core.DictIndex(keys).to_bytes(),
        "DoubleArrayIndex": _core.DoubleArrayIndex(keys).to_bytes(),
    }
    (tmp_path / "k").write_text("\n".join(keys) + "\n")
    assert quembrel("build", str(tmp_path / "k"), str(tmp_path / "s"), "--index", "string")[0] == 0
    blobs["StringIndex"] = (tmp_path / "s").read_bytes()
    order = ["kind", "format", "bytes", "keys", "fingerprint_bits", "mph_bytes", "arena_bytes", "side_entries", "overlay"]
    for kind, blob in blobs.items():
        info = _core.inspect(blob)
        assert list(info) == order
        assert (info["kind"], info["bytes"], info["keys"], info["overlay"]) == (kind, len(blob), len(keys), None)
        path = tmp_path / kind
        path.write_bytes(blob)
        assert _core.inspect(str(path)) == info == _core.inspect(pathlib.Path(path)) == _core.inspect(blob=path)

        class Sub(bytes):
            pass

        assert _core.inspect(Sub(blob)) == info
        status, out, err = quembrel("inspect", str(path))
        lines = [f"{k}: {v}" for k, v in info.items() if v is not None and k != "overlay"]
        assert (status, out.decode(), err) == (0, "\n".join(lines) + "\n", b"")
    assert _core.inspect(blobs["CompactHashIndex"])["fingerprint_bits"] == 8
    assert _core.inspect(blobs["StringIndex"])["mph_bytes"] is None

    for bad in (bytearray(b"BMP8"), 3, memoryview(b"BMP8")):
        with pytest.raises(TypeError, match=r"^inspect\(\) takes a path or bytes$"):
            _core.inspect(bad)
    with pytest.raises(ValueError, match="shorter than a magic"):
        _core.inspect(b"")
    with pytest.raises(ValueError, match=r"quembrel < 4.0.*PerfectHashIndex::build"):
        _core.inspect(b"BMP5")
    with pytest.raises(OSError):
        _core.inspect(str(tmp_path / "missing"))


def test_inspect_an_overlay_and_dictionary_sections(tmp_path, keys):
    ov = _core.Overlay(_core.PerfectHashIndex(keys[:100]))
    ov.add("new-1")
    ov.add("new-2")
    ov.remove(keys[0])
    path = tmp_path / "ov"
    ov.save(str(path))
    info = _core.inspect(str(path))
    assert info["keys"] == 101
    assert info["overlay"]["base"]["keys"] == 100
    assert list(info["overlay"]) == ["base_tag", "base", "additions", "retired"]
    assert (info["overlay"]["base_tag"], info["overlay"]["additions"], info["overlay"]["retired"]) == (2, 2, 1)
    out = quembrel("inspect", str(path))[1].decode()
    assert "overlay.base_tag: 2\noverlay.additions: 2\noverlay.retired: 1\nbase.kind: PerfectHashIndex\n" in out

    d = tmp_path / "d"
    _core.DictIndex([]).save(str(d))
    status, out, _ = quembrel("inspect", str(d), "--sections")
    rows = [l for l in out.decode().splitlines() if l.startswith("sections.")]
    assert status == 0 and len(rows) == 19
    assert rows[0].startswith("sections.header: 72 (72.0000 B/key, ")
    # No keys: every row's bytes per key is its byte count.
    for row in rows[:16]:
        count = row.split(": ")[1].split(" ")[0]
        assert f"({count}.0000 B/key, " in row
    assert rows[15] == f"sections.total: {d.stat().st_size} ({d.stat().st_size}.0000 B/key, 100.00 %)"
    assert [r.split(":")[0] for r in rows[16:]] == ["sections.restarts", "sections.entries", "sections.wide"]
    status, out, err = quembrel("inspect", str(path), "--sections")
    assert status == 1 and out.startswith(b"kind: Overlay\n")
    assert err == f"quembrel: {path}: --sections is a DictIndex's byte split, and this is a Overlay\n".encode()


@pytest.mark.parametrize("kind", ["string", "perfect"])
def test_dump_then_build_round_trip(tmp_path, keys_file, kind):
    blob = tmp_path / "a"
    assert quembrel("build", str(keys_file), str(blob), "--index", kind)[0] == 0
    status, _, err = quembrel("dump", str(blob), shell_tail=f"| '{sys.executable}' -m quembrel build - '{tmp_path / 'b'}' --index {kind}")
    assert status == 0, err
    assert blob.read_bytes() == (tmp_path / "b").read_bytes()
    status, out, _ = quembrel("dump", str(blob))
    if kind == "string":
        assert out == b"".join(k + b"\n" for k in sorted(k.encode() for k in keys_file.read_text().split("\n") if k))
    else:
        index = _core.PerfectHashIndex.load(str(blob))
        assert out.decode().splitlines() == [index.key(i) for i in range(len(index))]


def test_dump_an_overlay_and_refusals(tmp_path, keys):
    base = sorted(keys[:5])
    ov = _core.Overlay(_core.PerfectHashIndex(base))
    ov.add("zz-added")
    ov.remove(_core.PerfectHashIndex(base).key(0))
    ov.save(str(tmp_path / "ov"))
    status, out, _ = quembrel("dump", str(tmp_path / "ov"))
    idx = _core.PerfectHashIndex(base)
    assert (status, out.decode()) == (0, "".join(idx.key(i) + "\n" for i in range(1, 5)) + "zz-added\n")

    refusals = {
        "CompactHashIndex": (_core.CompactHashIndex(keys).to_bytes(), "a CompactHashIndex stores no keys, so there is nothing to dump — the key list it was built from is the only way back"),
        "ClosedHashIndex": (_core.ClosedHashIndex(keys).to_bytes(), "a ClosedHashIndex stores no keys, so there is nothing to dump — the key list it was built from is the only way back"),
        "DoubleArrayIndex": (_core.DoubleArrayIndex(keys).to_bytes(), "a DoubleArrayIndex answers no id -> key, so it cannot be dumped; keep the key list it was built from"),
    }
    compact_ov = _core.Overlay(_core.CompactHashIndex(keys))
    compact_ov.save(str(tmp_path / "cov"))
    for name, (blob, message) in refusals.items():
        path = tmp_path / name
        path.write_bytes(blob)
        assert quembrel("dump", str(path)) == (1, b"", f"quembrel: {path}: {message}\n".encode())
    assert quembrel("dump", str(tmp_path / "cov")) == (
        1, b"", f"quembrel: {tmp_path / 'cov'}: an overlay over a base tagged 3 stores no keys of its own to dump\n".encode())

    # A damaged payload is refused by the loader after a clean inspection.
    damaged = bytearray(_core.PerfectHashIndex(keys).to_bytes())
    damaged[-1] ^= 1
    (tmp_path / "bad").write_bytes(bytes(damaged))
    status, out, err = quembrel("dump", str(tmp_path / "bad"))
    assert (status, out) == (1, b"") and err.startswith(b"quembrel: format error: ")


def test_closed_and_broken_standard_streams(tmp_path, keys_file):
    blob = tmp_path / "p"
    assert quembrel("build", str(keys_file), str(blob), "--index", "perfect", shell_tail="2>&-")[0] == 0
    # Output that could not be written is a failure, also to a closed
    # descriptor, and its line says which stream failed: not the keys, not a target.
    outputs = {">&-": "Bad file descriptor (os error 9)"}
    try:
        os.mknod(tmp_path / "full", 0o600 | stat.S_IFCHR, os.makedev(1, 7))
        outputs[f"> '{tmp_path / 'full'}'"] = "No space left on device (os error 28)"
    except PermissionError:
        pass  # no device nodes without privilege: the closed descriptor stands for both
    for command in (["dump", str(blob)], ["inspect", str(blob)], ["plan", str(keys_file)], ["--help"]):
        for redirect, text in outputs.items():
            status, _, err = quembrel(*command, shell_tail=redirect)
            assert (status, err) == (1, f"quembrel: standard output: {text}\n".encode()), (command, redirect)
    p = subprocess.Popen([sys.executable, "-m", "quembrel", "dump", str(blob)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.close()
    # A reader that has gone ends the console's command as SIGPIPE ends a filter.
    assert p.wait() == 141
    assert p.stderr.read() == b""
    p.stderr.close()


NOTE = (
    "excluded: needs exact — CompactHashIndex (a bounded false-positive rate) and ClosedHashIndex (a stranger gets "
    "some member's id). Pass --closed-vocabulary if every key you will ask about is in this file, and they are "
    "ranked with the rest.\n"
).encode()


def test_plan_notes_and_standard_input(tmp_path, keys):
    assert len(NOTE) == 240
    path = tmp_path / "k"
    path.write_text("\n".join(keys) + "\n\n\n", encoding="utf-8")
    status, report, err = quembrel("plan", str(path))
    assert (status, err) == (0, NOTE)
    assert b"CompactHashIndex" not in report and report.endswith(b"\n")
    status, open_report, err = quembrel("plan", str(path), "--closed-vocabulary")
    assert (status, err) == (0, b"") and b"ClosedHashIndex" in open_report
    assert quembrel("plan", str(path), "--reverse")[2] == b""
    status, piped, err = quembrel("plan", "-", stdin=path.read_bytes())
    assert (status, piped) == (0, report)
    assert err == b"-: 2 empty lines skipped\n" + NOTE
    # The report could not be written: to a closed descriptor or a gone reader.
    status, _, err = quembrel("plan", str(path), shell_tail=">&-")
    assert (status, err) == (1, b"quembrel: standard output: Bad file descriptor (os error 9)\n")


def test_build_auto_takes_the_plans_winner(tmp_path, keys):
    path = tmp_path / "k"
    path.write_text("\n".join(keys) + "\n", encoding="utf-8")
    _, report, _ = quembrel("plan", str(path), "--ordered")
    winner = report.decode().splitlines()[1].split()[1]
    for stream in ("always", "never"):
        out = tmp_path / f"auto-{stream}"
        status, stdout, err = quembrel("build", str(path), str(out), "--ordered", "--stream", stream)
        assert (status, stdout) == (0, b"")
        assert err.startswith(report)  # the report, no note (a need beyond exact), then the written line
        assert err[len(report):].decode().startswith(f"wrote {out}: {winner} over {len(keys)} keys")
        assert _core.inspect(str(out))["kind"] == winner
    status, _, err = quembrel("build", "-", str(tmp_path / "stdin"), stdin=b"b\n\na\n")
    assert status == 0
    assert err.startswith(b"-: 1 empty lines skipped\n") and NOTE in err


def test_dump_identical_text_across_ordered_kinds(tmp_path, keys_file):
    for kind in ("string", "dict"):
        assert quembrel("build", str(keys_file), str(tmp_path / kind), "--index", kind)[0] == 0
    # A HashedDictIndex dumps the dictionary it carries, and builds it back.
    _core.HashedDictIndex.from_dict(_core.DictIndex.load(str(tmp_path / "dict")), 8).save(str(tmp_path / "hashed"))
    texts = []
    for blob, kind in (("string", "string"), ("dict", "dict"), ("hashed", "dict")):
        status, out, _ = quembrel("dump", str(tmp_path / blob))
        assert status == 0
        texts.append(out)
        again = tmp_path / (blob + ".again")
        status, _, err = quembrel("dump", str(tmp_path / blob), shell_tail=f"| '{sys.executable}' -m quembrel build - '{again}' --index {kind}")
        assert status == 0, err
        assert again.read_bytes() == (tmp_path / kind).read_bytes()
    assert texts[0] == texts[1] == texts[2]
    assert texts[0].splitlines() == sorted(texts[0].splitlines())
    _core.DictIndex([]).save(str(tmp_path / "empty"))
    _core.HashedDictIndex.from_dict(_core.DictIndex([]), 8).save(str(tmp_path / "empty-hashed"))
    for empty in ("empty", "empty-hashed"):
        assert quembrel("dump", str(tmp_path / empty)) == (0, b"", b"")


def test_dump_an_overlay_over_a_string_index_then_build(tmp_path, keys):
    base = sorted(keys[:50])
    ov = _core.Overlay(_core.StringIndex(base))
    for gone in (base[0], base[2], base[7]):
        assert ov.remove(gone)
    ov.add("zz-added")
    assert ov.add(base[7]) == 7  # back at its old id, not after the additions
    ov.add("0-added")
    ov.save(str(tmp_path / "ov"))
    live = [k for i, k in enumerate(base) if i not in (0, 2)] + ["zz-added", "0-added"]
    status, out, err = quembrel("dump", str(tmp_path / "ov"))
    assert (status, out.decode(), err) == (0, "".join(k + "\n" for k in live), b"")
    status, _, err = quembrel("dump", str(tmp_path / "ov"), shell_tail=f"| '{sys.executable}' -m quembrel build - '{tmp_path / 'back'}' --index string")
    assert status == 0, err
    assert (tmp_path / "back").read_bytes() == _core.StringIndex(live).to_bytes()

    # A damaged overlay blob is refused by the load before anything is written.
    blob = bytearray((tmp_path / "ov").read_bytes())
    blob[len(blob) // 2] ^= 0x40
    (tmp_path / "bad").write_bytes(bytes(blob))
    status, out, err = quembrel("dump", str(tmp_path / "bad"))
    assert (status, out) == (1, b"") and err.startswith(b"quembrel: format error: ")


def test_dump_refuses_a_key_with_a_line_break(tmp_path):
    index = _core.PerfectHashIndex(["a", "b\rc", "d", "e"])
    index.save(str(tmp_path / "p"))
    bad = index.id("b\rc")
    status, out, err = quembrel("dump", str(tmp_path / "p"))
    assert status == 1
    assert out.decode().splitlines() == [index.key(i) for i in range(bad)]
    assert err == f"quembrel: id {bad} holds a line break, which one key per line cannot carry\n".encode()


def test_writes_to_a_terminal(tmp_path):
    import pty

    master, slave = pty.openpty()
    try:
        p = subprocess.run([sys.executable, "-m", "quembrel", "--version"], stdout=slave, stderr=subprocess.PIPE)
        assert (p.returncode, p.stderr) == (0, b"")
        assert os.read(master, 100) == b"quembrel 4.5.2\r\n"  # the terminal's own line discipline adds the \r
    finally:
        os.close(slave)
        os.close(master)
