#!/usr/bin/env python3
"""Writes seed inputs for the GGUF fuzz targets: gguf_seeds.py PARSE_DIR INDEX_DIR."""
import json
import os
import struct
import sys


def gguf(big=False, version=3, alignment=None):
    e = ">" if big else "<"
    out = bytearray()

    def u32(v):
        out.extend(struct.pack(e + "I", v))

    def u64(v):
        out.extend(struct.pack(e + "Q", v))

    def text(s):
        b = s.encode()
        u64(len(b))
        out.extend(b)

    fields = [
        ("general.architecture", 8, lambda: text("llama")),
        ("llama.context_length", 4, lambda: u32(4096)),
        ("flag", 7, lambda: out.append(1)),
        ("scale", 6, lambda: out.extend(struct.pack(e + "f", 0.5))),
        ("big", 10, lambda: u64(2**63 + 1)),
        ("tokens", 9, lambda: (u32(8), u64(2), text("a"), text("b"))),
        ("ids", 9, lambda: (u32(5), u64(3), [u32(i) for i in range(3)])),
        ("bools", 9, lambda: (u32(7), u64(2), out.extend(b"\x00\x01"))),
    ]
    if alignment:
        fields.append(("general.alignment", 4, lambda: u32(alignment)))
    tensors = [("token_embd.weight", [32, 2], 8, 0), ("output.weight", [4, 2], 0, 128)]
    out.extend(b"GGUF")
    u32(version)
    u64(len(tensors))
    u64(len(fields))
    for key, kind, write in fields:
        text(key)
        u32(kind)
        write()
    for name, shape, kind, offset in tensors:
        text(name)
        u32(len(shape))
        for d in shape:
            u64(d)
        u32(kind)
        u64(offset)
    align = alignment or 32
    while len(out) % align:
        out.append(0)
    out.extend(bytes((i * 7 + 1) & 255 for i in range(160 + 7)))
    return bytes(out)


def main():
    parse_dir, index_dir = sys.argv[1], sys.argv[2]
    os.makedirs(parse_dir, exist_ok=True)
    os.makedirs(index_dir, exist_ok=True)
    seeds = {
        "le3.gguf": gguf(),
        "be2.gguf": gguf(big=True, version=2),
        "align64.gguf": gguf(alignment=64),
        "empty.gguf": b"GGUF" + struct.pack("<IQQ", 3, 0, 0) + bytes(8),
    }
    for name, data in seeds.items():
        with open(os.path.join(parse_dir, name), "wb") as f:
            f.write(data)

    a, b, c = "a" * 64, "b" * 64, "c" * 64
    index = {
        "format": "gguf", "version": 3, "endian": "little", "alignment": 32, "data_offset": 64,
        "metadata": {
            "general.architecture": {"value_type": "STRING"},
            "tokens": {"value_type": "ARRAY", "array_type": "STRING", "count": 3},
            "n": {"value_type": "UINT32", "array_type": None, "count": None},
        },
        "tensors": [
            {"name": "B", "type_id": 8, "dtype": "Q8_0", "shape": [64], "offset": 160,
             "length": 68, "sha256": "0" * 64, "chunks": [c]},
            {"name": "A", "type_id": 8, "dtype": "Q8_0", "shape": [32, 2], "offset": 64,
             "length": 68, "sha256": "1" * 64, "chunks": [b]},
        ],
    }
    whole = {
        "index": index,
        "entry": {"size": 256, "chunks": [a, b, c]},
        "chunks": {a: {"raw_size": 64}, b: {"raw_size": 68}, c: {"raw_size": 68}},
    }
    for name, doc in {"index.json": index, "whole.json": whole}.items():
        with open(os.path.join(index_dir, name), "w") as f:
            json.dump(doc, f)


if __name__ == "__main__":
    main()
