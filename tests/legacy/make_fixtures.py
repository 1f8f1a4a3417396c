#!/usr/bin/env python3
"""Writes the legacy-method and encrypted zip fixtures into tests/data/.

Every shrunk and imploded fixture is tested with Info-ZIP `unzip -t` (an
independent decoder) and the script fails instead of writing one that does
not pass. Info-ZIP cannot decode reduced items; those are checked by the
hand-derived streams in AbUnzPrcLegacyTest.cpp. The encrypted fixtures are
made by Info-ZIP zip and 7-Zip themselves.

usage: make_fixtures.py [DATA_DIR]   (default: tests/data beside this folder)
"""
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import legacyzip as L  # noqa: E402

WORDS = [b"radar ", b"via ", b"km/h ", b"45.1,", b"9.2;", b"fisso ", b"mobile\n", b"SS36 ", b"autovelox ",
         b"Milano ", b"\x90", b"limite 130 "]


def text(size, seed):
    r = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += r.choice(WORDS)
    return bytes(out[:size])


def noise(size, seed, alphabet=256):
    r = random.Random(seed)
    return bytes(r.randrange(alphabet) for _ in range(size))


def runs(seed):
    # Runs longer than the longest match: lengths coded 63 plus 8 bits, and
    # reduce's length escape.
    r = random.Random(seed)
    return b"".join(bytes([r.choice(b"xyz")]) * r.randrange(200, 700) for _ in range(12))


def far(window, seed):
    # A block repeated exactly one dictionary later: distances of the full
    # dictionary size.
    block = noise(window, seed)
    return block + block + noise(300, seed + 1) + block[:500]


def check_with_unzip(path, password=None):
    cmd = ["unzip", "-tq"] + (["-P", password] if password else []) + [path]
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0 or "No errors detected" not in result.stdout:
        sys.exit(f"unzip -t rejects {path}:\n{result.stdout}{result.stderr}")


def write(path, entries, check=True):
    data = L.write_zip(entries)
    with tempfile.NamedTemporaryFile(suffix=".zip", delete=False) as tmp:
        tmp.write(data)
    try:
        if check:
            check_with_unzip(tmp.name)
    finally:
        os.unlink(tmp.name)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{path}: {len(entries)} items, {len(data)} bytes")


def item(name, data, method, **options):
    packed, flags = L.encode(method, data, **options)
    return L.zip_entry(name, data, method, packed, flags)


def shrunk(directory):
    write(os.path.join(directory, "shrunk.zip"), [
        item("one.txt", b"A", 1),
        item("tiny.txt", b"shrink me, shrink me, shrink me!", 1),
        # Each run makes codes for a string the decoder does not have yet.
        item("runs.bin", b"a" * 3000 + b"ab" * 2000 + runs(1), 1),
        # Codes grow to 13 bits and the full table is partly cleared, often.
        item("clears.txt", text(150000, 2), 1),
        item("noise.bin", noise(40000, 3, 16), 1),
        # A clear while the table still has free codes.
        item("early-clear.txt", text(20000, 4), 1, early_clear_after=700),
    ])


def imploded(directory):
    entries = []
    for dict8k in (False, True):
        for literal_tree in (False, True):
            tag = f"{8 if dict8k else 4}k-{3 if literal_tree else 2}trees"
            opts = dict(dict8k=dict8k, literal_tree=literal_tree)
            entries += [
                item(f"{tag}/text.txt", text(30000, 5), 6, **opts),
                item(f"{tag}/runs.bin", runs(6), 6, **opts),
                item(f"{tag}/far.bin", far(8192 if dict8k else 4096, 7), 6, **opts),
                # Matches that start before the first byte copy zeros.
                item(f"{tag}/zeros.bin", bytes(300) + text(2000, 8), 6, pre_zeros=True, **opts),
            ]
    write(os.path.join(directory, "imploded.zip"), entries)


def reduced(directory):
    entries = []
    for method in (2, 3, 4, 5):
        tag = f"factor{method - 1}"
        entries += [
            item(f"{tag}/text.txt", text(30000, 9), method),
            item(f"{tag}/runs.bin", runs(10), method),
            item(f"{tag}/far.bin", far(256 << (method - 1), 11), method),
            item(f"{tag}/zeros.bin", bytes(300) + text(2000, 12), method, pre_zeros=True),
        ]
    write(os.path.join(directory, "reduced.zip"), entries, check=False)


def encrypted(directory):
    plain = text(20000, 13)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "secret.txt")
        with open(src, "wb") as f:
            f.write(plain)

        def run(args, **kw):
            subprocess.run(args, check=True, cwd=tmp, stdout=subprocess.DEVNULL, **kw)

        run(["zip", "-q", "-P", "segreto", "infozip.zip", "secret.txt"])
        run(["zip", "-q", "-0", "-P", "segreto", "infozip-stored.zip", "secret.txt"])
        # Written to a pipe: zip cannot seek back, so it sets flag bit 3 and
        # puts a data descriptor after the data.
        with open(os.path.join(tmp, "infozip-streamed.zip"), "wb") as out:
            subprocess.run(["zip", "-q", "-P", "segreto", "-", "secret.txt"], check=True, cwd=tmp, stdout=out)
        run(["7zz", "a", "-bso0", "-tzip", "-psegreto", "-mem=ZipCrypto", "-mm=Deflate", "7zip-deflate.zip",
             "secret.txt"])
        run(["7zz", "a", "-bso0", "-tzip", "-psegreto", "-mem=ZipCrypto", "-mm=Copy", "7zip-stored.zip",
             "secret.txt"])
        for name in ("infozip.zip", "infozip-stored.zip", "infozip-streamed.zip", "7zip-deflate.zip",
                     "7zip-stored.zip"):
            path = os.path.join(tmp, name)
            check_with_unzip(path, "segreto")
            with open(path, "rb") as f, open(os.path.join(directory, name), "wb") as out:
                out.write(f.read())
            print(f"{directory}/{name}")
    with open(os.path.join(directory, "secret.txt"), "wb") as f:
        f.write(plain)


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data")
    legacy = os.path.join(data, "legacy")
    crypt = os.path.join(data, "crypt")
    os.makedirs(legacy, exist_ok=True)
    os.makedirs(crypt, exist_ok=True)
    shrunk(legacy)
    imploded(legacy)
    reduced(legacy)
    encrypted(crypt)


if __name__ == "__main__":
    main()
