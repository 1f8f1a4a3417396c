#!/usr/bin/env python3
"""Test-only encoders for the legacy zip methods: shrinking (1), reducing
(2-5) and imploding (6), and a minimal zip writer for their items.

No current tool writes these methods, so the test fixtures are made here.
Shrunk and imploded output is checked with Info-ZIP `unzip -t`, an
independent decoder, before a fixture is kept (see make_fixtures.py).
"""
import struct
import zlib

FREE = None


class BitWriter:
    """Packs values least significant bit first, as all three methods do."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, bits):
        assert 0 <= value < (1 << bits) or bits == 0, (value, bits)
        self.acc |= value << self.n
        self.n += bits
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def bytes(self):
        if self.n:
            return bytes(self.out) + bytes([self.acc & 0xFF])
        return bytes(self.out)


# --- Shrinking ---------------------------------------------------------------

def shrink(data, early_clear_after=None):
    """LZW with 9-13 bit codes, widened by 256,1 and partly cleared by 256,2.

    The encoder keeps the decoder's own table: every code it sends after the
    first makes the decoder add (previous code, first byte of this string)
    at the lowest free code. When that fills the table a partial clear
    follows at once (Info-ZIP's unshrink refuses a code that finds no free
    entry); it frees every entry that is no other entry's prefix. The code
    sent just before a clear is chosen to survive it (a byte, or an entry
    with children), since the next entry hangs on it. `early_clear_after`
    sends one clear after that many codes, for tests.
    """
    data = bytes(data)
    w = BitWriter()
    if not data:
        return b""
    prefix = [0] * 256 + [FREE] * (8192 - 256)
    suffix = list(range(256)) + [0] * (8192 - 256)
    kids = [0] * 8192
    child = {}
    state = {"size": 9, "free": 257, "clears": 0}

    def send(code):
        while code >= (1 << state["size"]):
            w.put(256, state["size"])
            w.put(1, state["size"])
            state["size"] += 1
            assert state["size"] <= 13
        w.put(code, state["size"])

    def next_free(f):
        f += 1
        while f < 8192 and prefix[f] is not FREE:
            f += 1
        return f

    def partial_clear():
        w.put(256, state["size"])
        w.put(2, state["size"])
        leaves = [c for c in range(257, state["free"]) if prefix[c] is not FREE and kids[c] == 0]
        for c in leaves:
            key = (prefix[c], suffix[c])
            if child.get(key) == c:
                del child[key]
            kids[prefix[c]] -= 1
            prefix[c] = FREE
        state["free"] = next_free(256)
        state["clears"] += 1

    def survives(code, prev):
        return code < 257 or kids[code] > 0 or code == prev

    send(data[0])
    prev, prev_len, i = data[0], 1, 1
    sent = 1
    n = len(data)
    while i < n:
        early = early_clear_after is not None and state["clears"] == 0 and sent >= early_clear_after
        if (state["free"] >= 8192 or early) and survives(prev, None):
            partial_clear()
        free = state["free"]
        fills = free < 8192 and next_free(free) >= 8192
        # Longest string in the table; when this code fills the table, the
        # longest one that outlives the clear after it.
        chain = [data[i]]
        j = i + 1
        while j < n and (chain[-1], data[j]) in child:
            chain.append(child[(chain[-1], data[j])])
            j += 1
        if fills:
            while not survives(chain[-1], prev):
                chain.pop()
                j -= 1
        c = chain[-1]
        # The entry about to be made: previous string + its own first byte.
        if free < 8192 and not fills:
            k = prev_len + 1
            start = i - prev_len
            if k > j - i and data[i:i + k] == data[start:i] + data[start:start + 1]:
                c, j = free, i + k
        send(c)
        sent += 1
        if free < 8192:
            prefix[free] = prev
            suffix[free] = data[i]
            kids[prev] += 1
            child.setdefault((prev, data[i]), free)
            state["free"] = next_free(free)
        prev, prev_len, i = c, j - i, j
    return w.bytes()


# --- Reducing ----------------------------------------------------------------

DLE = 144


def _matches(data, max_dist, min_len, max_len, pre_zeros):
    """Greedy LZ77 with hash chains. With pre_zeros the bytes before the
    start count as zeros that matches may copy."""
    base = max_dist if pre_zeros else 0
    buf = bytes(base) + bytes(data)
    n = len(buf)
    head = {}
    prev = [0] * n
    items = []
    i = base

    def insert(p):
        if p + 3 <= n:
            key = buf[p:p + 3]
            prev[p] = head.get(key, -1)
            head[key] = p

    for p in range(0, base):
        insert(p)
    while i < n:
        best_len, best_dist = 0, 0
        if i + 3 <= n:
            cand = head.get(buf[i:i + 3], -1)
            tries = 64
            limit = min(max_len, n - i)
            while cand >= 0 and i - cand <= max_dist and tries:
                if buf[cand + best_len:cand + best_len + 1] == buf[i + best_len:i + best_len + 1]:
                    length = 0
                    while length < limit and buf[cand + length] == buf[i + length]:
                        length += 1
                    if length > best_len:
                        best_len, best_dist = length, i - cand
                        if length == limit:
                            break
                cand = prev[cand]
                tries -= 1
        if best_len >= min_len:
            items.append(("m", best_dist, best_len))
            for p in range(i, i + best_len):
                insert(p)
            i += best_len
        else:
            items.append(("l", buf[i]))
            insert(i)
            i += 1
    return items


def _bits_for(n):
    b = 1
    while (1 << b) < n:
        b += 1
    return b


def _reduce_stream(data, factor, pre_zeros):
    mask = 0xFF >> factor
    items = _matches(data, 256 << factor, 3, mask + 255 + 3, pre_zeros)
    stream = []
    pos = 0
    for it in items:
        if it[0] == "l":
            stream += [DLE, 0] if it[1] == DLE else [it[1]]
            pos += 1
            continue
        _, dist, length = it
        ln = length - 3
        high = (dist - 1) >> 8
        low = (dist - 1) & 0xFF
        if ln < mask:
            v = (high << (8 - factor)) | ln
            if v == 0:
                # V = 0 reads as a literal DLE: send 3-byte near matches as bytes.
                for k in range(length):
                    b = data[pos + k]
                    stream += [DLE, 0] if b == DLE else [b]
                pos += length
                continue
            stream += [DLE, v, low]
        else:
            stream += [DLE, (high << (8 - factor)) | mask, ln - mask, low]
        pos += length
    return stream


def reduce(data, factor, pre_zeros=False):
    """Reducing with factor 1-4: LZ77 turned into a byte stream with DLE
    escapes, then coded with a follower set per preceding byte."""
    assert 1 <= factor <= 4
    return _follower_code(_reduce_stream(bytes(data), factor, pre_zeros))


def _follower_code(stream):
    follows = [dict() for _ in range(256)]
    last = 0
    for c in stream:
        follows[last][c] = follows[last].get(c, 0) + 1
        last = c
    sets = []
    for x in range(256):
        ranked = sorted(follows[x].items(), key=lambda kv: (-kv[1], kv[0]))
        total = sum(cnt for _, cnt in ranked)
        best_k, best_cost = 0, 8 * total
        for k in range(1, min(32, len(ranked)) + 1):
            inside = sum(cnt for _, cnt in ranked[:k])
            cost = 8 * k + inside * (1 + _bits_for(k)) + (total - inside) * 9
            if cost < best_cost:
                best_k, best_cost = k, cost
        sets.append([c for c, _ in ranked[:best_k]])
    w = BitWriter()
    for x in range(255, -1, -1):
        w.put(len(sets[x]), 6)
        for c in sets[x]:
            w.put(c, 8)
    last = 0
    for c in stream:
        s = sets[last]
        if not s:
            w.put(c, 8)
        elif c in s:
            w.put(0, 1)
            w.put(s.index(c), _bits_for(len(s)))
        else:
            w.put(1, 1)
            w.put(c, 8)
        last = c
    return w.bytes()


# --- Imploding ---------------------------------------------------------------

def _huffman_lengths(freqs, limit=16):
    """Code lengths for every symbol (each at least 1), at most `limit`."""
    import heapq
    f = [max(1, x) for x in freqs]
    while True:
        heap = [(x, i, None) for i, x in enumerate(f)]
        heapq.heapify(heap)
        parent = {}
        uid = len(f)
        while len(heap) > 1:
            a = heapq.heappop(heap)
            b = heapq.heappop(heap)
            parent[a[1]] = uid
            parent[b[1]] = uid
            heapq.heappush(heap, (a[0] + b[0], uid, None))
            uid += 1
        lengths = []
        for i in range(len(f)):
            d, node = 0, i
            while node in parent:
                node = parent[node]
                d += 1
            lengths.append(d)
        if max(lengths) <= limit:
            return lengths
        f = [max(1, x >> 1) for x in f]


def _sf_codes(lengths):
    """16-bit codes as the format assigns them: from the longest length (the
    highest symbol first within a length) up, each the previous plus
    2^(16 - previous length)."""
    order = sorted(range(len(lengths)), key=lambda s: (lengths[s], s))
    codes = [0] * len(lengths)
    code, inc, last = 0, 0, 0
    for s in reversed(order):
        code += inc
        if lengths[s] != last:
            last = lengths[s]
            inc = 1 << (16 - last)
        codes[s] = code & 0xFFFF
    return codes


def _put_tree(w, lengths):
    runs = []
    i = 0
    while i < len(lengths):
        j = i
        while j < len(lengths) and lengths[j] == lengths[i] and j - i < 16:
            j += 1
        runs.append(((j - i - 1) << 4) | (lengths[i] - 1))
        i = j
    w.put(len(runs) - 1, 8)
    for r in runs:
        w.put(r, 8)


def _put_code(w, code, length):
    # The code's top bit goes first.
    for k in range(length):
        w.put((code >> (15 - k)) & 1, 1)


def implode(data, dict8k, literal_tree, pre_zeros=False):
    """Imploding: LZ77 over a 4 or 8 KiB dictionary with Shannon-Fano coded
    lengths and distance high bits, and literals when `literal_tree`."""
    data = bytes(data)
    low_bits = 7 if dict8k else 6
    min_len = 3 if literal_tree else 2
    max_dist = 8192 if dict8k else 4096
    items = _matches(data, max_dist, min_len, min_len + 63 + 255, pre_zeros)
    lit_f, len_f, dist_f = [0] * 256, [0] * 64, [0] * 64
    for it in items:
        if it[0] == "l":
            lit_f[it[1]] += 1
        else:
            len_f[min(it[2] - min_len, 63)] += 1
            dist_f[(it[1] - 1) >> low_bits] += 1
    w = BitWriter()
    lit_len = _huffman_lengths(lit_f)
    len_len = _huffman_lengths(len_f)
    dist_len = _huffman_lengths(dist_f)
    if literal_tree:
        _put_tree(w, lit_len)
    _put_tree(w, len_len)
    _put_tree(w, dist_len)
    lit_c, len_c, dist_c = _sf_codes(lit_len), _sf_codes(len_len), _sf_codes(dist_len)
    for it in items:
        if it[0] == "l":
            w.put(1, 1)
            if literal_tree:
                _put_code(w, lit_c[it[1]], lit_len[it[1]])
            else:
                w.put(it[1], 8)
        else:
            _, dist, length = it
            w.put(0, 1)
            w.put((dist - 1) & ((1 << low_bits) - 1), low_bits)
            h = (dist - 1) >> low_bits
            _put_code(w, dist_c[h], dist_len[h])
            ln = length - min_len
            _put_code(w, len_c[min(ln, 63)], len_len[min(ln, 63)])
            if ln >= 63:
                w.put(ln - 63, 8)
    return w.bytes()


# --- Zip writer --------------------------------------------------------------

def zip_entry(name, data, method, packed, flags=0):
    return {"name": name.encode(), "data": bytes(data), "method": method, "packed": bytes(packed), "flags": flags}


def write_zip(entries):
    """A plain zip: local headers, data, central directory, end record."""
    out = bytearray()
    central = bytearray()
    for e in entries:
        crc = zlib.crc32(e["data"]) & 0xFFFFFFFF
        offset = len(out)
        fields = (10, e["flags"], e["method"], 0x6000, 0x5A2F, crc, len(e["packed"]), len(e["data"]),
                  len(e["name"]), 0)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, *fields) + e["name"] + e["packed"]
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, e["flags"], e["method"], 0x6000, 0x5A2F,
                               crc, len(e["packed"]), len(e["data"]), len(e["name"]), 0, 0, 0, 0, 0, offset)
        central += e["name"]
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), start, 0)
    return bytes(out)


def encode(method, data, **options):
    """(packed bytes, flags) for one method number."""
    if method == 1:
        return shrink(data, options.get("early_clear_after")), 0
    if 2 <= method <= 5:
        return reduce(data, method - 1, options.get("pre_zeros", False)), 0
    if method == 6:
        dict8k = options.get("dict8k", True)
        literal_tree = options.get("literal_tree", True)
        flags = (2 if dict8k else 0) | (4 if literal_tree else 0)
        return implode(data, dict8k, literal_tree, options.get("pre_zeros", False)), flags
    raise ValueError(method)
