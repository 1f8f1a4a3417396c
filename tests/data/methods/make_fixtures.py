#!/usr/bin/python3
"""Makes the zip fixtures of the bzip2, LZMA, xz, Zstandard, WavPack and PPMd
decoders and of WinZip AES decryption.

Usage: make_fixtures.py OUTDIR

Writes the original files to OUTDIR/orig and zip files made with the
reference encoders (7-Zip, Info-ZIP zip, python3-ppmd, wavpack, zstd) to OUTDIR.
AES zips use the password in AES_PASSWORD.
Every compressed item of every zip is named after its original in orig/.
The inputs are generated from fixed seeds, so the run is repeatable.
"""
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import ppmd

AES_PASSWORD = 'Velocarta-AES-prova'


def words_text(size, seed):
    """Word salad with numbers: compressible, with a large vocabulary."""
    rng = random.Random(seed)
    vocabulary = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9)))
                  for _ in range(3000)]
    out, n = [], 0
    while n < size:
        word = rng.choice(vocabulary) if rng.random() < 0.9 else str(rng.randint(0, 99999))
        if rng.random() < 0.05:
            word += '.\n'
        out.append(word)
        n += len(word) + 1
    return ' '.join(out).encode()[:size]


def mixed_binary(seed):
    """Random bytes, long runs, short periodic patterns and all byte values."""
    rng = random.Random(seed)
    parts = [bytes(rng.getrandbits(8) for _ in range(20000)),
             b'\0' * 30000,
             bytes(range(256)) * 40,
             b''.join(struct.pack('<IHH', i, i * 7 & 0xFFFF, rng.getrandbits(4)) for i in range(8000)),
             b'\xff' * 5000 + b'ab' * 9000]
    return b''.join(parts)


def wav_file(bits, channels, frames, seed, trailer, silence=False, float_samples=False):
    """A RIFF/WAVE file; `trailer` chunks follow the data chunk."""
    rng = random.Random(seed)
    width = bits // 8
    samples = bytearray()
    for i in range(frames * channels):
        if silence:
            value = 0
        else:
            # a few tones plus noise, clipped to the sample range
            import math
            value = math.sin(i * 0.013) * 0.6 + math.sin(i * 0.0021) * 0.3 + (rng.random() - 0.5) * 0.05
        if float_samples:
            samples += struct.pack('<f', value)
            continue
        peak = (1 << (bits - 1)) - 1
        v = int(value * peak)
        if bits == 8:
            samples.append((v + 128) & 0xFF)
        else:
            samples += (v & ((1 << bits) - 1)).to_bytes(width, 'little')
    fmt_tag = 3 if float_samples else 1
    fmt = struct.pack('<HHIIHH', fmt_tag, channels, 44100, 44100 * channels * width, channels * width, bits)
    chunks = b'fmt ' + struct.pack('<I', len(fmt)) + fmt
    chunks += b'data' + struct.pack('<I', len(samples)) + bytes(samples) + (b'\0' if len(samples) % 2 else b'')
    chunks += trailer
    return b'RIFF' + struct.pack('<I', 4 + len(chunks)) + b'WAVE' + chunks


def riff_chunk(tag, payload):
    return tag + struct.pack('<I', len(payload)) + payload + (b'\0' if len(payload) % 2 else b'')


def write_zip(path, items):
    """items: (name, method, flags, original bytes, compressed bytes)."""
    out = io.BytesIO()
    central = io.BytesIO()
    for name, method, flags, original, data in items:
        offset = out.tell()
        crc = zlib.crc32(original) & 0xFFFFFFFF
        fields = struct.pack('<HHHHHIIIHH', 63, flags, method, 0, 0x21, crc, len(data), len(original),
                             len(name), 0)
        out.write(b'PK\3\4' + fields + name.encode() + data)
        central.write(b'PK\1\2' + struct.pack('<H', 63) + fields + struct.pack('<HHHII', 0, 0, 0, 0, offset) +
                      name.encode())
    start = out.tell()
    out.write(central.getvalue())
    out.write(b'PK\5\6' + struct.pack('<HHHHIIH', 0, 0, len(items), len(items), len(central.getvalue()), start, 0))
    with open(path, 'wb') as f:
        f.write(out.getvalue())


def ppmd_encode(data, order, memory_mib, restore):
    buffer = io.BytesIO()
    encoder = ppmd.Ppmd8Encoder(buffer, order, memory_mib << 20, restore)
    encoder.encode(data)
    encoder.flush()  # writes the end marker
    encoder.close()
    word = (order - 1) | ((memory_mib - 1) << 4) | (restore << 12)
    return struct.pack('<H', word) + buffer.getvalue()


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def main():
    out = os.path.abspath(sys.argv[1])
    orig = os.path.join(out, 'orig')
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(orig)

    files = {
        'text.txt': words_text(400_000, 1),
        'big.txt': words_text(1_500_000, 2),
        'mixed.bin': mixed_binary(3),
        'short.txt': b'hello hello hello world, hello again. ' * 8,
    }
    for name, data in files.items():
        with open(os.path.join(orig, name), 'wb') as f:
            f.write(data)
    general = ['text.txt', 'mixed.bin', 'short.txt']

    def seven_zip(zip_name, method, names):
        run('7zz', 'a', '-tzip', '-mmt1', '-mm=' + method, os.path.join(out, zip_name), *names, cwd=orig)

    seven_zip('bzip2_7z.zip', 'BZip2', general)
    run('zip', '-q', '-Z', 'bzip2', os.path.join(out, 'bzip2_infozip.zip'), *general, cwd=orig)
    seven_zip('lzma_eos.zip', 'LZMA', general)
    seven_zip('lzma_noeos.zip', 'LZMA:eos=off', general)
    seven_zip('lzma_lc2lp2pb0.zip', 'LZMA:lc=2:lp=2:pb=0:d=64k', ['mixed.bin'])
    seven_zip('ppmd_o2_1m.zip', 'PPMd:o=2:mem=1m', general)
    seven_zip('ppmd_o6_16m.zip', 'PPMd:o=6:mem=16m', general)
    # 1 MiB of model memory runs out many times over on big.txt: restart and
    # cut-off both get their turn.
    seven_zip('ppmd_o8_1m_restart.zip', 'PPMd:o=8:mem=1m', ['big.txt', 'mixed.bin'])
    seven_zip('ppmd_o8_1m_cutoff.zip', 'PPMd:o=8:mem=1m:a=1', ['big.txt', 'mixed.bin'])
    seven_zip('ppmd_o16_2m_cutoff.zip', 'PPMd:o=16:mem=2m:a=1', ['big.txt', 'short.txt'])

    seven_zip('xz_7z.zip', 'XZ', general)
    # 7-Zip writes AE-2 (no CRC) for every item; AE-1 is derived in the tests.
    for bits in (128, 192, 256):
        for method in ('Deflate', 'Copy'):
            run('7zz', 'a', '-tzip', '-mmt1', '-mm=' + method, '-mem=AES%d' % bits, '-p' + AES_PASSWORD,
                os.path.join(out, 'aes%d_%s.zip' % (bits, method.lower())), *general, cwd=orig)
    # No common tool writes a zstd zip item: the zstd tool's frames, framed by us.
    zstd_items = []
    for level in ('-3', '-19'):
        for name in general:
            packed = subprocess.run(['zstd', '-q', '-c', level, os.path.join(orig, name)], check=True,
                                    stdout=subprocess.PIPE).stdout
            zstd_items.append((name, 93, 0, files[name], packed))
    write_zip(os.path.join(out, 'zstd.zip'), zstd_items[:3])
    write_zip(os.path.join(out, 'zstd_19.zip'), zstd_items[3:])

    python_items = []
    for order, memory, restore, name in [(3, 1, 0, 'text.txt'), (8, 1, 1, 'big.txt'), (16, 4, 0, 'mixed.bin'),
                                         (12, 1, 1, 'mixed.bin'), (5, 2, 0, 'short.txt')]:
        data = files[name]
        python_items.append((name, 98, 0, data, ppmd_encode(data, order, memory, restore)))
    for index, item in enumerate(python_items):
        write_zip(os.path.join(out, 'ppmd_python_%d.zip' % index), [item])
    # Streams of a few bytes: the end marker follows at once, or nearly.
    tiny = {'tiny_empty.bin': b'', 'tiny_a.bin': b'a', 'tiny_abc.bin': b'abc', 'tiny_ff00.bin': b'\xff\x00\xff',
            'tiny_hello.txt': b'hello hello\n'}
    tiny_items = []
    for name, data in tiny.items():
        with open(os.path.join(orig, name), 'wb') as f:
            f.write(data)
        tiny_items.append((name, 98, 0, data, ppmd_encode(data, 6, 1, 0)))
    write_zip(os.path.join(out, 'ppmd_python_tiny.zip'), tiny_items)

    list_chunk = riff_chunk(b'LIST', b'INFO' + riff_chunk(b'ICMT', b'velocarta fixture\0'))
    waves = {
        'u8_mono_silence.wav': wav_file(8, 1, 3000, 10, b'', silence=True),
        'u8_stereo.wav': wav_file(8, 2, 20000, 11, list_chunk),
        's16_mono.wav': wav_file(16, 1, 30000, 12, list_chunk + riff_chunk(b'id3 ', b'x' * 37)),
        's16_stereo.wav': wav_file(16, 2, 40000, 13, b''),
        's24_stereo.wav': wav_file(24, 2, 20000, 14, list_chunk),
        's32_mono.wav': wav_file(32, 1, 20000, 15, list_chunk),
        'f32_stereo.wav': wav_file(32, 2, 10000, 16, list_chunk, float_samples=True),
    }
    wavpack_items = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, data in waves.items():
            with open(os.path.join(orig, name), 'wb') as f:
                f.write(data)
            packed = os.path.join(scratch, name + '.wv')
            run('wavpack', '-q', '-y', os.path.join(orig, name), '-o', packed, cwd=scratch)
            with open(packed, 'rb') as f:
                wavpack_items.append((name, 97, 0, data, f.read()))
    write_zip(os.path.join(out, 'wavpack.zip'), wavpack_items)


if __name__ == '__main__':
    main()
