import pathlib
import random
import shutil
import subprocess

import pytest

from quembrel import _core


def words(n, seed=0, prefix=""):
    """n distinct, varied keys: ASCII, multi-byte UTF-8, the empty string, long ones."""
    rng = random.Random(seed)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 _-éß漢字🙂"
    out = {""} if n else set()
    while len(out) < n:
        length = rng.choice((1, 2, 3, 5, 8, 13, 21, 40, 90))
        out.add(prefix + "".join(rng.choice(alphabet) for _ in range(length)))
    return sorted(out)


def masked_crc32c(data):
    """The checksum a transducer keeps in its footer: CRC-32C, rotated by 17 bits, plus a constant."""
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    crc ^= 0xFFFFFFFF
    return ((((crc << 17) | (crc >> 15)) & 0xFFFFFFFF) + 0xA282EAD8) & 0xFFFFFFFF


def with_transducer_checksum(bix4):
    """A BIX4 blob whose transducer footer carries the checksum of its bytes as they now are."""
    return bix4[:-4] + masked_crc32c(bix4[4:-4]).to_bytes(4, "little")


def write_keys(path, count, line):
    """A keys file of `count` lines, line(i) the i-th without its line break; written in blocks,
    so that millions of keys never stand in memory at once. Returns the path."""
    with open(path, "w") as f:
        for start in range(0, count, 10000):
            f.write("".join(line(i) + "\n" for i in range(start, min(count, start + 10000))))
    return path


@pytest.fixture(scope="session")
def big_keys(tmp_path_factory):
    """Keys enough that every build runs for a while: about 1.5 million lines, 30 MB."""
    return write_keys(tmp_path_factory.mktemp("big") / "keys.txt", 1_500_000,
                      lambda i: f"{(i * 2654435761) % (1 << 32):x}/key/{i // 10000}")


@pytest.fixture(scope="session")
def core():
    return _core


@pytest.fixture(scope="session")
def vocab():
    return words(2000, seed=1)


@pytest.fixture(scope="session")
def strangers(vocab):
    members = set(vocab)
    return [w for w in words(500, seed=2, prefix="~") if w not in members]


@pytest.fixture
def probe(core):
    """Raises an internal failure on demand; present only in test builds of the module."""
    hook = getattr(core, "_internal_failure_probe", None)
    if hook is None:
        pytest.skip("module built without QUEMBREL_TEST_HOOKS")
    return hook


@pytest.fixture(scope="session")
def shims(tmp_path_factory):
    """The C helpers of shims/, built once: name -> shared library."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the test shims")
    built = tmp_path_factory.mktemp("shims")
    libraries = {}
    for source in sorted((pathlib.Path(__file__).parent / "shims").glob("*.c")):
        library = built / f"lib{source.stem}.so"
        subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"], check=True)
        libraries[source.stem] = library
    return libraries
