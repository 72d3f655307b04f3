#!/usr/bin/env python3
"""Golden vectors of the cross-quant arithmetic, computed apart from the C++ code.

Binary32 steps are emulated in double precision and rounded to binary32 after each operation
(double rounding is harmless for +, -, *, / at these precisions); F16 units come from the
standard library's half-precision packing. The inputs are made by the same small generator as
in codecs_test.cpp, so the tests compare digests of the outputs. Run: python3 golden_vectors.py
"""
import ctypes
import hashlib
import json
import math
import struct

MASK64 = (1 << 64) - 1


class Lcg:
    def __init__(self, seed):
        self.s = seed

    def next(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) & MASK64
        return self.s >> 33


def f32(x):
    return ctypes.c_float(x).value


def f32_div(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.nan
    if b == 0:
        if a == 0:
            return math.nan
        negative = (math.copysign(1, a) < 0) != (math.copysign(1, b) < 0)
        return -math.inf if negative else math.inf
    return f32(a / b)


def decode(unit, dtype):
    if dtype == "BF16":
        return struct.unpack("<f", struct.pack("<I", unit << 16))[0]
    return struct.unpack("<e", struct.pack("<H", unit))[0]


def encode_f16(value):
    if math.isnan(value):
        raise ValueError
    try:
        return struct.unpack("<H", struct.pack("<e", value))[0]
    except OverflowError:
        return 0xFC00 if value < 0 else 0x7C00


def unit(dtype, exponent, rnd, sign=0):
    if dtype == "F16":
        return sign << 15 | (exponent + 15) << 10 | rnd % 1024
    return sign << 15 | (exponent + 127) << 7 | rnd % 128


NAN = {"F16": 0x7E00, "BF16": 0x7FC0}
INF = {"F16": 0x7C00, "BF16": 0x7F80}


def pack(codes, bits):
    out = bytearray((len(codes) * bits + 7) // 8)
    for i, code in enumerate(codes):
        for j in range(bits):
            if code >> j & 1:
                k = i * bits + j
                out[k // 8] |= 1 << (k % 8)
    return bytes(out)


def prediction_case(child_bits, parent_bits, dtypes, seed, rows=3, groups=2, group_size=32):
    rng = Lcg(seed)
    values = groups * group_size
    codes = [rng.next() % (1 << parent_bits) for _ in range(rows * values)]
    meta = {"ps": [], "pb": [], "cs": [], "cb": []}
    for r in range(rows):
        for g in range(groups):
            e = -8 - rng.next() % 3
            ps = unit(dtypes[0], e, rng.next())
            sign = rng.next() & 1
            step = e + (parent_bits - child_bits)  # the child's step is about 2^step
            pb = unit(dtypes[1], step - 1, rng.next(), sign)
            cb = unit(dtypes[3], step - 1, rng.next(), sign)
            cs = unit(dtypes[2], step, rng.next())
            if (r, g) == (0, 0):
                cs = 0x0000
            if (r, g) == (1, 1):
                cs = 0x8000
            if (r, g) == (2, 0):
                pb = NAN[dtypes[1]]
            if (r, g) == (2, 1):
                cs = INF[dtypes[2]]
            for key, value in zip(("ps", "pb", "cs", "cb"), (ps, pb, cs, cb)):
                meta[key].append(value)
    top = (1 << child_bits) - 1
    out = []
    for r in range(rows):
        for g in range(groups):
            i = r * groups + g
            ps = decode(meta["ps"][i], dtypes[0])
            pb = decode(meta["pb"][i], dtypes[1])
            cs = decode(meta["cs"][i], dtypes[2])
            cb = decode(meta["cb"][i], dtypes[3])
            for k in range(group_size):
                q = codes[r * values + g * group_size + k]
                a = f32(q * ps)
                b = f32(a + pb)
                c = f32(b - cb)
                d = f32_div(c, cs)
                if math.isnan(d):
                    p = 0
                elif math.isinf(d):
                    p = top if d > 0 else 0
                else:
                    p = min(max(round(d), 0), top)
                out.append(p)
    digest = hashlib.sha256(b"".join(struct.pack("<h", p) for p in out)).hexdigest()
    interior = sum(1 for p in out if 0 < p < top)
    return digest, out[:8], interior, hashlib.sha256(pack(codes, parent_bits)).hexdigest()


CASES = [(2, 3), (3, 5), (4, 8), (5, 6), (6, 8), (7, 8), (8, 16)]
DTYPES = [("BF16",) * 4, ("F16",) * 4, ("BF16", "F16", "F16", "BF16")]


def main():
    print("// prediction cases: child bits, parent bits, dtype set, digest, first codes, interior")
    for index, (child_bits, parent_bits) in enumerate(CASES):
        digest, first, interior, packed = prediction_case(
            child_bits, parent_bits, DTYPES[index % 3], seed=1000 + index)
        print(f'{{{child_bits}, {parent_bits}, {index % 3}, "{digest}", "{packed}", '
              f'{{{", ".join(map(str, first))}}}, {interior}}},')
    print("// F16 units of binary32 patterns")
    for bits in (0x477FE000, 0x477FEFFF, 0x477FF000, 0x33800000, 0x33000000, 0x33000001,
                 0x80000000, 0x38800000, 0x387FC000, 0x3F801000, 0x3F803000, 0xC77FF000,
                 0x7F800000, 0x00000001, 0x3DCCCCCD, 0x35BFFFFF):
        value = struct.unpack("<f", struct.pack("<I", bits))[0]
        print(f"{{0x{bits:08X}u, 0x{encode_f16(value):04X}}},")
    print("// manifest digests")
    manifest = {"format": "vellox-mlx-cross-quant-family", "version": 2,
                "parent": {"label": "p", "archive": {"path": "parent.vellox", "size": 10,
                                                     "sha256": "ab" * 32}},
                "child": {"label": "c\u00e9", "x": [1.5, -0.0, 1e-05, 1e+16, None, True]}}

    def canonical(value):
        return (json.dumps(value, sort_keys=True, separators=(",", ":"),
                           ensure_ascii=False) + "\n").encode()

    recipe_copy = json.loads(json.dumps(manifest))
    recipe_copy["parent"]["archive"] = {"path": "parent.vellox"}
    recipe = hashlib.sha256(canonical(recipe_copy)).hexdigest()
    manifest["recipe_sha256"] = recipe
    contract = hashlib.sha256(canonical(manifest)).hexdigest()
    print(f'recipe "{recipe}"')
    print(f'contract "{contract}"')


if __name__ == "__main__":
    main()
