#!/usr/bin/env python3
"""Writes golden_affine.txt: MLX affine reconstructions computed with nothing but Python floats.

Each binary32 step is the double result rounded to binary32 (exact for one +, -, * or / of two
binary32 values), rounding to an integer is Python's round (half to even), and the codes are packed
bit by bit. Run it from this folder; the output is committed.

Line format (hex fields): parent_bits child_bits dtype rows groups group_size parent_weight
parent_scales parent_biases child_scales child_biases corrections expected
"""
import math
import random
import struct


def f32(x):
    if math.isnan(x) or math.isinf(x):
        return x
    try:
        return struct.unpack('<f', struct.pack('<f', x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def half_bits(value, dtype):
    if dtype == 'BF16':
        return struct.unpack('<I', struct.pack('<f', value))[0] >> 16
    return struct.unpack('<H', struct.pack('<e', value))[0]


def decode(unit, dtype):
    if dtype == 'BF16':
        return struct.unpack('<f', struct.pack('<I', unit << 16))[0]
    return struct.unpack('<e', struct.pack('<H', unit))[0]


def divide(c, cs):
    if cs == 0.0:
        if c == 0.0 or math.isnan(c):
            return math.nan
        return math.copysign(math.inf, c) * math.copysign(1.0, cs)
    return f32(c / cs)


def pack(codes, bits):
    out = bytearray((len(codes) * bits + 7) // 8)
    for i, code in enumerate(codes):
        for j in range(bits):
            if (code >> j) & 1:
                k = i * bits + j
                out[k // 8] |= 1 << (k % 8)
    return bytes(out)


def case(rng, parent_bits, child_bits, dtype, rows, groups, group_size):
    values = rows * groups * group_size
    parent = [rng.randrange(1 << parent_bits) for _ in range(values)]
    units = {k: [] for k in ('ps', 'pb', 'cs', 'cb')}
    for _ in range(rows * groups):
        ps = 0.001 + 0.05 * rng.random()
        pb = -ps * ((1 << parent_bits) - 1) * rng.random()
        cs = ps * ((1 << parent_bits) - 1) / ((1 << child_bits) - 1) * (0.9 + 0.2 * rng.random())
        cb = pb * (0.95 + 0.1 * rng.random())
        pick = rng.randrange(12)
        if pick == 0:
            cs = 0.0
        elif pick == 1:
            cs = -cs
        elif pick == 2:
            cb = math.nan
        for key, value in (('ps', ps), ('pb', pb), ('cs', cs), ('cb', cb)):
            units[key].append(half_bits(value, dtype))
    limit = (1 << child_bits) - 1
    codes, corrections = [], []
    for i in range(values):
        g = i // group_size
        ps, pb, cs, cb = (decode(units[k][g], dtype) for k in ('ps', 'pb', 'cs', 'cb'))
        a = f32(parent[i] * ps)
        b = f32(a + pb)
        c = f32(b - cb)
        d = divide(c, cs)
        if math.isnan(d):
            e = 0
        elif math.isinf(d):
            e = limit if d > 0 else 0
        else:
            e = min(max(round(d), 0), limit)
        corr = rng.randint(max(-128, -e), min(127, limit - e))
        corrections.append(corr)
        codes.append(e + corr)
    def metadata(key):
        return b''.join(struct.pack('<H', u) for u in units[key])
    return ' '.join([
        str(parent_bits), str(child_bits), dtype, str(rows), str(groups), str(group_size),
        pack(parent, parent_bits).hex(), metadata('ps').hex(), metadata('pb').hex(),
        metadata('cs').hex(), metadata('cb').hex(),
        bytes(c & 0xFF for c in corrections).hex(), pack(codes, child_bits).hex()])


def main():
    rng = random.Random(20261219)
    lines = []
    for dtype in ('F16', 'BF16'):
        for parent_bits in range(1, 9):
            for child_bits in range(1, 9):
                lines.append(case(rng, parent_bits, child_bits, dtype, 2, 2, 32))
    with open('golden_affine.txt', 'w') as out:
        out.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
