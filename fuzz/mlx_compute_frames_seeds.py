#!/usr/bin/env python3
"""Writes seed streams for mlx_compute_frames_fuzz: mlx_compute_frames_seeds.py DIR.

Each seed is the chunk byte, then request frames as the service sends them: affine batches whose
zero corrections are valid (the child's scales are sixteen times the parent's), F32 predictions,
several requests in one stream, and a shutdown."""
import os
import struct
import sys

EXECUTE, SHUTDOWN, PREDICT = 1, 2, 6


def header(kind, request_id, count, descriptor_bytes, payload_bytes):
    return b"VXMC" + struct.pack("<HHQIIQ", 1, kind, request_id, count, descriptor_bytes,
                                 payload_bytes)


def affine_batch(offset, rows, values, group_size, parent_bits, child_bits, scale_format):
    groups = values // group_size
    n = rows * values
    weight = bytes((i * 37 + 11) % 256 for i in range(n * parent_bits // 8))
    # float16 0.5 and 8.0, bfloat16 0.5 and 8.0: the child's step is sixteen parent steps.
    parent_scale, child_scale = (0x3800, 0x4800) if scale_format == 2 else (0x3F00, 0x4100)
    ps = struct.pack("<H", parent_scale) * (rows * groups)
    cs = struct.pack("<H", child_scale) * (rows * groups)
    bias = b"\x00\x00" * (rows * groups)
    corrections = bytes(n)
    parts = [weight, ps, bias, cs, bias, corrections]
    descriptor = struct.pack("<QIIIIBBB5x", offset, rows, values, groups, group_size, parent_bits,
                             child_bits, scale_format)
    descriptor += b"".join(struct.pack("<Q", len(p)) for p in parts)
    return descriptor, b"".join(parts), n * child_bits // 8


def affine_request(request_id, specs):
    descriptors, payload, offset = b"", b"", 0
    for spec in specs:
        d, p, out = affine_batch(offset, *spec)
        descriptors += d
        payload += p
        offset += out
    return header(EXECUTE, request_id, len(specs), len(descriptors), len(payload)) + descriptors \
        + payload


def prediction_request(request_id, sizes):
    descriptors, payload, offset = b"", b"", 0
    for size in sizes:
        descriptors += struct.pack("<QQH6x", offset, size, 1)
        payload += b"".join(struct.pack("<f", (i - size / 8) / 7.0) for i in range(size // 4))
        offset += size // 2
    return header(PREDICT, request_id, len(sizes), len(descriptors), len(payload)) + descriptors \
        + payload


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "affine_8_to_4": b"\xff" + affine_request(1, [(2, 64, 32, 8, 4, 2)]),
        "affine_bf16_chain": b"\x07" + affine_request(2, [(1, 32, 32, 8, 4, 1),
                                                           (3, 64, 16, 8, 2, 1)]),
        "affine_4_to_1": b"\x80" + affine_request(3, [(4, 128, 64, 4, 1, 2)]),
        "affine_3_bits": b"\x10" + affine_request(4, [(1, 32, 32, 8, 3, 2)]),
        "prediction": b"\x00" + prediction_request(5, [64, 128]),
        "mixed_then_shutdown": b"\x90" + affine_request(6, [(1, 32, 32, 8, 4, 2)])
        + prediction_request(7, [16]) + header(SHUTDOWN, 0, 0, 0, 0),
        "large_reads": b"\xc0" + affine_request(8, [(64, 256, 64, 8, 4, 2)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
